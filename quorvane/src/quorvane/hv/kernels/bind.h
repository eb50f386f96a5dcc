// The bind and bundle kernels on packed offset buffers, which the values' own bind and bundle
// (quorvane/hv/bind.h) compute their contents with.
//
// bind: per-segment addition of offsets modulo 2^b (commutative, associative; the identity
// is neutral; a buffer bound with its inverse gives the identity).
// bundle: a weighted, seeded random choice of which member supplies each segment, made by a
// partial Fisher-Yates shuffle of the segment indices.
//
// Every kernel checks that each buffer has its model's size, so no buffer is read beyond its
// end; Stops: "model mismatch" otherwise. A bind allocates only its output buffer;
// scratch space (accumulators, index lists) is reused per thread, and nested use on one
// thread (a member's recipe running inside a bundle) gets its own scratch.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/rng.h"

namespace quorvane::hv {

// The bind kernel: out = per segment the sum of the offsets of every buffer, modulo 2^b.
// Empty buffers (identities) are skipped. REQUIRES: n is 2^b of `model` and every other buffer
// has the model's packed size (Stops: "model mismatch"); so has `out` (Stops: "buf size
// mismatch?").
void bind_offsets(uint32_t n, std::span<const base::ByteView> buffers, Model model, std::span<uint8_t> out);
// A new buffer holding the bind of `buffers` under `model`.
base::Bytes bind_packed(Model model, std::span<const base::ByteView> buffers);
base::Bytes bind_packed(Model model, const std::vector<base::Bytes>& buffers);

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

// The bundle kernel on buffers: writes the bundle of m >= 2 members into a full-size buffer,
// asking for a member's buffer only when that member takes segments. Member k (in order) takes
// the segments up to round(cum_k * 2^b) (saturated, at most 2^b), cum_k the running sum of the
// weights (1/m each when none are given), drawn with Rng(default_rng_hint(), seed_high,
// seed_low); a member whose target does not pass the segments already assigned takes none.
// Segments no member takes are 0. Holds per-thread scratch slots until destroyed.
//
// Every segment is written exactly once (by the member that takes it, or as a 0 by finish), so
// the output needs no zero-fill.
class BundleWriter {
 public:
  // REQUIRES: `out` is full-size for `model` (Stops: "buf size mismatch?"); `weights` is empty
  // (equal shares) or holds one weight per member, and m >= 2.
  BundleWriter(Model model, uint64_t seed_high, uint64_t seed_low, size_t members, std::span<const double> weights,
               std::span<uint8_t> out);
  ~BundleWriter();
  BundleWriter(const BundleWriter&) = delete;
  BundleWriter& operator=(const BundleWriter&) = delete;

  // Moves to the next member (call once per member, in order) and tells whether it takes
  // segments; when it does, its buffer must be given to take() before the next call.
  bool next_takes();
  // The buffer of the member next_takes() accepted: empty (the identity, zeros) or full-size
  // (Stops: "model mismatch" for another size).
  void take(base::ByteView source);
  // Sets the segments no member took to 0 and completes the output. Call once, last.
  void finish();

 private:
  template <int B>
  void to_lanes(uint64_t s, uint64_t end, const uint8_t* src, size_t size);
  // Runs every step of the bundle ahead of its members (8-bit offsets only).
  void shuffle_all();

  Model model_;
  uint8_t bits_;
  uint8_t* out_;
  // The generator's draws in order, read ahead in whole buffers.
  static constexpr size_t kDrawBuffer = 256;
  struct Draws {
    explicit Draws(Rng g) : generator(g) {}
    void operator()(uint64_t* out, size_t count);

    Rng generator;
    size_t ahead = 0;  // draws the bundle still reads; a refill takes no more than these
    size_t next = 0;   // buffer[next, end) is read next
    size_t end = 0;
    uint64_t buffer[kDrawBuffer];
  };

  Draws draws_;
  size_t members_;
  std::span<const double> weights_;
  size_t next_ = 0;             // the member next_takes() looks at
  uint64_t assigned_ = 0;       // segments handed out so far
  uint64_t target_ = 0;         // where the accepted member's share ends
  double cum_ = 0.0;
  void* slot_ = nullptr;
  uint16_t* idx_ = nullptr;     // segment indices fit 16 bits (n <= 2^16)
  uint16_t* lanes_ = nullptr;   // 10- to 14-bit offsets before packing
  uint16_t* source_lanes_ = nullptr;
  uint8_t* owner_ = nullptr;    // per segment, the mark of the member copied in one pass
  uint8_t next_mark_ = 0;
  // Where each member's share ends, when every step ran in the constructor (take() then only
  // copies); nullptr otherwise.
  uint16_t* ends_ = nullptr;
};

}  // namespace quorvane::hv
