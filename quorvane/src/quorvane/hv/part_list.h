// PartList: the immutable list of hypervector values inside a composite (a Set's or Sequence's
// members, a Knot's or Parcel's parts, an Octopus's values, a Dart's two ends). Every copy of the
// composite and its recipe share one list, so copying a composite costs a reference count
// however deeply it nests, and memory grows with the number of distinct values only.
//
// The list also knows how deeply its values nest (see HyperBinaryKind::nesting) and whether
// values of different models meet in it or inside its values (see
// HyperBinaryKind::mixed_models) and whether a Sequence that its message cannot describe sits
// in it (see HyperBinaryKind::holds_rebased_power), all computed once when it is made. A list
// never changes after it is made; it may be read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvane/hv/model.h"

namespace quorvane::hv {

class HyperBinaryKind;

class PartList {
 public:
  // The empty list.
  PartList();
  // Takes the values over.
  PartList(std::vector<HyperBinaryKind> values);  // NOLINT: a list of values is a PartList
  PartList(std::initializer_list<HyperBinaryKind> values);  // NOLINT

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // REQUIRES: i < size().
  const HyperBinaryKind& operator[](size_t i) const;
  // REQUIRES: !empty().
  const HyperBinaryKind& front() const;
  const HyperBinaryKind* begin() const;
  const HyperBinaryKind* end() const;
  // The values in order; valid while any copy of this list lives.
  const std::vector<HyperBinaryKind>& vector() const;
  operator const std::vector<HyperBinaryKind>&() const { return vector(); }  // NOLINT
  operator std::span<const HyperBinaryKind>() const;                          // NOLINT
  // An owned copy of the values (nodes shared), for deriving a changed list.
  std::vector<HyperBinaryKind> copy() const;

  // The deepest nesting among the values (0 for an empty list).
  uint32_t nesting() const { return nesting_; }
  // The first two different models met among the values (the first value's model and the
  // first other one), or else the first such pair inside a value; nothing when all agree.
  std::optional<std::pair<Model, Model>> mixed_models() const;
  // Whether a value, or one inside a value, holds a powered-then-reset Sequence.
  bool holds_rebased_power() const { return rebased_power_; }

 private:
  std::shared_ptr<const std::vector<HyperBinaryKind>> values_;
  size_t size_ = 0;
  uint32_t nesting_ = 0;
  Model mixed_first_ = Model::MODEL_UNKNOWN;  // MODEL_UNKNOWN: the values agree
  Model mixed_second_ = Model::MODEL_UNKNOWN;
  bool rebased_power_ = false;
};

}  // namespace quorvane::hv
