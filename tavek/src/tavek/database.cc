/*
 * Opens a database, finishes the open, hands out keyspaces and tears it all down. An open probes
 * for the version marker, then recovers the folder or creates it; creation obtains the lock and
 * journal, opens the meta tree and joins them in assemble. start_workers makes the disk changes
 * recovery put off, queues the work it found, starts the threads and, last, lets writes in.
 * Creating a keyspace depends on that final flag and runs under the map's write lock. Teardown
 * ends the workers before it lets go of keyspaces and journals.
 */
#include "tavek/database.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/platform.h"
#include "base/stop.h"
#include "tavek/folder.h"
#include "tavek/journal/reader.h"
#include "tavek/tree/tree.h"

namespace tavek {

namespace {
constexpr const char* kDatabaseTarget = "tavek::db";
}  // namespace

// The alive count starts at 0, so a database whose workers were never started passes the
// teardown's wait at once.
DatabaseInner::DatabaseInner(base::fs::FileSystem& fs, std::shared_ptr<LockedFile> lock_file, DatabaseConfig config,
                             std::shared_ptr<DatabaseShared> shared, MetaKeyspace meta_keyspace)
    : fs(&fs),
      lock_file(std::move(lock_file)),
      compaction_stats(std::make_shared<CompactionStats>()),
      alive(std::make_shared<std::atomic<uint64_t>>(0)),
      shared(std::move(shared)),
      config(std::move(config)),
      meta_keyspace(std::move(meta_keyspace)),
      fork_generation(base::platform::fork_generation()) {}

DatabaseInner::~DatabaseInner() {
  QV_DEBUG(kDatabaseTarget, "Dropping database");
  // A forked child inherits the alive count but not the threads that would lower it, so the wait
  // below could never end there.
  if (fork_generation != base::platform::fork_generation()) {
    worker_pool.abandon();
    return;
  }

  recovered_work.clear();  // its keyspace handles, before the map lets go of the keyspaces
  // Emptying the channel makes room for the Closes and spares the workers the backlog.
  while (worker_pool.receiver().try_recv()) {
  }
  // Never waits for room: a full channel holds Closes enough, and once the last worker has
  // taken its Close nothing would empty the channel again.
  while (alive->load(std::memory_order_acquire) != 0) {
    (void)worker_pool.sender().try_send(WorkerMessage::Close{});
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
  // Each round of the wait may add a Close, so more can be queued than there were workers.
  while (worker_pool.receiver().try_recv()) {
  }
  while (shared->flush_task_receiver.try_recv()) {
  }
  worker_pool.join();

  {
    // Declared outside the lock's scope: the swapped-out handles are released at the end of this
    // block, after the write lock is.
    KeyspaceMap keyspaces;
    if (auto map = shared->keyspaces->write_unless_poisoned()) {
      keyspaces.swap(**map);
    } else {
      QV_ERROR(kDatabaseTarget, "lock is poisoned");
    }
  }
  if (auto manager = shared->journal_manager->write_unless_poisoned()) {
    (*manager)->clear();
  } else {
    QV_ERROR(kDatabaseTarget, "lock is poisoned");
  }

  // The workers have been joined by now, so none is writing here, and the lock file is still held
  // as a field until the deletion is over.
  if (config.temporary) {
    QV_INFO(kDatabaseTarget, "Deleting database because temporary=true: {}", config.path.string());
    if (auto r = base::fs::remove_dir_all(*fs, config.path); !r.ok())
      QV_WARN(kDatabaseTarget, "Failed to clean up path: {} - {}", config.path.string(), r.error().to_string());
  }
}

DatabaseParts DatabaseInner::parts() {
  return DatabaseParts{fs, shared, poison_flag, worker_pool.sender(), lock_file, alive, fork_generation};
}

TavekResult<void> DatabaseInner::start_workers() {
  try {
    return worker_pool.start(config.worker_threads, WorkerContext{shared, compaction_stats, poison_flag, alive});
  } catch (...) {
    // Only an exception poisons the database; an Io error returned by the pool passes through with
    // the flag unset.
    QV_ERROR("tavek::poison", "Poisoning database because of panic in background worker");
    poison_flag.set_flag();
    throw;
  }
}

TavekResult<Database> Database::open(DatabaseConfig config, base::fs::FileSystem& fs) {
  // The shift turns bytes into whole MiB: the default 33'554'432 is logged as 32.
  QV_DEBUG(kDatabaseTarget, "cache capacity={}MiB", config.cache->capacity() >> 20);
  return create_or_recover(std::move(config), fs);
}

TavekResult<Database> Database::create_or_recover(DatabaseConfig config, base::fs::FileSystem& fs) {
  // This probe runs before the folder's lock is taken. create_database_folder repeats it under the
  // lock, so a marker that appears in between gives an Io error instead of being overwritten.
  if (QV_TRY(version_marker_exists(fs, config.path))) return recover(std::move(config), fs);
  return create_new(std::move(config), fs);
}

Database Database::assemble(base::fs::FileSystem& fs, DatabaseConfig config, std::shared_ptr<LockedFile> lock_file,
                            std::shared_ptr<journal::Journal> journal, tree::Tree meta_tree,
                            tree::SequenceNumberCounter seqno, tree::SequenceNumberCounter visible_seqno) {
  // One map serves both the shared state and the meta keyspace, so a keyspace registered through
  // the latter is found by lookups through the former.
  auto keyspaces = std::make_shared<tree::PoisonRwLock<KeyspaceMap>>();
  auto shared = std::make_shared<DatabaseShared>(config, keyspaces, seqno, visible_seqno, std::move(journal), fs);
  MetaKeyspace meta(std::move(meta_tree), std::move(keyspaces), std::move(seqno), std::move(visible_seqno));
  return Database(std::make_shared<DatabaseInner>(fs, std::move(lock_file), std::move(config), std::move(shared),
                                                  std::move(meta)));
}

TavekResult<Database> Database::create_new(DatabaseConfig config, base::fs::FileSystem& fs) {
  QV_INFO(kDatabaseTarget, "Creating database at {}", config.path.string());
  NewDatabaseFolder folder = QV_TRY(create_database_folder(fs, config));
  tree::SequenceNumberCounter seqno(0);
  tree::SequenceNumberCounter visible_seqno(0);
  // The marker is already on disk here, so after a failure the next open of this folder recovers
  // it instead of creating it.
  tree::Tree meta_tree = QV_TRY(tree::Tree::open(fs, MetaKeyspace::tree_config(config, seqno, visible_seqno)));
  Database db = assemble(fs, std::move(config), std::move(folder.lock_file), std::move(folder.journal),
                         std::move(meta_tree), std::move(seqno), std::move(visible_seqno));
  if (!db.config().defer_workers) QV_TRY_VOID(db.start_workers());
  return db;
}

TavekResult<void> Database::start_workers() const {
  DatabaseInner& inner = *inner_;
  QV_CHECK(!inner.workers_started, "workers already started");
  // Set before the steps that can fail, so a failed start cannot be tried again on the same
  // database.
  inner.workers_started = true;
  const std::vector<JournalCut> cuts = std::exchange(inner.journal_cuts, {});
  const std::vector<KeyspaceFolderToDelete> doomed = std::exchange(inner.doomed_folders, {});
  // Taking the list out of the state also means its keyspace handles are released when this call
  // returns, not at teardown.
  const std::vector<RecoveredWork> work = std::exchange(inner.recovered_work, {});
  for (const JournalCut& cut : cuts) QV_TRY_VOID(journal::truncate_journal(*inner.fs, cut.path, cut.len));
  QV_TRY_VOID(delete_keyspace_folders(*inner.fs, doomed));

  // The channels start empty and each item takes one place in each: the first
  // kWorkerChannelCapacity items are queued before the workers start without waiting, the
  // rest once they run, so that no send waits on workers that do not exist yet.
  auto queue = [&](const RecoveredWork& item) {
    // The Flush message names no keyspace; the task does, and is queued first so that it is there
    // when a worker takes the message.
    if (item.flush) {
      (void)inner.shared->flush_task_sender.send(item.keyspace);
      (void)inner.worker_pool.sender().send(WorkerMessage::Flush{});
    } else {
      (void)inner.worker_pool.sender().send(WorkerMessage::Compact{item.keyspace});
    }
  };
  // If the capacity were 1000, 1200 items would split into 1000 queued here and 200 after the
  // start.
  const size_t before_start = std::min(work.size(), kWorkerChannelCapacity);
  for (size_t i = 0; i < before_start; ++i) queue(work[i]);
  QV_TRY_VOID(inner.start_workers());
  for (size_t i = before_start; i < work.size(); ++i) queue(work[i]);
  // Pairs with the acquire load in keyspace(): a thread that sees true also sees the work done
  // above. Every error return before this leaves it false.
  inner.shared->accepts_writes.store(true, std::memory_order_release);
  return {};
}

TavekResult<std::shared_ptr<Keyspace>> Database::keyspace(std::string_view name) const {
  QV_CHECK(is_valid_keyspace_name(name), "assertion failed: is_valid_keyspace_name(name)");
  auto keyspaces = inner_->shared->keyspaces->write();
  // Looked up before the flag is checked, so recovered keyspaces can be had while the workers are
  // still deferred.
  if (auto it = keyspaces->find(name); it != keyspaces->end()) return it->second;
  // A keyspace is written (its folder, its meta records) like any data: not before the open
  // is finished.
  if (!inner_->shared->accepts_writes.load(std::memory_order_acquire))
    return TavekError(TavekError::WorkersNotStarted{});

  const uint64_t id = inner_->keyspace_id_counter.next();
  KeyspaceCreateOptions options;
  // The provider runs with the map's write lock held, so it must not ask this database for a
  // keyspace.
  if (const auto& provider = inner_->config.filter_factory_provider) {
    if (auto factory = (*provider)(name)) options.compaction_filter_factory = std::move(factory);
  }
  std::shared_ptr<Keyspace> created =
      QV_TRY(Keyspace::create_new(id, inner_->parts(), std::string(name), std::move(options)));
  // The lock guard moves along with the call, leaving no gap between the lookup above and the
  // registration in which another caller could create the same name.
  QV_TRY_VOID(inner_->meta_keyspace.persist_keyspace(id, name, created, std::move(keyspaces)));
  return created;
}

std::shared_ptr<Keyspace> Database::existing_keyspace(std::string_view name) const {
  auto keyspaces = inner_->shared->keyspaces->read();
  auto it = keyspaces->find(name);
  return it == keyspaces->end() ? nullptr : it->second;
}

}  // namespace tavek
