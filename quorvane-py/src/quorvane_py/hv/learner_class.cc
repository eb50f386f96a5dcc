// Learner: the mutable hypervector that accumulates weighted observations.
#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/common_methods.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/hv/errors.h"
#include "quorvane_py/hv/hyper_binary_classes.h"
#include "quorvane_py/hv/identity_classes.h"
#include "quorvane/hv/rng.h"
#include "quorvane/hv/types/writable.h"
#include "quorvane/hv/types/writer.h"
#include "quorvane/hv/yaml/text.h"

namespace quorvane_py {

using quorvane::hv::HyperBinaryKind;
using quorvane::hv::Learner;

namespace {

// Reaches the Learner inside the wrapped value that a shared borrow gives access to. The result is
// a reference, so it is good only while the guard `b` lives. One-line callers such as learner_age
// may pass a temporary guard, because it lasts to the end of the full expression, after the Python
// result has been built. A caller that needs the reference over several statements has to name the
// guard first, as learner_deferred_data does.
const Learner& learner(const PyLearner::Shared& b) { return LearnerSpec::core(*b); }

// A Learner in list mode keeps its observations as given, one level below itself: refused when
// the Learner would then nest deeper than its message can be read back.
void check_observation_depth(const HyperBinaryKind& observation) { check_nesting_depth(observation.nesting() + 1); }

// Builds the Learner behind the Python constructor. Both integers are converted first, then model,
// seed, initial and hint are checked in that order, and Learner::make runs last, so a refused
// argument leaves no half-built object. The type `t` is passed on to create_of_type, whereas
// from_seed and random call plain create.
PyObject* learner_new(PyTypeObject* t, const Args<"Learner(model, seed, initial=None, *, rng_hint=None)">& a) {
  int32_t model_code = a.get<int32_t>("model");
  std::optional<int32_t> hint_code = a.get_opt<int32_t>("rng_hint");
  quorvane::hv::Model model = check_model_arg(model_code);
  quorvane::hv::Seed128 seed = extract_seed128_arg(a["seed"]);
  std::optional<HyperBinaryKind> initial;
  if (PyObject* o = a.opt("initial")) {
    // The optional owns the extracted value, which must stay alive until Learner::make has read it
    // through a pointer. The depth check is unconditional here, while bundle_into skips it in
    // offsets mode: an initial value of nesting 3 is checked as 4, the level it takes inside the
    // new Learner.
    initial = extract_hyper_binary(o);
    check_observation_depth(*initial);
  }
  int32_t hint = -1;  // the process default
  if (hint_code) {
    // The lookup serves only as a yes-or-no test; what goes on to Learner::make is the raw integer
    // code. An omitted hint skips this branch and keeps the -1 set above, so the default marker
    // itself is never looked up here.
    if (!quorvane::hv::rng_hint_from_i32(*hint_code))
      raise_value_error(fmt::format("unknown RNG hint {}; use an hv.RNG_* constant", *hint_code));
    hint = *hint_code;
  }
  // A null pointer tells make that there is no first observation. Otherwise the pointer aims into
  // the local `initial`, which outlives the call.
  return PyLearner::create_of_type(t, Learner::make(model, std::move(seed), hint, initial ? &*initial : nullptr));
}

// Takes the whole Seed128 but reads just two numbers from it, the domain id and the pod seed;
// nothing else the seed's domain or pod may carry reaches the Learner. There is no hint or initial
// observation on this path.
PyObject* learner_from_seed(PyObject*, const Args<"from_seed(model, seed)">& a) {
  quorvane::hv::Model model = check_model_arg(a.get<int32_t>("model"));
  quorvane::hv::Seed128 seed = extract_seed128_arg(a["seed"]);
  return PyLearner::create(Learner::from_seed(model, seed.domain.id, seed.pod.seed));
}

PyObject* learner_random(PyObject*, const Args<"random(so)">& a) {
  // The borrow is exclusive because drawing a seed advances the generator in `so`. Passing a.arg
  // rather than a[...] keeps the argument's name together with the object. The guard lasts until
  // the new Learner has been wrapped.
  auto so = PySparseOperation::borrow_mut_arg(a.arg("so"));
  return PyLearner::create(Learner::random(*so));
}

PyObject* learner_age(PyObject* self, const Args<"age($self)">&) {
  return new_uint(learner(PyLearner::borrow(self)).age());
}
PyObject* learner_blank(PyObject* self, const Args<"blank($self)">&) {
  return new_bool(learner(PyLearner::borrow(self)).blank());
}
// Gives back the integer form of the model, the same kind of code that the constructor takes and
// passes through check_model_arg.
PyObject* learner_model(PyObject* self, const Args<"model($self)">&) {
  return new_int(quorvane::hv::model_code(learner(PyLearner::borrow(self)).model()));
}
PyObject* learner_pod(PyObject* self, const Args<"pod($self)">&) {
  return PyPod::create(learner(PyLearner::borrow(self)).pod());
}
PyObject* learner_domain(PyObject* self, const Args<"domain($self)">&) {
  return PyDomain::create(learner(PyLearner::borrow(self)).domain());
}
// Two different things are called core on this line's path: LearnerSpec::core, used by the helper,
// reaches the Learner inside the Python value, while core() on that Learner yields its learned
// vector.
PyObject* learner_core(PyObject* self, const Args<"core($self)">&) {
  return into_py(learner(PyLearner::borrow(self)).core());
}
PyObject* learner_power(PyObject* self,
                        const Args<"power($self, numerator, denominator=1, denominator_ls=0)">& a) {
  auto v = PyLearner::borrow(self);
  int64_t numerator = a.get<int64_t>("numerator");
  int64_t denominator = a.get<int64_t>("denominator");
  uint32_t denominator_ls = a.get<uint32_t>("denominator_ls");
  // power_of gets the whole wrapped value `*v` rather than the Learner inside it. The exponent
  // parts are handed over unreduced; as the docstring defines them, numerator=1 with
  // denominator_ls=3 means an exponent of 1/8, since 2 to the power 3 is 8.
  return into_py(power_of(*v, numerator, denominator, denominator_ls));
}

// Runs `query(learner, probe)` with the probe read in place.
template <typename F>
auto with_probe(PyObject* self, PyObject* probe, F&& query) {
  // A shared borrow is enough because each query receives a const Learner&; bundle_into, which
  // writes, takes the exclusive one. Naming the guard keeps it alive for the whole time the probe
  // is read and the query runs.
  auto v = PyLearner::borrow(self);
  // The plain `auto` return type copies what the query gives back, so a query that returned a
  // reference would not leak one past the guard. The callers in this file return numbers and
  // booleans.
  return with_hyper_binary(probe, [&](const HyperBinaryKind& p) { return query(learner(v), p); });
}

PyObject* learner_count(PyObject* self, const Args<"count($self, probe)">& a) {
  return new_uint(with_probe(self, a["probe"], [](const Learner& l, const HyperBinaryKind& p) { return l.count(p); }));
}
PyObject* learner_support(PyObject* self, const Args<"support($self, probe)">& a) {
  // Support is an overlap measured against the random expectation, so it goes out as a signed
  // integer, while count uses new_uint.
  return new_int(with_probe(self, a["probe"], [](const Learner& l, const HyperBinaryKind& p) { return l.support(p); }));
}
PyObject* learner_weight(PyObject* self, const Args<"weight($self, probe)">& a) {
  return new_float(with_probe(self, a["probe"], [](const Learner& l, const HyperBinaryKind& p) { return l.weight(p); }));
}
// Equality may force lazy content to materialize, yet it still runs on a const Learner& under the
// shared borrow of with_probe. Use equal_lazy where that cost matters, and treat a False from it
// as "not proven" rather than "different".
PyObject* learner_equal(PyObject* self, const Args<"equal($self, other)">& a) {
  return new_bool(with_probe(self, a["other"], [](const Learner& l, const HyperBinaryKind& p) { return l.equal(p); }));
}
PyObject* learner_equal_lazy(PyObject* self, const Args<"equal_lazy($self, other)">& a) {
  return new_bool(
      with_probe(self, a["other"], [](const Learner& l, const HyperBinaryKind& p) { return l.equal_lazy(p); }));
}

// The learner is held exclusively while the observation is read, so the learner itself is
// refused as its own observation.
void bundle_into(PyObject* self, PyObject* observed, std::optional<NamedArg> weight_arg) {
  // Shared by bundle and bundle_multiple. The exclusive borrow comes before the weight and the
  // observation are read, and it is held until the function leaves, whether normally or through an
  // exception.
  auto v = PyLearner::borrow_mut(self);
  // bundle passes no weight and so counts the observation once. An explicit weight is converted
  // here, ahead of the observation, so a value that does not fit uint64_t is refused before
  // anything is added; the name is there for the error text.
  uint64_t weight = weight_arg ? arg_u64(weight_arg->object, weight_arg->name) : 1;
  quorvane::hv::Status status = with_hyper_binary(
      observed, [&](const HyperBinaryKind& o) {
        // Offsets mode does not keep the observation as a nested value, so its depth no longer
        // matters and the check is skipped. In list mode an observation of nesting 2 is checked as
        // 3. The check has to precede bundle_multiple, so that a refusal leaves the Learner as it
        // was.
        if (!LearnerSpec::core(*v).offsets_mode()) check_observation_depth(o);
        return LearnerSpec::core(*v).bundle_multiple(o, weight);
      });
  // A failure reported by the Learner itself, such as mismatched model widths, comes back as a
  // Status and turns into a ValueError only here, outside the callback. A depth refusal takes the
  // other way out, as an exception from inside the callback.
  if (!status) raise_value_error(status.error());
}

PyObject* learner_bundle(PyObject* self, const Args<"bundle($self, observed)">& a) {
  bundle_into(self, a["observed"], std::nullopt);
  return none();
}
PyObject* learner_bundle_multiple(PyObject* self, const Args<"bundle_multiple($self, observed, weight)">& a) {
  bundle_into(self, a["observed"], a.arg("weight"));
  return none();
}

PyObject* learner_deferred_data(PyObject* self, const Args<"deferred_data($self)">&) {
  auto v = PyLearner::borrow(self);
  // This is a reference into the Learner, not a copy, so the named guard `v` must stay in scope
  // until the loop below is done.
  const std::vector<HyperBinaryKind>& entries = learner(v).deferred_entries();
  // PyList_New creates the list with empty slots, and the loop has to fill every one of them
  // before the list reaches Python. Without deferred entries the result is an empty list. The Ref
  // owns the list meanwhile, so an exception during filling does not leak it.
  Ref list = Ref::steal(PyList_New(Py_ssize_t(entries.size())));
  // The entries belong to the Learner and are const here, so each is cloned before conversion.
  // PyList_SetItem takes over the reference it is given, so the new object must not be released
  // again.
  for (size_t i = 0; i < entries.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), into_py(entries[i].clone()));
  return list.release();
}
PyObject* learner_has_deferred_data(PyObject* self, const Args<"has_deferred_data($self)">&) {
  return new_bool(learner(PyLearner::borrow(self)).has_deferred_data());
}
PyObject* learner_compact(PyObject* self, const Args<"compact($self)">&) {
  // Works through a const Learner& under a shared borrow: what it drops is cached material that
  // can be rebuilt, not observations, so the content stays the same.
  learner(PyLearner::borrow(self)).compact();
  return none();
}
PyObject* learner_stable_hash(PyObject* self, const Args<"stable_hash($self)">&) {
  return new_uint(learner(PyLearner::borrow(self)).stable_hash());
}
PyObject* learner_proto_bytes(PyObject* self, const Args<"proto_bytes($self)">&) {
  auto v = PyLearner::borrow(self);
  // Runs before any encoding, so a value that cannot be written gives a ValueError and no bytes.
  // It looks at the whole wrapped value `*v`, while the encoding below it takes only the Learner
  // inside.
  if (auto writable = quorvane::hv::types::check_writable(*v); !writable.ok()) raise_value_error(writable.error());
  return new_bytes(quorvane::hv::types::to_proto(learner(v)).encode_to_vec());
}
// repr renders the Learner's protobuf message as YAML text, so it goes through to_proto just as
// proto_bytes does. str is a separate, display-oriented form and does not build the message here.
PyObject* learner_repr_slot(PyObject* self) {
  return new_text(quorvane::hv::yaml::to_yaml_text(quorvane::hv::types::to_proto(learner(PyLearner::borrow(self)))));
}
PyObject* learner_str_slot(PyObject* self) { return new_text(PyLearner::borrow(self)->display_text()); }
// Forwards to the str slot, so string() and str() cannot drift apart.
PyObject* learner_string(PyObject* self, const Args<"string($self)">&) { return learner_str_slot(self); }

// Each entry ties a function to its docstring; the Python name and parameters come from the
// signature text in the function's Args type. Signatures without $self, from_seed and random,
// belong to functions that ignore their first parameter. A new method needs both its function and
// an entry here, placed before kMethodsEnd, which closes the table.
PyMethodDef kLearnerMethods[] = {
    PyLearner::def<learner_from_seed,
                   "Construct a Learner from an explicit 128-bit seed\n"
                   "(only its domain id and pod seed are kept).\n\n"
                   "Args:\n    model (int): Model constant.\n    seed (Seed128): Seed for the Learner.\n\n"
                   "Returns:\n    Learner: a fresh Learner with age 0.\n">(),
    PyLearner::def<learner_random,
                   "Construct a Learner seeded from the next RNG value of `so`.\n\n"
                   "Args:\n    so (SparseOperation): A SparseOperation bearing a generator.\n\n"
                   "Returns:\n    Learner: a randomly-seeded Learner.\n\n"
                   "Postconditions:\n    The generator state of ``so`` advances.\n">(),
    PyLearner::def<learner_age,
                   "Return the number of observations accumulated.\n\n"
                   "Returns:\n    int: the age (sum of the weights added).\n">(),
    PyLearner::def<learner_blank, "Whether nothing has been observed yet (``age == 0``).\n">(),
    PyLearner::def<learner_model,
                   "Return the model for this Learner.\n\n"
                   "Returns:\n    int: a ``hv.MODEL_*`` constant.\n">(),
    PyLearner::def<learner_pod, "Return the Pod of this Learner.\n\nReturns:\n    Pod: a copy of the pod.\n">(),
    PyLearner::def<learner_domain,
                   "Return the Domain of this Learner.\n\nReturns:\n    Domain: a copy of the domain.\n">(),
    PyLearner::def<learner_core,
                   "Return the underlying SparseSegmented core vector.\n\n"
                   "Returns:\n    SparseSegmented: the current learned vector.\n">(),
    PyLearner::def<learner_power,
                   "Return this Learner's core permuted by exponent `p`.\n\n"
                   "The bundler state (generator, age, buffer) is not projected: power on a\n"
                   "Learner returns the plain powered core, used to encode position in\n"
                   "Sequence composites.\n\n"
                   "Args:\n"
                   "    numerator (int): Permutation exponent (any signed integer).\n"
                   "    denominator (int): Exponent denominator (default 1).\n"
                   "    denominator_ls (int): The denominator as a left shift, 2 to this power\n"
                   "        (default 0, which defers to ``denominator``).\n\n"
                   "Returns:\n    SparseSegmented: the permuted core.\n">(),
    PyLearner::def<learner_count,
                   "Return the raw bundled count of ``probe`` in this Learner.\n\n"
                   "Exact while the observations are listed (the stored weight), an estimate once\n"
                   "the Learner has spilled, 0 when blank. Unlike ``support`` and ``weight`` (a\n"
                   "normalized overlap) it is the integer number of times the probe was added.\n\n"
                   "Args:\n    probe (HyperBinary): The vector to count.\n\n"
                   "Returns:\n    int: the count.\n">(),
    PyLearner::def<learner_support,
                   "Return the support (overlap) between `probe` and this Learner.\n\n"
                   "Args:\n    probe (HyperBinary): The vector to test.\n\n"
                   "Returns:\n    int: the overlap above the random expectation.\n">(),
    PyLearner::def<learner_weight,
                   "Return the normalized overlap between `probe` and this Learner.\n\n"
                   "A weight of 1.0 means the probe exactly matches the learned vector.\n\n"
                   "Args:\n    probe (HyperBinary): The vector to test.\n\n"
                   "Returns:\n    float: a weight in the range 0.0 to 1.0.\n">(),
    PyLearner::def<learner_bundle,
                   "Add one observation of `observed` to this Learner.\n\n"
                   "Args:\n    observed (HyperBinary): The observation.\n\n"
                   "Raises:\n    ValueError: If the model widths do not match.\n\n"
                   "Postconditions:\n    The age grows by 1.\n">(),
    PyLearner::def<learner_bundle_multiple,
                   "Add `weight` observations of `observed` to this Learner at once.\n\n"
                   "Args:\n    observed (HyperBinary): The observation.\n"
                   "    weight (int): The number of times to count the observation.\n\n"
                   "Raises:\n    ValueError: If the model widths do not match.\n\n"
                   "Postconditions:\n    The age grows by ``weight``.\n">(),
    PyLearner::def<learner_deferred_data,
                   "The deferred observations as a list of HyperBinary values (empty\n"
                   "once the working buffer materialized).\n">(),
    PyLearner::def<learner_has_deferred_data,
                   "Whether deferred (cached) observations are present \xe2\x80\x94 False once the\n"
                   "working buffer materialized.\n">(),
    PyLearner::def<learner_compact,
                   "Drop the stored entries' cached materializations (a Core()/proto\n"
                   "replay fills them again); the working buffer is untouched.\n">(),
    PyLearner::def<learner_stable_hash,
                   "Return the content-addressable stable hash of this Learner's state.\n\n"
                   "Returns:\n    int: a 64-bit content hash.\n">(),
    PyLearner::def<learner_proto_bytes,
                   "Return the serialized HyperBinaryProto bytes for this Learner.\n\n"
                   "Returns:\n    bytes: protobuf-encoded representation of this Learner.\n">(),
    PyLearner::def<learner_equal,
                   "Accurate content equality: the lazy check first, then the content\n"
                   "hash \xe2\x80\x94 which forces lazy materialization.\n\n"
                   "Args:\n    other (HyperBinary): the value to compare against.\n\n"
                   "Returns:\n    bool: content equality.\n">(),
    PyLearner::def<learner_equal_lazy,
                   "Lazy equality: True only when both sides PROVABLY hold the same\n"
                   "content without forcing materialization. False negatives possible.\n\n"
                   "Args:\n    other (HyperBinary): the value to compare against.\n\n"
                   "Returns:\n    bool: provable content equality.\n">(),
    PyLearner::def<learner_string,
                   "Return the human-readable string representation.\n\n"
                   "Returns:\n    str: the emoji Display form.\n">(),
    kMethodsEnd,
};

}  // namespace

// Joins the pieces into the class description. The method table is handed over by address and must
// outlive the Python type, which its static storage ensures. repr and str are reached through
// slots, so they have no entry of their own in the table.
ClassItems LearnerSpec::items() {
  return {.doc = "A mutable hypervector that accumulates observations over time.\n\n"
                 "A Learner is a running weighted average over a stream of incoming\n"
                 "hypervectors: ``bundle(hv)`` adds an observation, and ``weight(probe)``\n"
                 "asks how strongly a probe vector is represented.\n\n"
                 "::\n\n"
                 "    Learner(model, seed, initial=None)   # model: int, seed: Seed128, initial: HyperBinary | None\n"
                 "    Learner.random(so)                   # so: SparseOperation\n\n"
                 "Args:\n"
                 "    model (int): Model constant (e.g. ``MODEL_1M_10BIT``).\n"
                 "    seed (Seed128): Seed for this Learner.\n"
                 "    initial (HyperBinary, optional): If given, the new Learner starts at age=1 with\n"
                 "        this observation already added. Defaults to None (a fresh Learner of age 0).\n",
          .constructor = PyLearner::constructor<learner_new>(),
          .methods = kLearnerMethods,
          .slots = {slot<Py_tp_repr, learner_repr_slot>(), slot<Py_tp_str, learner_str_slot>()}};
}

}  // namespace quorvane_py
