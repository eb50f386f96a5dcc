/*
 * Gives a compaction filter access to blob values and a place for long replacements. read resolves
 * an indirection through the version's blob file map and the cache; store appends to a writer that
 * its first call creates. finish consumes the object and must follow the last store, since it
 * closes that writer and hands over the new files.
 */
#include "tavek/tree/compaction/filter_blobs.h"

#include <utility>

#include "base/stop.h"
#include "tavek/tree/vlog/blob_file_reader.h"

namespace tavek::tree::compaction {

TreeFilterBlobs::TreeFilterBlobs(FilterBlobsSetup setup) : setup_(std::move(setup)) {
  QV_CHECK(setup_.fs != nullptr && setup_.cache != nullptr, "filter blobs need a file system and a cache");
}

std::optional<uint32_t> TreeFilterBlobs::separation_threshold() const {
  if (!setup_.kv_separation) return std::nullopt;
  return setup_.kv_separation->separation_threshold;
}

TreeResult<Slice> TreeFilterBlobs::read(const InternalValue& item) {
  const auto vptr = QV_TRY(vlog::BlobIndirection::decode(item.value));
  // The returned pointer refers into setup_.blob_files, which nothing here changes, so files
  // written by store are not found by read.
  auto lookup = [&](uint64_t id) -> const vlog::BlobFile* {
    auto it = setup_.blob_files.find(id);
    return it == setup_.blob_files.end() ? nullptr : &it->second;
  };
  auto value = QV_TRY(vlog::get_or_read_blob(*setup_.cache, setup_.tree_id, lookup, setup_.tree_folder / "blobs",
                                             item.user_key(), vptr.vhandle));
  // An empty result is not an I/O error, which QV_TRY has already returned; it becomes the
  // unrecoverable missing-blob error.
  if (!value) return base::err(referenced_blob_missing(item, vptr));
  return std::move(*value);
}

TreeResult<Slice> TreeFilterBlobs::store(const InternalValue& item, base::ByteView value) {
  QV_CHECK(setup_.kv_separation.has_value(), "filter blobs store without key-value separation");
  if (!writer_) {
    vlog::BlobWriterOptions options;
    options.target_size = setup_.kv_separation->file_target_size;
    options.mode.compression = setup_.kv_separation->compression;
    // If create fails, QV_TRY returns before emplace, so writer_ stays empty.
    writer_.emplace(QV_TRY(vlog::BlobFileMultiWriter::create(*setup_.fs, setup_.blob_file_ids,
                                                             setup_.tree_folder / "blobs", setup_.tree_id,
                                                             setup_.descriptor_table, options)));
  }
  const vlog::ValueHandle handle = QV_TRY(writer_->write(item.user_key(), item.seqno(), value));
  // Records the length of the value as passed in, whatever compression the writer applies.
  const base::Bytes encoded = vlog::BlobIndirection{handle, uint32_t(value.size())}.encode();
  return Slice(base::ByteView(encoded));
}

TreeResult<std::vector<vlog::BlobFile>> TreeFilterBlobs::finish() && {
  if (!writer_) return std::vector<vlog::BlobFile>();
  return std::move(*writer_).finish();
}

}  // namespace tavek::tree::compaction
