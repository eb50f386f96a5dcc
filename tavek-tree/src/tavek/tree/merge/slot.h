// Slot: the look-ahead of a stream stage: a step taken from the stream below and not consumed
// yet. It is empty, or holds the end, an error, or an item.
#pragma once

#include <optional>
#include <utility>

#include "tavek/tree/item_stream.h"

namespace tavek::tree::merge {

class Slot {
 public:
  bool empty() const { return !step_; }
  bool holds_end() const { return step_ && step_->ok() && !step_->value(); }
  bool holds_error() const { return step_ && !step_->ok(); }
  // An item or an error: something a consumer can take.
  bool holds_content() const { return step_ && (!step_->ok() || step_->value()); }
  // REQUIRES: the slot holds an item.
  const InternalValue& item() const { return *step_->value(); }

  void put(ItemStep step) { step_ = std::move(step); }
  void put_end() { step_ = ItemStep(std::optional<InternalValue>()); }
  // What the slot holds, which leaves it empty. REQUIRES: !empty().
  ItemStep take() {
    ItemStep s = std::move(*step_);
    step_.reset();
    return s;
  }
  // The item or error held (the slot left empty), or the end when there is none.
  ItemStep take_content() {
    if (!holds_content()) return std::optional<InternalValue>();
    return take();
  }

 private:
  std::optional<ItemStep> step_;
};

}  // namespace tavek::tree::merge
