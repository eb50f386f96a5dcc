/*
 * Fetches one blob by its handle. get() does a single read covering header, key and stored value,
 * then checks range, magic, key length and checksum before it decompresses. get_or_read_blob()
 * puts the cache in front of that and finds or opens the file handle. Cache and descriptor table
 * are filled only after get() succeeded, so a failed read adds nothing to either.
 */
#include "tavek/tree/vlog/blob_file_reader.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/file.h"
#include "tavek/tree/lz4.h"
#include "tavek/tree/vlog/blob_record.h"

namespace tavek::tree::vlog {

TreeResult<Slice> BlobFileReader::get(base::fs::File& file, CompressionType compression, base::ByteView key,
                                      const ValueHandle& vhandle) {
  const LsmTreeError short_read(base::fs::IoError::unexpected_eof("failed to fill whole buffer", file.path().string()));
  // A 10-byte key with 100 stored bytes gives 38 + 10 + 100 = 148.
  const uint64_t len = BlobRecordHeader::kSize + key.size() + uint64_t(vhandle.on_disk_size);
  const uint64_t file_size = QV_TRY(file.size());
  // Written as a subtraction because offset + len could wrap around; the first test keeps the
  // subtraction from going below zero. In a file of 1,000 bytes, offset 900 leaves 100, so a
  // length of 148 is refused.
  if (vhandle.offset > file_size || len > file_size - vhandle.offset) return short_read;
  Slice bytes = QV_TRY(read_exact_at(file, vhandle.offset, size_t(len)));

  if (!std::equal(kBlobMagic, kBlobMagic + 4, bytes.data())) return LsmTreeError(LsmTreeError::InvalidHeader{"Blob"});
  const BlobRecordHeader header = BlobRecordHeader::decode(bytes.data());
  // key_length comes from the file, so it is bounded before it is used to cut the key out.
  if (header.key_length > bytes.size() - BlobRecordHeader::kSize) return short_read;
  const base::ByteView record_key = bytes.view().subspan(BlobRecordHeader::kSize, header.key_length);
  // Cut by the caller's key length, not the record's. If the record's key has 10 bytes and the
  // caller's 8, the value starts at 46 instead of 48 and the checksum covers the wrong bytes.
  Slice stored = bytes.slice(BlobRecordHeader::kSize + key.size(), bytes.size());

  const Checksum got = blob_checksum(record_key, stored.view());
  if (got != header.checksum) {
    QV_ERROR("tavek_tree::vlog::blob_file::reader", "Checksum mismatch for blob {}, got={}, expected={}",
             vhandle.debug(), got.value, header.checksum.value);
    return LsmTreeError(LsmTreeError::ChecksumMismatch{got, header.checksum});
  }
  if (compression == CompressionType::None) return stored;
  // value_length is not among the checksum's inputs; the demand for an exact decompressed size is
  // what tests it.
  return lz4_decompress_exact(stored.view(), header.value_length);
}

TreeResult<std::optional<Slice>> get_or_read_blob(cache::Cache& cache, uint64_t tree_id, BlobFileLookup blob_files,
                                                  const std::filesystem::path& blob_folder, base::ByteView user_key,
                                                  const ValueHandle& vhandle) {
  using Found = std::optional<Slice>;
  // Asked before the version lookup, so a hit is returned without consulting `blob_files`.
  if (auto hit = cache.get_blob(tree_id, vhandle.blob_file_id, vhandle.offset)) return Found(std::move(*hit));
  const BlobFile* blob_file = blob_files(vhandle.blob_file_id);
  if (!blob_file) return Found();

  std::shared_ptr<base::fs::File> file;
  std::shared_ptr<cache::DescriptorTable> table;
  if (auto* shared = std::get_if<std::shared_ptr<cache::DescriptorTable>>(&blob_file->access()); shared && *shared) {
    table = *shared;
    if (auto cached = table->access_for_blob_file(tree_id, vhandle.blob_file_id)) file = std::move(*cached);
  } else if (auto* own = std::get_if<std::shared_ptr<base::fs::File>>(&blob_file->access())) {
    file = *own;
  }
  // Remembered now because `file` is set below; only a handle opened here is added to the table.
  const bool opened = !file && table;
  if (opened) {
    const auto path = blob_folder / std::to_string(vhandle.blob_file_id);
    file = QV_TRY(blob_file->file_system().open(path, base::fs::OpenMode::Read));
  }
  QV_CHECK(file != nullptr, "blob file has no read handle");

  Slice value = QV_TRY(BlobFileReader::get(*file, blob_file->meta().compression, user_key, vhandle));
  // The cache receives the decompressed value, so a hit needs no further work.
  cache.insert_blob(tree_id, vhandle.blob_file_id, vhandle.offset, value);
  if (opened) table->insert_for_blob_file(tree_id, vhandle.blob_file_id, std::move(file));
  return Found(std::move(value));
}

}  // namespace tavek::tree::vlog
