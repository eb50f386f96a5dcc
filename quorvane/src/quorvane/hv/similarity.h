// Similarity measures: how many ON bits two hypervectors share, and the measures derived
// from that count. The overlap of two vectors of one model is the number of segments in which
// their offsets agree (0 to 2^b); two random vectors share about one.
//
// Measures read their operands' content through the HyperBinary interface; a lazy value's
// content is computed when a measure needs it, and cached content is read in place (no copy)
// except a Learner's learned vector. The overlap kernel itself is quorvane/hv/kernels/overlap.h; the
// learner's own overlap forms are HyperBinaryKind::overlap and overlap_core (quorvane/hv/hyper_binary_kind.h).
#pragma once

#include <cstdint>

#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/hyper_binary.h"
#include "quorvane/hv/kernels/overlap.h"

namespace quorvane::hv {

// Read access to the content of any value: a bare core is borrowed, a node's computed core is
// shared, a Learner's learned vector is copied. Valid while `v` lives and until the view is
// destroyed; it holds no lock (a compaction meanwhile frees the core with the view).
ContentView content_of(const HyperBinary& v);

// True when every offset of x's content is 0 (its core keeps no packed buffer).
bool is_identity(const HyperBinary& x);

// The number of segments in which x and y agree. Stops: "model mismatch" (both models) for
// values of different models. Answers 2^b without computing anything when both known
// hashes prove equality, and without comparing offsets when the stable hashes are equal.
uint32_t overlap(const HyperBinary& x, const HyperBinary& y);
// The same for the contents of two nodes (published ones read in place).
uint32_t overlap_nodes(const LazyNode& x, const LazyNode& y);

// Bits ON in exactly one of the two: 2^b + 2^b - 2 * overlap. Stops as overlap does.
uint32_t hamming(const HyperBinary& x, const HyperBinary& y);

// hamming / overlap in 64-bit floats: +infinity when nothing is shared. Stops as overlap does.
double jaccard_distance(const HyperBinary& x, const HyperBinary& y);
// 1 - hamming / overlap (so 1 - jaccard_distance): -infinity when nothing is shared.
double jaccard_index(const HyperBinary& x, const HyperBinary& y);

// Whether the stable hashes are equal (computes lazy content); models are not compared.
bool same_stable_hash(const HyperBinary& x, const HyperBinary& y);

}  // namespace quorvane::hv
