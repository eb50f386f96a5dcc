// The journal readers that recovery replays journal files through. A journal may end torn:
// the process may have stopped inside a record or a batch, and a preallocated file holds zeros
// behind its last record. The readers hand out only complete, checksummed batches and repair
// the file as they go:
//   - a torn tail (the file ends, a zero or invalid tag, a bad trailer, undecodable compressed
//     data, a record outside a batch, a Start inside one) is cut off: the file is shortened to
//     the end of the last complete batch and reading reports the end of the journal;
//   - inconsistent complete data (an End with records still owed, more records than
//     announced, a checksum that does not match) is refused with its error and the file is
//     left unchanged.
// File errors other than a short read are returned as Io, with no cut.
// Bytes before the cut are never touched.
//
// The batch reader reads the file in large windows and decodes every complete, valid batch in
// place; the keys and values it hands out longer than a Slice holds inline share the window's
// bytes instead of copies (so a window lives while anything holds one of them: at most the
// journal's own bytes). Anything else (a torn or refused batch, a batch larger than a window)
// goes through the record reader from the batch's start, so errors, cuts and log events are
// the record reader's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/fs/buffered_reader.h"
#include "base/fs/file_system.h"
#include "base/hash.h"
#include "tavek/error.h"
#include "tavek/journal/marker.h"
#include "tavek/tree/slice.h"

namespace tavek::journal {

using base::fs::Path;

// One write of a batch.
struct BatchItem {
  uint64_t keyspace_id = 0;
  tree::Slice key;
  tree::Slice value;  // uncompressed
  uint8_t value_type = 0;
};

// A complete batch: its writes and its cleared keyspaces in file order, and its sequence number.
struct JournalBatch {
  std::vector<BatchItem> items;
  std::vector<uint64_t> cleared;
  uint64_t seqno = 0;
};

// Reads one record at a time and remembers where the last good one ended. At the first record
// that does not decode (a short read, a bad tag, trailer or value type, undecodable compressed
// data) it cuts the file back to that point (when anything lies beyond it), syncs it, and
// reports the end. Log target "tavek::journal::reader".
class JournalReader {
 public:
  // Opens `path` for reading and writing (writing to shorten it). Error Io when it cannot.
  static TavekResult<JournalReader> open(base::fs::FileSystem& fs, const Path& path);
  // Opens `path` for reading only: where `open`'s reader would cut the file, this one reports
  // the end and leaves the file as it is. Error Io when it cannot.
  static TavekResult<JournalReader> open_read_only(base::fs::FileSystem& fs, const Path& path);

  // The next record, or nothing at the end of the journal. With `checksum`, the bytes of an
  // Item or Clear record are fed into it as read. Errors: Io for a file error that is not a
  // short read (nothing cut), or for a failed cut.
  TavekResult<std::optional<JournalMarker>> next(base::Xxh3_64Stream* checksum = nullptr);

  // The offset just behind the last record decoded; 0 at first.
  uint64_t last_valid_pos() const { return last_valid_pos_; }
  const Path& path() const { return path_; }
  base::fs::FileSystem& file_system() const { return *fs_; }

 private:
  friend class JournalBatchReader;  // reads ahead of the record reader, then moves it on

  JournalReader(base::fs::FileSystem& fs, Path path, std::shared_ptr<base::fs::File> file, bool repairs);

  base::fs::FileSystem* fs_;
  Path path_;
  std::shared_ptr<base::fs::File> file_;
  base::fs::BufferedReader in_;
  uint64_t last_valid_pos_ = 0;
  bool repairs_;  // cuts a torn tail off the file (open) or only reports the end (open_read_only)
};

// Reads complete batches through a JournalReader, checking their framing and checksums.
// Callers repeat `next` until the end or the first error, then stop. Log target
// "tavek::journal::batch_reader".
class JournalBatchReader {
 public:
  explicit JournalBatchReader(JournalReader reader) : reader_(std::move(reader)) {}

  // The next complete batch, or nothing at the end of the journal (the file then holds exactly
  // the batches returned). Errors: JournalRecovery(InsufficientLength) for an End with records
  // still owed, JournalRecovery(TooManyItems) for a record beyond the announced count,
  // JournalRecovery(ChecksumMismatch) for a batch whose End does not match its records (each
  // after an ERROR event; the file unchanged); Io as the record reader or the cut reports it.
  TavekResult<std::optional<JournalBatch>> next();
  // As next, into `batch`, whose vectors keep their capacity from one batch to the next: true
  // with a batch, false at the end of the journal (`batch` then empty).
  TavekResult<bool> next_into(JournalBatch& batch);

  // From now on, the keys and values of batches decoded from the reader's read window borrow
  // its bytes (tree::Slice::borrow) rather than counting a reference on it each: they are
  // valid until the next call of next or next_into (or the reader's end), which may let the
  // window go; a copy of one, or own(), is an ordinary Slice. Batches read record by record
  // own their bytes as before.
  void borrow_items() { borrow_ = true; }

  const JournalReader& reader() const { return reader_; }
  // Once `next` has reported the end: where the journal's last complete batch ends, the length
  // a reader from JournalReader::open has cut the file to (one opened read-only leaves the
  // file as it is).
  uint64_t valid_len() const { return last_valid_pos_; }

 private:
  // Cuts the file to the end of the last complete batch and reports the end of the journal.
  TavekResult<std::optional<JournalBatch>> cut();
  // The next batch read record by record.
  TavekResult<std::optional<JournalBatch>> next_by_records();
  // The batch at the record reader's position decoded from the window into `batch`: false
  // when the record reader must read it (torn, refused, or larger than a window). Error Io as
  // a read of the file reports it.
  TavekResult<bool> next_in_place(JournalBatch& batch);
  // Reads the window from file offset `at` on, keeping what the old one holds from there.
  TavekResult<void> refill(uint64_t at);

  base::Xxh3_64Stream checksum_;
  uint64_t seqno_ = 0;
  uint64_t last_valid_pos_ = 0;
  JournalReader reader_;
  std::vector<BatchItem> items_;
  std::vector<uint64_t> cleared_;
  uint32_t remaining_ = 0;
  bool in_batch_ = false;

  // One huge page with its header (tree::Slice::storage): a fresh window costs one page fault
  // rather than one per 4 KiB.
  static constexpr size_t kWindowSize = tree::Slice::kHugePageStorage;
  static constexpr size_t kMinWindowSize = 64;
  std::optional<uint64_t> file_size_;  // read once, at the first window
  tree::Slice window_;        // file bytes [window_pos_, window_pos_ + window_len_)
  uint64_t window_pos_ = 0;
  size_t window_len_ = 0;
  bool window_at_end_ = false;  // the window reaches the end of the file
  bool record_reader_behind_ = false;  // batches were decoded in place since it last read
  bool borrow_ = false;  // see borrow_items
};

// Shortens the file at `path` to `len` bytes and syncs it (data and metadata). Error Io.
TavekResult<void> truncate_journal(base::fs::FileSystem& fs, const Path& path, uint64_t len);

// Whether the journal at `path` holds at least one complete batch: one that a replay would
// apply, or one written whole that a replay refuses (a checksum that does not match, a count
// that does not), since either held a write. Reads only as far as the first batch and changes
// nothing. Error Io when the file cannot be opened or read.
TavekResult<bool> journal_holds_a_batch(base::fs::FileSystem& fs, const Path& path);

}  // namespace tavek::journal
