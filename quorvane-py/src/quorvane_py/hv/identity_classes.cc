// Domain, Pod, Seed128, Exp and SparseOperation, and the functions d0() and p0().
#include "quorvane_py/hv/identity_classes.h"

#include <fmt/format.h>

#include "quorvane_py/convert.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/rng.h"

namespace quorvane_py {

using quorvane::hv::Domain;
using quorvane::hv::Pod;
using quorvane::hv::Seed128;
using quorvane::hv::SparseOperation;

namespace {

PyObject* text(const std::string& s) { return Ref::steal(new_text(s)).release(); }

std::string domain_repr(const Domain& d) {
  std::string s;
  if (d.name.empty()) return fmt::format("Domain(id=0x{:016x})", d.id);
  s = "Domain(name=";
  quorvane::hv::append_quoted(s, d.name);
  s += ")";
  return s;
}

std::string pod_repr(const Pod& p) {
  if (p.word.empty()) return fmt::format("Pod(seed=0x{:016x})", p.seed);
  std::string s = "Pod(word=";
  quorvane::hv::append_quoted(s, p.word);
  s += ")";
  return s;
}

// ---- Domain

const Signature kDomainNew{"__new__", "Domain", {"name"}, 1};
PyObject* domain_new(PyTypeObject* t, const BoundArgs& a) {
  std::string_view name = arg_text(a[0], "name");
  return PyDomain::create_of_type(t, Domain::from_name(name));
}

const Signature kFromName{"from_name", "Domain", {"name"}, 1};
PyObject* domain_from_name(PyObject*, const BoundArgs& a) {
  return PyDomain::create(Domain::from_name(arg_text(a[0], "name")));
}

const Signature kFromId{"from_id", "Domain", {"id"}, 1};
PyObject* domain_from_id(PyObject*, const BoundArgs& a) { return PyDomain::create(Domain::from_id(arg_u64(a[0], "id"))); }

const Signature kFromPrefixAndName{"from_prefix_and_name", "Domain", {"prefix", "name"}, 2};
PyObject* domain_from_prefix_and_name(PyObject*, const BoundArgs& a) {
  int32_t prefix = arg_i32(a[0], "prefix");
  std::string_view name = arg_text(a[1], "name");
  auto p = quorvane::hv::domain_prefix_from_i32(prefix);
  if (!p) raise_value_error(fmt::format("invalid domain prefix: {}", prefix));
  return PyDomain::create(Domain::from_prefix_and_name(*p, name));
}

PyObject* domain_id(PyObject* self) { return new_uint(PyDomain::borrow(self)->id); }
PyObject* domain_name(PyObject* self) { return text(PyDomain::borrow(self)->name); }
PyObject* domain_prefix(PyObject* self) {
  return new_int(quorvane::hv::domain_prefix_code(PyDomain::borrow(self)->prefix));
}
PyObject* domain_is_default(PyObject* self) { return new_bool(PyDomain::borrow(self)->is_default()); }
PyObject* domain_repr_body(PyObject* self) { return text(domain_repr(*PyDomain::borrow(self))); }
PyObject* domain_str(PyObject* self) { return text(quorvane::hv::to_display(*PyDomain::borrow(self))); }

PyMethodDef kDomainMethods[] = {
    QV_STATIC_FAST("from_name", domain_from_name, kFromName,
                   "from_name(name)\n--\n\nConstruct a Domain identified by name.\n\n"
                   "The name is hashed internally to a 64-bit id.\n\n"
                   "Args:\n    name (str): Domain name.\n\n"
                   "Returns:\n    Domain: a domain whose id is the hash of the name.\n"),
    QV_STATIC_FAST("from_id", domain_from_id, kFromId,
                   "from_id(id)\n--\n\nConstruct a Domain identified by a raw numeric id.\n\n"
                   "Args:\n    id (int): Raw 64-bit unsigned domain id.\n\n"
                   "Returns:\n    Domain: a domain with that id and an empty name.\n"),
    QV_STATIC_FAST("from_prefix_and_name", domain_from_prefix_and_name, kFromPrefixAndName,
                   "from_prefix_and_name(prefix, name)\n--\n\n"
                   "Construct a Domain from a prefix enum and a name suffix.\n\n"
                   "Args:\n    prefix (int): A ``hv.DOMAIN_PREFIX_*`` constant.\n"
                   "    name (str): Name suffix.\n\n"
                   "Returns:\n    Domain: a domain whose id hashes the prefix glyph and the name.\n\n"
                   "Raises:\n    ValueError: If the prefix is not a valid domain prefix.\n\n"
                   "Example:\n    Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_NLP, \"concept\")\n"),
    QV_METHOD_NOARGS("id", domain_id,
                     "id($self)\n--\n\nReturn the 64-bit numeric id of this Domain.\n\n"
                     "Returns:\n    int: the domain id.\n"),
    QV_METHOD_NOARGS("name", domain_name,
                     "name($self)\n--\n\nReturn the name of this Domain.\n\n"
                     "Returns:\n    str: the name; empty for a domain made from a raw id.\n"),
    QV_METHOD_NOARGS("domain_prefix", domain_prefix,
                     "domain_prefix($self)\n--\n\nReturn the domain prefix as an int.\n\n"
                     "Returns:\n    int: the prefix; 0 means no prefix was set.\n"),
    QV_METHOD_NOARGS("is_default", domain_is_default,
                     "is_default($self)\n--\n\nReturn whether this is the default Domain.\n\n"
                     "Returns:\n    bool: True exactly when the id is 0.\n"),
    QV_METHOD_NOARGS("string", domain_repr_body,
                     "string($self)\n--\n\nReturn the verbose debug representation.\n\n"
                     "Returns:\n    str: e.g. 'Domain(name=\"animals\")'.\n"),
    QV_METHODS_END,
};

// ---- Pod

const Signature kPodNew{"__new__", "Pod", {"word"}, 1};
PyObject* pod_new(PyTypeObject* t, const BoundArgs& a) {
  return PyPod::create_of_type(t, Pod::from_word(arg_text(a[0], "word")));
}

const Signature kFromWord{"from_word", "Pod", {"word"}, 1};
PyObject* pod_from_word(PyObject*, const BoundArgs& a) { return PyPod::create(Pod::from_word(arg_text(a[0], "word"))); }

const Signature kFromSeed{"from_seed", "Pod", {"seed"}, 1};
PyObject* pod_from_seed(PyObject*, const BoundArgs& a) { return PyPod::create(Pod::from_seed(arg_u64(a[0], "seed"))); }

const Signature kFromPrewired{"from_prewired", "Pod", {"prewired"}, 1};
PyObject* pod_from_prewired(PyObject*, const BoundArgs& a) {
  int32_t v = arg_i32(a[0], "prewired");
  auto p = quorvane::hv::prewired_from_i32(v);
  if (!p) invalid_prewired_error(v);
  return PyPod::create(Pod::from_prewired(*p));
}

PyObject* pod_seed(PyObject* self) { return new_uint(PyPod::borrow(self)->seed); }
PyObject* pod_word(PyObject* self) { return text(PyPod::borrow(self)->word); }
PyObject* pod_prewired(PyObject* self) { return new_int(quorvane::hv::prewired_code(PyPod::borrow(self)->prewired)); }
PyObject* pod_is_default(PyObject* self) { return new_bool(PyPod::borrow(self)->is_default()); }
PyObject* pod_repr_body(PyObject* self) { return text(pod_repr(*PyPod::borrow(self))); }
PyObject* pod_str(PyObject* self) { return text(quorvane::hv::to_display(*PyPod::borrow(self))); }

PyMethodDef kPodMethods[] = {
    QV_STATIC_FAST("from_word", pod_from_word, kFromWord,
                   "from_word(word)\n--\n\nConstruct a Pod seeded by a string word (hashed internally).\n\n"
                   "Args:\n    word (str): Word to hash into a Pod seed.\n\n"
                   "Returns:\n    Pod: a pod whose seed is the hash of the word.\n"),
    QV_STATIC_FAST("from_seed", pod_from_seed, kFromSeed,
                   "from_seed(seed)\n--\n\nConstruct a Pod seeded by a raw uint64 value.\n\n"
                   "Args:\n    seed (int): Raw 64-bit unsigned seed.\n\n"
                   "Returns:\n    Pod: a pod with that seed and an empty word.\n"),
    QV_STATIC_FAST("from_prewired", pod_from_prewired, kFromPrewired,
                   "from_prewired(prewired)\n--\n\n"
                   "Construct a Pod from a prewired enum value (e.g. ``PREWIRED_STEP``).\n\n"
                   "Args:\n    prewired (int): A ``hv.PREWIRED_*`` constant.\n\n"
                   "Returns:\n    Pod: the prewired pod.\n\n"
                   "Raises:\n    ValueError: If the value is not a valid prewired value.\n"),
    QV_METHOD_NOARGS("seed", pod_seed,
                     "seed($self)\n--\n\nReturn the 64-bit seed of this Pod.\n\n"
                     "Returns:\n    int: the pod seed.\n"),
    QV_METHOD_NOARGS("word", pod_word,
                     "word($self)\n--\n\nReturn the word used to seed this Pod.\n\n"
                     "Returns:\n    str: the word; empty for a pod made from a raw seed or a prewired enum.\n"),
    QV_METHOD_NOARGS("prewired", pod_prewired,
                     "prewired($self)\n--\n\nReturn the prewired enum value of this Pod.\n\n"
                     "Returns:\n    int: the prewired value; 0 when none is set.\n"),
    QV_METHOD_NOARGS("is_default", pod_is_default,
                     "is_default($self)\n--\n\nReturn whether this is the default Pod.\n\n"
                     "Returns:\n    bool: True exactly when the seed is 0.\n"),
    QV_METHOD_NOARGS("string", pod_repr_body,
                     "string($self)\n--\n\nReturn the verbose debug representation.\n\n"
                     "Returns:\n    str: e.g. 'Pod(word=\"cat\")'.\n"),
    QV_METHODS_END,
};

// ---- Seed128

const Signature kSeedNew{"__new__", "Seed128", {"domain", "pod"}, 2};
PyObject* seed_new(PyTypeObject* t, const BoundArgs& a) {
  Domain d = extract_domain_arg(a[0]);
  Pod p = extract_pod_arg(a[1]);
  return PySeed128::create_of_type(t, Seed128(std::move(d), std::move(p)));
}

PyObject* seed_zero(PyObject*) { return PySeed128::create(Seed128::zero()); }

const Signature kSeedRandom{"random", "Seed128", {"so"}, 1};
PyObject* seed_random(PyObject*, const BoundArgs& a) {
  auto so = PySparseOperation::borrow_mut_arg(a[0], "so");
  uint64_t high = so->uint64();
  uint64_t low = so->uint64();
  return PySeed128::create(Seed128::from_raw(high, low));
}

PyObject* seed_domain(PyObject* self) { return PyDomain::create(PySeed128::borrow(self)->domain); }
PyObject* seed_pod(PyObject* self) { return PyPod::create(PySeed128::borrow(self)->pod); }
PyObject* seed_high(PyObject* self) { return new_uint(PySeed128::borrow(self)->high()); }
PyObject* seed_low(PyObject* self) { return new_uint(PySeed128::borrow(self)->low()); }
PyObject* seed_repr(PyObject* self) { return text(quorvane::hv::to_display(*PySeed128::borrow(self))); }

PyMethodDef kSeedMethods[] = {
    QV_STATIC_NOARGS("zero", seed_zero,
                     "zero()\n--\n\nConstruct the zero-valued Seed128 ``(0, 0)``.\n\n"
                     "Returns:\n    Seed128: the default domain and the default pod.\n"),
    QV_STATIC_FAST("random", seed_random, kSeedRandom,
                   "random(so)\n--\n\nConstruct a random Seed128 from a SparseOperation.\n\n"
                   "Args:\n    so (SparseOperation): The generator to draw two numbers from.\n\n"
                   "Returns:\n    Seed128: domain id and pod seed drawn from ``so``.\n"),
    QV_METHOD_NOARGS("domain", seed_domain,
                     "domain($self)\n--\n\nReturn the Domain of this seed.\n\nReturns:\n    Domain: the high half.\n"),
    QV_METHOD_NOARGS("pod", seed_pod,
                     "pod($self)\n--\n\nReturn the Pod of this seed.\n\nReturns:\n    Pod: the low half.\n"),
    QV_METHOD_NOARGS("high", seed_high,
                     "high($self)\n--\n\nReturn the high 64 bits of this seed (domain id).\n\n"
                     "Returns:\n    int: the domain id.\n"),
    QV_METHOD_NOARGS("low", seed_low,
                     "low($self)\n--\n\nReturn the low 64 bits of this seed (pod seed).\n\n"
                     "Returns:\n    int: the pod seed.\n"),
    QV_METHOD_NOARGS("string", seed_repr,
                     "string($self)\n--\n\nReturn the verbose debug representation.\n\n"
                     "Returns:\n    str: e.g. 'Seed128(domain, pod)'.\n"),
    QV_METHODS_END,
};

// ---- Exp

const Signature kExpNew{"__new__", "Exp", {"exp"}, 1};
PyObject* exp_new(PyTypeObject* t, const BoundArgs& a) { return PyExp::create_of_type(t, arg_i64(a[0], "exp")); }
PyObject* exp_exponent(PyObject* self) { return new_int(*PyExp::borrow(self)); }
PyObject* exp_repr(PyObject* self) { return text(fmt::format("Exp({})", *PyExp::borrow(self))); }

PyMethodDef kExpMethods[] = {
    QV_METHOD_NOARGS("exponent", exp_exponent,
                     "exponent($self)\n--\n\nReturn the integer exponent value.\n\nReturns:\n    int: the exponent.\n"),
    QV_METHODS_END,
};

// ---- SparseOperation

const Signature kSoNew{"__new__", "SparseOperation", {"model", "seed_high", "seed_low"}, 3, nullptr, {"rng_hint"}};

uint64_t seed_half(PyObject* o, bool high) {
  if (high) {
    if (auto d = PyDomain::try_borrow(o)) return (*d)->id;
  } else {
    if (auto p = PyPod::try_borrow(o)) return (*p)->seed;
  }
  try {
    return to_u64(o);
  } catch (const PyErrorSet&) {
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) return quorvane::hv::hash_name(to_text(o));
  raise_value_error(high ? "seed_high must be Domain, int, or str" : "seed_low must be Pod, int, or str");
}

PyObject* so_new(PyTypeObject* t, const BoundArgs& a) {
  int32_t model_code = arg_i32(a[0], "model");
  std::optional<int32_t> hint_code;
  if (PyObject* h = a.opt(3)) hint_code = arg_i32(h, "rng_hint");
  quorvane::hv::Model model = check_model_arg(model_code);
  uint64_t high = seed_half(a[1], true);
  uint64_t low = seed_half(a[2], false);
  quorvane::hv::RngHint hint = quorvane::hv::default_rng_hint();
  if (hint_code) {
    auto h = quorvane::hv::rng_hint_from_i32(*hint_code);
    if (!h) raise_value_error(fmt::format("unknown RNG hint {}; use an hv.RNG_* constant", *hint_code));
    hint = *h;
  }
  return PySparseOperation::create_of_type(t, SparseOperation(model, high, low, hint));
}

PyObject* so_model(PyObject* self) { return new_int(quorvane::hv::model_code(PySparseOperation::borrow(self)->model())); }
PyObject* so_rng_hint(PyObject* self) {
  return new_int(quorvane::hv::rng_hint_code(PySparseOperation::borrow(self)->rng_hint()));
}
PyObject* so_width(PyObject* self) { return new_uint(PySparseOperation::borrow(self)->width()); }
PyObject* so_cardinality(PyObject* self) { return new_uint(PySparseOperation::borrow(self)->cardinality()); }
PyObject* so_sparsity(PyObject* self) { return new_float(PySparseOperation::borrow(self)->sparsity()); }
PyObject* so_seed(PyObject* self) { return PySeed128::create(PySparseOperation::borrow(self)->seed()); }
PyObject* so_uint64(PyObject* self) { return new_uint(PySparseOperation::borrow_mut(self)->uint64()); }
PyObject* so_repr(PyObject* self) {
  return text(fmt::format("SparseOperation(model={})", quorvane::hv::model_code(PySparseOperation::borrow(self)->model())));
}

PyMethodDef kSoMethods[] = {
    QV_METHOD_NOARGS("model", so_model,
                     "model($self)\n--\n\nReturn the model (sparsity configuration) for this SparseOperation.\n\n"
                     "Returns:\n    int: a ``hv.MODEL_*`` constant.\n"),
    QV_METHOD_NOARGS("rng_hint", so_rng_hint,
                     "rng_hint($self)\n--\n\nReturn this operation's RNG backend as a ``hv.RNG_*`` constant.\n\n"
                     "Returns:\n    int: the generator hint in use (1 to 4).\n"),
    QV_METHOD_NOARGS("width", so_width,
                     "width($self)\n--\n\nReturn the vector width for this model.\n\n"
                     "Returns:\n    int: the number of bits.\n"),
    QV_METHOD_NOARGS("cardinality", so_cardinality,
                     "cardinality($self)\n--\n\nReturn the cardinality (ON bit count) for this model.\n\n"
                     "Returns:\n    int: the number of ON bits.\n"),
    QV_METHOD_NOARGS("sparsity", so_sparsity,
                     "sparsity($self)\n--\n\nReturn the sparsity ratio (cardinality / width) for this model.\n\n"
                     "Returns:\n    float: a ratio in the range 0.0 to 1.0.\n"),
    QV_METHOD_NOARGS("seed", so_seed,
                     "seed($self)\n--\n\nReturn the current 128-bit RNG seed state.\n\n"
                     "Returns:\n    Seed128: a snapshot of the RNG seed.\n"),
    QV_METHOD_NOARGS("uint64", so_uint64,
                     "uint64($self)\n--\n\nAdvance the RNG and return the next random uint64.\n\n"
                     "Returns:\n    int: the next unsigned 64-bit number.\n\n"
                     "Postconditions:\n    The internal generator state advances.\n"),
    QV_METHOD_NOARGS("string", so_repr,
                     "string($self)\n--\n\nReturn the verbose debug representation.\n\n"
                     "Returns:\n    str: e.g. 'SparseOperation(model=1)'.\n"),
    QV_METHODS_END,
};

// ---- d0 / p0

PyObject* d0(PyObject*) { return PyDomain::create(Domain{}); }
PyObject* p0(PyObject*) { return PyPod::create(Pod{}); }

}  // namespace

const char* const DomainSpec::kDoc =
    "Domain(name)\n--\n\n"
    "A logical namespace that groups related hypervectors.\n\n"
    "Different domains produce orthogonal marker vectors, so composites\n"
    "(Set, Sequence, Octopus) built in different domains are distinguishable.\n\n"
    "::\n\n"
    "    Domain(\"animals\")                        # from a name (str)\n"
    "    Domain.from_name(\"animals\")              # the same\n"
    "    Domain.from_id(42)                       # from a raw 64-bit id (int)\n"
    "    Domain.from_prefix_and_name(hv.DOMAIN_PREFIX_NLP, \"en/subj\")  # prefix (int), name (str)\n\n"
    "Args:\n    name (str): Domain name; hashed internally to a 64-bit id.\n";

const char* const PodSpec::kDoc =
    "Pod(word)\n--\n\n"
    "A slot within a Domain, acting as the secondary identifier for a hypervector.\n\n"
    "The (Domain, Pod) pair uniquely identifies a Sparkle.\n\n"
    "::\n\n"
    "    Pod(\"cat\")                          # from a word (str)\n"
    "    Pod.from_word(\"cat\")                # the same\n"
    "    Pod.from_seed(7)                    # from a raw 64-bit seed (int)\n"
    "    Pod.from_prewired(hv.PREWIRED_STEP) # from a prewired constant (int)\n\n"
    "Args:\n    word (str): Word to hash into a Pod seed.\n";

const char* const Seed128Spec::kDoc =
    "Seed128(domain, pod)\n--\n\n"
    "A 128-bit seed used as a parameter for bundle operations.\n\n"
    "Different seeds produce different but equally valid bundle results.\n\n"
    "::\n\n"
    "    Seed128(Domain(\"d\"), Pod(\"p\"))\n"
    "    Seed128.zero()\n"
    "    Seed128.random(so)\n\n"
    "Args:\n"
    "    domain (Domain | int | str): Domain (or raw high u64, or name string).\n"
    "    pod (Pod | int | str): Pod (or raw low u64, or word string).\n";

const char* const ExpSpec::kDoc =
    "Exp(exp)\n--\n\n"
    "An integer exponent for permutation operations.\n\n"
    "Used with `power()` to encode positional information in Sequence composites.\n\n"
    "Args:\n    exp (int): Number of permutation steps (positive or negative).\n";

const char* const SparseOperationSpec::kDoc =
    "SparseOperation(model, seed_high, seed_low, *, rng_hint=None)\n--\n\n"
    "Sparse operation parameters and pseudo-random number generator for a given model.\n\n"
    "Pass it to `Sparkle.random()` or `Learner.random()` to generate random\n"
    "hypervectors deterministically.\n\n"
    "Args:\n"
    "    model (int): Model constant (e.g. `MODEL_1M_10BIT`).\n"
    "    seed_high: High seed \xe2\x80\x94 int (raw u64), str (domain name), or Domain.\n"
    "    seed_low: Low seed \xe2\x80\x94 int (raw u64), str (pod word), or Pod.\n"
    "    rng_hint (int, optional): A ``hv.RNG_*`` constant; the process default when omitted.\n";

std::vector<PyType_Slot> DomainSpec::slots() {
  return {QV_SLOT_NEW(domain_new, kDomainNew), QV_SLOT_UNARY(Py_tp_repr, domain_repr_body),
          QV_SLOT_UNARY(Py_tp_str, domain_str), {Py_tp_methods, kDomainMethods}};
}
std::vector<PyType_Slot> PodSpec::slots() {
  return {QV_SLOT_NEW(pod_new, kPodNew), QV_SLOT_UNARY(Py_tp_repr, pod_repr_body), QV_SLOT_UNARY(Py_tp_str, pod_str),
          {Py_tp_methods, kPodMethods}};
}
std::vector<PyType_Slot> Seed128Spec::slots() {
  return {QV_SLOT_NEW(seed_new, kSeedNew), QV_SLOT_UNARY(Py_tp_repr, seed_repr), {Py_tp_methods, kSeedMethods}};
}
std::vector<PyType_Slot> ExpSpec::slots() {
  return {QV_SLOT_NEW(exp_new, kExpNew), QV_SLOT_UNARY(Py_tp_repr, exp_repr), {Py_tp_methods, kExpMethods}};
}
std::vector<PyType_Slot> SparseOperationSpec::slots() {
  return {QV_SLOT_NEW(so_new, kSoNew), QV_SLOT_UNARY(Py_tp_repr, so_repr), {Py_tp_methods, kSoMethods}};
}

PyMethodDef kD0Def = QV_FUNCTION_NOARGS("d0", d0,
                                        "d0()\n--\n\nReturn the default Domain (id = 0).\n\n"
                                        "Returns:\n    Domain: the default-id domain.\n");
PyMethodDef kP0Def = QV_FUNCTION_NOARGS("p0", p0,
                                        "p0()\n--\n\nReturn the default Pod (seed = 0).\n\n"
                                        "Returns:\n    Pod: the default-seed pod.\n");

}  // namespace quorvane_py
