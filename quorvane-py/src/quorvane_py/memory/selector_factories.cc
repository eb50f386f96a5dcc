// The selector and attractor factories: each builds one core selector from its arguments, in the
// order its signature's table fixes, and wraps it in a new Selector under its display name.
#include <climits>
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/common_methods.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/hv/hyper_binary_classes.h"
#include "quorvane_py/memory/chunk_class.h"
#include "quorvane_py/memory/factories.h"
#include "quorvane_py/memory/selector_classes.h"
#include "quorvane/memory/attractors.h"
#include "quorvane/memory/near_neighbor_search.h"
#include "quorvane/memory/selector_impls.h"

namespace quorvane_py::memory {

namespace {

namespace core = quorvane::memory;
using quorvane::hv::Domain;
using quorvane::hv::Pod;
using Taken = std::unique_ptr<core::Selector>;

// A selector argument bound for the call: type and thread checks, exclusive borrow, and the
// nesting of the result checked before anything is taken.
PySelector::Exclusive bind(NamedArg a) {
  auto s = PySelector::borrow_mut_arg(a);
  // The kind is that of the selector to be built. An argument at level 31 passes and yields one at
  // level 32, which can still be run but no longer wrapped in anything.
  check_nestable(*s, "Selector");
  return s;
}
// The const covers the guard, not the content it gives access to, so the core selector can still
// be moved out through it. A selector consumed earlier raises take_selector's default text here.
Taken take(const PySelector::Exclusive& s) { return take_selector(*s); }
// The level of a selector built around `inner` (read before it is taken).
uint32_t above(const PySelector::Exclusive& inner) { return level_above({&*inner}); }

// The default level of 1 is for the factories that wrap no other selector, such as by_item_key and
// with_chunks. The wrapping ones must pass the level they computed, because later nesting checks
// rely on that number alone.
PyObject* selector(std::string name, Taken inner, uint32_t nesting = 1) {
  return PySelector::create({std::move(name), std::move(inner), nesting});
}

// Levels add up along a chain: in nns(set_members(by_item_key(d, p))) the innermost selector is at
// level 1, set_members reads that and builds level 2, and this call builds level 3.
PyObject* nns(PyObject*, const Args<"nns(attractor)">& a) {
  auto attractor = bind(a.arg("attractor"));
  uint32_t level = above(attractor);
  return selector("NNS", std::make_unique<core::NearNeighborSearch>(std::nullopt, take(attractor)), level);
}

PyObject* similar(PyObject*, const Args<"similar(attractor)">& a) {
  auto attractor = bind(a.arg("attractor"));
  uint32_t level = above(attractor);
  // Same steps as nns, with a different core class. The attractor is the only argument, so once it
  // is bound and within the nesting limit, the one refusal left before building is that it was
  // already consumed.
  return selector("Similar", std::make_unique<core::Similar>(take(attractor)), level);
}

PyObject* by_item_key(PyObject*, const Args<"by_item_key(domain, pod)">& a) {
  Domain domain = extract_domain_arg(a["domain"]);
  Pod pod = extract_pod_arg(a["pod"]);
  // The name is formatted in its own statement because the next one moves domain and pod away.
  // Formatting it inside that call would leave the order to the compiler and could read moved-from
  // values.
  std::string name = fmt::format("ByItemKey({}, {})", domain.name, pod.word);
  return selector(std::move(name), std::make_unique<core::ByItemKey>(std::move(domain), std::move(pod)));
}

PyObject* by_item_domain(PyObject*, const Args<"by_item_domain(domain)">& a) {
  Domain domain = extract_domain_arg(a["domain"]);
  std::string name = fmt::format("ByItemDomain({})", domain.name);
  // Uses the same core class as by_item_key, with nullopt in place of the pod; that is how one
  // class serves both the single item and the whole domain.
  return selector(std::move(name), std::make_unique<core::ByItemKey>(std::move(domain), std::nullopt));
}

PyObject* with_sparkle(PyObject*, const Args<"with_sparkle(domain, pod)">& a) {
  Domain domain = extract_domain_arg(a["domain"]);
  Pod pod = extract_pod_arg(a["pod"]);
  std::string name = fmt::format("WithSparkle({}, {})", domain.name, pod.word);
  // Domain and pod are handed to a core class of its own rather than to ByItemKey, since this
  // selector yields the Sparkle without looking anything up in the store.
  return selector(std::move(name), std::make_unique<core::WithSparkle>(std::move(domain), std::move(pod)));
}

PyObject* with_code(PyObject*, const Args<"with_code(hv)">& a) {
  // The core's own with_code function makes the literal from the vector, so the chunk around the
  // code is not put together here. The name is fixed and does not show the code.
  return selector("Literal", core::Literal::with_code(extract_hyper_binary(a["hv"])));
}

PyObject* with_chunks(PyObject*, const Args<"with_chunks(*chunks)">& a) {
  std::vector<core::Chunk> chunks;
  chunks.reserve(a.rest().size());
  for (PyObject* o : a.rest()) {
    // Chunks are borrowed shared and converted one by one, so the same chunk may be given more
    // than once. An argument of another type ends the call at the downcast, and the chunks passed
    // before it are unaffected.
    auto chunk = PyChunk::borrow(reinterpret_cast<PyObject*>(PyChunk::downcast(o)));
    chunks.push_back(chunk_to_core(*chunk));
  }
  // The size is read before the vector is moved into the literal. Calling with no arguments is
  // accepted and gives "WithChunks(0 chunks)", a literal over an empty list.
  std::string name = fmt::format("WithChunks({} chunks)", chunks.size());
  return selector(std::move(name), std::make_unique<core::Literal>(std::move(chunks)));
}

PyObject* range_sel(PyObject*, const Args<"range_sel(inner, start, limit)">& a) {
  auto inner = bind(a.arg("inner"));
  // Both numbers are read before inner is taken, so one that does not convert to 64 bits leaves
  // the selector usable. They go to the core unchecked, negative values included; start=2 with
  // limit=3 passes the picks numbered 2, 3 and 4.
  int64_t start = a.get<int64_t>("start");
  int64_t limit = a.get<int64_t>("limit");
  uint32_t level = above(inner);
  return selector(fmt::format("Range(start={}, limit={})", start, limit),
                  std::make_unique<core::Range>(take(inner), start, limit), level);
}

PyObject* only_domain(PyObject*, const Args<"only_domain(domain, inner)">& a) {
  // The selector is bound first although domain comes first in the signature, so an inner of the
  // wrong type is reported ahead of a bad domain. Converting the domain still comes before the
  // take, and a failure there leaves inner usable.
  auto inner = bind(a.arg("inner"));
  Domain domain = extract_domain_arg(a["domain"]);
  std::string name = fmt::format("OnlyDomain({})", domain.name);
  uint32_t level = above(inner);
  return selector(std::move(name), std::make_unique<core::OnlyDomain>(std::move(domain), take(inner)), level);
}

// Takes each argument in turn; the first that is not a usable Selector (or that would nest too
// deeply) ends the call, and the selectors taken before it go with the failed call.
PyObject* joiner(PyObject*, const Args<"joiner(*selectors)">& a) {
  std::vector<Taken> taken;
  taken.reserve(a.rest().size());
  // Starting at 1 covers a call without arguments, which builds "Joiner(0 selectors)" at the level
  // of a selector that wraps nothing.
  uint32_t level = 1;
  for (PyObject* o : a.rest()) {
    // The exclusive borrow lasts for one pass only. In joiner(s, s) the second pass can therefore
    // borrow s again, and the nesting check lets it through as consumed; it is take that raises.
    auto s = PySelector::borrow_mut(reinterpret_cast<PyObject*>(PySelector::downcast(o)));
    check_nestable(*s, "Selector");
    // Keeps the deepest level seen so far: arguments at levels 3 and 1 give max(1, 4) = 4, then
    // max(4, 2) = 4.
    level = std::max(level, above(s));
    taken.push_back(take(s));
  }
  // Counted before the vector is moved out in the next line, where its size could no longer be
  // relied on.
  std::string name = fmt::format("Joiner({} selectors)", taken.size());
  return selector(std::move(name), std::make_unique<core::Joiner>(std::move(taken)), level);
}

PyObject* set_members(PyObject*, const Args<"set_members(set_selector)">& a) {
  auto set = bind(a.arg("set_selector"));
  uint32_t level = above(set);
  // What this builds is meant as the attractor for nns, so it takes one level of its own and the
  // search around it takes another. Both count toward the limit.
  return selector("SetMembersAttractor", std::make_unique<core::SetMembersAttractor>(take(set)), level);
}

// The power STEP^k that a query code takes must be an exponent of the algebra (32 bits).
void check_step_power(int64_t k) {
  // Takes 64 bits so that callers can pass a value that has already left the 32-bit range. Both
  // ends are allowed: 2147483647 and -2147483648 pass, while 2147483648 is refused. The check runs
  // while the selector is built, so the error comes from the factory and not from a later query.
  if (k < INT32_MIN || k > INT32_MAX) raise_value_error("InvalidArgument: hv::Exponent::new: numerator out of range");
}

PyObject* sequence_member(PyObject*, const Args<"sequence_member(seq_selector, pos)">& a) {
  auto seq = bind(a.arg("seq_selector"));
  int32_t pos = a.get<int32_t>("pos");
  // Widened before the sign is turned, since negating the lowest 32-bit integer in 32 bits would
  // overflow. That position, -2147483648, becomes 2147483648 and is the one value of pos that gets
  // refused; 2147483647 becomes -2147483647 and passes. The selector is not yet taken, so it stays
  // usable after a refusal.
  check_step_power(-int64_t{pos});  // the query code takes STEP^-pos
  uint32_t level = above(seq);
  return selector(fmt::format("SequenceMemberAttractor(pos={})", pos),
                  std::make_unique<core::SequenceMemberAttractor>(take(seq), pos), level);
}

PyObject* tentacle(PyObject*, const Args<"tentacle(octopus_selector, key)">& a) {
  auto octopus = bind(a.arg("octopus_selector"));
  // Copied into a string of its own because the view points at the argument's text, while the core
  // selector keeps the key after the call has returned.
  std::string key(a.get<std::string_view>("key"));
  uint32_t level = above(octopus);
  Taken inner = take(octopus);
  // The key is written between quotes as it stands, with no escaping, and this must come before
  // the key is moved into the core selector.
  std::string name = fmt::format("TentacleAttractor(key=\"{}\")", key);
  return selector(std::move(name), std::make_unique<core::TentacleAttractor>(std::move(inner), std::move(key)), level);
}

PyObject* set_attractor(PyObject*, const Args<"set_attractor(member, candidate_domain)">& a) {
  auto member = bind(a.arg("member"));
  uint32_t level = above(member);
  // The take comes before candidate_domain is converted. An already consumed member is therefore
  // reported ahead of a bad domain, and a domain that fails to convert leaves member consumed.
  Taken inner = take(member);
  Domain domain = extract_domain_arg(a["candidate_domain"]);
  std::string name = fmt::format("SetAttractor(domain={})", domain.name);
  return selector(std::move(name), std::make_unique<core::SetAttractor>(std::move(inner), std::move(domain)), level);
}

PyObject* sequence_attractor(PyObject*, const Args<"sequence_attractor(member, pos, candidate_domain)">& a) {
  auto member = bind(a.arg("member"));
  // The position is read ahead of the take and the domain after it, so a bad pos leaves member
  // usable and a bad domain does not. A pos of 3 and a domain named lists give
  // "SequenceAttractor(pos=3, domain=lists)".
  int32_t pos = a.get<int32_t>("pos");
  uint32_t level = above(member);
  Taken inner = take(member);
  Domain domain = extract_domain_arg(a["candidate_domain"]);
  std::string name = fmt::format("SequenceAttractor(pos={}, domain={})", pos, domain.name);
  return selector(std::move(name), std::make_unique<core::SequenceAttractor>(std::move(inner), pos, std::move(domain)),
                  level);
}

PyObject* octopus_attractor(PyObject*, const Args<"octopus_attractor(key, value)">& a) {
  // Read before the selector is bound, following the signature, so a key that is not text is
  // reported before value is looked at.
  std::string key(a.get<std::string_view>("key"));
  auto value = bind(a.arg("value"));
  std::string name = fmt::format("OctopusAttractor(key=\"{}\")", key);
  uint32_t level = above(value);
  // The key is moved and the selector taken within one argument list. The two do not depend on
  // each other, and the name was finished earlier, so their order does not matter.
  return selector(std::move(name), std::make_unique<core::OctopusAttractor>(std::move(key), take(value)), level);
}

PyObject* sequence_shift_attractor(PyObject*, const Args<"sequence_shift_attractor(shift, sequence)">& a) {
  int64_t shift = a.get<int64_t>("shift");
  // Unlike pos in sequence_member, shift arrives as a full 64-bit number, so the check has a wide
  // range to cut down: 2147483648 is refused on the upper side and -2147483649 on the lower. It
  // runs before sequence is bound, so a refusal leaves that selector untouched.
  check_step_power(shift);  // the query code takes STEP^shift
  auto sequence = bind(a.arg("sequence"));
  uint32_t level = above(sequence);
  return selector(fmt::format("SequenceShiftAttractor(shift={})", shift),
                  std::make_unique<core::SequenceShiftAttractor>(shift, take(sequence)), level);
}

PyObject* analogical_reasoner(PyObject*, const Args<"analogical_reasoner(dst, src, feature)">& a) {
  auto dst = bind(a.arg("dst"));
  uint32_t level = above(dst);
  // Taken before src and feature are converted, so an argument that is not a usable vector raises
  // with dst already consumed.
  Taken inner = take(dst);
  quorvane::hv::HyperBinaryKind src = extract_hyper_binary(a["src"]);
  quorvane::hv::HyperBinaryKind feature = extract_hyper_binary(a["feature"]);
  // Placed after both conversions, so a bad feature is reported ahead of a src that cannot be
  // inverted. It has to come before the next statement, which moves src into the core object.
  check_invertible(src);  // the query code binds the inverse of src
  return selector("AnalogicalReasoner",
                  std::make_unique<core::AnalogicalReasoner>(std::move(inner), std::move(src), std::move(feature)), level);
}

PyObject* with_code_modifier(PyObject*, const Args<"with_code_modifier(inner, modifier)">& a) {
  auto bound = bind(a.arg("inner"));
  uint32_t level = above(bound);
  // The modifier is converted after this take, so a failing conversion leaves inner consumed, as
  // in analogical_reasoner.
  Taken inner = take(bound);
  quorvane::hv::HyperBinaryKind modifier = extract_hyper_binary(a["modifier"]);
  return selector("WithCodeModifier", std::make_unique<core::WithCodeModifier>(std::move(inner), std::move(modifier)),
                  level);
}

PyObject* with_id_modifier(PyObject*, const Args<"with_id_modifier(inner, modifier)">& a) {
  auto bound = bind(a.arg("inner"));
  uint32_t level = above(bound);
  Taken inner = take(bound);
  quorvane::hv::HyperBinaryKind modifier = extract_hyper_binary(a["modifier"]);
  // Follows with_code_modifier step for step; only the core class and the name differ, and the
  // class decides whether the modifier is bound to the identity or to the code.
  return selector("WithIDModifier", std::make_unique<core::WithIDModifier>(std::move(inner), std::move(modifier)),
                  level);
}

// Each entry ties a factory to the text Python shows in help, and its Returns part repeats the
// display name built above, so a changed format string needs its docstring changed too. The order
// of entries carries no meaning except that kMethodsEnd has to close the table.
PyMethodDef kSelectorFactories[] = {
    def<by_item_key,
        "Select the one item stored at ``domain`` + ``pod``.\n\n"
        "Args:\n    domain (Domain | tuple | int | str): The item's domain.\n"
        "    pod (Pod | Prewired | int | str): The item's pod.\n\n"
        "Returns:\n    Selector: ``ByItemKey(<domain name>, <pod word>)``.\n">(),
    def<by_item_domain,
        "Select every item stored in ``domain``, in key order.\n\n"
        "Args:\n    domain (Domain | tuple | int | str): The items' domain.\n\n"
        "Returns:\n    Selector: ``ByItemDomain(<domain name>)``.\n">(),
    def<with_sparkle,
        "Select the Sparkle of ``domain`` + ``pod`` without a storage lookup.\n\n"
        "Useful as the target of an attractor.\n\n"
        "Args:\n    domain (Domain | tuple | int | str): The Sparkle's domain.\n"
        "    pod (Pod | Prewired | int | str): The Sparkle's pod.\n\n"
        "Returns:\n    Selector: ``WithSparkle(<domain name>, <pod word>)``.\n">(),
    def<with_code,
        "Select one chunk whose code is ``hv``, without consulting the store.\n\n"
        "The chunk has an empty note and no extra; ``hv`` itself is copied, not consumed.\n\n"
        "Args:\n    hv (HyperBinary): The code.\n\n"
        "Returns:\n    Selector: ``Literal``.\n">(),
    def<range_sel,
        "Pass the picks of ``inner`` numbered ``start`` to ``start + limit - 1``.\n\n"
        "A negative start skips nothing; a limit of 0 or less means no limit.\n\n"
        "Args:\n    inner (Selector): The selector to bound (consumed).\n"
        "    start (int): The first pick passed, counted from 0.\n"
        "    limit (int): The number of picks passed.\n\n"
        "Returns:\n    Selector: ``Range(start=<start>, limit=<limit>)``.\n">(),
    def<only_domain,
        "Pass only the picks of ``inner`` whose identity lies in ``domain``.\n\n"
        "Args:\n    domain (Domain | tuple | int | str): The domain to keep.\n"
        "    inner (Selector): The selector to filter (consumed).\n\n"
        "Returns:\n    Selector: ``OnlyDomain(<domain name>)``.\n">(),
    def<set_members,
        "Attract the members of each Set that ``set_selector`` picks, for ``nns()``.\n\n"
        "Args:\n    set_selector (Selector): Picks the Set chunks (consumed).\n\n"
        "Returns:\n    Selector: ``SetMembersAttractor``.\n">(),
    def<sequence_member,
        "Attract the member at ``pos`` of each Sequence that ``seq_selector`` picks, for ``nns()``.\n\n"
        "A Sequence without a member at ``pos`` (``start <= pos < start + count()``) yields\n"
        "nothing: positions repeat every 2^b, so its member at an aliased position would answer.\n\n"
        "Args:\n    seq_selector (Selector): Picks the Sequence chunks (consumed).\n"
        "    pos (int): The member's position.\n\n"
        "Returns:\n    Selector: ``SequenceMemberAttractor(pos=<pos>)``.\n">(),
    def<with_code_modifier,
        "Bind ``modifier`` to the code of each chunk ``inner`` picks.\n\n"
        "Args:\n    inner (Selector): The selector whose picks are modified (consumed).\n"
        "    modifier (HyperBinary): The precomputed modifier vector.\n\n"
        "Returns:\n    Selector: ``WithCodeModifier``.\n">(),
    def<with_id_modifier,
        "Bind ``modifier`` to the identity of each chunk ``inner`` picks.\n\n"
        "Args:\n    inner (Selector): The selector whose picks are modified (consumed).\n"
        "    modifier (HyperBinary): The precomputed modifier vector.\n\n"
        "Returns:\n    Selector: ``WithIDModifier``.\n">(),
    def<tentacle,
        "Attract the value stored under ``key`` in each Octopus that ``octopus_selector`` picks.\n\n"
        "Args:\n    octopus_selector (Selector): Picks the Octopus chunks (consumed).\n"
        "    key (str): The key; must not be empty.\n\n"
        "Returns:\n    Selector: ``TentacleAttractor(key=\"<key>\")``.\n">(),
    def<set_attractor,
        "Attract the Sets in ``candidate_domain`` that contain the chunks ``member`` picks.\n\n"
        "Args:\n    member (Selector): Picks the members (consumed).\n"
        "    candidate_domain (Domain | tuple | int | str): The domain of the Sets sought.\n\n"
        "Returns:\n    Selector: ``SetAttractor(domain=<domain name>)``.\n">(),
    def<sequence_attractor,
        "Attract the Sequences in ``candidate_domain`` holding the picks of ``member`` at ``pos``.\n\n"
        "Positions repeat every 2^b (256 in model 1): a Sequence holding the member at\n"
        "``pos + k * 2^b`` answers as well.\n\n"
        "Args:\n    member (Selector): Picks the members (consumed).\n"
        "    pos (int): The members' position.\n"
        "    candidate_domain (Domain | tuple | int | str): The domain of the Sequences sought.\n\n"
        "Returns:\n    Selector: ``SequenceAttractor(pos=<pos>, domain=<domain name>)``.\n">(),
    def<octopus_attractor,
        "Attract the Octopuses that hold the picks of ``value`` under ``key``.\n\n"
        "Args:\n    key (str): The key.\n"
        "    value (Selector): Picks the values (consumed).\n\n"
        "Returns:\n    Selector: ``OctopusAttractor(key=\"<key>\")``.\n">(),
    def<sequence_shift_attractor,
        "Shift the element positions of each Sequence that ``sequence`` picks by ``shift``.\n\n"
        "Args:\n    shift (int): The shift in positions.\n"
        "    sequence (Selector): Picks the Sequence chunks (consumed).\n\n"
        "Returns:\n    Selector: ``SequenceShiftAttractor(shift=<shift>)``.\n">(),
    def<analogical_reasoner,
        "Answer \"``feature`` is to ``src`` as ? is to ``dst``\" for each chunk ``dst`` picks.\n\n"
        "Args:\n    dst (Selector): Picks the destination chunks (consumed).\n"
        "    src (HyperBinary): The source vector.\n"
        "    feature (HyperBinary): The feature vector.\n\n"
        "Returns:\n    Selector: ``AnalogicalReasoner``.\n">(),
    def<nns,
        "Near-neighbour search in the id band: chunks whose identity overlaps the attractor's code.\n\n"
        "Typically finds the members of a composite. Candidates go out by overlap weight,\n"
        "best first; combine several attractors with ``joiner()`` first.\n\n"
        "Args:\n    attractor (Selector): Yields the query chunks (consumed).\n\n"
        "Returns:\n    Selector: ``NNS``.\n">(),
    def<similar,
        "Near-neighbour search in the semantic band: chunks whose code overlaps the attractor's.\n\n"
        "Finds chunks written with ``enable_semantic_indexing=True``, typically the composites\n"
        "that contain a member.\n\n"
        "Args:\n    attractor (Selector): Yields the query chunks (consumed).\n\n"
        "Returns:\n    Selector: ``Similar``.\n">(),
    def<joiner,
        "Select the first pick of each selector, in argument order.\n\n"
        "Args:\n    *selectors (Selector): The selectors to join (consumed).\n\n"
        "Returns:\n    Selector: ``Joiner(<n> selectors)``.\n">(),
    def<with_chunks,
        "Select the given chunks, in argument order, without consulting the store.\n\n"
        "The chunks are copied, not consumed.\n\n"
        "Args:\n    *chunks (Chunk): The chunks to yield.\n\n"
        "Returns:\n    Selector: ``WithChunks(<n> chunks)``.\n">(),
    kMethodsEnd,
};

}  // namespace

// Hands out the static table itself, not a copy. It has to stay in place as long as the functions
// made from it exist, because CPython keeps pointers to the entries.
PyMethodDef* selector_factory_methods() { return kSelectorFactories; }

}  // namespace quorvane_py::memory
