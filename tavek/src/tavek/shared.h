// DatabaseShared: the parts of an open database that its keyspaces and workers share with it,
// so that they reach the journal, the counters, the snapshot tracker and the keyspace map
// without holding the database itself (which would keep it from being torn down).
// Made once by database creation or recovery and released with its last holder.
//
// The counters, `write_buffer_size` and the snapshot tracker are thread-safe on their own; the
// keyspace map is reached only under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/fs/file_system.h"
#include "tavek/config.h"
#include "tavek/journal/journal.h"
#include "tavek/journal/manager.h"
#include "tavek/keyspace_ref.h"
#include "tavek/snapshot_tracker.h"
#include "tavek/tree/poison.h"
#include "tavek/tree/seqno.h"
#include "tavek/worker_message.h"

namespace tavek {

class Keyspace;  // tavek/keyspace/keyspace.h

// Every open keyspace but the meta keyspace, by name.
using KeyspaceMap = std::map<std::string, std::shared_ptr<Keyspace>, std::less<>>;
// The keyspace map behind its lock (lock 3 of tavek/tree/lock_order.h), shared by the
// database state and the meta keyspace.
using SharedKeyspaceMap = std::shared_ptr<tree::PoisonRwLock<KeyspaceMap>>;

// Bytes written to memtables and not yet flushed. Copies are handles to one counter.
class WriteBufferSize {
 public:
  WriteBufferSize() : bytes_(std::make_shared<std::atomic<uint64_t>>(0)) {}

  uint64_t get() const { return bytes_->load(std::memory_order_acquire); }
  // Adds `n`; returns the new total.
  uint64_t allocate(uint64_t n) { return bytes_->fetch_add(n, std::memory_order_acq_rel) + n; }
  // Subtracts `n`, stopping at 0 (a flush may report more than was counted); returns the new total.
  uint64_t free(uint64_t n);

 private:
  std::shared_ptr<std::atomic<uint64_t>> bytes_;
};

struct DatabaseShared {
  // A fresh state: a copy of `config`, the keyspace map, write-buffer size 0, a new flush-task
  // channel, the two counters (every tree of the database uses the same ones), a new snapshot
  // tracker over the visible one, the journal, and an empty journal manager deleting through
  // `fs` (which must outlive the state).
  DatabaseShared(DatabaseConfig config, SharedKeyspaceMap keyspaces, tree::SequenceNumberCounter seqno,
                 tree::SequenceNumberCounter visible_seqno, std::shared_ptr<journal::Journal> journal,
                 base::fs::FileSystem& fs);
  // Releases the journal (which flushes and syncs the active file), then the journal manager.
  // In a process forked from the one that made the state, the journal is left alone instead
  // (never flushed, its memory kept): its file is the parent's.
  ~DatabaseShared();
  DatabaseShared(const DatabaseShared&) = delete;
  DatabaseShared& operator=(const DatabaseShared&) = delete;

  const DatabaseConfig config;
  const SharedKeyspaceMap keyspaces;
  WriteBufferSize write_buffer_size;
  // Both ends of the flush-task channel (bounded at kWorkerChannelCapacity).
  FlushTaskSender flush_task_sender;
  FlushTaskReceiver flush_task_receiver;
  tree::SequenceNumberCounter seqno;
  const std::shared_ptr<SnapshotTracker> snapshot_tracker;
  // The journal; its writer lock is lock 1 of tavek/tree/lock_order.h.
  std::shared_ptr<journal::Journal> journal;
  // The sealed journals, behind lock 2 of tavek/tree/lock_order.h.
  std::shared_ptr<tree::PoisonRwLock<journal::JournalManager>> journal_manager;
  // False until Database::start_workers has finished the open: until then the journal may
  // still end in a torn batch or zeros, which the start cuts, so every insert, removal and
  // keyspace creation is refused (WorkersNotStarted) rather than written where it would be
  // lost. Set once, never cleared.
  std::atomic<bool> accepts_writes{false};
  // base::platform::fork_generation() when the state was made.
  const uint64_t fork_generation;

 private:
  DatabaseShared(DatabaseConfig config, SharedKeyspaceMap keyspaces, tree::SequenceNumberCounter seqno,
                 tree::SequenceNumberCounter visible_seqno, std::shared_ptr<journal::Journal> journal,
                 base::fs::FileSystem& fs, std::pair<FlushTaskSender, FlushTaskReceiver> flush);
};

}  // namespace tavek
