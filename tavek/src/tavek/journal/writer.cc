/*
 * Appends single-write batches to a journal file and moves on to the next numbered file when
 * asked. A new file is preallocated and synced, along with its folder, before a writer is built on
 * it. Each write goes through one scratch buffer into a buffered writer as Start, Item and End
 * records, and reaches the file for certain only once persist or position flushes. Persist also
 * decides how far the bytes are synced. Rotation persists the current file first, then switches
 * the same writer to its successor.
 */
#include "tavek/journal/writer.h"

#include "base/hash.h"
#include "base/log.h"
#include "tavek/journal/file_name.h"
#include "tavek/journal/marker.h"
#include "tavek/tree/lz4.h"

namespace tavek::journal {

namespace {

constexpr const char* kWriterTarget = "tavek::journal::writer";
// A scratch vector that grew beyond this for one large value is given back afterwards.
constexpr size_t kScratchKeep = 1 << 20;

TavekError io(const base::fs::IoError& e) { return TavekError(e); }

}  // namespace

std::string_view debug_name(PersistMode mode) {
  switch (mode) {
    case PersistMode::Buffer: return "Buffer";
    case PersistMode::SyncData: return "SyncData";
    case PersistMode::SyncAll: return "SyncAll";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "?";
}

JournalWriter::JournalWriter(base::fs::FileSystem& fs, Path path, base::fs::BufferedWriter file)
    : fs_(&fs), path_(std::move(path)), file_(std::move(file)) {}

// Opens the file, sets its length, syncs it and its folder, and only then wraps it in a buffer.
// The first failing step is logged and returned as Io.
TavekResult<base::fs::BufferedWriter> JournalWriter::create_file(base::fs::FileSystem& fs, const Path& path,
                                                                 base::fs::OpenMode mode) {
  auto opened = fs.open(path, mode);
  if (!opened.ok()) {
    QV_ERROR(kWriterTarget, "Failed to create journal file at {}: {}", path.string(), opened.error().to_string());
    return io(opened.error());
  }
  std::unique_ptr<base::fs::File> file = std::move(opened).value();
  // The bytes this adds read as zeros, which the reader takes for a torn tail, so unused space
  // behind the last record ends a replay without an error.
  if (auto r = file->set_len(kJournalPreallocatedSize); !r.ok()) {
    QV_ERROR(kWriterTarget, "Failed to set journal file size to {}B at {}: {}", kJournalPreallocatedSize, path.string(),
             r.error().to_string());
    return io(r.error());
  }
  if (auto r = file->sync_all(); !r.ok()) {
    QV_ERROR(kWriterTarget, "Failed to fsync journal file at {}: {}", path.string(), r.error().to_string());
    return io(r.error());
  }
  // The file's name must be as durable as the writes that will be synced into it.
  const Path folder = path.has_parent_path() ? path.parent_path() : Path(".");
  if (auto r = fs.sync_dir(folder); !r.ok()) {
    QV_ERROR(kWriterTarget, "Failed to fsync journal folder at {}: {}", folder.string(), r.error().to_string());
    return io(r.error());
  }
  auto writer = base::fs::BufferedWriter::create(std::move(file), kJournalWriteBufferSize);
  if (!writer.ok()) {
    QV_ERROR(kWriterTarget, "Failed to open journal file at {}: {}", path.string(), writer.error().to_string());
    return io(writer.error());
  }
  return std::move(writer).value();
}

TavekResult<JournalWriter> JournalWriter::create(base::fs::FileSystem& fs, const Path& path) {
  auto file = QV_TRY(create_file(fs, path, base::fs::OpenMode::CreateNew));
  return JournalWriter(fs, path, std::move(file));
}

// Continues an existing journal at its end, or creates it when missing. The file must already be
// cut to its last complete batch: appending behind leftover zeros would put new batches where the
// reader never gets, as it stops at the first zero tag.
TavekResult<JournalWriter> JournalWriter::open_recovered(base::fs::FileSystem& fs, const Path& path) {
  auto meta = fs.metadata(path);
  // Only a missing file leads to creation; other metadata errors are returned, so an unreadable
  // journal is not taken for an absent one.
  if (!meta.ok() && meta.error().code() != ENOENT) return io(meta.error());
  if (!meta.ok()) {
    auto file = QV_TRY(create_file(fs, path, base::fs::OpenMode::CreateNew));
    return JournalWriter(fs, path, std::move(file));
  }
  auto opened = fs.open(path, base::fs::OpenMode::Append);
  if (!opened.ok()) {
    QV_ERROR(kWriterTarget, "Failed to open journal file at {}: {}", path.string(), opened.error().to_string());
    return io(opened.error());
  }
  auto writer = base::fs::BufferedWriter::create(std::move(opened).value(), kJournalWriteBufferSize);
  if (!writer.ok()) {
    QV_ERROR(kWriterTarget, "Failed to open journal file at {}: {}", path.string(), writer.error().to_string());
    return io(writer.error());
  }
  return JournalWriter(fs, path, std::move(writer).value());
}

void JournalWriter::set_compression(tree::CompressionType compression, uint64_t threshold) {
  compression_ = compression;
  compression_threshold_ = threshold;
}

TavekResult<void> JournalWriter::append(base::ByteView bytes) {
  QV_TRY_VOID(file_.write(bytes));
  return {};
}

// Writes one complete batch holding a single item and returns its encoded length, which with
// compression can be smaller than the value. Success means the bytes were buffered, not that they
// are durable.
TavekResult<uint64_t> JournalWriter::write_raw(uint64_t keyspace_id, base::ByteView key, base::ByteView value,
                                               uint8_t value_type, uint64_t seqno) {
  // Set before the first append, so that a write failing halfway still leaves its buffered bytes
  // for persist to flush.
  is_dirty_ = true;
  scratch_.clear();
  encode_journal_marker(JournalMarker::Start{1, seqno}, scratch_);
  QV_TRY_VOID(append(scratch_));
  // The Start record must be gone before the item is encoded, because the checksum below is taken
  // over the whole scratch buffer and the reader hashes only Item and Clear records.
  scratch_.clear();

  // Threshold 0 wraps to the largest number: nothing is compressed.
  const bool compress = compression_ == tree::CompressionType::Lz4 &&
                        compression_threshold_ - 1 < uint64_t(value.size()) &&
                        uint64_t(value.size()) <= tree::kLz4MaxInput;
  // A threshold of 4096 compresses values from 4096 bytes up (4095 < 4096), while 0 becomes
  // UINT64_MAX, which no size exceeds. Values above the LZ4 input limit are stored uncompressed.
  encode_journal_item(scratch_, keyspace_id, key, value, value_type, compress);
  const uint64_t item_len = scratch_.size();
  // The checksum covers exactly the bytes written.
  const uint64_t checksum = base::xxh3_64(scratch_);
  auto written = append(scratch_);
  scratch_.clear();
  // Clearing keeps the capacity; swapping with an empty vector frees it. The append's result is
  // checked only afterwards, so a failed write gives the memory back too.
  if (scratch_.capacity() > kScratchKeep) base::Bytes().swap(scratch_);
  QV_TRY_VOID(written);

  encode_journal_marker(JournalMarker::End{checksum}, scratch_);
  QV_TRY_VOID(append(scratch_));
  scratch_.clear();
  return kStartSize + item_len + kEndSize;
}

TavekResult<void> JournalWriter::persist(PersistMode mode) {
  QV_TRACE(kWriterTarget, "Persisting journal at {} with mode={}", path_.string(), debug_name(mode));
  // A failed flush leaves the flag set, so the next persist tries again.
  if (is_dirty_) {
    if (auto r = file_.flush(); !r.ok()) {
      QV_ERROR(kWriterTarget, "Failed to flush journal IO buffers at {}: {}", path_.string(), r.error().to_string());
      return io(r.error());
    }
    is_dirty_ = false;
  }
  // Syncs even when nothing was dirty: an earlier Buffer persist may have flushed bytes and
  // cleared the flag without syncing them.
  if (mode == PersistMode::SyncData) {
    if (auto r = file_.file().sync_data(); !r.ok()) {
      QV_ERROR(kWriterTarget, "Failed to fsyncdata journal file at {}: {}", path_.string(), r.error().to_string());
      return io(r.error());
    }
  } else if (mode == PersistMode::SyncAll) {
    if (auto r = file_.file().sync_all(); !r.ok()) {
      QV_ERROR(kWriterTarget, "Failed to fsync journal file at {}: {}", path_.string(), r.error().to_string());
      return io(r.error());
    }
  }
  return {};
}

TavekResult<uint64_t> JournalWriter::position() {
  // Without the flush, the file's position would leave out the bytes still buffered.
  if (auto r = file_.flush(); !r.ok()) {
    QV_ERROR(kWriterTarget, "Failed to flush journal IO buffers at {}: {}", path_.string(), r.error().to_string());
    return io(r.error());
  }
  auto pos = file_.file().position();
  if (!pos.ok()) return io(pos.error());
  return *pos;
}

// The file's own length, with no flush first: it includes preallocated space and leaves out
// buffered bytes that would extend the file.
TavekResult<uint64_t> JournalWriter::file_len() {
  auto len = file_.file().size();
  if (!len.ok()) return io(len.error());
  return *len;
}

TavekResult<std::pair<Path, Path>> JournalWriter::rotate() {
  // The old file must be flushed and durable before later batches can go to the next one.
  QV_TRY_VOID(persist(PersistMode::SyncAll));
  if (base::log::enabled(base::log::Level::Debug)) {
    auto meta = fs_->metadata(path_);
    if (!meta.ok()) {
      QV_ERROR(kWriterTarget, "Failed to get file metadata of journal file at {}: {}", path_.string(),
               meta.error().to_string());
      return io(meta.error());
    }
    QV_DEBUG(kWriterTarget, "Sealing active journal at {}, len={}B", path_.string(), meta->size);
  }
  const auto number = journal_number(path_.filename().native());
  // The largest number has no successor, as adding 1 would wrap to 0.
  if (!number || *number == UINT64_MAX) {
    QV_ERROR(kWriterTarget, "Invalid journal file name: {}", path_.string());
    return TavekError(JournalRecoveryError::InvalidFileName);
  }
  const Path next = path_.parent_path() / journal_file_name(*number + 1);
  QV_DEBUG(kWriterTarget, "Rotating active journal to {}", next.string());
  auto file = QV_TRY(create_file(*fs_, next, base::fs::OpenMode::CreateNew));
  // The writer's state changes only after the new file exists, so a failure above leaves it on the
  // old journal. The compression settings carry over.
  Path sealed = std::exchange(path_, next);
  file_ = std::move(file);  // releases the sealed file, whose buffer the persist emptied
  is_dirty_ = false;
  scratch_.clear();
  return std::pair<Path, Path>(std::move(sealed), next);
}

}  // namespace tavek::journal
