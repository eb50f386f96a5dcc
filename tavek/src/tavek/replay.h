// Journal replay: the writes of a reopened database's journals put back into its keyspaces'
// memtables. Recovery (tavek/recovery.h) runs it on the opening thread before any worker
// exists: the sealed journals first, oldest first, then the active one.
//
// A batch's items are applied in file order at the batch's sequence number (Value as an
// insert, Tombstone and WeakTombstone as those tombstones; a tree with key-value separation
// takes them into its index tree), then its Clear records empty their keyspaces' trees. An
// item or Clear record whose keyspace id the meta keyspace names no keyspace for, or whose
// name has no open keyspace, counts for nothing. Every complete batch is replayed; a journal
// is only read, never changed: where it holds more than its complete batches (a torn tail, a
// preallocated file's zeros), its cut is noted for Database::start_workers (JournalCut).
//
// Sequence numbers never go backwards: the database's counter is raised above every replayed
// batch (whichever keyspace it was for) and above everything each touched tree holds.
//
// A journal that no database of ours could have written is refused (ERROR "Cannot replay
// journal {path}: {why} - recovery failed", Unrecoverable) rather than replayed into a wrong
// state or stopped on: an Indirection item, an item with an empty key, a batch sequence number
// of 2^63 or more, a sealed journal whose Clear record lies above its later writes for that
// keyspace.
#pragma once

#include <vector>

#include "base/fs/file_system.h"
#include "tavek/error.h"
#include "tavek/journal/reader.h"
#include "tavek/shared.h"

namespace tavek {

struct DatabaseInner;  // tavek/database.h

// A journal to be shortened to `len` bytes, the end of its last complete batch.
struct JournalCut {
  base::fs::Path path;
  uint64_t len = 0;
};

// Replays the sealed journals at `paths`, in that order (ascending journal number), under the
// journal manager's write lock and then the keyspace map's read lock (target
// "tavek::recovery"). For each: DEBUG "Recovering sealed journal: {path}"; its length read
// (the size it is registered with, even when its torn tail is cut afterwards); DEBUG "Reading
// sealed journal at {path}"; every batch applied to the active memtables, its cut (if any)
// added to db.journal_cuts; DEBUG "Sealing recovered memtables"; then for each keyspace the
// journal touched, by id, with W the highest batch sequence number that touched it:
//   - its tables already hold W or more: TRACE "Keyspace {name} has higher seqno (Some({P})),
//     skipping" and its active memtable dropped;
//   - otherwise its active memtable sealed (when it holds anything: TRACE "Sealed active
//     memtable of keyspace {name}"), the counter raised above the tree's highest sequence
//     number (DEBUG "Database seqno is now {n}"), the memtable's size added to the write
//     buffer size;
// DEBUG "Recovered {n} sealed memtables"; the journal enqueued in the journal manager with
// every touched keyspace's W (skipped ones included) and its length; DEBUG "Requeued sealed
// journal at {path}".
// REQUIRES: every keyspace's memtables are empty.
// Errors: Io when a journal's length cannot be read or it cannot be opened; the batch reader's
// errors (JournalRecovery, Io); the meta keyspace's read error; a failed clear, after ERROR
// "Keyspace clear failed during recovery: {tree error:?}" (as Storage); Unrecoverable for a
// journal refused as above. A journal met after an error is neither replayed nor enqueued.
TavekResult<void> replay_sealed_journals(DatabaseInner& db, const std::vector<base::fs::Path>& paths);

// Replays the active journal through `reader` into the active memtables (target "tavek::db"):
// TRACE "Recovering active memtables from active journal"; every batch applied, with no
// watermark and no comparison with the tables, its cut (if any) added to db.journal_cuts;
// then for every keyspace of `keyspaces`, in map order: TRACE "Recovered active memtable of
// size {S}B for keyspace {name} ({n} items)", S added to the write buffer size, the counter
// raised above the tree's highest sequence number, DEBUG "Database seqno is now {n}".
// REQUIRES: the caller holds the keyspace map's read lock and `keyspaces` is the map it
// guards; `reader` reads the active journal (Journal::get_reader, taken before that lock, as
// the lock order asks); nothing is written to the journal until its cut is made.
// Errors: the batch reader's; Io when the journal's length cannot be read; the meta keyspace's
// read error; a failed clear, after the ERROR line above (the tree would otherwise keep what
// the journal cleared); Unrecoverable for a journal refused as above.
TavekResult<void> replay_active_journal(DatabaseInner& db, const KeyspaceMap& keyspaces,
                                        journal::JournalBatchReader reader);

}  // namespace tavek
