/*
 * Carries out an application filter's verdicts on the items of a merge.
 * CompactionFilterStep::apply shows the filter each item through an ItemAccessor, which fetches a
 * blob value only when the filter asks for it, then maps the verdict to keep, destroy or a
 * replacement item. The same FilterBlobs serves both the reads and the storing of long
 * replacements.
 */
#include "tavek/tree/compaction/filter.h"

#include "base/log.h"
#include "base/stop.h"

namespace tavek::tree::compaction {

TreeResult<Slice> ItemAccessor::value() const {
  switch (item_.value_type()) {
    case ValueType::Value:
      return item_.value;
    case ValueType::Indirection: {
      if (blobs_) return blobs_->read(item_);
      const auto vptr = QV_TRY(vlog::BlobIndirection::decode(item_.value));
      return base::err(referenced_blob_missing(item_, vptr));
    }
    default:
      base::stop("internal error: entered unreachable code: tombstones are filtered out before calling filter");
  }
}

// Logs and builds the error but does not return it from the merge; callers wrap it in base::err.
LsmTreeError referenced_blob_missing(const InternalValue& item, const vlog::BlobIndirection& vptr) {
  QV_ERROR("tavek_tree::compaction::filter",
           "failed to read referenced blob file during execution of compaction filter. key: {}, vptr: {}",
           item.key.display(), vptr.debug());
  return LsmTreeError::Unrecoverable{};
}

CompactionFilterStep::CompactionFilterStep(std::unique_ptr<CompactionFilter> filter, CompactionFilterContext context,
                                           FilterBlobs* blobs)
    : filter_(std::move(filter)), context_(context), blobs_(blobs) {
  // Checked once here because apply dereferences the filter without a test.
  QV_CHECK(filter_ != nullptr, "compaction filter step needs a filter");
}

TreeResult<merge::FilterOutcome> CompactionFilterStep::apply(const InternalValue& item) {
  const Verdict verdict = QV_TRY(filter_->filter_item(ItemAccessor(item, blobs_), context_));
  // Replacements reuse the item's user key and seqno, so they keep its place in the merge order.
  auto as = [&](Slice value, ValueType type) {
    return merge::FilterOutcome::replace(InternalValue::from_components(item.user_key(), std::move(value),
                                                                        item.seqno(), type));
  };
  switch (verdict.tag()) {
    case Verdict::Tag::Keep:
      return merge::FilterOutcome::keep();
    case Verdict::Tag::Remove:
      return as(Slice(), ValueType::Tombstone);
    case Verdict::Tag::RemoveWeak:
      return as(Slice(), ValueType::WeakTombstone);
    case Verdict::Tag::ReplaceValue:
      // Without blobs or a threshold the value stays inline. With a threshold of 1000, a value of
      // 1000 bytes goes to a blob file and one of 999 stays inline.
      if (const auto threshold = blobs_ ? blobs_->separation_threshold() : std::nullopt;
          threshold && verdict.value().size() >= *threshold) {
        Slice indirection = QV_TRY(blobs_->store(item, verdict.value()));
        return as(std::move(indirection), ValueType::Indirection);
      }
      return as(verdict.value(), ValueType::Value);
    case Verdict::Tag::Destroy:
      return merge::FilterOutcome::destroy();
  }
  // Reached only by a tag outside the enumerators, since each case returns.
  base::stop("invalid verdict tag");
}

}  // namespace tavek::tree::compaction
