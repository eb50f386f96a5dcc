// WorkerPool: the database's background threads, each named "tavek:worker". Writes only append
// to the journal and to memtables; everything slower happens here. A worker takes one
// WorkerMessage at a time from the database's worker channel:
//   Flush    takes a flush task (a keyspace) without waiting: seals the active journal when it
//            has grown past 64,000,000 bytes (and, once the sealed journals reach the
//            configuration's max_journaling_size, asks the keyspaces keeping the oldest alive
//            to rotate), flushes the keyspace's sealed memtables, offers one Compact per
//            worker thread, and deletes the journals no longer needed;
//   Compact  runs the keyspace's compaction strategy once (with two or more threads, worker 0
//            hands it back to the others);
//   Rotate   seals the keyspace's active memtable under the journal lock, queues its flush,
//            and tidies up snapshots, version histories and journals;
//   Close    ends the worker.
// A step that fails ends its worker: ERROR "Worker #{} crashed: {error:?}" and the database is
// poisoned; a worker that stops (any exception) logs ERROR "Poisoning database because of panic
// in background worker" (target "tavek::poison") and poisons it too. The other workers go on.
//
// A worker never waits for room in a channel that only workers empty: where it would, it does
// the work itself (a full channel cannot then hold every worker waiting on the others).
//
// Log targets: "tavek::worker_pool" (the pool and the loop), "tavek::flush::worker",
// "tavek::compaction::worker", "tavek::poison".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "tavek/error.h"
#include "tavek/poison_flag.h"
#include "tavek/shared.h"
#include "tavek/snapshot_tracker.h"
#include "tavek/tree/poison.h"
#include "tavek/worker_message.h"

namespace tavek {

// What every worker of one database shares.
struct WorkerContext {
  std::shared_ptr<DatabaseShared> shared;
  std::shared_ptr<CompactionStats> stats;
  PoisonFlag poison_flag;
  AliveWorkers alive;
};

// What one worker thread owns.
struct WorkerState {
  std::shared_ptr<DatabaseShared> shared;
  WorkerReceiver receiver;
  WorkerSender sender;
  std::shared_ptr<CompactionStats> stats;
  size_t thread_count;
  size_t index;  // 0 to thread_count - 1
  PoisonFlag poison_flag;
  AliveWorkers alive;
};

enum class WorkerTick : uint8_t { Continue, Stop };

class WorkerPool {
 public:
  // No thread yet; a new worker channel (bounded at kWorkerChannelCapacity) whose two ends the
  // pool holds.
  WorkerPool();
  // Joins the threads still listed (see join).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `count` threads (DEBUG "Starting worker pool with {count} threads"; TRACE "Starting
  // tavek worker thread #{i}"), each counted in `context.alive` before it starts, and keeps
  // their handles. Error Io when a thread cannot be started: the ones started keep running
  // (and are listed); the failed one is not counted.
  TavekResult<void> start(size_t count, const WorkerContext& context);

  WorkerSender& sender() { return sender_; }
  WorkerReceiver& receiver() { return receiver_; }

  // Waits for every listed thread to end and forgets it. REQUIRES: every worker has taken a
  // Close or is about to end (alive has reached 0), so the wait is short. A poisoned handle
  // list is logged at ERROR and left alone.
  void join();
  // In a forked child: forgets the threads, which run only in the parent, without touching them.
  void abandon();

 private:
  explicit WorkerPool(std::pair<WorkerSender, WorkerReceiver> channel);

  WorkerSender sender_;
  WorkerReceiver receiver_;
  // Lock 4 of tavek/tree/lock_order.h.
  tree::PoisonMutex<std::vector<std::thread>> handles_;
};

// The body of one worker thread: ticks until stop or an error, then releases its state and
// lowers `alive` by one (in that order, so that a teardown that has seen alive reach 0 finds
// no worker holding the database's shared state). Catches every exception.
void worker_thread_main(std::unique_ptr<WorkerState> state);

// One step of a worker: waits for the next message and handles it. Stop on Close or once the
// channel is closed and empty. Errors: Poisoned (the journal lock); the flush's, compaction's,
// journal rotation's and journal maintenance's errors.
TavekResult<WorkerTick> worker_tick(WorkerState& state);

// Flushes `keyspace`'s sealed memtables at the tracker's watermark (DEBUG "Flushing keyspace
// {}"), lowering `write_buffer_size` by the bytes flushed (DEBUG "Flush completed"; TRACE
// "Flush did not return a table" when nothing was sealed). Error: the flush's, after ERROR
// "Flush error: {tree error:?}". Target "tavek::flush::worker".
TavekResult<void> run_flush_task(KeyspaceRef& keyspace, WriteBufferSize& write_buffer_size,
                                 const SnapshotTracker& tracker);

// Runs one compaction step of `keyspace` at the tracker's watermark (TRACE "Checking
// compaction strategy for keyspace {}", DEBUG "Compacting keyspace {}"), counting it in
// `stats`: running while it runs; on success, after a 1 ms pause, completed and its time
// (pause included). Error: the compaction's, after ERROR "Compaction failed: {tree error:?}".
// Target "tavek::compaction::worker".
TavekResult<void> run_compaction_task(KeyspaceRef& keyspace, const SnapshotTracker& tracker, CompactionStats& stats);

}  // namespace tavek
