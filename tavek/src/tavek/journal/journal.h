// Journal: the database's write-ahead journal, the lock around the active file's writer.
// Shared by the database state and every keyspace; the last holder's release flushes and syncs
// the active file. The lock poisons when a holder ends in a stop; later lockers then get
// Poisoned (or, for `with_compression`, a stop).
// Log target "tavek::journal".
#pragma once

#include <memory>

#include "base/fs/file_system.h"
#include "tavek/error.h"
#include "tavek/journal/reader.h"
#include "tavek/journal/writer.h"
#include "tavek/tree/poison.h"

namespace tavek::journal {

class Journal {
 public:
  using Guard = tree::PoisonMutex<JournalWriter>::Guard;

  // A journal whose active file is a new file at `path` (its folder and missing ancestors
  // created first). Error Io, after an ERROR event.
  static TavekResult<std::shared_ptr<Journal>> create_new(base::fs::FileSystem& fs, const Path& path);
  // A journal over an existing writer (recovery opens the last journal file).
  static std::shared_ptr<Journal> from_writer(JournalWriter writer);

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Persists with SyncAll; a failure (a poisoned lock included) is logged, never raised.
  ~Journal();

  // Sets the writer's compression and threshold. Stops: "lock is poisoned".
  void with_compression(tree::CompressionType compression, uint64_t threshold);
  // The writer, locked for the caller until the guard is released. Error Poisoned.
  TavekResult<Guard> lock_writer();
  // Locks the writer and persists it. Errors: Poisoned; Io.
  TavekResult<void> persist(PersistMode mode);
  // A batch reader over the active file that only reads it, never cutting a torn tail (the
  // lock is held only to read its path). Errors: Poisoned; Io when the file cannot be opened.
  TavekResult<JournalBatchReader> get_reader();

 private:
  explicit Journal(JournalWriter writer) : writer_(std::move(writer)) {}

  // Lock 1 of tavek/tree/lock_order.h: the first lock of the database; held across file I/O.
  tree::PoisonMutex<JournalWriter> writer_;
};

}  // namespace tavek::journal
