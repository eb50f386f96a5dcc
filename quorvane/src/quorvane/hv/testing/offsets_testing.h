// Test helpers shared by the algebra's GoogleTest suites: reproducible random offsets drawn
// independently of the algebra's own generators.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "quorvane/hv/model.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv::testing {

// One offset per segment of `m`, each the low b bits of a std::mt19937 draw seeded with `seed`.
inline std::vector<uint32_t> random_offset_list(Model m, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint32_t> v(segment_size(m));
  for (auto& o : v) o = gen() & segment_mask(m);
  return v;
}

// A core of `m` with those offsets.
inline SparseSegmented random_core(Model m, uint32_t seed) {
  return SparseSegmented::from_offsets(m, random_offset_list(m, seed));
}

}  // namespace quorvane::hv::testing
