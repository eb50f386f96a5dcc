/*
 * Seeds the generator and records the same two words; an unknown hint already stops construction.
 */
#include "quorvane/hv/sparse_op.h"

namespace quorvane::hv {

SparseOperation::SparseOperation(Model model, uint64_t seed_high, uint64_t seed_low, RngHint hint)
    : generator_(hint, seed_high, seed_low),
      seed_(Seed128::from_raw(seed_high, seed_low)),
      rng_hint_(hint),
      model_(model) {}

}  // namespace quorvane::hv
