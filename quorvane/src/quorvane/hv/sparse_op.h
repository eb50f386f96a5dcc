// SparseOperation: a model together with a seeded generator, the source of randomness of the
// random constructors (random Sparkles, Learners and seeds) and of the stores.
//
// The construction seed is kept unchanged; only the generator advances, one step per draw.
// Owned by one user at a time: a draw needs exclusive access.
#pragma once

#include <cstdint>

#include "quorvane/hv/model.h"
#include "quorvane/hv/rng.h"
#include "quorvane/hv/seed.h"

namespace quorvane::hv {

class SparseOperation {
 public:
  // Stores the seeds and the hint and seeds a generator of `hint` with (seed_high, seed_low).
  // The model is not checked here; the size queries stop for MODEL_UNKNOWN (Stops: "invalid
  // model"). Stops: "unknown RNG hint" unless the hint is 1..4.
  SparseOperation(Model model, uint64_t seed_high, uint64_t seed_low, RngHint hint);

  Model model() const { return model_; }
  RngHint rng_hint() const { return rng_hint_; }
  // The construction seed: a domain with empty name, id = seed_high, prefix 0, and a pod with
  // empty word, seed = seed_low, prewired 0. Draws never change it.
  const Seed128& seed() const { return seed_; }

  // Sizes of the model.
  uint64_t cardinality() const { return hv::cardinality(model_); }
  uint64_t width() const { return hv::width(model_); }
  double sparsity() const { return hv::sparsity(model_); }

  // The next 64-bit output of the generator; advances it by one draw.
  uint64_t uint64() { return generator_.next_u64(); }

  // The generator itself, for callers that draw many values at once.
  Rng& generator() { return generator_; }
  const Rng& generator() const { return generator_; }

 private:
  Rng generator_;
  Seed128 seed_;
  RngHint rng_hint_;
  Model model_;
};

}  // namespace quorvane::hv
