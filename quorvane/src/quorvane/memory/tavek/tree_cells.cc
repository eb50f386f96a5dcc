#include "quorvane/memory/tavek/tree_cells.h"

#include "quorvane/memory/tavek/engine_error.h"
#include "tavek/tree/read/key_bounds.h"

namespace quorvane::memory::tavek {

namespace tree = ::tavek::tree;

TreeCells::TreeCells(tree::AnyTree tree, ::tavek::SnapshotNonce snapshot, base::ByteView prefix)
    : tree_(std::move(tree)),
      snapshot_(std::move(snapshot)),
      super_version_(tree_.tree().get_version_for_snapshot(snapshot_.seqno())),
      range_(tree::TreeIter::create_range(super_version_, tree::read::prefix_to_range(prefix), snapshot_.seqno())) {}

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
