/*
 * Turns a block handle into a checked block, from the shared cache if possible and from the table
 * file otherwise. Both load_block overloads go through load(), which compares the type of a cached
 * block, or reads the file through read_checked_block and, for a keyed handle, compares the
 * block's end with the handle. Insertion into the cache comes last, so a block that fails a check
 * on this path is not cached by it.
 */
#include "tavek/tree/table/block_loader.h"

#include "base/log.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/filter.h"
#include "tavek/tree/table/index_block.h"

namespace tavek::tree::table {

TreeResult<void> check_block_payload(const Block& block) {
  switch (block.header.block_type) {
    case BlockType::Data:
    case BlockType::Meta: return DataBlock::check(block.data.view());
    case BlockType::Index: return IndexBlock::check(block.data.view());
    case BlockType::Filter: {
      auto reader = BloomFilterReader::open(block.data.view());
      if (!reader.ok()) return std::move(reader).error();
      return {};
    }
  }
  // A type value that matches none of the enumerators falls out of the switch to this error.
  return LsmTreeError(LsmTreeError::InvalidTag{"BlockType", uint8_t(block.header.block_type)});
}

TreeResult<Block> read_checked_block(base::fs::File& file, const BlockHandle& handle, BlockType expected,
                                     CompressionType compression) {
  Block block = QV_TRY(Block::from_file(file, handle.offset, handle.size, compression));
  // The type is compared before the payload because check_block_payload picks its check from the
  // block's own header: a sound filter block would pass there even when an index block was wanted.
  if (block.header.block_type != expected)
    return LsmTreeError(LsmTreeError::InvalidTag{"BlockType", uint8_t(block.header.block_type)});
  QV_TRY_VOID(check_block_payload(block));
  return block;
}

namespace {

// Whether the last entry (data) or last handle (index) of a checked block carries `place`'s
// end key and sequence number; other block types hold no keys.
bool ends_at(const Block& block, const KeyedBlockHandle& place) {
  if (block.header.block_type == BlockType::Data) {
    auto data = DataBlock::open(block);
    if (!data.ok()) return false;
    DataBlockIter it = data->iter();
    auto last = it.next_back();
    if (!last) return false;
    const InternalValue v = it.materialize(*last);
    // The sequence number is compared as well as the key, since versions of one user key may
    // spread over neighbouring blocks that then end in the same key.
    return v.seqno() == place.seqno && v.user_key() == place.end_key;
  }
  if (block.header.block_type == BlockType::Index) {
    auto index = IndexBlock::open(block);
    if (!index.ok()) return false;
    auto it = index->iter();
    auto item = it->next_back();
    if (!item) return false;
    const KeyedBlockHandle last = it->materialize(*item);
    return last.seqno == place.seqno && last.end_key == place.end_key;
  }
  return true;
}

// `place` is null for a plain handle, which has no end key to compare with.
TreeResult<Block> load(const ReadContext& ctx, const BlockHandle& handle, BlockType expected,
                       CompressionType compression, const KeyedBlockHandle* place) {
  QV_TRACE("tavek_tree::table::util", "load {} block {}", debug_name(expected), handle.debug());
  if (auto cached = ctx.cache->get_block(ctx.id.tree_id, ctx.id.table_id, handle.offset.value)) {
    // A damaged handle may name a block of another type that is already cached.
    if (cached->header.block_type != expected)
      return LsmTreeError(LsmTreeError::InvalidTag{"BlockType", uint8_t(cached->header.block_type)});
    return *std::move(cached);
  }
  // The type and payload checks run inside with_file, so when one fails, a file just opened for
  // this read is not added to the descriptor table. The comparison with `place` comes after it and
  // affects only the block cache.
  Block block = QV_TRY(ctx.access.with_file(ctx.id, *ctx.path, [&](base::fs::File& file) {
    return read_checked_block(file, handle, expected, compression);
  }));
  // Checked once, when the block enters the cache, so cached reads pay nothing for it.
  if (place && !ends_at(block, *place))
    return LsmTreeError(
        base::fs::IoError::invalid_input("load block", ctx.path->string(), "block does not end at its handle's key"));
  ctx.cache->insert_block(ctx.id.tree_id, ctx.id.table_id, handle.offset.value, block);
  return block;
}

}  // namespace

TreeResult<Block> load_block(const ReadContext& ctx, const BlockHandle& handle, BlockType expected,
                             CompressionType compression) {
  return load(ctx, handle, expected, compression, nullptr);
}

TreeResult<Block> load_block(const ReadContext& ctx, const KeyedBlockHandle& handle, BlockType expected,
                             CompressionType compression) {
  return load(ctx, handle.handle, expected, compression, &handle);
}

}  // namespace tavek::tree::table
