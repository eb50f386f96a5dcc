#include "quorvane/memory/tavek/tree_cells.h"

#include "quorvane/memory/tavek/engine_error.h"
#include "tavek/tree/read/key_bounds.h"

namespace quorvane::memory::tavek {

namespace tree = ::tavek::tree;

namespace {

// The keys under `prefix` from `from` on: the engine seeks there instead of stepping over what
// lies before it (a clear's earlier rounds leave tombstones there). No key is longer than
// kMaxKeySize, so one is not less than a longer `from` exactly when it is greater than that
// many of its bytes.
tree::read::KeyBounds range_from(base::ByteView prefix, base::ByteView from) {
  tree::read::KeyBounds bounds = tree::read::prefix_to_range(prefix);
  if (base::as_chars(from) <= base::as_chars(prefix)) return bounds;
  if (from.size() > tree::kMaxKeySize) {
    bounds.lower = tree::Bound<tree::Slice>::excluded(tree::Slice(from.first(tree::kMaxKeySize)));
  } else {
    bounds.lower = tree::Bound<tree::Slice>::included(tree::Slice(from));
  }
  return bounds;
}

}  // namespace

TreeCells::TreeCells(tree::AnyTree tree, ::tavek::SnapshotNonce snapshot, base::ByteView prefix, base::ByteView from)
    : tree_(std::move(tree)),
      snapshot_(std::move(snapshot)),
      super_version_(tree_.tree().get_version_for_snapshot(snapshot_.seqno())),
      range_(tree::TreeIter::create_range(super_version_, range_from(prefix, from), snapshot_.seqno())) {}

Result<bool> TreeCells::next() {
  tree::ItemStep step = range_.next();
  if (!step.ok()) return base::err(engine_error("scan", ::tavek::TavekError(step.error())));
  if (!*step) return false;
  item_ = std::move(**step);
  if (const tree::blob_tree::BlobTree* blobs = tree_.blob_tree()) {
    tree::TreeResult<tree::Slice> value = blobs->resolve_value(super_version_.version, item_);
    if (!value.ok()) return base::err(engine_error("scan", ::tavek::TavekError(value.error())));
    value_ = std::move(*value);
  } else {
    value_ = item_.value;
  }
  return true;
}

}  // namespace quorvane::memory::tavek
