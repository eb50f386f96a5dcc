#include "tavek/tree/merge/merge_iterator.h"

#include <utility>

namespace tavek::tree::merge {

namespace {
template <bool kBack, typename Source>
ItemStep take(Source& s) {
  if constexpr (kBack) {
    return s.next_back();
  } else {
    return s.next();
  }
}
}  // namespace

template <ForwardItemStream Source>
template <bool kBack>
TreeResult<void> MergeIterator<Source>::initialize() {
  for (uint64_t i = 0; i < sources_.size(); ++i) {
    auto item = QV_TRY(take<kBack>(sources_[i]));
    if (item) heap_.push(HeapItem{i, std::move(*item)});
  }
  (kBack ? initialized_back_ : initialized_front_) = true;
  return {};
}

template <ForwardItemStream Source>
template <bool kBack>
ItemStep MergeIterator<Source>::step() {
  // One source is already in order: no heap needed.
  if (sources_.size() == 1) return take<kBack>(sources_[0]);
  if (!(kBack ? initialized_back_ : initialized_front_)) QV_TRY_VOID(initialize<kBack>());
  uint64_t& pending = kBack ? pending_back_ : pending_front_;
  if (pending != kNoSource) {
    const uint64_t source = pending;
    if (heap_.empty()) {
      // Every other source is used up from both ends: this one's steps come through as they
      // are, not unpacked and packed again.
      ItemStep step = take<kBack>(sources_[source]);
      if (step.ok() && !*step) pending = kNoSource;
      return step;
    }
    pending = kNoSource;
    auto refill = QV_TRY(take<kBack>(sources_[source]));
    if (refill) heap_.push(HeapItem{source, std::move(*refill)});
  }
  auto top = kBack ? heap_.pop_max() : heap_.pop_min();
  if (!top) return std::optional<InternalValue>();
  pending = top->source;
  return std::optional<InternalValue>(std::move(top->value));
}

// Member by member, so that a merge of forward-only sources never compiles a backward step.
template ItemStep MergeIterator<BoxedItemStream>::step<false>();
template ItemStep MergeIterator<BoxedItemStream>::step<true>();
template ItemStep MergeIterator<BoxedForwardStream>::step<false>();
template ItemStep MergeIterator<MemtableSource>::step<false>();
template ItemStep MergeIterator<MemtableSource>::step<true>();

}  // namespace tavek::tree::merge
