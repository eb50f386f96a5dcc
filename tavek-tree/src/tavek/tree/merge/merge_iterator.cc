#include "tavek/tree/merge/merge_iterator.h"

#include <utility>

namespace tavek::tree::merge {

template <typename Source>
MergeIterator<Source>::MergeIterator(std::vector<Source> sources) : sources_(std::move(sources)) {
  heap_.reserve(sources_.size());
}

template <typename Source>
TreeResult<void> MergeIterator<Source>::initialize(bool back) {
  for (uint64_t i = 0; i < sources_.size(); ++i) {
    auto item = QV_TRY(back ? sources_[i].next_back() : sources_[i].next());
    if (item) heap_.push(HeapItem{i, std::move(*item)});
  }
  (back ? initialized_back_ : initialized_front_) = true;
  return {};
}

template <typename Source>
ItemStep MergeIterator<Source>::step(bool back) {
  // One source is already in order: no heap needed.
  if (sources_.size() == 1) return back ? sources_[0].next_back() : sources_[0].next();
  if (!(back ? initialized_back_ : initialized_front_)) QV_TRY_VOID(initialize(back));
  auto top = back ? heap_.pop_max() : heap_.pop_min();
  if (!top) return std::optional<InternalValue>();
  Source& source = sources_[top->source];
  auto refill = QV_TRY(back ? source.next_back() : source.next());
  if (refill) heap_.push(HeapItem{top->source, std::move(*refill)});
  return std::optional<InternalValue>(std::move(top->value));
}

template class MergeIterator<BoxedItemStream>;
template class MergeIterator<MemtableSource>;

}  // namespace tavek::tree::merge
