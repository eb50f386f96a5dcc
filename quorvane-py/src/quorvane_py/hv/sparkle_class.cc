// Sparkle: the atomic hypervector fixed by a model, a Domain and a Pod.
#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/common_methods.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/hv/errors.h"
#include "quorvane_py/hv/identity_classes.h"
#include "quorvane/hv/sparkle.h"

namespace quorvane_py {

using quorvane::hv::Sparkle;

namespace {

PyObject* sparkle_new(PyTypeObject*, const Args<"Sparkle(model, domain, pod)">& a) {
  // The model is checked before domain and pod are converted, so with several bad arguments the
  // model is the one reported. Separate statements keep that order fixed.
  auto model = check_model_arg(a.get<int32_t>("model"));
  auto domain = extract_domain_arg(a["domain"]);
  auto pod = extract_pod_arg(a["pod"]);
  // Domain and pod are moved into the factory and must not be used after this call.
  return into_py(Sparkle::from_domain_pod(model, std::move(domain), std::move(pod)));
}

PyObject* sparkle_from_domain_pod(PyObject*, const Args<"from_domain_pod(model, domain, pod)">& a) {
  // These steps repeat those of sparkle_new. The method is documented as an alias of the
  // constructor, so a change to one has to be made in the other too.
  auto model = check_model_arg(a.get<int32_t>("model"));
  auto domain = extract_domain_arg(a["domain"]);
  auto pod = extract_pod_arg(a["pod"]);
  return into_py(Sparkle::from_domain_pod(model, std::move(domain), std::move(pod)));
}

PyObject* sparkle_identity(PyObject*, const Args<"identity(model)">& a) {
  // The identity depends on the model alone, so no domain or pod is asked for.
  return into_py(Sparkle::identity(check_model_arg(a.get<int32_t>("model"))));
}

PyObject* sparkle_from_seed(PyObject*, const Args<"from_seed(model, domain, seed)">& a) {
  // Both plain numbers are read before either is judged, unlike in sparkle_new. If the seed does
  // not convert and the model code is also unknown, the seed is reported; the domain comes last.
  int32_t code = a.get<int32_t>("model");
  uint64_t seed = a.get<uint64_t>("seed");
  auto model = check_model_arg(code);
  auto domain = extract_domain_arg(a["domain"]);
  return into_py(Sparkle::from_seed(model, std::move(domain), seed));
}

PyObject* sparkle_from_word(PyObject*, const Args<"from_word(model, domain, word)">& a) {
  int32_t code = a.get<int32_t>("model");
  // A string_view owns no characters. It is good only while the Python string argument is alive,
  // so it must not be kept beyond this call.
  std::string_view word = a.get<std::string_view>("word");
  auto model = check_model_arg(code);
  auto domain = extract_domain_arg(a["domain"]);
  return into_py(Sparkle::from_word(model, std::move(domain), word));
}

PyObject* sparkle_from_prewired(PyObject*, const Args<"from_prewired(model, domain, prewired)">& a) {
  int32_t code = a.get<int32_t>("model");
  // Read early with the model code, but checked for meaning only after model and domain have
  // passed. An unknown prewired value together with a bad model is thus reported as a bad model.
  int32_t value = a.get<int32_t>("prewired");
  auto model = check_model_arg(code);
  auto domain = extract_domain_arg(a["domain"]);
  auto prewired = quorvane::hv::prewired_from_i32(value);
  // The dereference on the next line depends on this call not returning: for an unknown value
  // `prewired` is empty, and reading it would be undefined behaviour.
  if (!prewired) invalid_prewired_error(value);
  return into_py(Sparkle::from_prewired(model, std::move(domain), *prewired));
}

PyObject* sparkle_random(PyObject*, const Args<"random(domain, so)">& a) {
  // A mutable borrow is needed because drawing a seed advances the operation's generator. It is
  // held to the end of the function, since the model is read from the same object.
  auto so = PySparseOperation::borrow_mut_arg(a.arg("so"));
  auto domain = extract_domain_arg(a["domain"]);
  // Drawn only after the domain has converted. A bad domain therefore leaves the generator where
  // it was, and a corrected retry gets the seed the failed call would have used.
  uint64_t seed = so->uint64();
  // The model comes from the operation and is already a Model, so there is no code to check. The
  // result equals from_seed called with the same model, domain and drawn seed.
  return into_py(Sparkle::from_seed(so->model(), std::move(domain), seed));
}

// This has to be a macro and not a constant, because the table pastes it between neighbouring
// string literals, which the compiler joins only when they are literals. It is undefined again
// right after the table.
#define QV_DOMAIN_ARG_DOC "    domain (Domain | str | int | tuple[DomainPrefix, str]):\n        Domain identifier.\n"

// The entries hold the alternative factories; the plain constructor is wired up separately in
// SparkleSpec::items(). New entries go above kMethodsEnd.
PyMethodDef kSparkleMethods[] = {
    PySparkle::def<sparkle_identity,
                   "Construct the identity Sparkle for `model`.\n\n"
                   "Args:\n    model (int): Model constant.\n\n"
                   "Returns:\n    Sparkle: the identity vector for this model.\n">(),
    PySparkle::def<sparkle_from_seed,
                   "Construct a Sparkle from a raw uint64 seed.\n\n"
                   "Args:\n    model (int): Model constant.\n" QV_DOMAIN_ARG_DOC
                   "    seed (int): 64-bit pod seed.\n\n"
                   "Returns:\n    Sparkle: the seeded vector.\n">(),
    PySparkle::def<sparkle_from_word,
                   "Construct a Sparkle seeded by a string word (hashed to a uint64).\n\n"
                   "Args:\n    model (int): Model constant.\n" QV_DOMAIN_ARG_DOC
                   "    word (str): Word to hash into the Pod seed.\n\n"
                   "Returns:\n    Sparkle: the seeded vector.\n">(),
    PySparkle::def<sparkle_from_prewired,
                   "Construct a Sparkle from a prewired enum value.\n\n"
                   "Args:\n    model (int): Model constant.\n" QV_DOMAIN_ARG_DOC
                   "    prewired (int): One of ``hv.PREWIRED_*`` (e.g. ``PREWIRED_STEP``).\n\n"
                   "Returns:\n    Sparkle: the prewired vector.\n\n"
                   "Raises:\n    ValueError: when ``prewired`` isn't a valid ``Prewired`` value.\n">(),
    PySparkle::def<sparkle_from_domain_pod,
                   "Construct a Sparkle from `(model, domain, pod)` (alias of ``__new__``).\n\n"
                   "Args:\n    model (int): Model constant.\n" QV_DOMAIN_ARG_DOC
                   "    pod (Pod | Prewired | str | int): Pod within the domain.\n\n"
                   "Returns:\n    Sparkle: the seeded vector.\n">(),
    PySparkle::def<sparkle_random,
                   "Construct a random Sparkle using the next seed from `so`.\n\n"
                   "Args:\n" QV_DOMAIN_ARG_DOC
                   "    so (SparseOperation): RNG-bearing operation; advanced by one step.\n\n"
                   "Returns:\n    Sparkle: a uniquely-seeded random vector.\n\n"
                   "Postconditions:\n    - ``so``'s RNG state advances.\n">(),
    kMethodsEnd,
};

#undef QV_DOMAIN_ARG_DOC

}  // namespace

// sparkle_new serves as the constructor, while the table above supplies the named factories.
// hyper_binary_methods and hyper_binary_slots add what is shared with Set and Knot.
ClassItems SparkleSpec::items() {
  return {.doc = "A sparse binary hypervector with domain and pod metadata.\n\n"
                 "The primary hypervector type; immutable. Its content is drawn on first use\n"
                 "from a generator seeded with the domain's id and the pod's seed.\n\n"
                 "::\n\n"
                 "    Sparkle(model, domain, pod)                    # domain: Domain | int | str, pod: Pod | int | str\n"
                 "    Sparkle.from_word(model, domain, word)         # word: str\n"
                 "    Sparkle.from_seed(model, domain, seed)         # seed: int\n"
                 "    Sparkle.from_prewired(model, domain, pw)       # pw: int (PREWIRED_*)\n"
                 "    Sparkle.random(domain, so)                     # so: SparseOperation\n\n"
                 "Args:\n"
                 "    model (int): Model constant (e.g. ``MODEL_1M_10BIT``).\n"
                 "    domain (Domain | int | str): Domain for this Sparkle.\n"
                 "    pod (Pod | int | str): Pod for this Sparkle.\n",
          .constructor = PySparkle::constructor<sparkle_new>(),
          .methods = hyper_binary_methods<SparkleSpec>(kSparkleMethods),
          .slots = hyper_binary_slots<SparkleSpec>()};
}

}  // namespace quorvane_py
