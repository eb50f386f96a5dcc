#include "tavek/worker_pool.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "base/testing/thread_testing.h"
#include "tavek/database.h"
#include "tavek/testing/database_testing.h"
#include "tavek/testing/fake_keyspace.h"

namespace tavek {
namespace worker_pool_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using testing::fake_keyspace;

// The shared state of a database without a database around it: workers are driven one tick
// at a time.
struct WorkerEnv {
  explicit WorkerEnv(DatabaseConfig config = DatabaseConfig("/db"))
      : shared(std::make_shared<DatabaseShared>(std::move(config), std::make_shared<tree::PoisonRwLock<KeyspaceMap>>(),
                                                tree::SequenceNumberCounter(0), tree::SequenceNumberCounter(0),
                                                journal::Journal::create_new(fs, "/db/0.jnl").value(), fs)),
        channel(bounded_channel<WorkerMessage>(kWorkerChannelCapacity)) {}

  WorkerState state(size_t index, size_t thread_count) {
    return WorkerState{shared, channel.second, channel.first, stats, thread_count, index, poison, alive};
  }
  // A worker that receives from the channel but sends into a full one of its own.
  WorkerState state_sending_into_full_channel(size_t index, size_t thread_count) {
    WorkerState w = state(index, thread_count);
    auto full = bounded_channel<WorkerMessage>(kWorkerChannelCapacity);
    while (full.first.try_send(WorkerMessage::Close{}) == TrySend::Sent) {
    }
    full_receiver.emplace(std::move(full.second));
    w.sender = std::move(full.first);
    return w;
  }
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (auto m = channel.second.try_recv()) out.push_back(m->to_string());
    return out;
  }

  FaultFileSystem fs;
  std::shared_ptr<DatabaseShared> shared;
  std::pair<WorkerSender, WorkerReceiver> channel;
  std::shared_ptr<CompactionStats> stats = std::make_shared<CompactionStats>();
  std::optional<WorkerReceiver> full_receiver;
  PoisonFlag poison;
  AliveWorkers alive = std::make_shared<std::atomic<uint64_t>>(0);
};

TavekResult<WorkerTick> tick_with(WorkerEnv& env, WorkerState& w, WorkerMessage message) {
  EXPECT_EQ(env.channel.first.try_send(std::move(message)), TrySend::Sent);
  return worker_tick(w);
}

// With two or more threads, worker 0 hands every compaction to the others; it runs one itself
// with one thread, when no other worker is alive, or when the channel has no room for it.
TEST(Worker, WhoCompacts) {
  struct Case {
    const char* what;
    size_t index, threads;
    uint64_t alive;
    bool fill_channel;
    bool runs;
  };
  const Case cases[] = {
      {"one thread", 0, 1, 1, false, true},      {"worker 0 of 2", 0, 2, 2, false, false},
      {"worker 1 of 2", 1, 2, 2, false, true},   {"worker 0 of 4", 0, 4, 4, false, false},
      {"worker 0, alone", 0, 2, 1, false, true}, {"worker 0, channel full", 0, 2, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerEnv env;
    env.alive->store(c.alive);
    auto items = fake_keyspace("items");
    WorkerState w = c.fill_channel ? env.state_sending_into_full_channel(c.index, c.threads)
                                   : env.state(c.index, c.threads);
    ASSERT_EQ(env.channel.first.try_send(WorkerMessage::Compact{items}), TrySend::Sent);
    EXPECT_EQ(worker_tick(w).value(), WorkerTick::Continue);
    EXPECT_EQ(items->compactions.load(), c.runs ? 1 : 0);
    EXPECT_EQ(env.stats->completed.load(), c.runs ? 1u : 0u);
    EXPECT_EQ(env.stats->active.load(), 0u);
    EXPECT_EQ(env.queued(), c.runs ? std::vector<std::string>{}
                                   : std::vector<std::string>{"WorkerMessage:Compact(items)"});
  }
}

TEST(Worker, CompactionCounters) {
  WorkerEnv env;
  CaptureEvents log;
  auto items = fake_keyspace("items");
  WorkerState w = env.state(0, 1);
  EXPECT_EQ(tick_with(env, w, WorkerMessage::Compact{items}).value(), WorkerTick::Continue);
  EXPECT_EQ(env.stats->completed.load(), 1u);
  EXPECT_GE(env.stats->time_total_micros.load(), 1000u);  // the pause after it counts
  EXPECT_EQ(log.of("tavek::compaction::worker"),
            (std::vector<std::string>{"TRACE Checking compaction strategy for keyspace items",
                                      "DEBUG Compacting keyspace items"}));

  items->set_compact_error(TavekError(TavekError::Unrecoverable{}));
  auto failed = tick_with(env, w, WorkerMessage::Compact{items});
  EXPECT_EQ(failed.error().debug(), "Unrecoverable");
  EXPECT_EQ(env.stats->completed.load(), 1u);
  EXPECT_EQ(env.stats->active.load(), 0u);
  EXPECT_EQ(log.of("tavek::compaction::worker").back(), "ERROR Compaction failed: Unrecoverable");
}

// A Flush with no task waiting does nothing: no file-system call at all.
TEST(Worker, FlushWithoutTask) {
  WorkerEnv env;
  WorkerState w = env.state(0, 1);
  uint64_t calls = 0;
  for (size_t op = 0; op < base::fs::kFsOpCount; ++op) calls += env.fs.calls(FsOp(op));
  EXPECT_EQ(tick_with(env, w, WorkerMessage::Flush{}).value(), WorkerTick::Continue);
  for (size_t op = 0; op < base::fs::kFsOpCount; ++op) calls -= env.fs.calls(FsOp(op));
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(env.queued(), std::vector<std::string>{});
}

// A flush lowers the write-buffer size by what it moved (never below 0) and offers one Compact
// per worker thread.
TEST(Worker, FlushTask) {
  WorkerEnv env;
  CaptureEvents log;
  auto items = fake_keyspace("items");
  items->set_flush_result(std::optional<uint64_t>(100));
  env.shared->write_buffer_size.allocate(150);
  WorkerState w = env.state(1, 3);
  ASSERT_EQ(env.shared->flush_task_sender.try_send(items), TrySend::Sent);
  EXPECT_EQ(tick_with(env, w, WorkerMessage::Flush{}).value(), WorkerTick::Continue);
  EXPECT_EQ(items->flushes.load(), 1);
  EXPECT_EQ(env.shared->write_buffer_size.get(), 50u);
  EXPECT_EQ(env.queued(), std::vector<std::string>(3, "WorkerMessage:Compact(items)"));
  EXPECT_EQ(log.of("tavek::flush::worker"),
            (std::vector<std::string>{"DEBUG Flushing keyspace items", "DEBUG Flush completed"}));

  ASSERT_EQ(env.shared->flush_task_sender.try_send(items), TrySend::Sent);
  EXPECT_EQ(tick_with(env, w, WorkerMessage::Flush{}).value(), WorkerTick::Continue);
  EXPECT_EQ(env.shared->write_buffer_size.get(), 0u);
  EXPECT_EQ(env.queued().size(), 3u);

  items->set_flush_result(std::optional<uint64_t>());
  ASSERT_EQ(env.shared->flush_task_sender.try_send(items), TrySend::Sent);
  EXPECT_EQ(tick_with(env, w, WorkerMessage::Flush{}).value(), WorkerTick::Continue);
  EXPECT_EQ(log.of("tavek::flush::worker").back(), "TRACE Flush did not return a table");
  EXPECT_EQ(env.queued().size(), 3u);

  items->set_flush_result(TavekError(tree::LsmTreeError(tree::LsmTreeError::Unrecoverable{})));
  ASSERT_EQ(env.shared->flush_task_sender.try_send(items), TrySend::Sent);
  auto failed = tick_with(env, w, WorkerMessage::Flush{});
  EXPECT_EQ(failed.error().debug(), "Storage(Unrecoverable)");
  EXPECT_EQ(log.of("tavek::flush::worker").back(), "ERROR Flush error: Unrecoverable");
}

// The active journal is sealed once its write position is past 64,000,000 bytes; a sealed
// journal no keyspace needs is deleted by the maintenance that follows the flush.
TEST(Worker, FlushSealsAGrownJournal) {
  WorkerEnv env;
  {
    auto writer = env.shared->journal->lock_writer().value();
    const base::Bytes noise = testing::noise(1 << 20, 7);
    while (writer->position().value() <= journal::kJournalSealThreshold)
      ASSERT_TRUE(writer->write_raw(1, base::as_bytes("k"), noise, 0, 1).ok());
  }
  auto items = fake_keyspace("items");
  WorkerState w = env.state(0, 1);
  ASSERT_EQ(env.shared->flush_task_sender.try_send(items), TrySend::Sent);
  EXPECT_EQ(tick_with(env, w, WorkerMessage::Flush{}).value(), WorkerTick::Continue);
  EXPECT_EQ(testing::names_in(env.fs, "/db"), std::vector<std::string>{"1.jnl"});
  EXPECT_EQ(env.shared->journal_manager->read()->sealed().size(), 0u);
}

TEST(Worker, Rotate) {
  for (bool seals : {true, false}) {
    SCOPED_TRACE(seals);
    WorkerEnv env;
    auto items = fake_keyspace("items");
    items->seals = seals;
    WorkerState w = env.state(0, 1);
    EXPECT_EQ(tick_with(env, w, WorkerMessage::Rotate{items, 7}).value(), WorkerTick::Continue);
    EXPECT_EQ(items->rotations.load(), 1);
    if (seals) {
      EXPECT_EQ(env.queued(), std::vector<std::string>{"WorkerMessage:Flush"});
      EXPECT_EQ(env.shared->flush_task_receiver.try_recv(), std::optional<FlushTask>(items));
    } else {
      EXPECT_EQ(env.queued(), std::vector<std::string>{});
    }
    EXPECT_EQ(env.shared->flush_task_receiver.try_recv(), std::nullopt);
    EXPECT_EQ(items->flushes.load(), 0);
    EXPECT_TRUE(env.shared->journal->lock_writer().ok());
  }
}

// A worker never waits on a full channel: with no room for the flush task or for the Flush
// message, it flushes then and there.
TEST(Worker, RotateWithFullChannelsFlushesItself) {
  for (const char* full : {"flush tasks", "worker channel"}) {
    SCOPED_TRACE(full);
    WorkerEnv env;
    auto items = fake_keyspace("items");
    auto other = fake_keyspace("other");
    const bool tasks_full = std::string_view(full) == "flush tasks";
    WorkerState w = tasks_full ? env.state(0, 1) : env.state_sending_into_full_channel(0, 1);
    ASSERT_EQ(env.channel.first.try_send(WorkerMessage::Rotate{items, 7}), TrySend::Sent);
    if (tasks_full) {
      while (env.shared->flush_task_sender.try_send(other) == TrySend::Sent) {
      }
    }
    EXPECT_EQ(worker_tick(w).value(), WorkerTick::Continue);
    EXPECT_EQ(items->flushes.load(), 1);
    EXPECT_EQ(other->flushes.load(), 0);
  }
}

TEST(Worker, CloseEndsOnlyThatWorker) {
  WorkerEnv env;
  WorkerState w0 = env.state(0, 2);
  WorkerState w1 = env.state(1, 2);
  EXPECT_EQ(tick_with(env, w0, WorkerMessage::Close{}).value(), WorkerTick::Stop);
  auto items = fake_keyspace("items");
  EXPECT_EQ(tick_with(env, w1, WorkerMessage::Compact{items}).value(), WorkerTick::Continue);
  EXPECT_EQ(items->compactions.load(), 1);
}

// A worker's thread body: an error ends it with "crashed" and poisons; a stop ends it with the
// panic line and poisons; either way it releases its state and leaves `alive`.
TEST(Worker, ThreadMainEndsOnErrorsAndStops) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "error");
    WorkerEnv env;
    CaptureEvents log;
    auto items = fake_keyspace("items");
    if (stop) {
      items->stop_in_flush = true;
    } else {
      items->set_flush_result(TavekError(TavekError::Unrecoverable{}));
    }
    ASSERT_EQ(env.shared->flush_task_sender.try_send(items), TrySend::Sent);
    ASSERT_EQ(env.channel.first.try_send(WorkerMessage::Flush{}), TrySend::Sent);
    env.alive->store(1);
    std::thread t(worker_thread_main, std::make_unique<WorkerState>(env.state(0, 1)));
    t.join();
    EXPECT_EQ(env.alive->load(), 0u);
    EXPECT_TRUE(env.poison.is_flag_set());
    EXPECT_EQ(env.shared.use_count(), 1);
    if (stop) {
      EXPECT_EQ(log.of("tavek::poison"),
                std::vector<std::string>{"ERROR Poisoning database because of panic in background worker"});
    } else {
      EXPECT_EQ(log.of("tavek::worker_pool").back(), "ERROR Worker #0 crashed: Unrecoverable");
    }
  }
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  closedir(dir);
  return out;
}

// A database's workers run under their name until the last handle goes; the teardown waits
// for each of them.
TEST(WorkerPool, StartsNamedWorkersAndTheTeardownEndsThem) {
  FaultFileSystem fs;
  CaptureEvents log;
  AliveWorkers alive;
  {
    Database db = testing::open_db(fs, 3);
    alive = db.alive_workers();
    EXPECT_EQ(alive->load(), 3u);
    // Each worker names itself as it starts, however long the start takes; never more than
    // three. A worker that has taken a message has started: each of three rotations sent here
    // keeps the worker that takes it waiting for the journal lock this test holds, so once the
    // channel is empty every worker has started, and a name missing then is never given.
    auto probe = fake_keyspace("probe");
    probe->seals = false;
    WorkerSender& channel = db.inner().worker_pool.sender();
    long named = 0;
    {
      auto journal = db.shared()->journal->lock_writer().value();
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel.send(WorkerMessage::Rotate{probe, 0}));
      wait_until(
          [&] {
            const std::vector<std::string> names = thread_names();
            named = std::count(names.begin(), names.end(), "tavek:worker");
            return named >= 3;
          },
          [&] { return channel.len() == 0; });
    }
    EXPECT_EQ(named, 3);
  }
  EXPECT_EQ(alive->load(), 0u);
  auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "tavek:worker"), 0);
  const auto pool = log.of("tavek::worker_pool");
  EXPECT_EQ(pool.front(), "DEBUG Starting worker pool with 3 threads");
  EXPECT_EQ(std::count(pool.begin(), pool.end(), "DEBUG Worker #1 closes because DB is dropping"), 1);
}

}  // namespace worker_pool_test
}  // namespace tavek
