// Domain, Pod, Seed128, Exp and SparseOperation, and the functions d0() and p0().
#include "quorvane_py/hv/identity_classes.h"

#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/hv/errors.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/rng.h"

namespace quorvane_py {

using quorvane::hv::Domain;
using quorvane::hv::Pod;
using quorvane::hv::Seed128;
using quorvane::hv::SparseOperation;

namespace {

// Returns a new reference: the Ref takes over the one made by new_text, and release hands it on to
// the caller.
PyObject* text(const std::string& s) { return Ref::steal(new_text(s)).release(); }

// A domain without a name is shown by its id, as hexadecimal padded to 16 digits, so id 42 gives
// Domain(id=0x000000000000002a). A named domain shows its name in quotes and leaves the id out.
std::string domain_repr(const Domain& d) {
  std::string s;
  if (d.name.empty()) return fmt::format("Domain(id=0x{:016x})", d.id);
  s = "Domain(name=";
  quorvane::hv::append_quoted(s, d.name);
  s += ")";
  return s;
}

// Follows the same rule as domain_repr, with the word in place of the name. Seed 7 without a word
// gives Pod(seed=0x0000000000000007). The prewired code does not appear in the text, so a pod
// without a word is shown by its seed even when it is prewired.
std::string pod_repr(const Pod& p) {
  if (p.word.empty()) return fmt::format("Pod(seed=0x{:016x})", p.seed);
  std::string s = "Pod(word=";
  quorvane::hv::append_quoted(s, p.word);
  s += ")";
  return s;
}

// ---- Domain

PyObject* domain_new(PyTypeObject* t, const Args<"Domain(name)">& a) {
  // Passes on t, the type Python is constructing, whereas the from_ functions below receive no
  // type and call create instead.
  return PyDomain::create_of_type(t, Domain::from_name(a.get<std::string_view>("name")));
}

PyObject* domain_from_name(PyObject*, const Args<"from_name(name)">& a) {
  return PyDomain::create(Domain::from_name(a.get<std::string_view>("name")));
}

PyObject* domain_from_id(PyObject*, const Args<"from_id(id)">& a) {
  return PyDomain::create(Domain::from_id(a.get<uint64_t>("id")));
}

PyObject* domain_from_prefix_and_name(PyObject*, const Args<"from_prefix_and_name(prefix, name)">& a) {
  int32_t prefix = a.get<int32_t>("prefix");
  std::string_view name = a.get<std::string_view>("name");
  // The lookup gives an empty result for a code it does not accept, so it has to be tested before
  // *p is used. A refused code of 99 raises "invalid domain prefix: 99", a text of its own that
  // differs from the one in invalid_domain_prefix_error.
  auto p = quorvane::hv::domain_prefix_from_i32(prefix);
  if (!p) raise_value_error(fmt::format("invalid domain prefix: {}", prefix));
  return PyDomain::create(Domain::from_prefix_and_name(*p, name));
}

PyObject* domain_id(PyObject* self, const Args<"id($self)">&) { return new_uint(PyDomain::borrow(self)->id); }
PyObject* domain_name(PyObject* self, const Args<"name($self)">&) { return text(PyDomain::borrow(self)->name); }
// Converts the stored enum back to its integer code, so the result can be compared with the
// hv.DOMAIN_PREFIX_* constants; the NLP prefix, for instance, comes back as 3.
PyObject* domain_prefix(PyObject* self, const Args<"domain_prefix($self)">&) {
  return new_int(quorvane::hv::domain_prefix_code(PyDomain::borrow(self)->prefix));
}
PyObject* domain_is_default(PyObject* self, const Args<"is_default($self)">&) {
  return new_bool(PyDomain::borrow(self)->is_default());
}
PyObject* domain_repr_slot(PyObject* self) { return text(domain_repr(*PyDomain::borrow(self))); }
// Gives the repr() text, not the str() text, which domain_str_slot takes from the core library's
// to_display.
PyObject* domain_string(PyObject* self, const Args<"string($self)">&) { return domain_repr_slot(self); }
PyObject* domain_str_slot(PyObject* self) { return text(quorvane::hv::to_display(*PyDomain::borrow(self))); }

// The rows carry no separate name: a method's Python name and parameters come from the signature
// text in the Args type of its function. Functions whose signature lacks $self ignore their first
// parameter and build a new object. The kMethodsEnd row has to stay last, because Python reads a
// method table up to its end marker.
PyMethodDef kDomainMethods[] = {
    PyDomain::def<domain_from_name,
                  "Construct a Domain identified by name.\n\n"
                  "The name is hashed internally to a 64-bit id.\n\n"
                  "Args:\n    name (str): Domain name.\n\n"
                  "Returns:\n    Domain: a domain whose id is the hash of the name.\n">(),
    PyDomain::def<domain_from_id,
                  "Construct a Domain identified by a raw numeric id.\n\n"
                  "Args:\n    id (int): Raw 64-bit unsigned domain id.\n\n"
                  "Returns:\n    Domain: a domain with that id and an empty name.\n">(),
    PyDomain::def<domain_from_prefix_and_name,
                  "Construct a Domain from a prefix enum and a name suffix.\n\n"
                  "Args:\n    prefix (int): A ``hv.DOMAIN_PREFIX_*`` constant.\n"
                  "    name (str): Name suffix.\n\n"
                  "Returns:\n    Domain: a domain whose id hashes the prefix glyph and the name.\n\n"
                  "Raises:\n    ValueError: If the prefix is not a valid domain prefix.\n\n"
                  "Example:\n    Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_NLP, \"concept\")\n">(),
    PyDomain::def<domain_id,
                  "Return the 64-bit numeric id of this Domain.\n\n"
                  "Returns:\n    int: the domain id.\n">(),
    PyDomain::def<domain_name,
                  "Return the name of this Domain.\n\n"
                  "Returns:\n    str: the name; empty for a domain made from a raw id.\n">(),
    PyDomain::def<domain_prefix,
                  "Return the domain prefix as an int.\n\n"
                  "Returns:\n    int: the prefix; 0 means no prefix was set.\n">(),
    PyDomain::def<domain_is_default,
                  "Return whether this is the default Domain.\n\n"
                  "Returns:\n    bool: True exactly when the id is 0.\n">(),
    PyDomain::def<domain_string,
                  "Return the verbose debug representation.\n\n"
                  "Returns:\n    str: e.g. 'Domain(name=\"animals\")'.\n">(),
    kMethodsEnd,
};

// ---- Pod

PyObject* pod_new(PyTypeObject* t, const Args<"Pod(word)">& a) {
  return PyPod::create_of_type(t, Pod::from_word(a.get<std::string_view>("word")));
}

PyObject* pod_from_word(PyObject*, const Args<"from_word(word)">& a) {
  return PyPod::create(Pod::from_word(a.get<std::string_view>("word")));
}

PyObject* pod_from_seed(PyObject*, const Args<"from_seed(seed)">& a) {
  return PyPod::create(Pod::from_seed(a.get<uint64_t>("seed")));
}

// Takes the integer code and not an enum object. invalid_prewired_error does not return, so *p is
// reached only when the lookup has found a value.
PyObject* pod_from_prewired(PyObject*, const Args<"from_prewired(prewired)">& a) {
  int32_t v = a.get<int32_t>("prewired");
  auto p = quorvane::hv::prewired_from_i32(v);
  if (!p) invalid_prewired_error(v);
  return PyPod::create(Pod::from_prewired(*p));
}

PyObject* pod_seed(PyObject* self, const Args<"seed($self)">&) { return new_uint(PyPod::borrow(self)->seed); }
PyObject* pod_word(PyObject* self, const Args<"word($self)">&) { return text(PyPod::borrow(self)->word); }
// Gives back the integer code, the counterpart of from_prewired: a pod holding the step value
// returns 11, equal to hv.PREWIRED_STEP.
PyObject* pod_prewired(PyObject* self, const Args<"prewired($self)">&) {
  return new_int(quorvane::hv::prewired_code(PyPod::borrow(self)->prewired));
}
PyObject* pod_is_default(PyObject* self, const Args<"is_default($self)">&) {
  return new_bool(PyPod::borrow(self)->is_default());
}
PyObject* pod_repr_slot(PyObject* self) { return text(pod_repr(*PyPod::borrow(self))); }
// As with Domain, this matches repr(); str() goes through pod_str_slot and may read differently.
PyObject* pod_string(PyObject* self, const Args<"string($self)">&) { return pod_repr_slot(self); }
PyObject* pod_str_slot(PyObject* self) { return text(quorvane::hv::to_display(*PyPod::borrow(self))); }

PyMethodDef kPodMethods[] = {
    PyPod::def<pod_from_word,
               "Construct a Pod seeded by a string word (hashed internally).\n\n"
               "Args:\n    word (str): Word to hash into a Pod seed.\n\n"
               "Returns:\n    Pod: a pod whose seed is the hash of the word.\n">(),
    PyPod::def<pod_from_seed,
               "Construct a Pod seeded by a raw uint64 value.\n\n"
               "Args:\n    seed (int): Raw 64-bit unsigned seed.\n\n"
               "Returns:\n    Pod: a pod with that seed and an empty word.\n">(),
    PyPod::def<pod_from_prewired,
               "Construct a Pod from a prewired enum value (e.g. ``PREWIRED_STEP``).\n\n"
               "Args:\n    prewired (int): A ``hv.PREWIRED_*`` constant.\n\n"
               "Returns:\n    Pod: the prewired pod.\n\n"
               "Raises:\n    ValueError: If the value is not a valid prewired value.\n">(),
    PyPod::def<pod_seed,
               "Return the 64-bit seed of this Pod.\n\n"
               "Returns:\n    int: the pod seed.\n">(),
    PyPod::def<pod_word,
               "Return the word used to seed this Pod.\n\n"
               "Returns:\n    str: the word; empty for a pod made from a raw seed or a prewired enum.\n">(),
    PyPod::def<pod_prewired,
               "Return the prewired enum value of this Pod.\n\n"
               "Returns:\n    int: the prewired value; 0 when none is set.\n">(),
    PyPod::def<pod_is_default,
               "Return whether this is the default Pod.\n\n"
               "Returns:\n    bool: True exactly when the seed is 0.\n">(),
    PyPod::def<pod_string,
               "Return the verbose debug representation.\n\n"
               "Returns:\n    str: e.g. 'Pod(word=\"cat\")'.\n">(),
    kMethodsEnd,
};

// ---- Seed128

PyObject* seed_new(PyTypeObject* t, const Args<"Seed128(domain, pod)">& a) {
  // The arguments are taken as raw objects because each may be an object of its class, an int or a
  // str, which the extract functions sort out. The domain is converted first, so when both
  // arguments are bad the error is about the domain.
  Domain d = extract_domain_arg(a["domain"]);
  Pod p = extract_pod_arg(a["pod"]);
  return PySeed128::create_of_type(t, Seed128(std::move(d), std::move(p)));
}

PyObject* seed_zero(PyObject*, const Args<"zero()">&) { return PySeed128::create(Seed128::zero()); }

// Draws two numbers, so the caller's generator ends up two steps further on. Starting again from
// the same generator state gives the same seed.
PyObject* seed_random(PyObject*, const Args<"random(so)">& a) {
  // The exclusive borrow is held in a local across both draws, since uint64() changes the
  // generator.
  auto so = PySparseOperation::borrow_mut_arg(a.arg("so"));
  // The draws are separate statements because C++ leaves the evaluation order of function
  // arguments open. Written inside the from_raw call, the two numbers could swap halves from one
  // compiler to another; here the first is the high half, the domain id, and the second is the low
  // half, the pod seed.
  uint64_t high = so->uint64();
  uint64_t low = so->uint64();
  return PySeed128::create(Seed128::from_raw(high, low));
}

// Wraps a copy of the stored domain in a new object, so two calls return distinct Python objects
// with equal contents. seed_pod does the same for the low half.
PyObject* seed_domain(PyObject* self, const Args<"domain($self)">&) {
  return PyDomain::create(PySeed128::borrow(self)->domain);
}
PyObject* seed_pod(PyObject* self, const Args<"pod($self)">&) { return PyPod::create(PySeed128::borrow(self)->pod); }
PyObject* seed_high(PyObject* self, const Args<"high($self)">&) { return new_uint(PySeed128::borrow(self)->high()); }
PyObject* seed_low(PyObject* self, const Args<"low($self)">&) { return new_uint(PySeed128::borrow(self)->low()); }
// Uses the core display text for repr(). Seed128 sets no separate str slot, so str() falls back to
// this function, and string() calls it as well.
PyObject* seed_repr_slot(PyObject* self) { return text(quorvane::hv::to_display(*PySeed128::borrow(self))); }
PyObject* seed_string(PyObject* self, const Args<"string($self)">&) { return seed_repr_slot(self); }

PyMethodDef kSeedMethods[] = {
    PySeed128::def<seed_zero,
                   "Construct the zero-valued Seed128 ``(0, 0)``.\n\n"
                   "Returns:\n    Seed128: the default domain and the default pod.\n">(),
    PySeed128::def<seed_random,
                   "Construct a random Seed128 from a SparseOperation.\n\n"
                   "Args:\n    so (SparseOperation): The generator to draw two numbers from.\n\n"
                   "Returns:\n    Seed128: domain id and pod seed drawn from ``so``.\n">(),
    PySeed128::def<seed_domain, "Return the Domain of this seed.\n\nReturns:\n    Domain: the high half.\n">(),
    PySeed128::def<seed_pod, "Return the Pod of this seed.\n\nReturns:\n    Pod: the low half.\n">(),
    PySeed128::def<seed_high,
                   "Return the high 64 bits of this seed (domain id).\n\n"
                   "Returns:\n    int: the domain id.\n">(),
    PySeed128::def<seed_low,
                   "Return the low 64 bits of this seed (pod seed).\n\n"
                   "Returns:\n    int: the pod seed.\n">(),
    PySeed128::def<seed_string,
                   "Return the verbose debug representation.\n\n"
                   "Returns:\n    str: e.g. 'Seed128(domain, pod)'.\n">(),
    kMethodsEnd,
};

// ---- Exp

PyObject* exp_new(PyTypeObject* t, const Args<"Exp(exp)">& a) {
  // The object's whole value is a single int64_t, which is why the functions below dereference the
  // borrow directly and name no field.
  return PyExp::create_of_type(t, a.get<int64_t>("exp"));
}
PyObject* exp_exponent(PyObject* self, const Args<"exponent($self)">&) { return new_int(*PyExp::borrow(self)); }
// The sign is kept, so an exponent of -3 is shown as Exp(-3).
PyObject* exp_repr_slot(PyObject* self) { return text(fmt::format("Exp({})", *PyExp::borrow(self))); }

PyMethodDef kExpMethods[] = {
    PyExp::def<exp_exponent, "Return the integer exponent value.\n\nReturns:\n    int: the exponent.\n">(),
    kMethodsEnd,
};

// ---- SparseOperation

uint64_t seed_half(PyObject* o, bool high) {
  // Turns one seed argument into 64 bits, trying the class of that half first, then an integer,
  // then a str. A Domain is recognised for the high half alone and a Pod for the low half alone. A
  // Pod given as seed_high therefore goes on to the integer and str tests, and since the class
  // defines neither form, it ends in the ValueError below.
  if (high) {
    if (auto d = PyDomain::try_borrow(o)) return (*d)->id;
  } else {
    if (auto p = PyPod::try_borrow(o)) return (*p)->seed;
  }
  // A str (no integer form) goes straight to its name, with no error raised and swallowed.
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    // An integer that to_u64 cannot convert does not surface its own error; control goes on to the
    // tests below, and for a plain int that means the ValueError at the end. PyIndex_Check also
    // lets in objects that are not ints but define __index__.
    try {
      return to_u64(o);
    } catch (const PyErrorSet&) {
      // The Python error has to be cleared along with the C++ exception. An object that is both a
      // str and has __index__ could otherwise go on to return a hash while an error was still set,
      // which Python reports as a SystemError.
      PyErr_Clear();
    }
  }
  // Both halves use the same hash function, so the same str given as seed_high and seed_low yields
  // the same number twice.
  if (PyUnicode_Check(o)) return quorvane::hv::hash_name(to_text(o));
  raise_value_error(high ? "seed_high must be Domain, int, or str" : "seed_low must be Pod, int, or str");
}

PyObject* so_new(PyTypeObject* t, const Args<"SparseOperation(model, seed_high, seed_low, *, rng_hint=None)">& a) {
  // Both integer codes are read before anything is checked. After that the order is model, high
  // seed, low seed, hint, and the first failure is the one reported: an invalid model hides a bad
  // seed, and a bad seed hides an unknown hint.
  int32_t model_code = a.get<int32_t>("model");
  std::optional<int32_t> hint_code = a.get_opt<int32_t>("rng_hint");
  quorvane::hv::Model model = check_model_arg(model_code);
  uint64_t high = seed_half(a["seed_high"], true);
  uint64_t low = seed_half(a["seed_low"], false);
  // Starts from the process default and replaces it only when the caller gave a hint.
  quorvane::hv::RngHint hint = quorvane::hv::default_rng_hint();
  // Tests whether a hint is present, not whether it is nonzero. An rng_hint of 0 is therefore
  // looked up like any other code, and only None or an omitted argument keeps the default.
  if (hint_code) {
    // Turns the code into the enum, so 3 selects hv.RNG_PHILOX_4X64. A code the lookup does not
    // know is refused with a message that quotes it, and the default is not used in its place.
    auto h = quorvane::hv::rng_hint_from_i32(*hint_code);
    if (!h) raise_value_error(fmt::format("unknown RNG hint {}; use an hv.RNG_* constant", *hint_code));
    hint = *h;
  }
  return PySparseOperation::create_of_type(t, SparseOperation(model, high, low, hint));
}

PyObject* so_model(PyObject* self, const Args<"model($self)">&) {
  return new_int(quorvane::hv::model_code(PySparseOperation::borrow(self)->model()));
}
PyObject* so_rng_hint(PyObject* self, const Args<"rng_hint($self)">&) {
  return new_int(quorvane::hv::rng_hint_code(PySparseOperation::borrow(self)->rng_hint()));
}
// Like the cardinality and sparsity getters after it, reads a model parameter under a shared
// borrow and draws nothing from the generator.
PyObject* so_width(PyObject* self, const Args<"width($self)">&) {
  return new_uint(PySparseOperation::borrow(self)->width());
}
PyObject* so_cardinality(PyObject* self, const Args<"cardinality($self)">&) {
  return new_uint(PySparseOperation::borrow(self)->cardinality());
}
PyObject* so_sparsity(PyObject* self, const Args<"sparsity($self)">&) {
  return new_float(PySparseOperation::borrow(self)->sparsity());
}
// Reads the seed under a shared borrow, so asking for it draws no number. The result is an object
// of its own and does not follow later draws.
PyObject* so_seed(PyObject* self, const Args<"seed($self)">&) {
  return PySeed128::create(PySparseOperation::borrow(self)->seed());
}
// Takes an exclusive borrow where the other methods here take a shared one, because drawing a
// number changes the generator.
PyObject* so_uint64(PyObject* self, const Args<"uint64($self)">&) {
  return new_uint(PySparseOperation::borrow_mut(self)->uint64());
}
// Shows the model code alone, so operations of the same model with different seeds or hints print
// alike: with hv.MODEL_1M_10BIT the text is SparseOperation(model=2).
PyObject* so_repr_slot(PyObject* self) {
  return text(fmt::format("SparseOperation(model={})", quorvane::hv::model_code(PySparseOperation::borrow(self)->model())));
}
PyObject* so_string(PyObject* self, const Args<"string($self)">&) { return so_repr_slot(self); }

PyMethodDef kSoMethods[] = {
    PySparseOperation::def<so_model,
                           "Return the model (sparsity configuration) for this SparseOperation.\n\n"
                           "Returns:\n    int: a ``hv.MODEL_*`` constant.\n">(),
    PySparseOperation::def<so_rng_hint,
                           "Return this operation's RNG backend as a ``hv.RNG_*`` constant.\n\n"
                           "Returns:\n    int: the generator hint in use (1 to 4).\n">(),
    PySparseOperation::def<so_width,
                           "Return the vector width for this model.\n\n"
                           "Returns:\n    int: the number of bits.\n">(),
    PySparseOperation::def<so_cardinality,
                           "Return the cardinality (ON bit count) for this model.\n\n"
                           "Returns:\n    int: the number of ON bits.\n">(),
    PySparseOperation::def<so_sparsity,
                           "Return the sparsity ratio (cardinality / width) for this model.\n\n"
                           "Returns:\n    float: a ratio in the range 0.0 to 1.0.\n">(),
    PySparseOperation::def<so_seed,
                           "Return the current 128-bit RNG seed state.\n\n"
                           "Returns:\n    Seed128: a snapshot of the RNG seed.\n">(),
    PySparseOperation::def<so_uint64,
                           "Advance the RNG and return the next random uint64.\n\n"
                           "Returns:\n    int: the next unsigned 64-bit number.\n\n"
                           "Postconditions:\n    The internal generator state advances.\n">(),
    PySparseOperation::def<so_string,
                           "Return the verbose debug representation.\n\n"
                           "Returns:\n    str: e.g. 'SparseOperation(model=1)'.\n">(),
    kMethodsEnd,
};

// ---- d0 / p0

PyObject* d0(PyObject*, const Args<"d0()">&) { return PyDomain::create(Domain{}); }
// Wraps a fresh default value on each call, as d0 does for Domain, so no object is shared between
// callers.
PyObject* p0(PyObject*, const Args<"p0()">&) { return PyPod::create(Pod{}); }

}  // namespace

// Joins the constructor, method table and slots defined above into the description of the Python
// class. The fields are named in the initializer, and C++ requires them in the order in which
// ClassItems declares them. Domain and Pod fill both text slots, since their repr() and str() come
// from different functions.
ClassItems DomainSpec::items() {
  return {.doc = "A logical namespace that groups related hypervectors.\n\n"
                 "Different domains produce orthogonal marker vectors, so composites\n"
                 "(Set, Sequence, Octopus) built in different domains are distinguishable.\n\n"
                 "::\n\n"
                 "    Domain(\"animals\")                        # from a name (str)\n"
                 "    Domain.from_name(\"animals\")              # the same\n"
                 "    Domain.from_id(42)                       # from a raw 64-bit id (int)\n"
                 "    Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_NLP, \"en/subj\")  # prefix (int), name (str)\n\n"
                 "Args:\n    name (str): Domain name; hashed internally to a 64-bit id.\n",
          .constructor = PyDomain::constructor<domain_new>(),
          .methods = kDomainMethods,
          .slots = {slot<Py_tp_repr, domain_repr_slot>(), slot<Py_tp_str, domain_str_slot>()}};
}

ClassItems PodSpec::items() {
  return {.doc = "A slot within a Domain, acting as the secondary identifier for a hypervector.\n\n"
                 "The (Domain, Pod) pair uniquely identifies a Sparkle.\n\n"
                 "::\n\n"
                 "    Pod(\"cat\")                          # from a word (str)\n"
                 "    Pod.from_word(\"cat\")                # the same\n"
                 "    Pod.from_seed(7)                    # from a raw 64-bit seed (int)\n"
                 "    Pod.from_prewired(hv.PREWIRED_STEP) # from a prewired constant (int)\n\n"
                 "Args:\n    word (str): Word to hash into a Pod seed.\n",
          .constructor = PyPod::constructor<pod_new>(),
          .methods = kPodMethods,
          .slots = {slot<Py_tp_repr, pod_repr_slot>(), slot<Py_tp_str, pod_str_slot>()}};
}

// Sets the repr slot alone, which leaves str() to Python's default of calling repr().
ClassItems Seed128Spec::items() {
  return {.doc = "A 128-bit seed used as a parameter for bundle operations.\n\n"
                 "Different seeds produce different but equally valid bundle results.\n\n"
                 "::\n\n"
                 "    Seed128(Domain(\"d\"), Pod(\"p\"))\n"
                 "    Seed128.zero()\n"
                 "    Seed128.random(so)\n\n"
                 "Args:\n"
                 "    domain (Domain | int | str): Domain (or raw high u64, or name string).\n"
                 "    pod (Pod | int | str): Pod (or raw low u64, or word string).\n",
          .constructor = PySeed128::constructor<seed_new>(),
          .methods = kSeedMethods,
          .slots = {slot<Py_tp_repr, seed_repr_slot>()}};
}

// Exp has no string() method, unlike the other classes here; its text is available through repr()
// and str().
ClassItems ExpSpec::items() {
  return {.doc = "An integer exponent for permutation operations.\n\n"
                 "Used with `power()` to encode positional information in Sequence composites.\n\n"
                 "Args:\n    exp (int): Number of permutation steps (positive or negative).\n",
          .constructor = PyExp::constructor<exp_new>(),
          .methods = kExpMethods,
          .slots = {slot<Py_tp_repr, exp_repr_slot>()}};
}

// The constructor is so_new, which takes rng_hint by keyword only, as the * in its signature says.
ClassItems SparseOperationSpec::items() {
  return {.doc = "Sparse operation parameters and pseudo-random number generator for a given model.\n\n"
                 "Pass it to `Sparkle.random()` or `Learner.random()` to generate random\n"
                 "hypervectors deterministically.\n\n"
                 "Args:\n"
                 "    model (int): Model constant (e.g. `MODEL_1M_10BIT`).\n"
                 "    seed_high: High seed \xe2\x80\x94 int (raw u64), str (domain name), or Domain.\n"
                 "    seed_low: Low seed \xe2\x80\x94 int (raw u64), str (pod word), or Pod.\n"
                 "    rng_hint (int, optional): A ``hv.RNG_*`` constant; the process default when omitted.\n",
          .constructor = PySparseOperation::constructor<so_new>(),
          .methods = kSoMethods,
          .slots = {slot<Py_tp_repr, so_repr_slot>()}};
}

// The row stands outside the unnamed namespace because the table in hv_registry.cc points to it,
// while the function d0 itself stays local to this file. The registry finds the row by its name
// "d0", so renaming the function in its signature text means changing kFunctionOrder too.
PyMethodDef kD0Def = def<d0,
                         "Return the default Domain (id = 0).\n\n"
                         "Returns:\n    Domain: the default-id domain.\n">();
// Linked from the registry in the same way, under the name "p0".
PyMethodDef kP0Def = def<p0,
                         "Return the default Pod (seed = 0).\n\n"
                         "Returns:\n    Pod: the default-seed pod.\n">();

}  // namespace quorvane_py
