// The block of methods and slots that the hypervector classes share: model, width,
// cardinality, stable_hash, core, power, exponent, seed128, proto_bytes, render_svg, to_yaml,
// string, compact, equal, equal_lazy, pod, domain, and the __repr__ (YAML) and __str__
// (display text) slots.
//
// Each class gets its own copy of every row (its own name in argument errors, its own name in
// the `pod` and `domain` documentation) from one definition. A class description asks for the
// rows it carries and adds its own:
//
//   .methods = hyper_binary_methods<SetSpec>(kSetOwnMethods),
//   .slots = hyper_binary_slots<SetSpec>(),
#pragma once

#include <vector>

#include "quorvane_py/hv/hyper_binary_classes.h"

namespace quorvane_py {

// Which part of the block a class carries.
enum class CommonBlock {
  kCore,  // SparseSegmented: everything but compact, equal, equal_lazy, pod and domain
  kFull,  // the node-backed classes: the whole block
};

// The class's own rows (ending with kMethodsEnd) followed by the block's rows, as one table that
// lives for the process. `Spec` is one of the hypervector class descriptions.
template <typename Spec>
PyMethodDef* hyper_binary_methods(const PyMethodDef* own, CommonBlock block = CommonBlock::kFull);
// The __repr__ slot (the YAML text, as to_yaml) and the __str__ slot (the display text).
template <typename Spec>
std::vector<PyType_Slot> hyper_binary_slots();

// What every `power` method returns: `v` raised to numerator/denominator, the denominator being
// 2^denominator_ls when denominator_ls is not 0. ValueError "denominator_ls (<n>) too large,
// expects (0, 30]" above 30; ValueError for an exponent term beyond 32 bits, or a result that
// could not be inverted (an exponent numerator of -2^31 in it); a zero denominator stops in the
// core unless numerator and denominator are equal.
quorvane::hv::HyperBinaryKind power_of(const quorvane::hv::HyperBinaryKind& v, int64_t numerator,
                                       int64_t denominator, uint32_t denominator_ls);

// ValueError "InvalidArgument: exponent out of range" unless the inverse of `v`, and every value
// inside it, computes: what inverse() makes, and what a Dart's recipe makes of its tail (a Dart,
// release's role, a replaced value). A value with an exponent numerator of -2^31 (read from a
// message) has none.
void check_invertible(const quorvane::hv::HyperBinaryKind& v);

}  // namespace quorvane_py
