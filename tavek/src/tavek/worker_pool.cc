/*
 * Runs the database's background work on a set of threads that repeat worker_tick, each tick
 * handling one message. Work flows in a chain: a Rotate seals a memtable, after_rotation queues
 * the keyspace as a flush task and then a Flush message, and handle_flush_task offers Compact
 * messages once the flush is done. A Flush names no keyspace, so the worker that takes it serves
 * whichever task is next in the separate task channel. Errors climb as results to
 * worker_thread_main, which poisons the database and ends that thread. Workers have to be told to
 * close before join() is called, since it waits for them.
 */
#include "tavek/worker_pool.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/platform.h"
#include "tavek/journal/manager.h"
#include "tavek/keyspace/keyspace.h"

namespace tavek {

namespace {

constexpr const char* kPoolTarget = "tavek::worker_pool";
constexpr const char* kFlushTarget = "tavek::flush::worker";
constexpr const char* kCompactionTarget = "tavek::compaction::worker";
constexpr const char* kPoisonTarget = "tavek::poison";
constexpr const char* kThreadName = "tavek:worker";

// The tree's error inside `e` in its debug form, or `e`'s own.
std::string tree_debug(const TavekError& e) {
  // A storage error is logged without its Storage(...) wrapper.
  if (const auto* s = e.get<TavekError::Storage>()) return s->error.debug();
  return e.debug();
}

// For the catch-all of worker_thread_main; a tick that returns an error logs its own line there
// and sets the flag directly.
void poison_database(PoisonFlag& poison_flag) {
  QV_ERROR(kPoisonTarget, "Poisoning database because of panic in background worker");
  poison_flag.set_flag();
}

TavekResult<void> handle_flush_task(WorkerState& w, const KeyspaceHandle& keyspace);

// Seals the active journal once it has grown past the threshold, and asks for rotations when
// the sealed journals have grown too large. Lock order: journal, journal manager, keyspace map.
TavekResult<void> maybe_rotate_journal(WorkerState& w) {
  QV_TRACE(kPoolTarget, "acquiring journal lock to maybe rotate journal");
  // The guard lives until the function returns, so nobody else can take the writer between reading
  // the position and sealing the journal.
  auto journal = QV_TRY(w.shared->journal->lock_writer());
  const uint64_t position = QV_TRY(journal->position());
  // Returning here also skips the size check on the sealed journals, so rotations are requested
  // only by a call that has just sealed one.
  if (!journal::journal_due_for_sealing(position)) return {};

  auto manager = w.shared->journal_manager->write();
  // One entry per keyspace that reports a highest memtable sequence number; one that reports none
  // adds no entry. The inner block gives up the keyspace map before the journal manager goes to
  // work.
  std::vector<journal::JournalWatermark> watermarks;
  {
    auto keyspaces = w.shared->keyspaces->write();
    for (const auto& [name, keyspace] : *keyspaces)
      if (auto seqno = keyspace->highest_memtable_seqno()) watermarks.push_back({keyspace, *seqno});
  }
  QV_TRY_VOID(manager->rotate_journal(*journal, std::move(watermarks)));
  // Reaching the limit exactly already counts as too large.
  if (manager->disk_space_in_bytes() >= w.shared->config.max_journaling_size) {
    for (const KeyspaceHandle& keyspace : manager->keyspaces_to_rotate()) {
      QV_INFO(kPoolTarget, "Rotating {} to try to reduce journal size", keyspace->name());
      keyspace->request_rotation();
    }
  }
  return {};
}

// Locks the journal manager itself, so a caller must not hold that lock or, given the lock order,
// the keyspace map.
TavekResult<void> journal_maintenance(WorkerState& w) {
  auto manager = w.shared->journal_manager->write();
  return manager->maintenance();
}

// A failing step skips the rest, so a failed flush offers no compaction and deletes no journal.
// Maintenance comes last so that it sees the state the flush has left.
TavekResult<void> handle_flush_task(WorkerState& w, const KeyspaceHandle& keyspace) {
  QV_TRY_VOID(maybe_rotate_journal(w));
  QV_TRY_VOID(run_flush_task(*keyspace, w.shared->write_buffer_size, *w.shared->snapshot_tracker));
  // With 4 threads this offers 4 Compact messages for the same keyspace. The result is ignored on
  // purpose: an offer that finds the channel full is dropped rather than waited for.
  for (size_t i = 0; i < w.thread_count; ++i) (void)w.sender.try_send(WorkerMessage::Compact{keyspace});
  return journal_maintenance(w);
}

// What follows a seal: the keyspace's flush queued, then snapshots, version histories and
// journals tidied up.
TavekResult<void> after_rotation(WorkerState& w, const KeyspaceHandle& keyspace) {
  // The task goes in before its Flush message. The other way round, a worker could take the Flush,
  // find no task and move on, leaving the task without a message to announce it.
  switch (w.shared->flush_task_sender.try_send(keyspace)) {
    case TrySend::Sent:
      if (w.sender.try_send(WorkerMessage::Flush{}) == TrySend::Full) {
        // No room to announce the task, so this worker takes one off the queue itself. It may be
        // another keyspace's, or none if other workers were quicker.
        if (auto task = w.shared->flush_task_receiver.try_recv()) QV_TRY_VOID(handle_flush_task(w, *task));
      }
      break;
    case TrySend::Full: QV_TRY_VOID(handle_flush_task(w, keyspace)); break;
    case TrySend::Closed: break;  // the shared state holds a receiver: never
  }

  SnapshotTracker& tracker = *w.shared->snapshot_tracker;
  tracker.pull_up();
  tracker.gc();
  {
    auto keyspaces = w.shared->keyspaces->read();
    for (const auto& [name, k] : *keyspaces) {
      // A failed cleanup is only logged and the loop goes on to the next keyspace, whereas a flush
      // or journal error ends the worker.
      if (auto r = k->version_gc(tracker.watermark()); !r.ok())
        QV_WARN("tavek::keyspace", "Version history GC failed for keyspace {}: {}", name, tree_debug(r.error()));
    }
  }
  // The map's read lock is gone by now, as the lock order requires: the journal manager comes
  // before the keyspace map.
  return journal_maintenance(w);
}

}  // namespace

// Delegates so that both members come from one call and are the two ends of the same channel.
WorkerPool::WorkerPool() : WorkerPool(bounded_channel<WorkerMessage>(kWorkerChannelCapacity)) {}

WorkerPool::WorkerPool(std::pair<WorkerSender, WorkerReceiver> channel)
    : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

WorkerPool::~WorkerPool() { join(); }

TavekResult<void> WorkerPool::start(size_t count, const WorkerContext& context) {
  QV_DEBUG(kPoolTarget, "Starting worker pool with {} threads", count);
  auto handles = handles_.lock();
  for (size_t i = 0; i < count; ++i) {
    // Counted before the thread exists, because a thread that ended at once would otherwise take
    // the unsigned counter below zero. If the third of 4 threads cannot start, the count goes from
    // 2 to 3 and back to 2.
    context.alive->fetch_add(1, std::memory_order_acq_rel);
    QV_TRACE(kPoolTarget, "Starting tavek worker thread #{}", i);
    auto state = std::unique_ptr<WorkerState>(new WorkerState{context.shared, receiver_, sender_, context.stats,
                                                              count, i, context.poison_flag, context.alive});
    try {
      handles->emplace_back([state = std::move(state)]() mutable { worker_thread_main(std::move(state)); });
    } catch (const std::system_error& e) {
      // The threads started run on, listed, until the teardown closes them.
      context.alive->fetch_sub(1, std::memory_order_acq_rel);
      return TavekError(base::fs::IoError::os("spawn", kThreadName, e.code().value()));
    }
  }
  return {};
}

void WorkerPool::join() {
  // The handles are swapped out under the lock and waited for without it. A second call, such as
  // the destructor's after an explicit join(), finds an empty list and returns at once.
  std::vector<std::thread> threads;
  {
    auto handles = handles_.lock_unless_poisoned();
    if (!handles) {
      QV_ERROR(kPoolTarget, "lock is poisoned");
      return;
    }
    threads.swap(**handles);
  }
  for (std::thread& t : threads) {
    // A thread cannot join itself, so when join() runs on one of the workers, that one is detached
    // and finishes by itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

// The list is left empty, so a later join() in the child has no thread to wait for.
void WorkerPool::abandon() {
  auto handles = handles_.lock_unless_poisoned();
  if (!handles) return;
  // Kept, never destroyed: destroying a handle of a thread that runs elsewhere ends the process.
  new std::vector<std::thread>(std::move(**handles));
  (*handles)->clear();
}

void worker_thread_main(std::unique_ptr<WorkerState> state) {
  base::platform::set_current_thread_name(kThreadName);
  // Copied out because the count is lowered after the state that holds it has been released.
  const AliveWorkers alive = state->alive;
  PoisonFlag poison_flag = state->poison_flag;
  const size_t index = state->index;
  try {
    for (;;) {
      auto tick = worker_tick(*state);
      if (!tick.ok()) {
        QV_ERROR(kPoolTarget, "Worker #{} crashed: {}", index, tick.error().debug());
        poison_flag.set_flag();
        break;
      }
      if (*tick == WorkerTick::Stop) {
        QV_DEBUG(kPoolTarget, "Worker #{} closes because DB is dropping", index);
        break;
      }
    }
  } catch (...) {
    poison_database(poison_flag);
  }
  state.reset();
  alive->fetch_sub(1, std::memory_order_acq_rel);
}

TavekResult<WorkerTick> worker_tick(WorkerState& w) {
  std::optional<WorkerMessage> message = w.receiver.recv();
  // The worker's own state holds a sender, which keeps the channel open at that end; a Close
  // message is therefore the usual way out.
  if (!message) return WorkerTick::Stop;
  QV_TRACE(kPoolTarget, "Worker #{} got message: {}", w.index, message->to_string());

  if (message->get<WorkerMessage::Close>()) return WorkerTick::Stop;

  if (const auto* rotate = message->get<WorkerMessage::Rotate>()) {
    QV_TRACE(kPoolTarget, "acquiring journal lock");
    auto journal = QV_TRY(w.shared->journal->lock_writer());
    // False when the id is stale: of two requests for memtable 3, the second finds another one
    // active and nothing follows. The journal guard is handed over and must be released by the
    // time after_rotation runs, which may lock the journal again through handle_flush_task.
    if (rotate->keyspace->rotate_memtable(std::move(journal), rotate->memtable_id))
      QV_TRY_VOID(after_rotation(w, rotate->keyspace));
    return WorkerTick::Continue;
  }

  if (const auto* compact = message->get<WorkerMessage::Compact>()) {
    // Worker 0 leaves compactions to the others while there are others; it takes one itself
    // when the channel has no room to hand it back.
    if (w.index == 0 && w.thread_count >= 2 && w.alive->load(std::memory_order_acquire) >= 2) {
      // The count of living workers matters here: in a pool of 4 whose other threads have ended,
      // worker 0 would otherwise keep handing the message back to itself.
      switch (w.sender.try_send(*message)) {
        case TrySend::Sent:
        case TrySend::Closed: return WorkerTick::Continue;
        case TrySend::Full: break;
      }
    }
    QV_TRY_VOID(run_compaction_task(*compact->keyspace, *w.shared->snapshot_tracker, *w.stats));
    return WorkerTick::Continue;
  }

  // An empty queue is normal, since a worker that found the message channel full may already have
  // taken the task.
  std::optional<FlushTask> task = w.shared->flush_task_receiver.try_recv();
  if (!task) return WorkerTick::Continue;
  QV_TRY_VOID(handle_flush_task(w, *task));
  return WorkerTick::Continue;
}

TavekResult<void> run_flush_task(KeyspaceRef& keyspace, WriteBufferSize& write_buffer_size,
                                 const SnapshotTracker& tracker) {
  QV_DEBUG(kFlushTarget, "Flushing keyspace {}", keyspace.name());
  auto flushed = keyspace.flush_sealed(tracker.watermark());
  if (!flushed.ok()) {
    QV_ERROR(kFlushTarget, "Flush error: {}", tree_debug(flushed.error()));
    return std::move(flushed).error();
  }
  // Tests whether a size came back, not its value. The buffer count is lowered only after a
  // successful flush, so a failed one leaves its bytes counted.
  if (*flushed) {
    write_buffer_size.free(**flushed);
    QV_DEBUG(kFlushTarget, "Flush completed");
  } else {
    QV_TRACE(kFlushTarget, "Flush did not return a table");
  }
  return {};
}

TavekResult<void> run_compaction_task(KeyspaceRef& keyspace, const SnapshotTracker& tracker, CompactionStats& stats) {
  QV_TRACE(kCompactionTarget, "Checking compaction strategy for keyspace {}", keyspace.name());
  stats.active.fetch_add(1, std::memory_order_acq_rel);
  // Lowers the running count on every way out: success, error or exception.
  struct Done {
    CompactionStats& stats;
    ~Done() { stats.active.fetch_sub(1, std::memory_order_acq_rel); }
  } done{stats};
  QV_DEBUG(kCompactionTarget, "Compacting keyspace {}", keyspace.name());
  const uint64_t start = base::platform::monotonic_nanos();
  if (auto r = keyspace.compact(tracker.watermark()); !r.ok()) {
    QV_ERROR(kCompactionTarget, "Compaction failed: {}", tree_debug(r.error()));
    return std::move(r).error();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A compaction of 2,500,000 ns plus a pause of exactly 1 ms adds 3,500 microseconds; the
  // division drops any remainder. Time is added before the completed count, so a reader that sees
  // the new count with an acquire load and then reads the time finds this run included.
  stats.time_total_micros.fetch_add((base::platform::monotonic_nanos() - start) / 1000, std::memory_order_acq_rel);
  stats.completed.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

}  // namespace tavek
