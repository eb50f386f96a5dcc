/*
 * Walks the data block handles of a table's index from both ends, whichever way the index is held.
 * Each step dispatches on the index's form: a kept block is stepped directly, while the other two
 * forms fetch index blocks through load_block when a step needs them. Bounds move a kept block's
 * iterator at once, but are otherwise stored and applied by bounded() to each block as it is
 * opened, so they must be set before the first step.
 */
#include "tavek/tree/table/block_index.h"

namespace tavek::tree::table {

std::optional<KeyedBlockHandle> next_handle(IndexBlockIter& it) {
  auto item = it.next();
  if (!item) return std::nullopt;
  return it.materialize(*item);
}

std::optional<KeyedBlockHandle> next_back_handle(IndexBlockIter& it) {
  auto item = it.next_back();
  if (!item) return std::nullopt;
  return it.materialize(*item);
}

BlockIndexIter BlockIndex::iter() const {
  BlockIndexIter it(this);
  // Only this form gets top_ here, because its bounds seek in it directly. In the partitioned form
  // a null top_ tells the first step to open the top level under the stored bounds.
  if (const auto* full = std::get_if<Full>(&form_)) it.top_ = full->block.iter();
  return it;
}

std::optional<BlockIndexIter> BlockIndex::iter_from(base::ByteView key, uint64_t seqno) const {
  BlockIndexIter it = iter();
  if (!it.seek_lower(key, seqno)) return std::nullopt;
  return it;
}

BlockIndexIter::~BlockIndexIter() = default;

bool BlockIndexIter::seek_lower(base::ByteView key, uint64_t seqno) {
  if (std::holds_alternative<BlockIndex::Full>(index_->form())) return top_->seek_lower(key, seqno);
  lower_ = Lower{base::Bytes(key.begin(), key.end()), seqno};
  return true;
}

bool BlockIndexIter::seek_upper(base::ByteView key) {
  if (std::holds_alternative<BlockIndex::Full>(index_->form())) return top_->seek_upper(key);
  upper_ = base::Bytes(key.begin(), key.end());
  return true;
}

BlockIndexIter::IterPtr BlockIndexIter::bounded(const IndexBlock& block) const {
  IterPtr it = block.iter();
  if (lower_ && !it->seek_lower(lower_->key, lower_->seqno)) return nullptr;
  if (upper_ && !it->seek_upper(*upper_)) return nullptr;
  return it;
}

BlockIndexIter::Step BlockIndexIter::next() {
  if (std::holds_alternative<BlockIndex::Full>(index_->form())) return next_handle(*top_);
  if (std::holds_alternative<BlockIndex::VolatileFull>(index_->form())) return volatile_step(false);
  return partitioned_step(false);
}

BlockIndexIter::Step BlockIndexIter::next_back() {
  if (std::holds_alternative<BlockIndex::Full>(index_->form())) return next_back_handle(*top_);
  if (std::holds_alternative<BlockIndex::VolatileFull>(index_->form())) return volatile_step(true);
  return partitioned_step(true);
}

BlockIndexIter::Step BlockIndexIter::volatile_step(bool back) {
  auto step = [back](IndexBlockIter& it) { return back ? next_back_handle(it) : next_handle(it); };
  // One iterator serves both ends. It is kept only after a successful load, so after a failed read
  // front_ is still null and the next step loads again.
  if (front_) return step(*front_);
  const auto& v = std::get<BlockIndex::VolatileFull>(index_->form());
  Block block = QV_TRY(load_block(v.ctx, v.handle, BlockType::Index, v.compression));
  IndexBlock index = QV_TRY(IndexBlock::open(std::move(block)));
  IterPtr it = bounded(index);
  if (!it) return std::optional<KeyedBlockHandle>();
  auto handle = step(*it);
  front_ = std::move(it);
  return handle;
}

// With partitions P1 and P2, a front step opens P1 and a back step opens P2. Once P1 runs out,
// top_ has nothing left and the front goes on inside P2 through back_, so both ends draw on the
// same remaining handles and none comes twice.
BlockIndexIter::Step BlockIndexIter::partitioned_step(bool back) {
  auto step = [back](IndexBlockIter& it) { return back ? next_back_handle(it) : next_handle(it); };
  IterPtr& mine = back ? back_ : front_;
  IterPtr& theirs = back ? front_ : back_;
  if (mine) {
    if (auto handle = step(*mine)) return handle;
  }
  const auto& p = std::get<BlockIndex::Partitioned>(index_->form());
  if (!top_) {
    top_ = bounded(p.top_level);
    if (!top_) return std::optional<KeyedBlockHandle>();
  }
  if (auto partition = step(*top_)) {
    Block block = QV_TRY(load_block(p.ctx, *partition, BlockType::Index, p.compression));
    IndexBlock index = QV_TRY(IndexBlock::open(std::move(block)));
    IterPtr it = bounded(index);
    if (!it) return std::optional<KeyedBlockHandle>();
    auto handle = step(*it);
    mine = std::move(it);
    if (handle) return handle;
  }
  // The top level is used up from this side: what is left lies in the other side's partition.
  if (theirs) return step(*theirs);
  return std::optional<KeyedBlockHandle>();
}

}  // namespace tavek::tree::table
