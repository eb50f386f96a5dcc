// Compaction filters: how the application that embeds a tree rewrites or drops items while a
// compaction merges tables. A tree's Config may hold one shared CompactionFilterFactory; each
// merging compaction asks it for a fresh CompactionFilter, wraps that in a
// CompactionFilterStep and installs the step in its GcStream, which shows it every Value and
// Indirection item it is about to carry forward, in output order (user key ascending, then
// sequence number descending). Tombstones, and older versions that the stream drops together
// with a newer one, are never shown to a filter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "tavek/tree/error.h"
#include "tavek/tree/merge/item_filter.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/value.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::compaction {

// Passed to make_filter and to every filter_item call of one compaction.
struct CompactionFilterContext {
  bool is_last_level = false;  // the compaction writes into the tree's last level
};

// What a filter decides for one item.
class Verdict {
 public:
  enum class Tag : uint8_t {
    Keep = 0,          // carried forward unchanged
    Remove = 1,        // becomes a Tombstone of the same key and seqno
    RemoveWeak = 2,    // becomes a WeakTombstone of the same key and seqno
    ReplaceValue = 3,  // keeps key and seqno, takes the new value
    Destroy = 4,       // leaves the output without a tombstone
  };

  static Verdict keep() { return Verdict(Tag::Keep); }
  static Verdict remove() { return Verdict(Tag::Remove); }
  static Verdict remove_weak() { return Verdict(Tag::RemoveWeak); }
  static Verdict replace_value(Slice value) { return Verdict(Tag::ReplaceValue, std::move(value)); }
  static Verdict destroy() { return Verdict(Tag::Destroy); }

  Tag tag() const { return tag_; }
  // The new value of ReplaceValue; empty for the other tags.
  const Slice& value() const { return value_; }

 private:
  explicit Verdict(Tag tag, Slice value = {}) : tag_(tag), value_(std::move(value)) {}
  Tag tag_;
  Slice value_;
};

// The blob files of the tree a filtering compaction works on: where an Indirection's value is
// read from, and where a replacement value of at least the separation threshold is stored
// (TreeFilterBlobs, in filter_blobs.h). The compaction owns it and finishes what it wrote after
// the merge. One thread at a time.
class FilterBlobs {
 public:
  virtual ~FilterBlobs() = default;
  // Values at least this long go to blob files; nothing when the tree keeps every value inline.
  virtual std::optional<uint32_t> separation_threshold() const = 0;
  // The user value `item` (an Indirection) points at.
  virtual TreeResult<Slice> read(const InternalValue& item) = 0;
  // Stores `value` as the blob of `item`'s key and seqno; result the encoded BlobIndirection
  // that replaces the item's value. Error: the blob file's creation, write or rotation.
  virtual TreeResult<Slice> store(const InternalValue& item, base::ByteView value) = 0;
};

// Read-only view of one item for the duration of one filter_item call.
class ItemAccessor {
 public:
  // `blobs` null: the tree has no blob files.
  ItemAccessor(const InternalValue& item, FilterBlobs* blobs) : item_(item), blobs_(blobs) {}

  const Slice& key() const { return item_.user_key(); }
  uint64_t seqno() const { return item_.seqno(); }
  ValueType value_type() const { return item_.value_type(); }

  // The user value: a Value item's own (shared, not copied), or the blob an Indirection points
  // at. Error: FilterBlobs::read's; without FilterBlobs, an Indirection's value is refused as
  // referenced_blob_missing says (after its BlobIndirection::decode, whose error is returned).
  // Stops: "internal error: entered unreachable code: tombstones are filtered out before
  // calling filter" for any other value type.
  TreeResult<Slice> value() const;

 private:
  const InternalValue& item_;
  FilterBlobs* blobs_;
};

// The error of an Indirection whose blob file the compacted version does not hold: Unrecoverable,
// after ERROR "failed to read referenced blob file during execution of compaction filter.
// key: {key display}, vptr: {vptr debug}" (target tavek_tree::compaction::filter).
LsmTreeError referenced_blob_missing(const InternalValue& item, const vlog::BlobIndirection& vptr);

// One compaction's filter; owned by that compaction and used on its thread only.
class CompactionFilter {
 public:
  virtual ~CompactionFilter() = default;
  // Called once per item shown, in output order; may keep state between calls.
  // Error: ends the compaction with that error.
  virtual TreeResult<Verdict> filter_item(const ItemAccessor& item, const CompactionFilterContext& context) = 0;
  // The engine never calls it: a filter is released, without finish, with its compaction's
  // stream, so it must keep no work for it.
  virtual void finish() {}
};

// Shared between configurations and running compactions; make_filter may be called by several
// compactions of several trees at once, so implementations are thread-safe.
class CompactionFilterFactory {
 public:
  virtual ~CompactionFilterFactory() = default;
  // A fixed name, for the log.
  virtual std::string name() const = 0;
  // A new filter for one compaction.
  virtual std::unique_ptr<CompactionFilter> make_filter(const CompactionFilterContext& context) = 0;
};

// The filtering step a compaction installs in its GcStream: asks the filter about each item and
// carries out its verdict.
//  - Keep: the item stays; Destroy: it leaves the stream.
//  - Remove / RemoveWeak: the item becomes a Tombstone / WeakTombstone with an empty value.
//  - ReplaceValue v: with a separation threshold and v at least that long, v is
//    stored as a blob and the item becomes an Indirection to it; otherwise it becomes a Value
//    holding v (an Indirection replaced by a short value becomes inline).
class CompactionFilterStep final : public merge::ItemFilter {
 public:
  // REQUIRES: `filter` not null; `blobs` (null: no blob files) outlives the step.
  CompactionFilterStep(std::unique_ptr<CompactionFilter> filter, CompactionFilterContext context,
                       FilterBlobs* blobs);

  // Error: filter_item's; FilterBlobs::store's.
  TreeResult<merge::FilterOutcome> apply(const InternalValue& item) override;

 private:
  std::unique_ptr<CompactionFilter> filter_;
  CompactionFilterContext context_;
  FilterBlobs* blobs_;
};

}  // namespace tavek::tree::compaction
