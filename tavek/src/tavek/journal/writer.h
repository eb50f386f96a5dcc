// JournalWriter: the active journal file of a database, appended to one write at a time. A new
// journal file is created empty, extended to 64 MiB of zeros (so that appends do not grow it)
// and synced with its folder entry before anything is written. Each write is one batch of one
// Item; bytes go through an 8 KiB buffer and reach the file when it fills, on `persist` or
// `position`, or when the writer is released. Values of at least the compression threshold are
// stored LZ4-compressed when compression is on.
//
// Not thread-safe: the database uses it only under the journal lock (tavek/journal/journal.h).
// Log target "tavek::journal::writer"; every failed file operation is logged at ERROR and
// returned as Io, and the writer stays usable in the state it had reached.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/fs/buffered_writer.h"
#include "base/fs/file_system.h"
#include "tavek/error.h"
#include "tavek/tree/compression.h"

namespace tavek::journal {

using base::fs::Path;

// How far a persist goes: hand the buffered bytes to the operating system (Buffer), also force
// the file's data to the device (SyncData), or its data and metadata (SyncAll).
enum class PersistMode : uint8_t { Buffer, SyncData, SyncAll };

// "Buffer", "SyncData", "SyncAll".
std::string_view debug_name(PersistMode mode);

// A new journal file's length: 64 MiB of zeros.
inline constexpr uint64_t kJournalPreallocatedSize = 67'108'864;
inline constexpr size_t kJournalWriteBufferSize = 8192;
// The workers seal the active journal once its write position is above this many bytes.
inline constexpr uint64_t kJournalSealThreshold = 64'000'000;

// Whether an active journal at write position `position` is due to be sealed: above
// kJournalSealThreshold (exactly at it is not).
inline bool journal_due_for_sealing(uint64_t position) { return position > kJournalSealThreshold; }

class JournalWriter {
 public:
  // A writer on a new file at `path`: created (failing when the name exists), extended to
  // kJournalPreallocatedSize, synced, and its folder synced. Compression None, threshold 0.
  // Error Io (after an ERROR event) when a step fails; the file may then exist.
  static TavekResult<JournalWriter> create(base::fs::FileSystem& fs, const Path& path);
  // A writer that appends to the existing file at `path` (its length unchanged, nothing
  // synced), or on a new file as `create` makes it when there is none. Error Io.
  static TavekResult<JournalWriter> open_recovered(base::fs::FileSystem& fs, const Path& path);

  JournalWriter(JournalWriter&&) noexcept = default;
  // Assigning over a writer would drop its buffered bytes.
  JournalWriter& operator=(JournalWriter&&) = delete;
  // Writes out what is buffered; a failure is ignored (persist to learn of it).
  ~JournalWriter() = default;

  // Compression of values of at least `threshold` bytes (0: none is compressed).
  void set_compression(tree::CompressionType compression, uint64_t threshold);
  tree::CompressionType compression() const { return compression_; }
  uint64_t compression_threshold() const { return compression_threshold_; }

  // Appends one batch: Start{1, seqno}, the Item, End{checksum of the Item's bytes}. The value
  // is stored compressed when compression is Lz4 and it has at least `compression_threshold`
  // bytes (and no more than LZ4 can take in one block). Marks the writer dirty; flushes and
  // syncs nothing. Returns the bytes appended: 13 + the Item's length + 13.
  // Error Io; a failure part-way leaves a partial batch, which readers discard.
  // Stops: "keys can be 65535 bytes in length", "values can be 2^32 bytes in length".
  TavekResult<uint64_t> write_raw(uint64_t keyspace_id, base::ByteView key, base::ByteView value, uint8_t value_type,
                                  uint64_t seqno);

  // Writes out the buffer when anything was appended since the last successful persist, then
  // syncs as `mode` asks (the sync runs even when nothing was written). Error Io; the writer
  // stays dirty when the buffer could not be written.
  TavekResult<void> persist(PersistMode mode);

  // Writes out the buffer (leaving the dirty mark alone) and returns the file's write position:
  // for a file this writer created, the bytes written to it. Error Io.
  TavekResult<uint64_t> position();

  // The file's length on disk, through the open file (buffered bytes not counted). Error Io.
  TavekResult<uint64_t> file_len();

  // Seals the active file and switches to the next: persists with SyncAll, then creates the
  // journal numbered one higher beside it (as `create` does) and appends to that from now on,
  // with the same compression settings. Returns (sealed path, new path).
  // Errors: JournalRecovery(InvalidFileName) when the file is not named "{n}.jnl" (no file is
  // made); Io. On an error the writer stays on the old file.
  TavekResult<std::pair<Path, Path>> rotate();

  const Path& path() const { return path_; }
  bool is_dirty() const { return is_dirty_; }
  base::fs::FileSystem& file_system() const { return *fs_; }

 private:
  JournalWriter(base::fs::FileSystem& fs, Path path, base::fs::BufferedWriter file);
  static TavekResult<base::fs::BufferedWriter> create_file(base::fs::FileSystem& fs, const Path& path,
                                                           base::fs::OpenMode mode);
  TavekResult<void> append(base::ByteView bytes);

  base::fs::FileSystem* fs_;
  Path path_;
  base::fs::BufferedWriter file_;
  base::Bytes scratch_;
  uint64_t compression_threshold_ = 0;
  bool is_dirty_ = false;
  tree::CompressionType compression_ = tree::CompressionType::None;
};

}  // namespace tavek::journal
