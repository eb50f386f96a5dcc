/*
 * Spreads a stream of blob records over successive files. append() writes to the active file and
 * calls rotate() when it is full; rotate() puts a new writer in place and passes the old one to
 * finish_blob_file(), which completes the file, reopens it for reading and wraps it in a BlobFile.
 * These handles collect in finished_ until finish() adds the last one and syncs the folder.
 */
#include "tavek/tree/vlog/blob_file_multi_writer.h"

#include <string>

#include "base/log.h"
#include "base/stop.h"

namespace tavek::tree::vlog {

namespace {

constexpr const char* kBlobMultiWriterTarget = "tavek_tree::vlog::blob_file::multi_writer";

TreeResult<BlobFileWriter> start_file(base::fs::FileSystem& fs, SequenceNumberCounter& ids,
                                      const base::fs::Path& folder, uint64_t tree_id, BlobWriteMode mode) {
  // The id is drawn before the file is created, so a failed creation still uses it up and ids may
  // have gaps. Id 42 gives the file name "42", the same form get_or_read_blob builds when it opens
  // a file.
  const uint64_t id = ids.next();
  return BlobFileWriter::create(fs, folder / std::to_string(id), id, tree_id, mode);
}

}  // namespace

TreeResult<BlobFileMultiWriter> BlobFileMultiWriter::create(base::fs::FileSystem& fs,
                                                            SequenceNumberCounter blob_file_ids, base::fs::Path folder,
                                                            uint64_t tree_id,
                                                            std::shared_ptr<cache::DescriptorTable> descriptor_table,
                                                            BlobWriterOptions options) {
  // Started before the arguments are moved into the object, because it still needs the counter and
  // the folder. It also means a file exists before the first write.
  BlobFileWriter first = QV_TRY(start_file(fs, blob_file_ids, folder, tree_id, options.mode));
  return BlobFileMultiWriter(fs, std::move(blob_file_ids), std::move(folder), tree_id, std::move(descriptor_table),
                             options, std::move(first));
}

BlobFileMultiWriter::BlobFileMultiWriter(base::fs::FileSystem& fs, SequenceNumberCounter ids, base::fs::Path folder,
                                         uint64_t tree_id, std::shared_ptr<cache::DescriptorTable> descriptor_table,
                                         BlobWriterOptions options, BlobFileWriter first)
    : fs_(&fs),
      ids_(std::move(ids)),
      folder_(std::move(folder)),
      tree_id_(tree_id),
      descriptor_table_(std::move(descriptor_table)),
      options_(options),
      active_(std::move(first)) {}

TreeResult<ValueHandle> BlobFileMultiWriter::write(base::ByteView key, uint64_t seqno, base::ByteView value) {
  // Guards the narrowing below: a value of 2^32 + 5 bytes would otherwise be recorded with length
  // 5.
  QV_CHECK(value.size() <= UINT32_MAX, "assertion failed: u32::try_from(value.len()).is_ok()");
  return append(key, seqno, value, uint32_t(value.size()));
}

TreeResult<ValueHandle> BlobFileMultiWriter::write_stored(base::ByteView key, uint64_t seqno,
                                                          base::ByteView stored_value, uint32_t value_length) {
  return append(key, seqno, stored_value, value_length);
}

TreeResult<ValueHandle> BlobFileMultiWriter::append(base::ByteView key, uint64_t seqno, base::ByteView value,
                                                    uint32_t value_length) {
  // Taken before the write, which advances written_bytes() past the record.
  const uint64_t offset = active_->written_bytes();
  const uint32_t stored_length = QV_TRY(active_->write(key, seqno, value, value_length));
  // Read before a possible rotation, after which active_ is already the next file.
  const uint64_t blob_file_id = active_->blob_file_id();
  // Tested after the write, so a record is never split. With a target of 67,108,864 and 67,108,000
  // bytes written, a record taking 1,000 bytes still goes here, brings the total to 67,109,000 and
  // triggers the rotation. A target of 0 rotates after every record.
  if (active_->written_bytes() >= options_.target_size) QV_TRY_VOID(rotate());
  return ValueHandle{blob_file_id, offset, stored_length};
}

TreeResult<void> BlobFileMultiWriter::rotate() {
  QV_DEBUG(kBlobMultiWriterTarget, "Rotating blob file writer");
  // Created before the current writer is touched, so a failure here leaves active_ as it was.
  BlobFileWriter next = QV_TRY(start_file(*fs_, ids_, folder_, tree_id_, options_.mode));
  // active_ gets its successor before the old file is finished, so an error from finishing cannot
  // leave it holding a moved-from writer.
  BlobFileWriter old = std::exchange(*active_, std::move(next));
  auto done = QV_TRY(finish_blob_file(std::move(old)));
  if (done) finished_.push_back(std::move(*done));
  return {};
}

TreeResult<std::optional<BlobFile>> BlobFileMultiWriter::finish_blob_file(BlobFileWriter writer) {
  using Done = std::optional<BlobFile>;
  if (writer.item_count() == 0) {
    // Copied, because the writer is gone by the time the file is removed.
    const base::fs::Path path = writer.path();
    QV_DEBUG(kBlobMultiWriterTarget, "Blob file writer at {} has written no data, deleting empty blob file",
             path.string());
    { BlobFileWriter closed = std::move(writer); }  // closes the file before it goes
    auto removed = fs_->remove_file(path);
    if (!removed.ok())
      QV_WARN(kBlobMultiWriterTarget, "Could not delete empty blob file at {}: {}", path.string(),
              removed.error().to_string());
    return Done();
  }
  QV_DEBUG(kBlobMultiWriterTarget, "Created blob file #{} ({} items, {} userdata bytes)", writer.blob_file_id(),
           writer.item_count(), writer.uncompressed_bytes());
  const base::fs::Path path = writer.path();
  // Consumes the writer, hence the copy of the path above. Only a file that finished without error
  // is reopened, this time for reading.
  FinishedBlobFile finished = QV_TRY(std::move(writer).finish());
  std::shared_ptr<base::fs::File> file = QV_TRY(fs_->open(path, base::fs::OpenMode::Read));
  BlobFile::Access access = file;
  if (descriptor_table_) {
    // Handed to the table, so the first read of a fresh blob opens nothing.
    descriptor_table_->insert_for_blob_file(tree_id_, finished.meta.id, std::move(file));
    // Replaces the handle stored in `access` above, so with a table the BlobFile holds no
    // descriptor of its own.
    access = descriptor_table_;
  }
  return Done(BlobFile(*fs_, path, tree_id_, std::move(finished.meta), finished.checksum, std::move(access)));
}

TreeResult<std::vector<BlobFile>> BlobFileMultiWriter::finish() && {
  // Taken out, so that an error below releases every handle with these locals.
  std::vector<BlobFile> files = std::move(finished_);
  BlobFileWriter last = std::move(*active_);
  // Destroys the moved-from writer, so current() must not be called from here on.
  active_.reset();
  std::optional<BlobFile> done = QV_TRY(finish_blob_file(std::move(last)));
  if (done) files.push_back(std::move(*done));
  // With no file to hand out, no name needs to be durable and the sync is skipped.
  if (!files.empty()) {
    // A file counts as written only once its name is durable too: one folder sync covers
    // every file of this writer.
    QV_TRY_VOID(fs_->sync_dir(folder_));
  }
  return files;
}

}  // namespace tavek::tree::vlog
