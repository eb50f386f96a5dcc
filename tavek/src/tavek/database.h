// Database: the handle through which the rest of the system uses the storage engine. Opening
// a folder creates a new database there when it holds no version marker and recovers the one
// it holds otherwise. The open database owns the folder's lock, the journal, the meta
// keyspace, the map of open keyspaces, the counters and flags its keyspaces and workers share,
// and the background workers (tavek/worker_pool.h).
//
// Copies of a Database share one DatabaseInner; releasing the last runs the teardown. Only
// the users of the engine hold Database handles: keyspaces and workers hold the shared parts
// instead, so they never keep a database from being torn down.
//
// Every file operation goes through the FileSystem given to `open`, which must outlive the
// database and every keyspace taken from it; tests hand in a FaultFileSystem.
//
// Log target "tavek::db".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/fs/file_system.h"
#include "tavek/config.h"
#include "tavek/error.h"
#include "tavek/keyspace/keyspace.h"
#include "tavek/keyspace/meta_keyspace.h"
#include "tavek/locked_file.h"
#include "tavek/poison_flag.h"
#include "tavek/recovery.h"
#include "tavek/replay.h"
#include "tavek/shared.h"
#include "tavek/tree/seqno.h"
#include "tavek/worker_message.h"
#include "tavek/worker_pool.h"

namespace tavek {

// Background work an open found for a keyspace: a flush of its sealed memtables, or else a
// compaction of its level-0 runs.
struct RecoveredWork {
  std::shared_ptr<Keyspace> keyspace;
  bool flush = false;
};

// The state of one open database. Its teardown (the destructor, run once, on the thread that
// releases the last Database handle):
//   1. DEBUG "Dropping database";
//   2. drops what recovery left for a start that never came (Database::start_workers) and
//      every queued worker message, then sends Close (none while the channel is full: the
//      Closes in it suffice) and sleeps 10 us, again and again until no worker is alive;
//      drops the Closes no worker took and every queued flush task; waits for the worker
//      threads to end;
//   3. empties the keyspace map, then the journal manager's list (files stay), each under
//      its write lock; a poisoned lock is logged at ERROR "lock is poisoned" and skipped;
//   4. for a temporary database: INFO "Deleting database because temporary=true: {path}" and
//      deletes the folder with everything in it (a failure: WARN "Failed to clean up path:
//      {path} - {error}");
//   5. releases the fields in the reverse order of their declaration: the meta keyspace first,
//      the lock file last.
// In a process forked from the one that opened the database it does none of 2 to 4: the
// workers run only in the parent, and the files are the parent's.
struct DatabaseInner {
  DatabaseInner(base::fs::FileSystem& fs, std::shared_ptr<LockedFile> lock_file, DatabaseConfig config,
                std::shared_ptr<DatabaseShared> shared, MetaKeyspace meta_keyspace);
  ~DatabaseInner();
  DatabaseInner(const DatabaseInner&) = delete;
  DatabaseInner& operator=(const DatabaseInner&) = delete;

  // The handles a keyspace of this database holds.
  DatabaseParts parts();
  // Starts the configured number of workers. Error Io (the threads started keep running).
  // A stop on the way poisons the database (ERROR "Poisoning database because of panic in
  // background worker", target "tavek::poison") and goes on.
  TavekResult<void> start_workers();

  base::fs::FileSystem* const fs;
  const std::shared_ptr<LockedFile> lock_file;
  WorkerPool worker_pool;
  // What an open leaves for Database::start_workers, so that one refused before then (by
  // recovery or by its caller) has cut no journal and deleted no folder: the journals to cut
  // after their last complete batch, the keyspace folders recovery found unreferenced or
  // uninitialized, the flushes and compactions to queue.
  std::vector<JournalCut> journal_cuts;
  std::vector<KeyspaceFolderToDelete> doomed_folders;
  std::vector<RecoveredWork> recovered_work;
  bool workers_started = false;
  // The next keyspace id; 1 in a new database (0 is the meta keyspace).
  tree::SequenceNumberCounter keyspace_id_counter{1};
  const std::shared_ptr<CompactionStats> compaction_stats;
  PoisonFlag poison_flag;
  const AliveWorkers alive;
  const std::shared_ptr<DatabaseShared> shared;
  const DatabaseConfig config;
  MetaKeyspace meta_keyspace;
  // base::platform::fork_generation() when the database was opened.
  const uint64_t fork_generation;
};

class Database {
 public:
  // Opens the folder `config.path`: DEBUG "cache capacity={}MiB", then create_or_recover.
  // Returns once the workers run; with config.defer_workers, before any runs or is sent work.
  static TavekResult<Database> open(DatabaseConfig config, base::fs::FileSystem& fs = base::fs::posix_file_system());

  // Recovers the database in the folder when it holds "version" (a link named so counts,
  // however it resolves), creates a new one otherwise (a missing folder, an empty one and one
  // of unrelated files alike). Errors: Io when the probe of "version" fails other than with
  // "not found"; those of `create_new` and `recover`.
  static TavekResult<Database> create_or_recover(DatabaseConfig config, base::fs::FileSystem& fs);

  // A new database in a folder without a version marker: INFO "Creating database at {path}";
  // the folder, its lock, "keyspaces", the journal "0.jnl" and the marker made as
  // tavek/folder.h describes; the meta keyspace's tree created in "keyspaces/0"; counters at
  // 0; the workers started unless deferred. A failure releases what was made (the lock with
  // it); files made stay. Errors: Io, Locked (tavek/folder.h); Storage when the meta tree
  // cannot be opened; Io when a worker cannot be started (the new database is torn down again).
  static TavekResult<Database> create_new(DatabaseConfig config, base::fs::FileSystem& fs);

  // Reopens the database in a folder with a version marker (tavek/recovery.h).
  static TavekResult<Database> recover(DatabaseConfig config, base::fs::FileSystem& fs);

  // Finishes an open, in this order: cuts the journals recovery found longer than their
  // complete batches (truncate_journal), deletes the keyspace folders it found unreferenced or
  // uninitialized (delete_keyspace_folders), queues the flushes and compactions it found (the
  // first kWorkerChannelCapacity before the threads start, the rest after, so that no send
  // waits on workers not yet there) and starts the configured number of workers; only then
  // does the database accept writes (DatabaseShared::accepts_writes). `open` calls it unless
  // the configuration defers the workers; then the caller does, once. Until it has succeeded,
  // every insert, removal and keyspace creation is refused with WorkersNotStarted, so nothing
  // is written behind a journal end that the cut moves.
  // Errors: Io when a cut or a deletion fails (nothing is started then), or when a worker
  // cannot be started (DatabaseInner::start_workers); writes stay refused after either.
  // Stops: "workers already started" on a second call.
  TavekResult<void> start_workers() const;

  // The open keyspace named `name`; created first when the database has none: a new id from
  // the keyspace id counter (consumed even when the creation fails), the default options with
  // the compaction filter factory that the configuration's provider gives for the name,
  // Keyspace::create_new, and its records written through MetaKeyspace::persist_keyspace,
  // which registers it. The keyspace map's write lock is held throughout, so creations are
  // serialised and two callers asking for one name get one keyspace.
  // Errors: WorkersNotStarted when it would be created before start_workers has finished the
  // open (no id is consumed, nothing is made); Keyspace::create_new's and persist_keyspace's;
  // nothing is registered then.
  // Stops: "assertion failed: is_valid_keyspace_name(name)" for a name of 0 or more than 255
  // bytes; "lock is poisoned".
  TavekResult<std::shared_ptr<Keyspace>> keyspace(std::string_view name) const;
  // The open keyspace named `name`, or null when there is none; creates nothing, so it serves
  // before start_workers too. Stops: "lock is poisoned".
  std::shared_ptr<Keyspace> existing_keyspace(std::string_view name) const;

  const DatabaseConfig& config() const { return inner_->config; }
  const MetaKeyspace& meta_keyspace() const { return inner_->meta_keyspace; }
  const std::shared_ptr<DatabaseShared>& shared() const { return inner_->shared; }
  // Whether a failed write or worker has poisoned the database: it then refuses every write.
  bool is_poisoned() const { return inner_->poison_flag.is_flag_set(); }
  // The count of worker threads alive; a handle, so that it can be read after the teardown.
  const AliveWorkers& alive_workers() const { return inner_->alive; }
  const CompactionStats& compaction_stats() const { return *inner_->compaction_stats; }
  // The id the next new keyspace gets.
  uint64_t next_keyspace_id() const { return inner_->keyspace_id_counter.get(); }
  // The state itself: its channels, counters and pool, for the engine's layers and tests.
  DatabaseInner& inner() const { return *inner_; }

 private:
  explicit Database(std::shared_ptr<DatabaseInner> inner) : inner_(std::move(inner)) {}
  // The database state around a journal and a meta tree already opened, workers not started.
  static Database assemble(base::fs::FileSystem& fs, DatabaseConfig config, std::shared_ptr<LockedFile> lock_file,
                           std::shared_ptr<journal::Journal> journal, tree::Tree meta_tree,
                           tree::SequenceNumberCounter seqno, tree::SequenceNumberCounter visible_seqno);

  std::shared_ptr<DatabaseInner> inner_;
};

}  // namespace tavek
