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
  ItemStep next() { return stream_.next(); }
  ItemStep next_back() { return stream_.next_back(); }

  // The SuperVersion read: a blob tree resolves the items against its version
  // (BlobTree::resolve_item).
  const SuperVersion& super_version() const { return super_version_; }

 private:
  using Stream = read::FilterStream<merge::MvccStream, read::SkipDeletions>;
  TreeIter(SuperVersion super_version, Stream stream)
      : super_version_(std::move(super_version)), stream_(std::move(stream)) {}

  SuperVersion super_version_;  // declared first: released after the stream that reads it
  Stream stream_;
};

static_assert(ItemStream<TreeIter>);

}  // namespace tavek::tree
