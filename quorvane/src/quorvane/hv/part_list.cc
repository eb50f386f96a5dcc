/*
 * Wraps a vector of values in shared, constant storage and gathers facts about them in one pass,
 * so later queries read stored fields. Every constructor that takes values ends in the vector one.
 * An empty list holds no storage, and the accessors that allow emptiness test for that.
 */
#include "quorvane/hv/part_list.h"

#include <algorithm>
#include <tuple>

#include "quorvane/hv/hyper_binary_kind.h"

namespace quorvane::hv {

namespace {

const std::vector<HyperBinaryKind>& empty_values() {
  static const std::vector<HyperBinaryKind> kEmpty;
  return kEmpty;
}

}  // namespace

PartList::PartList() = default;

PartList::PartList(std::vector<HyperBinaryKind> values) : size_(values.size()) {
  std::optional<std::pair<Model, Model>> mixed;
  for (const HyperBinaryKind& v : values) {
    nesting_ = std::max(nesting_, v.nesting());
    rebased_power_ = rebased_power_ || v.holds_rebased_power();
    // Once a pair is found only this search ends; nesting and the rebased flag still need the
    // remaining values. List order decides: models A, A, B give (A, B) unless an earlier value
    // already holds a mixed pair.
    if (mixed) continue;
    if (v.model() != values.front().model()) mixed = std::pair{values.front().model(), v.model()};
    else mixed = v.mixed_models();
  }
  if (mixed) std::tie(mixed_first_, mixed_second_) = *mixed;
  // The move comes last because the loop reads the values and size_ was taken on entry.
  if (!values.empty()) values_ = std::make_shared<const std::vector<HyperBinaryKind>>(std::move(values));
}

PartList::PartList(std::initializer_list<HyperBinaryKind> values) : PartList(std::vector<HyperBinaryKind>(values)) {}

const HyperBinaryKind& PartList::operator[](size_t i) const { return (*values_)[i]; }
const HyperBinaryKind& PartList::front() const { return values_->front(); }
// For an empty list begin and end are both null, which is a valid empty range.
const HyperBinaryKind* PartList::begin() const { return values_ ? values_->data() : nullptr; }
const HyperBinaryKind* PartList::end() const { return values_ ? values_->data() + size_ : nullptr; }
const std::vector<HyperBinaryKind>& PartList::vector() const { return values_ ? *values_ : empty_values(); }
PartList::operator std::span<const HyperBinaryKind>() const { return {vector().data(), size_}; }
std::vector<HyperBinaryKind> PartList::copy() const { return vector(); }

std::optional<std::pair<Model, Model>> PartList::mixed_models() const {
  if (mixed_first_ == Model::MODEL_UNKNOWN) return std::nullopt;
  return std::pair{mixed_first_, mixed_second_};
}

}  // namespace quorvane::hv
