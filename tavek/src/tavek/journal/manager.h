// JournalManager: the sealed journals that still hold writes not yet flushed to tables, oldest
// first, with their total size. A sealed journal is deleted once every keyspace that had
// unflushed data in it when it was sealed has flushed past the sequence number noted then.
// Log target "tavek::journal::manager".
//
// Not thread-safe on its own: the database keeps it behind a read-write lock (lock 2 of
// tavek/tree/lock_order.h), taken exclusively around every call below; journal files are
// deleted under it.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/fs/file_system.h"
#include "tavek/error.h"
#include "tavek/journal/writer.h"
#include "tavek/keyspace_ref.h"

namespace tavek::journal {

// A keyspace that held unflushed data when a journal was sealed, and the highest sequence
// number in its memtables then.
struct JournalWatermark {
  KeyspaceHandle keyspace;
  uint64_t seqno = 0;
};

struct SealedJournal {
  Path path;
  std::vector<JournalWatermark> watermarks;
  uint64_t size_in_bytes = 0;  // the file's length when it was sealed
};

class JournalManager {
 public:
  // No sealed journal. Files are deleted through `fs`, which must outlive the manager.
  explicit JournalManager(base::fs::FileSystem& fs) : fs_(&fs) {}
  JournalManager(const JournalManager&) = delete;
  JournalManager& operator=(const JournalManager&) = delete;
  // Releases the entries (and their keyspace handles); no file is touched.
  ~JournalManager();

  // Appends `journal` as the newest entry and adds its size (saturating).
  void enqueue(SealedJournal journal);

  // Seals the active journal of `writer` (held under the journal lock) and registers it with
  // `watermarks` and the file's length read before the rotation (for a file the writer created,
  // the preallocated length unless more was written). Errors: Io; the rotation's errors
  // (JournalRecovery(InvalidFileName) included); on an error nothing is registered.
  TavekResult<void> rotate_journal(JournalWriter& writer, std::vector<JournalWatermark> watermarks);

  // Deletes the oldest sealed journals whose every keyspace has flushed far enough, oldest
  // first, stopping at the first that is still needed (a keyspace with no table, or with its
  // highest persisted sequence number below the noted one). Error Io when a file cannot be
  // deleted (its entry stays).
  TavekResult<void> maintenance();

  // The keyspaces of the oldest sealed journal that have not flushed past their noted sequence
  // number, in the entry's order: rotating them would let it go. Empty without sealed journals.
  std::vector<KeyspaceHandle> keyspaces_to_rotate() const;

  uint64_t disk_space_in_bytes() const { return disk_space_in_bytes_; }
  const std::deque<SealedJournal>& sealed() const { return sealed_; }
  // Forgets every entry and their size (the files stay on disk).
  void clear();

 private:
  base::fs::FileSystem* fs_;
  std::deque<SealedJournal> sealed_;
  uint64_t disk_space_in_bytes_ = 0;
};

}  // namespace tavek::journal
