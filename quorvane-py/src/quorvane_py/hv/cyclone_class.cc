// Cyclone: a periodic hypervector.
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/common_methods.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/hv/errors.h"
#include "quorvane_py/hv/hyper_binary_classes.h"

namespace quorvane_py {

using quorvane::hv::Cyclone;

namespace {

// The integer arguments are read and the model is checked before the seed is looked at. With model
// 9 and an unusable seed, the caller therefore sees "invalid model: 9".
PyObject* cyclone_new(PyTypeObject* t, const Args<"Cyclone(model, seed, period)">& a) {
  int32_t model_code = a.get<int32_t>("model");
  uint64_t period = a.get<uint64_t>("period");
  quorvane::hv::Model model = check_model_arg(model_code);
  quorvane::hv::Seed128 seed = extract_seed128_arg(a["seed"]);
  auto cyclone = Cyclone::make(model, std::move(seed), period);
  // Cyclone::make can refuse its arguments; its error becomes a ValueError, and no Python object
  // has been created by then.
  if (!cyclone) raise_value_error(cyclone.error());
  // Uses t, the type Python asked to construct, and moves the finished value into the new object.
  return PyCyclone::create_of_type(t, std::move(*cyclone));
}

PyObject* cyclone_period(PyObject* self, const Args<"period($self)">&) {
  return new_uint(CycloneSpec::core(*PyCyclone::borrow(self)).period);
}

PyMethodDef kCycloneMethods[] = {
    PyCyclone::def<cyclone_period,
                   "Return the period of this Cyclone.\n\n"
                   "Returns:\n    int: number of steps before the pattern repeats.\n">(),
    kMethodsEnd,
};

}  // namespace

// No CommonBlock is passed, so the default kFull applies and Cyclone also carries compact, equal,
// equal_lazy, pod and domain. The period row comes first in the table, ahead of the shared ones.
ClassItems CycloneSpec::items() {
  return {.doc = "A periodic composite of hypervectors.\n\n"
                 "Encodes a repeating sequence with a fixed period. Useful for modeling\n"
                 "cyclic or temporal patterns.\n\n"
                 "::\n\n"
                 "    Cyclone(model, seed, period)   # model: int, seed: Seed128, period: int\n\n"
                 "Args:\n"
                 "    model (int): Model constant (e.g. ``MODEL_1M_10BIT``).\n"
                 "    seed (Seed128): Seed for this Cyclone.\n"
                 "    period (int): Number of steps before the pattern repeats.\n",
          .constructor = PyCyclone::constructor<cyclone_new>(),
          .methods = hyper_binary_methods<CycloneSpec>(kCycloneMethods),
          .slots = hyper_binary_slots<CycloneSpec>()};
}

}  // namespace quorvane_py
