/*
 * Shares open file handles between trees through a sharded clock cache, with tables and blob files
 * drawing on one budget of files. A miss only returns nothing: opening the file and inserting its
 * handle is left to the caller. Removal drops the cache's reference and leaves handles already
 * given out usable.
 */
#include "tavek/tree/cache/descriptor_table.h"

#include "tavek/tree/cache/clock_cache.h"

namespace tavek::tree::cache {

namespace {

enum class FileKind : uint8_t { Table = 0, BlobFile = 1 };

struct FileKey {
  uint64_t tree_id = 0;
  uint64_t file_id = 0;
  FileKind kind = FileKind::Table;

  friend bool operator==(const FileKey&, const FileKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const FileKey& k) {
    return H::combine(std::move(h), k.tree_id, k.file_id, k.kind);
  }
};

// Shards of at least 16 files; a small table is one shard and holds exactly `capacity` files.
constexpr uint64_t kMinShardFiles = 16;

}  // namespace

struct DescriptorTable::Impl {
  // A capacity of 400 gives 16 shards of 25 files, and anything below 32 stays in one shard. With
  // several shards, a full one evicts even while the others have room.
  explicit Impl(uint64_t capacity) : files(capacity, kMinShardFiles) {}
  ClockCache<FileKey, FileHandle> files;
};

DescriptorTable::DescriptorTable(uint64_t capacity) : impl_(std::make_unique<Impl>(capacity)) {}
DescriptorTable::~DescriptorTable() = default;

std::shared_ptr<DescriptorTable> DescriptorTable::create(uint64_t capacity) {
  return std::shared_ptr<DescriptorTable>(new DescriptorTable(capacity));
}

uint64_t DescriptorTable::capacity() const { return impl_->files.capacity(); }

std::optional<DescriptorTable::FileHandle> DescriptorTable::access_for_table(uint64_t tree_id,
                                                                             uint64_t table_id) const {
  // A hit also sets the entry's reference bit, which spares it the next time the eviction hand
  // passes.
  return impl_->files.get({tree_id, table_id, FileKind::Table});
}

void DescriptorTable::insert_for_table(uint64_t tree_id, uint64_t table_id, FileHandle file) {
  // Handles displaced by this insert, replaced or evicted, are released after the shard's lock, so
  // closing a file does not hold up other users of the shard.
  impl_->files.insert({tree_id, table_id, FileKind::Table}, std::move(file), 1);
}

bool DescriptorTable::remove_for_table(uint64_t tree_id, uint64_t table_id) {
  // An entry that was already evicted gives false, which is a normal outcome and not an error.
  return impl_->files.remove({tree_id, table_id, FileKind::Table});
}

std::optional<DescriptorTable::FileHandle> DescriptorTable::access_for_blob_file(uint64_t tree_id,
                                                                                 uint64_t blob_file_id) const {
  return impl_->files.get({tree_id, blob_file_id, FileKind::BlobFile});
}

void DescriptorTable::insert_for_blob_file(uint64_t tree_id, uint64_t blob_file_id, FileHandle file) {
  impl_->files.insert({tree_id, blob_file_id, FileKind::BlobFile}, std::move(file), 1);
}

bool DescriptorTable::remove_for_blob_file(uint64_t tree_id, uint64_t blob_file_id) {
  return impl_->files.remove({tree_id, blob_file_id, FileKind::BlobFile});
}

// Shards are read one after another, so under concurrent inserts the sum may match no single
// moment.
size_t DescriptorTable::len() const { return impl_->files.len(); }

}  // namespace tavek::tree::cache
