// Reading a table's blocks: how a table reaches its open file (FileAccess), what every block
// read needs (ReadContext), and load_block, the one path from a block handle to a verified
// block through the shared block cache.
#pragma once

#include <filesystem>
#include <memory>
#include <type_traits>

#include "base/fs/file_system.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/cache/descriptor_table.h"
#include "tavek/tree/error.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/block_handle.h"
#include "tavek/tree/table/global_id.h"

namespace tavek::tree::table {

// Either the database's descriptor table (files opened on demand through `fs` and shared
// there) or the table's own open file. Copies share the same file or table.
class FileAccess {
 public:
  using FileHandle = std::shared_ptr<base::fs::File>;

  FileAccess() = default;  // no file: only to be assigned
  static FileAccess shared(base::fs::FileSystem& fs, std::shared_ptr<cache::DescriptorTable> table) {
    return FileAccess(&fs, std::move(table), nullptr);
  }
  static FileAccess own(FileHandle file) { return FileAccess(nullptr, nullptr, std::move(file)); }

  bool uses_descriptor_table() const { return descriptor_table_ != nullptr; }
  const std::shared_ptr<cache::DescriptorTable>& descriptor_table() const { return descriptor_table_; }

  // Runs `use(File&)` (returning a TreeResult) on an open file of the table. With the
  // descriptor table, a miss opens `path` for reading and adds the handle to the table only
  // when `use` succeeded, so a broken read never leaves a handle behind.
  template <typename F>
  std::invoke_result_t<F&, base::fs::File&> with_file(GlobalTableId id, const std::filesystem::path& path,
                                                     F&& use) const {
    if (!descriptor_table_) return use(*own_);
    if (auto cached = descriptor_table_->access_for_table(id.tree_id, id.table_id)) return use(**cached);
    auto opened = fs_->open(path, base::fs::OpenMode::Read);
    if (!opened.ok()) return LsmTreeError(std::move(opened).error());
    FileHandle file = std::move(*opened);
    auto result = use(*file);
    if (result.ok()) descriptor_table_->insert_for_table(id.tree_id, id.table_id, std::move(file));
    return result;
  }

 private:
  FileAccess(base::fs::FileSystem* fs, std::shared_ptr<cache::DescriptorTable> table, FileHandle own)
      : fs_(fs), descriptor_table_(std::move(table)), own_(std::move(own)) {}

  base::fs::FileSystem* fs_ = nullptr;
  std::shared_ptr<cache::DescriptorTable> descriptor_table_;
  FileHandle own_;
};

// Everything a block read of one table needs; cheap to copy (shared handles).
struct ReadContext {
  GlobalTableId id;
  std::shared_ptr<const std::filesystem::path> path;
  FileAccess access;
  std::shared_ptr<cache::Cache> cache;
};

// Checks a block read from a file before anything uses or caches it: a data or META payload
// (DataBlock::check), an index payload (IndexBlock::check) or a filter (its header and bits,
// BloomFilterReader::open). Error as those checks say.
TreeResult<void> check_block_payload(const Block& block);

// The block at `handle`, of type `expected`, stored with `compression`: from the cache when
// it holds one at (tree id, table id, offset), else read with Block::from_file, its type and
// payload checked, and inserted into the cache. Emits TRACE "load {} block {}".
// Error: Block::from_file's; InvalidTag(("BlockType", type)) for another block type; the
// payload check's; Io when the file cannot be opened.
// Stops: "internal error: entered unreachable code: invalid cache item" (see Cache).
TreeResult<Block> load_block(const ReadContext& ctx, const BlockHandle& handle, BlockType expected,
                             CompressionType compression);

// The block a keyed handle names, as load_block. A block read from the file (not one found in
// the cache) is also checked against where it belongs before it is cached: a data block's last
// entry, or an index block's last handle, must carry the handle's end key and sequence number,
// so a block copied or swapped into another place is refused rather than read as absent keys
// or out-of-order entries. Filter blocks hold no keys and get no such check.
// Error: load_block's; Io InvalidInput "block does not end at its handle's key" on a misplaced
// block.
TreeResult<Block> load_block(const ReadContext& ctx, const KeyedBlockHandle& handle, BlockType expected,
                             CompressionType compression);

// Block::from_file, then the type and payload checks of load_block, without the cache.
TreeResult<Block> read_checked_block(base::fs::File& file, const BlockHandle& handle, BlockType expected,
                                     CompressionType compression);

}  // namespace tavek::tree::table
