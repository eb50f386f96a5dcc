// AnyTree: the tree of one keyspace, whichever kind its configuration asks for: a plain Tree,
// or a BlobTree when the configuration carries KvSeparationOptions. The database opens trees
// through Config::open_any and keeps them as AnyTree. A read, a flush and an ingestion depend
// on the kind; every other operation (writes, deletions, rotation, counters, locks,
// compaction) is the plain tree's, or the blob tree's index tree's, reached through tree().
//
// Copies share the tree; any number of threads may use one at once.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/bytes.h"
#include "tavek/tree/blob_tree/blob_tree.h"
#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/tree.h"

namespace tavek::tree {

class AnyTree {
 public:
  explicit AnyTree(Tree tree) : v_(std::move(tree)) {}
  explicit AnyTree(blob_tree::BlobTree tree) : v_(std::move(tree)) {}

  bool is_blob_tree() const { return std::holds_alternative<blob_tree::BlobTree>(v_); }
  // The blob tree, or nullptr for a plain tree.
  const blob_tree::BlobTree* blob_tree() const { return std::get_if<blob_tree::BlobTree>(&v_); }
  // The plain tree, or the blob tree's index tree.
  const Tree& tree() const;

  // The user value of the newest version of `user_key` below `seqno` (2^64 - 1 reads the
  // newest data), nothing when there is none or it is a tombstone: Tree::get, or BlobTree::get,
  // which reads a separated value from its blob file.
  // Error and stops: theirs.
  TreeResult<std::optional<Slice>> get(base::ByteView user_key, uint64_t seqno) const;

  // Tree::flush, or BlobTree::flush, which keeps the key-value separation. `lock` proves the
  // caller holds tree()'s flush lock.
  // Error and stops: theirs.
  TreeResult<std::optional<uint64_t>> flush(const Tree::FlushLock& lock, uint64_t gc_watermark) const;

 private:
  std::variant<Tree, blob_tree::BlobTree> v_;
};

}  // namespace tavek::tree
