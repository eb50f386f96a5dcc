#include "tavek/tree/vlog/blob_file.h"

#include <atomic>

namespace tavek::tree::vlog {

// Held once per finished file; the last holder's release is where a retired file goes.
class BlobFileInner {
 public:
  BlobFileInner(base::fs::FileSystem& fs, std::filesystem::path path, uint64_t tree_id, BlobFileMeta meta,
                Checksum checksum, BlobFile::Access access)
      : fs(fs), path(std::move(path)), tree_id(tree_id), meta(std::move(meta)), checksum(checksum),
        access(std::move(access)) {}

  base::fs::FileSystem& fs;
  std::filesystem::path path;
  uint64_t tree_id;
  BlobFileMeta meta;
  Checksum checksum;
  BlobFile::Access access;
  std::atomic<bool> deleted{false};
};

BlobFile::BlobFile(base::fs::FileSystem& fs, std::filesystem::path path, uint64_t tree_id, BlobFileMeta meta,
                   Checksum checksum, Access access)
    : inner_(std::make_shared<BlobFileInner>(fs, std::move(path), tree_id, std::move(meta), checksum,
                                             std::move(access))) {}

uint64_t BlobFile::id() const { return inner_->meta.id; }
uint64_t BlobFile::tree_id() const { return inner_->tree_id; }
const std::filesystem::path& BlobFile::path() const { return inner_->path; }
const BlobFileMeta& BlobFile::meta() const { return inner_->meta; }
Checksum BlobFile::checksum() const { return inner_->checksum; }
const BlobFile::Access& BlobFile::access() const { return inner_->access; }
void BlobFile::mark_deleted() const { inner_->deleted.store(true, std::memory_order_release); }
bool BlobFile::is_deleted() const { return inner_->deleted.load(std::memory_order_acquire); }

}  // namespace tavek::tree::vlog
