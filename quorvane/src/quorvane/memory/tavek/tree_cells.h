// TreeCells: the stored cells of one keyspace's tree under a prefix, as of an open snapshot of
// its database: the engine source of a view's merged scan and of the posting cache's fill.
// Each key comes once, with its newest version below the snapshot; deleted keys are left out;
// a value kept in a blob file is read from there when its cell is reached.
#pragma once

#include <cstdint>
#include <optional>

#include "quorvane/memory/tavek/staging.h"
#include "tavek/snapshot_tracker.h"
#include "tavek/tree/any_tree.h"
#include "tavek/tree/tree_iter.h"

namespace quorvane::memory::tavek {

class TreeCells final : public StoredCells {
 public:
  // The range of every key beginning with `prefix` and not less than `from` (empty: no such
  // bound) over `tree` as of `snapshot`, which the cells hold (so the snapshot stays
  // registered) until they are released. Reads nothing yet.
  // REQUIRES: `prefix` is 1 to 65535 bytes.
  TreeCells(::tavek::tree::AnyTree tree, ::tavek::SnapshotNonce snapshot, base::ByteView prefix,
            base::ByteView from = {});

  // Error Internal: "tavek scan: " + the engine error's display text, when a table or blob
  // read fails.
  Result<bool> next() override;
  base::ByteView key() const override { return item_.user_key().view(); }
  // The value decoded (quorvane/memory/tavek/envelope.h). Stops: ValueEnvelope::decode's.
  ValueEnvelope value() const override { return ValueEnvelope::decode(value_.view()); }

 private:
  ::tavek::tree::AnyTree tree_;
  ::tavek::SnapshotNonce snapshot_;  // released after the range below
  ::tavek::tree::SuperVersion super_version_;
  ::tavek::tree::TreeIter range_;
  ::tavek::tree::InternalValue item_;
  ::tavek::tree::Slice value_;  // the user value: item_'s own, or its blob
};

}  // namespace quorvane::memory::tavek
