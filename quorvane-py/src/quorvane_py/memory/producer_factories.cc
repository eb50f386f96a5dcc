// The producer factories: each builds one core producer from its arguments, in the order its
// signature's table fixes, and wraps it in a new Producer under its display name.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/memory/chunk_class.h"
#include "quorvane_py/memory/factories.h"
#include "quorvane_py/memory/selector_classes.h"
#include "quorvane/hv/display.h"
#include "quorvane/memory/learner_producers.h"
#include "quorvane/memory/producers.h"

namespace quorvane_py::memory {

namespace {

namespace core = quorvane::memory;
using quorvane::hv::Domain;
using quorvane::hv::Pod;
using quorvane::hv::to_display;
using Taken = std::unique_ptr<core::Selector>;

// A selector argument bound for the call, the producer's nesting checked before anything is taken.
PySelector::Exclusive bind_input(NamedArg a) {
  // The guard returned here stays held by the factory until its call ends, so the selector remains
  // exclusively borrowed between this check and the take_selector that follows. A selector that
  // was consumed earlier still gets through; the take reports it, after the factory has read its
  // other arguments.
  auto s = PySelector::borrow_mut_arg(a);
  // The kind names the result to be built, not the argument: a selector at level 32 raises
  // "Producer would nest 33 levels deep; at most 32 levels are allowed".
  check_nestable(*s, "Producer");
  return s;
}

// Ownership of the core producer passes to the new Python object. The default level of 1 fits a
// producer built from no selector, as in target_producer; a factory that takes arguments has to
// pass what level_above returned, or later nesting checks would count too few levels.
PyObject* producer(std::string name, std::unique_ptr<core::Producer> inner, uint32_t nesting = 1) {
  return PyProducer::create({std::move(name), std::move(inner), nesting});
}

// What the chunk a producer writes gets besides its code, as read from the arguments; the note
// is copied and the extra packed only once the target and the selectors are in hand.
struct ChunkSettings {
  // A view into text owned by the argument, so a ChunkSettings must not outlive the call that
  // filled it. An empty optional stands for a note that was not given.
  std::optional<std::string_view> note;
  // No reference is taken: the arguments of the running call keep the object alive until
  // options_of packs it.
  PyObject* extra = nullptr;
  // Both flags keep these defaults when only read_note_and_extra fills the struct, as happens for
  // a terminal or a blank learner.
  bool enable_semantic_indexing = false;
  bool disable_id_indexing = false;
};

// `note`, then `extra`.
template <typename A>
ChunkSettings read_note_and_extra(const A& a) {
  ChunkSettings s;
  s.note = a.template get_opt<std::string_view>("note");
  // Kept as the object it is, with no conversion yet, so trouble with its content shows up only
  // when options_of packs it.
  s.extra = a.opt("extra");
  return s;
}

// `note`, `extra`, then the two flags.
template <typename A>
ChunkSettings read_settings(const A& a) {
  ChunkSettings s = read_note_and_extra(a);
  s.enable_semantic_indexing = a.template get_or<bool>("enable_semantic_indexing", false);
  s.disable_id_indexing = a.template get_or<bool>("disable_id_indexing", false);
  return s;
}

// Copies the note, then packs the extra (whatever packing raises propagates).
core::ProducerOptions options_of(const ChunkSettings& s) {
  core::ProducerOptions o;
  // From here the options own their text, which lets the producer outlive the argument. A note
  // that was not given becomes the fallback string, so the options no longer tell the two apart.
  o.note = std::string(s.note.value_or(""));
  // In the factories that take selectors this runs after the take. If packing throws, the taken
  // core selectors are destroyed as the call unwinds, and their Python objects stay consumed.
  o.extra = pack_extra_any(s.extra);
  o.enable_semantic_indexing = s.enable_semantic_indexing;
  o.disable_id_indexing = s.disable_id_indexing;
  return o;
}

// A domain named animals and a pod whose word is cat give "SetProducer(animals, cat)". The plain
// name and word are used, without quotes, unlike the display forms in target_producer; the
// docstrings in the method table promise these exact shapes.
std::string target_name(std::string_view kind, const Domain& domain, const Pod& pod) {
  return fmt::format("{}({}, {})", kind, domain.name, pod.word);
}

// The producers that write at their target with no selectors: a terminal, a blank learner.
template <typename Core, typename A>
PyObject* target_producer(std::string_view kind, const A& a) {
  // The settings are read first, then domain, then pod, so a bad note is reported ahead of a bad
  // domain. The extra is packed last, once the target is known to be good.
  ChunkSettings settings = read_note_and_extra(a);
  Domain domain = extract_domain_arg(a["domain"]);
  Pod pod = extract_pod_arg(a["pod"]);
  core::ProducerOptions options = options_of(settings);
  // The format adds the quotes itself, so display forms d and p under the kind Terminal give
  // Terminal("d", "p"). The kind only feeds this text; what gets built is decided by the Core
  // template argument, and a caller has to keep the two in step.
  std::string name = fmt::format("{}(\"{}\", \"{}\")", kind, to_display(domain), to_display(pod));
  return producer(std::move(name), std::make_unique<Core>(domain, pod, std::move(options)));
}

// The names in the signature string are the ones target_producer looks up in its arguments, so a
// renamed parameter has to change in both places.
PyObject* new_terminal(PyObject*, const Args<"new_terminal(domain, pod, note=None, extra=None)">& a) {
  return target_producer<core::Terminal>("Terminal", a);
}

PyObject* new_learner(PyObject*, const Args<"new_learner(domain, pod, note=None, extra=None)">& a) {
  return target_producer<core::LearnerProducer>("NewLearner", a);
}

PyObject* from_set_members(PyObject*, const Args<"from_set_members(domain, pod, members, note=None, extra=None, "
                                                 "enable_semantic_indexing=False, disable_id_indexing=False)">& a) {
  // Binding comes first and taking comes late: every conversion in between can fail while the
  // selector still holds its core object, so the Python caller can use it again after such an
  // error.
  auto members = bind_input(a.arg("members"));
  ChunkSettings settings = read_settings(a);
  Domain domain = extract_domain_arg(a["domain"]);
  Pod pod = extract_pod_arg(a["pod"]);
  uint32_t level = level_above({&*members});
  // From this line on the selector is consumed, whatever happens to the rest of the call.
  Taken inner = take_selector(*members);
  core::ProducerOptions options = options_of(settings);
  // The name and the core producer are built as arguments of one call, and C++ does not fix which
  // comes first. That is harmless because domain and pod are passed without being moved, so the
  // name reads intact values in either order.
  return producer(target_name("SetProducer", domain, pod),
                  std::make_unique<core::SetProducer>(domain, pod, std::move(inner), std::move(options)), level);
}

PyObject* from_sequence_members(PyObject*,
                                const Args<"from_sequence_members(domain, pod, members, start=0, note=None, extra=None, "
                                           "enable_semantic_indexing=False, disable_id_indexing=False)">& a) {
  auto members = bind_input(a.arg("members"));
  // Read before the settings and the target, following the signature. With start=5 and three
  // members picked, the members sit at positions 5, 6 and 7.
  int32_t start = a.get<int32_t>("start");
  ChunkSettings settings = read_settings(a);
  Domain domain = extract_domain_arg(a["domain"]);
  Pod pod = extract_pod_arg(a["pod"]);
  uint32_t level = level_above({&*members});
  Taken inner = take_selector(*members);
  core::ProducerOptions options = options_of(settings);
  return producer(target_name("SequenceProducer", domain, pod),
                  std::make_unique<core::SequenceProducer>(domain, pod, std::move(inner), start, std::move(options)),
                  level);
}

// Each item of any iterable, converted to a Pod in order.
std::vector<Pod> key_pods(PyObject* keys) {
  // Going through the iterator protocol accepts generators as well as lists, but a generator can
  // be walked only once, so the pods are collected here and the keys object is not read again.
  Ref it = Ref::steal(PyObject_GetIter(keys));
  std::vector<Pod> pods;
  while (Ref item = Ref::steal_or_null(PyIter_Next(it.get()))) pods.push_back(extract_pod_arg(item.get()));
  // PyIter_Next returns null both at the end and when the iterator raised, so the loop alone
  // cannot tell them apart. Without this test a generator failing after two keys would pass for a
  // complete list of two.
  if (PyErr_Occurred()) throw_error_set();
  return pods;
}

PyObject* from_key_values(PyObject*, const Args<"from_key_values(domain, pod, keys, values, note=None, extra=None, "
                                                "enable_semantic_indexing=False, disable_id_indexing=False)">& a) {
  auto values = bind_input(a.arg("values"));
  ChunkSettings settings = read_settings(a);
  Domain domain = extract_domain_arg(a["domain"]);
  Pod pod = extract_pod_arg(a["pod"]);
  // Iterating may run Python code. The values selector is exclusively borrowed meanwhile and not
  // yet taken, so that code cannot consume it, and a key that fails to convert leaves it usable.
  // The number of keys is not compared with anything here, since the values are picked only when
  // the producer runs.
  std::vector<Pod> keys = key_pods(a["keys"]);
  uint32_t level = level_above({&*values});
  Taken inner = take_selector(*values);
  core::ProducerOptions options = options_of(settings);
  return producer(target_name("OctopusProducer", domain, pod),
                  std::make_unique<core::OctopusProducer>(domain, pod, std::move(keys), std::move(inner),
                                                          std::move(options)),
                  level);
}

PyObject* new_dart(PyObject*, const Args<"new_dart(domain, pod, tail, head, note=None, extra=None, "
                                         "enable_semantic_indexing=False, disable_id_indexing=False)">& a) {
  auto tail = bind_input(a.arg("tail"));
  // Both guards are held at once, so one selector passed as tail and head is stopped by the second
  // exclusive borrow, before either is taken.
  auto head = bind_input(a.arg("head"));
  ChunkSettings settings = read_settings(a);
  Domain domain = extract_domain_arg(a["domain"]);
  Pod pod = extract_pod_arg(a["pod"]);
  // The deeper of the two counts: a tail at level 1 and a head at level 4 give a Dart producer at
  // level 5.
  uint32_t level = level_above({&*tail, &*head});
  Taken tail_inner = take_selector(*tail);
  // The takes run in signature order, so with both consumed the error comes from the tail. If only
  // the head was consumed, the tail has been taken by then and goes with the call.
  Taken head_inner = take_selector(*head);
  core::ProducerOptions options = options_of(settings);
  return producer(target_name("DartProducer", domain, pod),
                  std::make_unique<core::DartProducer>(domain, pod, std::move(tail_inner), std::move(head_inner),
                                                       std::move(options)),
                  level);
}

// The updaters' head: nothing but the multiplicity, kept only when it is not 1.
core::ProducerHead updater_head(uint32_t multiple) {
  core::ProducerHead head;
  // A multiple of 1 leaves the field as the head was constructed, while 3 is stored as 3. Zero
  // also differs from 1, so it is stored as 0 and left to the core to interpret.
  if (multiple != 1) head.multiple = multiple;
  return head;
}

// The updaters take no domain, pod or settings, because the chunk they write is the one the
// learner selector picks. The rest follows the target factories: bind both, read the number,
// compute the level, then take.
template <typename Updater, typename A>
PyObject* updater(std::string_view kind, const A& a) {
  auto learner = bind_input(a.arg("learner"));
  auto observed = bind_input(a.arg("observed"));
  uint32_t multiple = a.template get<uint32_t>("multiple");
  uint32_t level = level_above({&*learner, &*observed});
  Taken learner_inner = take_selector(*learner);
  Taken observed_inner = take_selector(*observed);
  // The multiplicity is shown even when updater_head leaves it out, so the default call displays
  // as "ClusterUpdater(multiple=1)".
  return producer(fmt::format("{}(multiple={})", kind, multiple),
                  std::make_unique<Updater>(updater_head(multiple), std::move(learner_inner), std::move(observed_inner)),
                  level);
}

PyObject* cluster_updater(PyObject*, const Args<"cluster_updater(learner, observed, multiple=1)">& a) {
  return updater<core::ClusterUpdater>("ClusterUpdater", a);
}

PyObject* semantic_updater(PyObject*, const Args<"semantic_updater(learner, observed, multiple=1)">& a) {
  return updater<core::SemanticUpdater>("SemanticUpdater", a);
}

// Takes the primary, then each further argument in turn; the first that is not a usable
// Producer (or that would nest too deeply) ends the call, and the producers taken before it go
// with the failed call.
PyObject* composite_producers(PyObject*, const Args<"composite_producers(primary, *others)">& a) {
  // This guard lives through the whole loop below, so passing the primary again among the others
  // fails on the borrow.
  auto bound = PyProducer::borrow_mut_arg(a.arg("primary"));
  check_nestable(*bound, "Producer");
  uint32_t level = level_above({}, {&*bound});
  // The custom text tells the caller that the primary was the consumed one; the others use
  // take_producer's default text.
  std::unique_ptr<core::Producer> primary = take_producer(*bound, "Primary producer already consumed");
  std::vector<std::unique_ptr<core::Producer>> others;
  others.reserve(a.rest().size());
  for (PyObject* o : a.rest()) {
    // The borrow ends with each pass. A producer listed twice among the others is therefore
    // borrowed again without trouble, passes the nesting check because it is consumed, and is
    // refused by take_producer.
    auto other = PyProducer::borrow_mut(reinterpret_cast<PyObject*>(PyProducer::downcast(o)));
    check_nestable(*other, "Producer");
    // A running maximum, since the others are seen one at a time: a primary at level 1 starts it
    // at 2, another producer at level 3 raises it to 4, and a later one at level 2 leaves it
    // there.
    level = std::max(level, level_above({}, {&*other}));
    others.push_back(take_producer(*other));
  }
  // The count has to be read before others is moved into the core object in the next statement.
  // With no further arguments the name is "Producers(primary, 0 others)".
  std::string name = fmt::format("Producers(primary, {} others)", others.size());
  return producer(std::move(name), std::make_unique<core::Producers>(std::move(primary), std::move(others)), level);
}

// Spliced between the argument list and the Returns section of several docstrings, hence the
// four-space indent at the start and the newline at the end. It has to be a constant expression
// because Joined takes it as a template argument.
constexpr const char kSettingsArgs[] =
    "    note (str, optional): The chunk's note.\n"
    "    extra (Message, optional): A protobuf message stored with the chunk.\n"
    "    enable_semantic_indexing (bool): Also index the code in the semantic band, where\n"
    "        ``similar()`` searches.\n"
    "    disable_id_indexing (bool): Skip the id-band index cells: the item stays reachable\n"
    "        through ``exists`` and ``get``, not through ``nns()``.\n";

// The Returns part of each docstring repeats the display name its factory formats, so the two
// change together. kMethodsEnd must stay last, as it is what ends the table.
PyMethodDef kProducerFactories[] = {
    def<new_terminal,
        "Write a terminal chunk: the Sparkle of ``domain`` + ``pod``, no composite code.\n\n"
        "Args:\n    domain (Domain | tuple | int | str): The chunk's domain.\n"
        "    pod (Pod | Prewired | int | str): The chunk's pod.\n"
        "    note (str, optional): The chunk's note.\n"
        "    extra (Message, optional): A protobuf message stored with the chunk.\n\n"
        "Returns:\n    Producer: ``Terminal(\"<domain>\", \"<pod>\")``.\n">(),
    def<new_learner,
        "Write a fresh, empty Learner at ``domain`` + ``pod``.\n\n"
        "Args:\n    domain (Domain | tuple | int | str): The learner's domain.\n"
        "    pod (Pod | Prewired | int | str): The learner's pod.\n"
        "    note (str, optional): The chunk's note.\n"
        "    extra (Message, optional): A protobuf message stored with the chunk.\n\n"
        "Returns:\n    Producer: ``NewLearner(\"<domain>\", \"<pod>\")``.\n">(),
    def<from_set_members,
        Joined<"Write a Set of the chunks ``members`` picks, at ``domain`` + ``pod``.\n\n"
               "Args:\n    domain (Domain | tuple | int | str): The Set's domain.\n"
               "    pod (Pod | Prewired | int | str): The Set's pod.\n"
               "    members (Selector): Picks the members when the producer runs (consumed).\n",
               kSettingsArgs, "\nReturns:\n    Producer: ``SetProducer(<domain name>, <pod word>)``.\n">::value>(),
    def<from_sequence_members,
        Joined<"Write a Sequence of the chunks ``members`` picks, in pick order, at ``domain`` + ``pod``.\n\n"
               "Args:\n    domain (Domain | tuple | int | str): The Sequence's domain.\n"
               "    pod (Pod | Prewired | int | str): The Sequence's pod.\n"
               "    members (Selector): Picks the members when the producer runs (consumed).\n"
               "    start (int): The position of the first member.\n",
               kSettingsArgs, "\nReturns:\n    Producer: ``SequenceProducer(<domain name>, <pod word>)``.\n">::value>(),
    def<from_key_values,
        Joined<"Write an Octopus binding each key to the value picked in the same order.\n\n"
               "Args:\n    domain (Domain | tuple | int | str): The Octopus's domain.\n"
               "    pod (Pod | Prewired | int | str): The Octopus's pod.\n"
               "    keys (Iterable[Pod | Prewired | int | str]): The keys, in the order of the values.\n"
               "    values (Selector): Picks the values when the producer runs (consumed).\n",
               kSettingsArgs, "\nReturns:\n    Producer: ``OctopusProducer(<domain name>, <pod word>)``.\n">::value>(),
    def<new_dart,
        Joined<"Write a Dart from the chunk ``tail`` picks to the chunk ``head`` picks.\n\n"
               "Args:\n    domain (Domain | tuple | int | str): The Dart's domain.\n"
               "    pod (Pod | Prewired | int | str): The Dart's pod.\n"
               "    tail (Selector): Picks the tail (consumed).\n"
               "    head (Selector): Picks the head (consumed).\n",
               kSettingsArgs, "\nReturns:\n    Producer: ``DartProducer(<domain name>, <pod word>)``.\n">::value>(),
    def<cluster_updater,
        "Bundle the identity of the chunk ``observed`` picks into the Learner ``learner`` picks.\n\n"
        "The learner is written back in place.\n\n"
        "Args:\n    learner (Selector): Picks the Learner chunk (consumed).\n"
        "    observed (Selector): Picks the observed chunk (consumed).\n"
        "    multiple (int): How many times the observation counts (0 counts as 1).\n\n"
        "Returns:\n    Producer: ``ClusterUpdater(multiple=<multiple>)``.\n">(),
    def<semantic_updater,
        "Bundle the code of the chunk ``observed`` picks into the Learner ``learner`` picks.\n\n"
        "The learner is written back in place.\n\n"
        "Args:\n    learner (Selector): Picks the Learner chunk (consumed).\n"
        "    observed (Selector): Picks the observed chunk (consumed).\n"
        "    multiple (int): How many times the observation counts (0 counts as 1).\n\n"
        "Returns:\n    Producer: ``SemanticUpdater(multiple=<multiple>)``.\n">(),
    def<composite_producers,
        "Run ``primary`` and then every other producer under one ``produce``.\n\n"
        "Returns the primary's chunk.\n\n"
        "Args:\n    primary (Producer): The producer whose chunk is returned (consumed).\n"
        "    *others (Producer): The producers run after it, in order (consumed).\n\n"
        "Returns:\n    Producer: ``Producers(primary, <n> others)``.\n">(),
    kMethodsEnd,
};

}  // namespace

// The table has static storage and is lent, not handed over: CPython's function objects keep
// pointing at their entries, so it must not be freed or rebuilt.
PyMethodDef* producer_factory_methods() { return kProducerFactories; }

}  // namespace quorvane_py::memory
