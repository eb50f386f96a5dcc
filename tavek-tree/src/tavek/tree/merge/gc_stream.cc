/*
 * Thins out a key's versions by holding one head item and comparing it with the merge's next item,
 * read ahead into peeked_. What peeked_ still holds when a call returns starts the next call, so
 * it is taken before the merge is stepped again.
 */
#include "tavek/tree/merge/gc_stream.h"

namespace tavek::tree::merge {

template <ForwardItemStream Source>
ItemStep GcStream<Source>::next() {
  for (;;) {
    ItemStep head_step = peeked_.empty() ? merge_.next() : peeked_.take();
    if (!head_step.ok() || !*head_step) return head_step;
    InternalValue head = std::move(**head_step);

    if (filter_ && (head.value_type() == ValueType::Value || head.value_type() == ValueType::Indirection)) {
      FilterOutcome outcome = QV_TRY(filter_->apply(head));
      if (outcome.kind == FilterOutcome::Kind::Destroy) {
        tell(head);
        // Only this version goes; the next older one becomes head and may be yielded.
        continue;
      }
      if (outcome.kind == FilterOutcome::Kind::Replace) {
        tell(head);
        head = std::move(outcome.replacement);
      }
    }

    if (peeked_.empty()) peeked_.put(merge_.next());
    if (peeked_.holds_error()) return peeked_.take();
    const bool same_key = !peeked_.holds_end() && peeked_.item().user_key() == head.user_key();
    if (!same_key) {
      // Nothing older of this key is left in the stream.
      if (head.is_tombstone() && evict_tombstones_) continue;
      return std::optional<InternalValue>(std::move(head));
    }
    // Tests the next older version, not head: with threshold 10, versions 12, 11, 9, 5 yield 12,
    // then 11, which drains 9 and 5.
    if (peeked_.item().seqno() >= gc_threshold_) return std::optional<InternalValue>(std::move(head));

    // Every older version of the key is outdated: drain them.
    const ValueType beneath = peeked_.item().value_type();
    while (peeked_.holds_content()) {
      if (peeked_.holds_error()) return peeked_.take();
      if (!(peeked_.item().user_key() == head.user_key())) break;
      tell(peeked_.item());
      peeked_.put(merge_.next());
    }
    if (head.value_type() == ValueType::Tombstone && evict_tombstones_) continue;
    // Applies even without evict_tombstones_; beneath was read before the drain overwrote peeked_.
    if (head.value_type() == ValueType::WeakTombstone && beneath == ValueType::Value) continue;
    return std::optional<InternalValue>(std::move(head));
  }
}

template class GcStream<BoxedItemStream>;
template class GcStream<BoxedForwardStream>;
template class GcStream<MemtableSource>;

}  // namespace tavek::tree::merge
