// HyperBinary: the one interface through which every hypervector is reached.
//
// Two types implement it: the bare core `SparseSegmented` and the value of any of the ten
// kinds, `HyperBinaryKind` (quorvane/hv/hyper_binary_kind.h). Code that only needs the interface takes a
// `const HyperBinary&`. Every operation is a read; implementations that compute lazily cache
// what they compute behind their own locks, so a value may be read from several threads.
#pragma once

#include <cstdint>
#include <string>

#include "quorvane/hv/model.h"
#include "quorvane/hv/seed.h"

namespace quorvane::hv {

class HyperBinaryKind;
class SparseSegmented;

class HyperBinary {
 public:
  virtual ~HyperBinary() = default;

  // 1. Appends the value's display text to `sink`.
  virtual void fmt(std::string& sink) const = 0;
  // 2. The model (never MODEL_UNKNOWN for a constructed value).
  virtual Model model() const = 0;
  // 3., 4. 2^(2b) bits and 2^b ON bits. Stops: "invalid model" for model 0.
  uint64_t width() const { return hv::width(model()); }
  uint64_t cardinality() const { return hv::cardinality(model()); }
  // 5. The content hash (XXH64 of the packed offsets, or the model's identity hash); may
  // compute the content.
  virtual uint64_t stable_hash() const = 0;
  // 6. An owned core holding the content; may compute it.
  virtual SparseSegmented core() const = 0;
  // 7. to 9. The value's seed. The references stay valid while the value lives.
  virtual Seed128 seed128() const = 0;
  virtual const Domain& domain() const = 0;
  virtual const Pod& pod() const = 0;
  // 10. An owned copy as a kind value (sharing lazy nodes, see HyperBinaryKind).
  virtual HyperBinaryKind to_kind() const = 0;
  // 11. The value permuted by numerator/denominator; computes nothing for lazy kinds.
  virtual HyperBinaryKind power(int64_t numerator, int64_t denominator) const = 0;
  // 12. The content hash when it is known without computing anything, else 0.
  virtual uint64_t known_hash() const = 0;

  // The display text as a new string.
  std::string display_text() const {
    std::string s;
    fmt(s);
    return s;
  }

  // Which of the two implementations this is, so that hot paths reach it with a plain load
  // instead of a run-time type comparison.
  enum class Impl : uint8_t { kCore, kKind };
  Impl impl() const { return impl_; }

 protected:
  explicit HyperBinary(Impl impl) : impl_(impl) {}
  HyperBinary(const HyperBinary&) = default;
  HyperBinary& operator=(const HyperBinary&) = default;
  HyperBinary(HyperBinary&&) = default;
  HyperBinary& operator=(HyperBinary&&) = default;

 private:
  Impl impl_;
};

}  // namespace quorvane::hv
