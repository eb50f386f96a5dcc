/*
 * Chooses the kind of tree at opening and sends each read and flush to the one held, asking for
 * the blob tree first and otherwise taking the plain one.
 */
#include "tavek/tree/any_tree.h"

namespace tavek::tree {

TreeResult<AnyTree> Config::open_any(base::fs::FileSystem& fs) && {
  // The presence of the options alone decides, and it is tested before `*this` is moved into the
  // open.
  if (kv_separation_options) return AnyTree(QV_TRY(blob_tree::BlobTree::open(fs, std::move(*this))));
  return AnyTree(QV_TRY(Tree::open(fs, std::move(*this))));
}

const Tree& AnyTree::tree() const {
  if (const auto* blob = blob_tree()) return blob->index();
  return std::get<Tree>(v_);
}

TreeResult<std::optional<Slice>> AnyTree::get(base::ByteView user_key, uint64_t seqno) const {
  if (const auto* blob = blob_tree()) return blob->get(user_key, seqno);
  return std::get<Tree>(v_).get(user_key, seqno);
}

TreeResult<std::optional<uint64_t>> AnyTree::flush(const Tree::FlushLock& lock, uint64_t gc_watermark) const {
  if (const auto* blob = blob_tree()) return blob->flush(lock, gc_watermark);
  return std::get<Tree>(v_).flush(lock, gc_watermark);
}

}  // namespace tavek::tree
