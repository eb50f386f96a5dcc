/*
 * Keeps one finished file's properties, access and deleted mark in a single heap object that the
 * copies of a BlobFile share. Accessors read through that object, so a mark set through one copy
 * is seen by the others. Setting the mark removes nothing by itself: the work waits for the shared
 * object's destructor, which calls drop() once the last copy is gone.
 */
#include "tavek/tree/vlog/blob_file.h"

#include <atomic>

#include "base/log.h"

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

  // A second object for the same path would run drop() a second time.
  BlobFileInner(const BlobFileInner&) = delete;
  BlobFileInner& operator=(const BlobFileInner&) = delete;
  ~BlobFileInner() { drop(); }

 private:
  void drop() noexcept;
};

void BlobFileInner::drop() noexcept {
  // The acquire load pairs with the release store in mark_deleted(). An unmarked file leaves here,
  // and a handle of its own is then closed by the destruction of `access`.
  if (!deleted.load(std::memory_order_acquire)) return;
  constexpr const char* kTarget = "tavek_tree::vlog::blob_file";
  // Closed before the removal, so no descriptor of our own keeps the file's space.
  if (auto* own = std::get_if<std::shared_ptr<base::fs::File>>(&access)) own->reset();
  QV_TRACE(kTarget, "Cleanup deleted blob file {} at {}", meta.id, path.string());
  // Runs inside a destructor, so a failure has no caller to go to and is only logged.
  auto removed = fs.remove_file(path);
  if (!removed.ok())
    QV_WARN(kTarget, "Failed to cleanup deleted blob file {} at {}: {}", meta.id, path.string(),
            removed.error().to_string());
  // Reached even when the removal failed, so the table gives up its entry in both cases. The
  // second test skips an Access that holds a null table pointer.
  if (auto* table = std::get_if<std::shared_ptr<cache::DescriptorTable>>(&access); table && *table)
    (*table)->remove_for_blob_file(tree_id, meta.id);
}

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
base::fs::FileSystem& BlobFile::file_system() const { return inner_->fs; }
// Can be const because the mark lives in the shared object, not in this handle.
void BlobFile::mark_deleted() const { inner_->deleted.store(true, std::memory_order_release); }
bool BlobFile::is_deleted() const { return inner_->deleted.load(std::memory_order_acquire); }

}  // namespace tavek::tree::vlog
