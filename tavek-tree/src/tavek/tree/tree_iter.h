// TreeIter: a range read of one tree, the newest live version of every user key within two
// bounds, in key order from either end or both mixed (see tavek/tree/item_stream.h). It merges
// one source per run of every level (level 0 first, each level's runs front first) and per
// memtable (the sealed ones oldest first, then the active one), keeps the newest version of
// each key, and then hides keys whose newest version is a deletion.
//
// It owns the SuperVersion it reads, so the memtables and tables it reads stay alive as long
// as it does. Without a snapshot bound it sees whatever those sources hold, including writes
// that reach the active memtable ahead of its cursors while it reads; with a bound S it sees
// only versions written below S. One thread at a time; it may be moved between threads.
//
// Its table sources hand out items that borrow the bytes of their blocks (no reference
// counted per item; see table::TableRange::borrow_items), with or without a bound (they skip
// the versions at or above it themselves): next() and next_back() give each item its own
// reference, next_borrowed() lends it until the next step.
#pragma once

#include <cstdint>
#include <optional>

#include "tavek/tree/item_stream.h"
#include "tavek/tree/merge/mvcc_stream.h"
#include "tavek/tree/read/filter_stream.h"
#include "tavek/tree/read/key_bounds.h"
#include "tavek/tree/super_version.h"

namespace tavek::tree {

class TreeIter {
 public:
  // The read of `range` over `super_version`'s sources, which it keeps. With `snapshot`, items
  // with a sequence number at or above it are dropped before the newest version of each key is
  // chosen: the read sees the tree as of that snapshot (when `super_version` is the one the
  // snapshot resolves to). Single-table runs whose key range misses the range, runs with no
  // table within it, and (at a snapshot) tables holding nothing below it get no source.
  // Reads nothing.
  // Stops: "keys can be 65535 bytes in length" for a longer bound key.
  static TreeIter create_range(SuperVersion super_version, const read::KeyBounds& range,
                               std::optional<uint64_t> snapshot = std::nullopt);

  TreeIter(TreeIter&&) noexcept = default;
  TreeIter& operator=(TreeIter&&) noexcept = default;

  // Error: the table reads' (block loads, checksums, decompression, I/O); the reader stops at
  // the first one.
  ItemStep next() { return owned(stream_.next()); }
  ItemStep next_back() { return owned(stream_.next_back()); }

  // The same steps without handing the item over: it is held by the iterator and may borrow
  // the bytes of the blocks the read holds, so it stays valid only until the next step from
  // either end, or until the iterator is moved or released. A copy of it (or of its key or
  // value) holds its own bytes. Nothing at the end. Error: as next.
  TreeResult<const InternalValue*> next_borrowed() { return hold(stream_.next()); }
  TreeResult<const InternalValue*> next_back_borrowed() { return hold(stream_.next_back()); }

  // The SuperVersion read: a blob tree resolves the items against its version
  // (BlobTree::resolve_item).
  const SuperVersion& super_version() const { return super_version_; }

 private:
  using Stream = read::FilterStream<merge::MvccStream, read::SkipDeletions>;
  TreeIter(SuperVersion super_version, Stream stream)
      : super_version_(std::move(super_version)), stream_(std::move(stream)) {}

  // The step's item as an ordinary one, holding its bytes.
  static ItemStep owned(ItemStep step) {
    if (step.ok() && *step) {
      (*step)->key.user_key.own();
      (*step)->value.own();
    }
    return step;
  }
  TreeResult<const InternalValue*> hold(ItemStep step) {
    if (!step.ok()) return base::err(std::move(step).error());
    if (!*step) return static_cast<const InternalValue*>(nullptr);
    current_ = std::move(**step);
    return &current_;
  }

  SuperVersion super_version_;  // declared first: released after the stream that reads it
  Stream stream_;
  InternalValue current_;  // the item next_borrowed hands out
};

static_assert(ItemStream<TreeIter>);

}  // namespace tavek::tree
