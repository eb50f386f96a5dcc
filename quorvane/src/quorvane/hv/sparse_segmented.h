// SparseSegmented: the materialised hypervector, the packed segment offsets of one vector
// with its seed, stable hash, exponent and model; and the kernels that transform offsets in
// bulk (random offsets, powers, the walk over ON positions).
//
// Invariants, held by every constructor:
//   1. packed() is empty (the identity: every offset 0) or exactly offsets_total_byte(model).
//   2. An all-zero buffer is never stored: it becomes the empty one.
//   3. stable_hash() is XXH64 (seed 0) of packed(), or identity_hash(model) when empty. The
//      hash of a buffer is taken when first asked for and kept; a core may be read from
//      several threads at once, which then compute the same value.
// A core owns its texts and its buffer; copies are deep.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quorvane/hv/exponent.h"
#include "quorvane/hv/error.h"
#include "quorvane/hv/hyper_binary.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/packed_buffer.h"
#include "quorvane/hv/rng.h"
#include "quorvane/hv/seed.h"

namespace quorvane::hv {

class SparseSegmented final : public HyperBinary {
 public:
  // The constructor every path ends in; exponent 1/1. An empty `packed` is the identity; an
  // all-zero one is dropped. Stops: "offsets size does not match model <debug name>" for a
  // non-empty buffer of another size than the model's.
  static SparseSegmented from_packed(Model model, Domain domain, Pod pod, base::Bytes packed);
  // The same for a buffer that a kernel has filled.
  static SparseSegmented from_buffer(Model model, Domain domain, Pod pod, PackedBuffer packed);
  // The identity of `model` with the default domain and pod.
  static SparseSegmented identity(Model model);
  // One offset per segment, each reduced to its low b bits; default domain and pod.
  // Stops: "expected <n> offsets, got <len>" for a list of another length than cardinality.
  static SparseSegmented from_offsets(Model model, std::span<const uint32_t> offsets);

  // All 2^b offsets in segment order (zeros for the identity).
  std::vector<uint32_t> offsets() const;
  // The four offsets of the group starting at `first_segment` (a multiple of 4).
  std::array<uint32_t, 4> unpack4(uint32_t first_segment) const;
  // The offset of one segment; 0 for the identity. Stops: "segment index out of range: ..."
  // for a segment of cardinality or more on a non-identity.
  uint32_t offset(uint32_t segment) const;
  // Whether the absolute bit position idx is ON. Stops: "index (<idx>) out of range, expects
  // (0, <width>)" for idx >= width.
  bool on(uint64_t idx) const;

  // Deep copy (the same as the copy constructor).
  SparseSegmented clone() const { return *this; }

  // Replaces the offsets in place (a learner's working buffer). A buffer that is empty or
  // all zeros makes the core the identity (exponent 1/1); otherwise it becomes the packed
  // value, the exponent kept. Stops as from_packed does for a non-empty buffer of the wrong
  // size.
  void set_packed(base::Bytes buffer);
  void set_buffer(PackedBuffer buffer);

  // A new core with the power numerator/denominator applied to its offsets (the terms are
  // reduced first by Exponent::make, with its stops). 1/1 gives a copy; 0/x and any power of
  // the identity give the identity with this core's domain and pod. Otherwise the result's
  // exponent is this exponent times the power.
  SparseSegmented apply_exponent(int64_t numerator, int64_t denominator) const;

  // Fields.
  bool is_identity() const { return packed_.empty(); }
  // The packed offsets; empty for the identity. Valid while the core lives unchanged.
  base::ByteView packed() const { return packed_.view(); }
  // Gives the buffer away (empty for the identity), leaving the core as the identity.
  base::Bytes take_packed();
  PackedBuffer take_buffer();
  const Exponent& exponent() const { return exponent_; }
  void set_exponent(Exponent e) { exponent_ = e; }
  void set_seed(Domain domain, Pod pod) {
    domain_ = std::move(domain);
    pod_ = std::move(pod);
  }

  // HyperBinary.
  void fmt(std::string& sink) const override;  // "🍡IDENT" or "🍡H0x.." + short hash
  Model model() const override { return model_; }
  uint64_t stable_hash() const override {
    uint64_t h = stable_hash_.value.load(std::memory_order_relaxed);
    return h != 0 ? h : take_hash();
  }
  SparseSegmented core() const override { return *this; }
  Seed128 seed128() const override { return Seed128(domain_, pod_); }
  const Domain& domain() const override { return domain_; }
  const Pod& pod() const override { return pod_; }
  HyperBinaryKind to_kind() const override;
  // apply_exponent, then the result's exponent set to 1/1.
  HyperBinaryKind power(int64_t numerator, int64_t denominator) const override;
  // A bare core's hash always counts as known (it is taken here if nobody has asked yet).
  uint64_t known_hash() const override { return stable_hash(); }

  friend bool operator==(const SparseSegmented& a, const SparseSegmented& b) {
    return a.model_ == b.model_ && a.exponent_ == b.exponent_ && a.domain_ == b.domain_ && a.pod_ == b.pod_ &&
           a.packed_ == b.packed_ && a.stable_hash() == b.stable_hash();
  }

 private:
  // The stable hash once taken (0: not yet, or a buffer whose hash is 0, taken again on each
  // call). Read and written whole from any thread; copies carry the value.
  struct HashCell {
    mutable std::atomic<uint64_t> value{0};
    HashCell() = default;
    HashCell(const HashCell& o) : value(o.value.load(std::memory_order_relaxed)) {}
    HashCell& operator=(const HashCell& o) {
      value.store(o.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
  };

  SparseSegmented(Model model, Domain domain, Pod pod)
      : HyperBinary(Impl::kCore), domain_(std::move(domain)), pod_(std::move(pod)), model_(model) {}
  uint64_t take_hash() const;

  Domain domain_;
  Pod pod_;
  PackedBuffer packed_;  // empty: the identity
  HashCell stable_hash_;
  Exponent exponent_;
  Model model_ = Model::MODEL_UNKNOWN;
};

// The power kernel, in place: every offset o becomes o^(f/c) for any 32-bit f and c, cases
// in order: f = c = 1 nothing; c = 1: (o*f) mod 2^b; c = 2^k (k >= 1): (o*f / 2^k truncated
// toward zero) mod 2^b; any other c: trunc(o * (f/c)) in double precision, saturated to 64
// bits (NaN gives 0), mod 2^b. An empty `buffer` is the identity, a fixed point left as it is.
// REQUIRES: `buffer` is full-size or empty; Stops: "buf size mismatch?" otherwise.
// Stops: "0th power?" for f = 0 with c = 1.
void power_offsets(Model model, int32_t f, int32_t c, std::span<uint8_t> buffer);

// A new full-size buffer of random offsets: one draw x of Rng(hint, seed_high, seed_low) per
// group of four segments, whose offsets are the low b bits of x >> 48, x >> 32, x >> 16, x.
base::Bytes random_offsets(Model model, RngHint hint, uint64_t seed_high, uint64_t seed_low);

// The core raised in place: power_offsets(numerator, denominator) on its buffer as given (not
// reduced), rebuilt by from_packed; a non-identity result records numerator/denominator as its
// exponent, an identity result keeps 1/1.
SparseSegmented raise_core(SparseSegmented core, int32_t numerator, int32_t denominator);

// The index walk: calls `impress(position)` for every segment s in increasing order with the
// ON position (s << b) + offset(s), stopping at the first error and returning it unchanged.
// An empty `impress` (no index) returns success at once without reading the value; otherwise
// the value's content is computed. The memory binds `impress` to its index write.
using PositionSink = std::function<Status(uint32_t position)>;
Status for_each_on_position(const HyperBinary& value, const PositionSink& impress);
// The positions for_each_on_position visits, in the same order, appended to `out` without a
// call per position (the value's content is computed).
void append_on_positions(const HyperBinary& value, std::vector<uint32_t>& out);

}  // namespace quorvane::hv
