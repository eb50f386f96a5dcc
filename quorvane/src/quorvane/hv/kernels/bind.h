// The bind and bundle kernels every composite computes its content with.
//
// bind: per-segment addition of offsets modulo 2^b (commutative, associative; the identity
// is neutral; a value bound with its inverse gives the identity).
// bundle: a weighted, seeded random choice of which member supplies each segment, made by a
// partial Fisher-Yates shuffle of the segment indices.
//
// Every kernel checks that each operand has its model, so no operand is read beyond its size;
// Stops: "model mismatch" otherwise. A bind allocates only its output buffer;
// scratch space (accumulators, index lists) is reused per thread, and nested use on one
// thread (a member's recipe running inside a bundle) gets its own scratch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/rng.h"
#include "quorvane/hv/seed.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv {

class HyperBinaryKind;

// The bind kernel: out = per segment the sum of the offsets of every buffer, modulo 2^b.
// Empty buffers (identities) are skipped. REQUIRES: n is 2^b of `model` and every other buffer
// has the model's packed size (Stops: "model mismatch"); so has `out` (Stops: "buf size
// mismatch?").
void bind_offsets(uint32_t n, std::span<const base::ByteView> buffers, Model model, std::span<uint8_t> out);
// A new buffer holding the bind of `buffers` under `model`.
base::Bytes bind_packed(Model model, std::span<const base::ByteView> buffers);
base::Bytes bind_packed(Model model, const std::vector<base::Bytes>& buffers);
// One core: a copy under the given seed (buffer, hash and exponent kept). Otherwise the bind
// of all cores under the first core's model built by from_packed under the given seed,
// exponent 1/1. Stops: "bind: no operands" for no core; "model mismatch" for a core of
// another model.
SparseSegmented bind_direct(Domain domain, Pod pod, std::span<const SparseSegmented> cores);
// The bind of the contents of `values` (computed as needed, read one at a time without
// copying cached content) under `model`. Always a full-size buffer (all zeros for an empty
// list). Stops: "model mismatch" for a value of another model.
base::Bytes bind_contents(Model model, std::span<const HyperBinaryKind> values);

// Accumulates binds one operand at a time, for callers that cannot hold all operands at once.
// Holds a per-thread scratch slot until destroyed.
class BindAccumulator {
 public:
  explicit BindAccumulator(Model model);
  ~BindAccumulator();
  BindAccumulator(const BindAccumulator&) = delete;
  BindAccumulator& operator=(const BindAccumulator&) = delete;
  // Adds one packed buffer (empty: the identity, skipped). Stops: "model mismatch" for a
  // buffer of another size.
  void add(base::ByteView packed);
  // The packed sum as a full-size buffer (all zeros when every offset is 0).
  base::Bytes finish() const;

 private:
  Model model_;
  void* slot_;
  uint16_t* lanes_;
};

// The segment indices 0..2^b-1 of a model that a bundle or a learner update permutes. Only
// shuffle_segments changes it, by swaps, so it always holds a permutation. Its storage is
// per-thread scratch, reused: a list whose shuffles each continued the shuffled prefix (s = the
// previous end, from 0) is put back to 0..2^b-1 in time proportional to that prefix when it is
// reset or released, so a learner update that moves few segments costs no full refill.
class SegmentIndexList {
 public:
  explicit SegmentIndexList(Model model);
  ~SegmentIndexList();
  SegmentIndexList(const SegmentIndexList&) = delete;
  SegmentIndexList& operator=(const SegmentIndexList&) = delete;
  // Puts back 0..2^b-1.
  void reset();
  std::span<const uint32_t> indices() const { return {data_, n_}; }
  uint32_t size() const { return n_; }
  Model model() const { return model_; }

 private:
  friend uint64_t shuffle_segments(std::span<uint8_t>, Rng&, Model, SegmentIndexList&, uint64_t, uint64_t, uint64_t,
                                   base::ByteView);
  static constexpr uint64_t kUnknown = UINT64_MAX;
  void fill();
  // Undoes a shuffled prefix; false when the list's state is not known.
  bool restore();

  void* slot_;
  Model model_;
  uint32_t* data_;
  uint32_t n_;
  uint64_t shuffled_end_ = 0;  // the list is 0..n-1 shuffled at positions below this, or kUnknown
};

// The partial Fisher-Yates step: for i from s to end - 1 (end = min(t, s + c)) draw r every
// fourth step (r >>= 16 otherwise), j = i + (r & 0xFFFF) mod (t - i), swap indices i and j;
// then every chosen segment p = indices[k] (s <= k < end) of `destination` takes the
// source's offset in p. Returns end.
// REQUIRES: `destination` full-size (Stops: "buf size mismatch?"); `source` empty (the
// identity) or full-size and the index list of `model` (Stops: "model mismatch"); t <= 2^b
// (Stops: "shuffle total <t> above the <n> segments").
uint64_t shuffle_segments(std::span<uint8_t> destination, Rng& generator, Model model, SegmentIndexList& indices,
                          uint64_t s, uint64_t c, uint64_t t, base::ByteView source);

// The bundle kernel. One member: a copy of its packed buffer (no generator, weights unread).
// Otherwise the member k (in order) takes the segments up to round(cum_k * 2^b) (saturated,
// at most 2^b), cum_k the running sum of weights (1/m each when absent), drawn with
// Rng(default_rng_hint(), seed.high(), seed.low()); a member whose target does not pass the
// segments already assigned gets none and is not computed. Stops: "model mismatch" for a
// member of another model; "members and weights mismatch" for weights, when given, that do
// not pair with the members.
base::Bytes bundle_offsets(Model model, const Seed128& seed, std::span<const HyperBinaryKind> members,
                           const std::optional<std::vector<double>>& weights);
// The equal-weight bundle built by from_packed under a copy of the seed.
SparseSegmented bundle_core(Model model, const Seed128& seed, std::span<const HyperBinaryKind> members);

}  // namespace quorvane::hv
