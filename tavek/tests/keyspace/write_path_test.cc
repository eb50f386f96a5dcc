// The keyspace write path: inserts and removals through the journal into the memtable, the
// limits refused before anything is written, poisoning, rotation requests and the write stall.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "base/testing/temp_dir.h"
#include "base/testing/thread_testing.h"
#include "tavek/database.h"
#include "tavek/keyspace/keyspace.h"
#include "tavek/testing/database_testing.h"
#include "tavek/tree/ingestion.h"

namespace tavek {
namespace keyspace_write_path_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using journal::testing::read_all;
using testing::bytes;
using testing::kDbPath;
using testing::open_db;

std::vector<std::string> journal_batches(base::fs::FileSystem& fs) {
  auto out = read_all(fs, kDbPath / "0.jnl");
  EXPECT_EQ(out.end, "end");
  return out.batches;
}

// Everything the worker channel holds, printed.
std::vector<std::string> drain_worker_channel(const Database& db) {
  std::vector<std::string> out;
  while (auto m = db.inner().worker_pool.receiver().try_recv()) out.push_back(m->to_string());
  return out;
}

TEST(WritePath, InsertAndRemove) {
  FaultFileSystem fs;
  Database db = open_db(fs);
  auto items = db.keyspace("items").value();
  auto index = db.keyspace("index").value();
  const uint64_t first = db.shared()->seqno.get();

  ASSERT_TRUE(items->insert(bytes("a"), bytes("1")).ok());
  ASSERT_TRUE(index->insert(bytes("a"), bytes("2")).ok());
  ASSERT_TRUE(items->insert(bytes("b"), bytes("")).ok());
  ASSERT_TRUE(items->remove(bytes("a")).ok());
  ASSERT_TRUE(items->remove(bytes("never")).ok());

  // One batch per write, each under its own sequence number, in journal order; a removal is a
  // tombstone with an empty value. The buffer reached the file without a sync.
  const auto s = [&](uint64_t i) { return std::to_string(first + i); };
  EXPECT_EQ(journal_batches(fs), (std::vector<std::string>{s(0) + ":[1/a=1(0)]", s(1) + ":[2/a=2(0)]",
                                                           s(2) + ":[1/b=(0)]", s(3) + ":[1/a=(1)]",
                                                           s(4) + ":[1/never=(1)]"}));
  EXPECT_EQ(db.shared()->seqno.get(), first + 5);
  EXPECT_EQ(db.shared()->snapshot_tracker->visible_seqno().get(), first + 5);

  EXPECT_EQ(items->get(bytes("a")).value(), std::nullopt);
  EXPECT_EQ(items->get(bytes("b")).value()->size(), 0u);
  EXPECT_EQ(index->get(bytes("a")).value()->chars(), "2");
  EXPECT_EQ(testing::keyspace_items(*items), std::vector<std::string>{"b="});
  EXPECT_EQ(items->tree().tree().active_memtable()->len(), 4u);
  EXPECT_GT(db.shared()->write_buffer_size.get(), 0u);
  EXPECT_FALSE(db.is_poisoned());
}

// Keys and values that neither the journal nor a memtable can hold are refused before a
// sequence number is drawn: nothing is written and the database stays healthy.
TEST(WritePath, OutOfRangeWritesAreRefusedBeforeAnything) {
  // 2^32 bytes of address space, never touched: a value one byte too long.
  constexpr size_t kHuge = size_t(1) << 32;
  void* huge = mmap(nullptr, kHuge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(huge, MAP_FAILED);
  const base::ByteView huge_value(static_cast<const uint8_t*>(huge), kHuge);
  const std::string longest_key(65535, 'k');
  const std::string too_long_key(65536, 'k');

  FaultFileSystem fs;
  Database db = open_db(fs);
  auto items = db.keyspace("items").value();
  struct Case {
    const char* what;
    std::function<TavekResult<void>()> write;
    std::string error;
  };
  auto refused = [](const char* op, const char* message) {
    return fmt::format("Io(InvalidInput {{ op: \"{}\", path: \"\", message: \"{}\" }})", op, message);
  };
  const Case cases[] = {
      {"empty key", [&] { return items->insert({}, bytes("v")); }, refused("insert", "key may not be empty")},
      {"long key", [&] { return items->insert(bytes(too_long_key), bytes("v")); },
       refused("insert", "keys can be 65535 bytes in length")},
      {"long value", [&] { return items->insert(bytes("k"), huge_value); },
       refused("insert", "values can be 2^32 bytes in length")},
      {"long key and value", [&] { return items->insert(bytes(too_long_key), huge_value); },
       refused("insert", "keys can be 65535 bytes in length")},
      {"remove empty", [&] { return items->remove({}); }, refused("remove", "key may not be empty")},
      {"remove long", [&] { return items->remove(bytes(too_long_key)); },
       refused("remove", "keys can be 65535 bytes in length")},
  };
  const uint64_t seqno = db.shared()->seqno.get();
  const uint64_t writes = fs.calls(FsOp::Write);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.write();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), c.error);
  }
  EXPECT_EQ(db.shared()->seqno.get(), seqno);
  EXPECT_EQ(fs.calls(FsOp::Write), writes);
  EXPECT_FALSE(db.is_poisoned());
  EXPECT_EQ(journal_batches(fs), std::vector<std::string>{});

  // The largest key is written.
  ASSERT_TRUE(items->insert(bytes(longest_key), bytes("v")).ok());
  EXPECT_EQ(items->get(bytes(longest_key)).value()->chars(), "v");
  ASSERT_TRUE(items->remove(bytes(longest_key)).ok());
  EXPECT_EQ(journal_batches(fs).size(), 2u);
  munmap(huge, kHuge);
}

// A failed hand-over of the journal's buffer poisons the database: that write is neither in
// the memtable nor visible, later writes are refused without touching the journal, and reads
// and scans go on.
TEST(WritePath, FailedPersistPoisons) {
  for (int code : {EIO, ENOSPC}) {
    SCOPED_TRACE(code);
    FaultFileSystem fs;
    CaptureEvents log;
    Database db = open_db(fs);
    auto items = db.keyspace("items").value();
    auto index = db.keyspace("index").value();
    ASSERT_TRUE(items->insert(bytes("a"), bytes("1")).ok());
    const uint64_t seqno = db.shared()->seqno.get();
    const uint64_t visible = db.shared()->snapshot_tracker->visible_seqno().get();

    fs.fail(FsOp::Write, code);
    auto failed = items->insert(bytes("b"), bytes("2"));
    ASSERT_FALSE(failed.ok());
    const auto* io = failed.error().get<TavekError::Io>();
    ASSERT_NE(io, nullptr) << failed.error().debug();
    EXPECT_EQ(io->error.code(), code);
    EXPECT_TRUE(db.is_poisoned());
    EXPECT_EQ(db.shared()->seqno.get(), seqno + 1);  // consumed
    EXPECT_EQ(db.shared()->snapshot_tracker->visible_seqno().get(), visible);
    EXPECT_EQ(items->get(bytes("b")).value(), std::nullopt);
    EXPECT_EQ(log.of("tavek::keyspace").back(),
              "ERROR persist failed, which is a FATAL, and possibly hardware-related, failure: " + io->error.debug());

    const uint64_t writes = fs.calls(FsOp::Write);
    for (int i = 0; i < 2; ++i) {
      auto again = i == 0 ? items->insert(bytes("c"), bytes("3")) : items->remove(bytes("a"));
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().debug(), "Poisoned");
    }
    EXPECT_EQ(index->insert(bytes("x"), bytes("y")).error().debug(), "Poisoned");
    EXPECT_EQ(fs.calls(FsOp::Write), writes);
    EXPECT_EQ(db.shared()->seqno.get(), seqno + 1);
    EXPECT_EQ(items->get(bytes("a")).value()->chars(), "1");
    EXPECT_EQ(testing::keyspace_items(*items), std::vector<std::string>{"a=1"});
  }
}

// A value too large for the journal's buffer (and not compressible) is written at once: a
// failure there is the append's, and poisons the database without the persist line.
TEST(WritePath, FailedAppendPoisons) {
  FaultFileSystem fs;
  CaptureEvents log;
  Database db = open_db(fs);
  auto items = db.keyspace("items").value();
  fs.fail(FsOp::Write, EIO);
  auto failed = items->insert(bytes("k"), testing::noise(20000));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().get<TavekError::Io>()->error.code(), EIO);
  EXPECT_TRUE(db.is_poisoned());
  for (const auto& line : log.of("tavek::keyspace")) EXPECT_EQ(line.find("persist failed"), std::string::npos);
  EXPECT_EQ(items->insert(bytes("k"), bytes("v")).error().debug(), "Poisoned");
}

// With manual_journal_persist the record stays in the journal's buffer: no write call.
TEST(WritePath, ManualJournalPersist) {
  FaultFileSystem fs;
  Database db = open_db(fs);
  KeyspaceCreateOptions options;
  options.manual_journal_persist = true;
  auto manual = testing::create_keyspace(db, "manual", options);
  const uint64_t writes = fs.calls(FsOp::Write);
  ASSERT_TRUE(manual->insert(bytes("k"), bytes("v")).ok());
  ASSERT_TRUE(manual->remove(bytes("j")).ok());
  EXPECT_EQ(fs.calls(FsOp::Write), writes);
  EXPECT_EQ(manual->get(bytes("k")).value()->chars(), "v");
  EXPECT_EQ(journal_batches(fs), std::vector<std::string>{});
  ASSERT_TRUE(db.shared()->journal->persist(journal::PersistMode::Buffer).ok());
  EXPECT_EQ(journal_batches(fs).size(), 2u);
}

// A rotation is asked for once the memtable is larger than max_memtable_size (equal is not
// enough), at most once until a worker takes the request up.
TEST(WritePath, RotationRequests) {
  FaultFileSystem fs;
  Database db = open_db(fs);
  KeyspaceCreateOptions options;
  options.max_memtable_size = 1000;
  auto items = testing::create_keyspace(db, "items", options);
  ASSERT_TRUE(items->insert(bytes("k"), bytes("v")).ok());
  const uint64_t id = items->tree().tree().active_memtable()->id();

  items->check_write_pressure(1000);
  EXPECT_EQ(drain_worker_channel(db), std::vector<std::string>{});
  items->check_write_pressure(1001);
  items->check_write_pressure(5000);
  const std::string rotate = "WorkerMessage:Rotate(items, " + std::to_string(id) + ")";
  EXPECT_EQ(drain_worker_channel(db), std::vector<std::string>{rotate});
  items->check_write_pressure(5000);
  EXPECT_EQ(drain_worker_channel(db), std::vector<std::string>{});

  // Once a worker has taken it up, a write asks again.
  EXPECT_FALSE(items->rotate_memtable(db.shared()->journal->lock_writer().value(), id + 100));
  items->check_write_pressure(5000);
  EXPECT_EQ(drain_worker_channel(db), std::vector<std::string>{rotate});

  // Through a write: 1000 bytes of value put the memtable past the limit.
  EXPECT_FALSE(items->rotate_memtable(db.shared()->journal->lock_writer().value(), id + 100));
  ASSERT_TRUE(items->insert(bytes("big"), bytes(std::string(1000, 'x'))).ok());
  EXPECT_EQ(drain_worker_channel(db), std::vector<std::string>{rotate});
}

// A full worker channel drops the request; the write completes, and a later one asks again.
TEST(WritePath, FullChannelDropsTheRotationRequest) {
  FaultFileSystem fs;
  Database db = open_db(fs);
  KeyspaceCreateOptions options;
  options.max_memtable_size = 1;
  auto items = testing::create_keyspace(db, "items", options);
  auto& sender = db.inner().worker_pool.sender();
  for (size_t i = 0; i < kWorkerChannelCapacity; ++i) ASSERT_EQ(sender.try_send(WorkerMessage::Flush{}), TrySend::Sent);
  ASSERT_TRUE(items->insert(bytes("k"), bytes("v")).ok());
  EXPECT_EQ(items->get(bytes("k")).value()->chars(), "v");
  auto queued = drain_worker_channel(db);
  EXPECT_EQ(queued.size(), kWorkerChannelCapacity);
  EXPECT_EQ(queued.back(), "WorkerMessage:Flush");
  ASSERT_TRUE(items->insert(bytes("k"), bytes("w")).ok());
  EXPECT_EQ(drain_worker_channel(db).size(), 1u);
}

TEST(WritePath, RotateMemtable) {
  FaultFileSystem fs;
  CaptureEvents log;
  Database db = open_db(fs);
  auto items = db.keyspace("items").value();
  const tree::Tree& tree = items->tree().tree();
  auto lock = [&] { return db.shared()->journal->lock_writer().value(); };

  // An empty active memtable: nothing sealed.
  EXPECT_FALSE(items->rotate_memtable(lock(), tree.active_memtable()->id()));
  EXPECT_EQ(log.of("tavek::keyspace").back(), "DEBUG Got no sealed memtable, someone beat us to it");

  ASSERT_TRUE(items->insert(bytes("k"), bytes("v")).ok());
  const uint64_t id = tree.active_memtable()->id();
  // Two requests for one memtable seal it once.
  EXPECT_TRUE(items->rotate_memtable(lock(), id));
  EXPECT_EQ(tree.sealed_memtable_count(), 1u);
  EXPECT_FALSE(items->rotate_memtable(lock(), id));
  EXPECT_EQ(tree.sealed_memtable_count(), 1u);
  EXPECT_EQ(log.of("tavek::keyspace").back(), "DEBUG Rotating keyspace items");
  EXPECT_EQ(items->get(bytes("k")).value()->chars(), "v");
  // The journal lock was handed back.
  EXPECT_TRUE(db.shared()->journal->lock_writer().ok());
}

// A writer stalled behind four sealed memtables leaves once waiting cannot help: when no
// worker is alive, or when the database is poisoned. It logs and sleeps at least once.
TEST(WritePath, WriteStallEndsWhenBackgroundWorkCannotHelp) {
  for (bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned ? "poisoned" : "no worker");
    FaultFileSystem fs;
    CaptureEvents log;
    Database db = open_db(fs);
    auto items = db.keyspace("items").value();
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(items->insert(bytes("k"), bytes("v")).ok());
      ASSERT_NE(items->tree().tree().rotate_memtable(), nullptr);
    }
    if (poisoned) {
      db.alive_workers()->fetch_add(1);  // a worker that never flushes
      db.inner().poison_flag.set_flag();
    }
    items->write_stall();
    EXPECT_EQ(log.of("tavek::keyspace").back(), "DEBUG Halting writes because we have 4+ sealed memtables in items queued up");
    if (poisoned) db.alive_workers()->fetch_sub(1);
  }
}

// An insert that finds four sealed memtables waits in the stall; once a worker's failure
// poisons the database meanwhile, it returns: its write had already succeeded.
TEST(WritePath, PoisoningEndsAStalledInsert) {
  FaultFileSystem fs;
  CaptureEvents log;
  Database db = open_db(fs);
  auto items = db.keyspace("items").value();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(items->insert(bytes("k"), bytes("v")).ok());
    ASSERT_NE(items->tree().tree().rotate_memtable(), nullptr);
  }
  db.alive_workers()->fetch_add(1);  // a worker that will fail instead of flushing
  // The stall logs each round it waits.
  const auto rounds = [&] {
    const auto lines = log.of("tavek::keyspace");
    return std::count(lines.begin(), lines.end(),
                      "DEBUG Halting writes because we have 4+ sealed memtables in items queued up");
  };
  std::atomic<bool> returned{false};
  bool stalled = false, went_on = false;  // the worker's until it is joined
  std::thread worker([&] {
    // Poisons once the insert is in the stall, however long it takes to get there; an insert
    // that returned without stalling ends the wait.
    stalled = wait_until([&] { return rounds() > 0; }, [&] { return returned.load(); });
    db.inner().poison_flag.set_flag();
    // The stall looks at the poison before each later round: a second round logged from here
    // on waits on a poisoned database. A flush of the sealed memtables then ends it, so that
    // the test fails instead of hanging.
    const auto at_poison = rounds();
    went_on = wait_until([&] { return rounds() >= at_poison + 2; }, [&] { return returned.load(); });
    if (went_on) {
      EXPECT_TRUE(items->flush_sealed(db.shared()->snapshot_tracker->watermark()).ok());
    }
  });
  EXPECT_TRUE(items->insert(bytes("stalled"), bytes("w")).ok());
  returned = true;
  worker.join();
  EXPECT_TRUE(stalled) << "the insert did not stall";
  EXPECT_FALSE(went_on) << "the stall went on waiting on a poisoned database";
  db.alive_workers()->fetch_sub(1);
  EXPECT_EQ(items->get(bytes("stalled")).value()->chars(), "w");
  EXPECT_EQ(items->insert(bytes("next"), bytes("x")).error().debug(), "Poisoned");
}

// With 30 level-0 runs a writer waits until compaction brings them below 30; with no worker
// alive it does not wait at all.
TEST(WritePath, WriteStallOnLevelZeroRuns) {
  FaultFileSystem fs;
  Database db = open_db(fs);
  auto items = db.keyspace("items").value();
  for (int i = 0; i < 30; ++i) {  // overlapping key ranges: one run each
    auto ingestion = tree::Ingestion::create(items->tree().tree()).value();
    ASSERT_TRUE(ingestion.write(bytes("a"), bytes("v" + std::to_string(i))).ok());
    ASSERT_TRUE(ingestion.write(bytes("z"), bytes("v")).ok());
    ASSERT_TRUE(std::move(ingestion).finish().ok());
  }
  ASSERT_EQ(items->tree().tree().l0_run_count(), 30u);
  items->write_stall();  // no worker: returns at once

  db.alive_workers()->fetch_add(1);  // a worker that will compact
  std::thread compactor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(items->major_compact().ok());
  });
  items->write_stall();
  EXPECT_LT(items->tree().tree().l0_run_count(), 30u);
  compactor.join();
  db.alive_workers()->fetch_sub(1);
  EXPECT_EQ(items->get(bytes("a")).value()->chars(), "v29");
}

// A child made by fork writes nothing: its writes are refused, and its release leaves the
// parent's journal and lock alone. Real files, so that the child's file work would show.
TEST(WritePath, ForkedChildWritesNothing) {
  TempDir tmp;
  base::fs::FileSystem& fs = base::fs::posix_file_system();
  DatabaseConfig config(tmp.path() / "db");
  config.worker_threads = 1;
  auto db = std::make_unique<Database>(Database::open(config, fs).value());
  auto items = db->keyspace("items").value();
  ASSERT_TRUE(items->insert(bytes("a"), bytes("1")).ok());
  const base::fs::Path journal = tmp.path() / "db" / "0.jnl";
  const base::Bytes before = journal::testing::file_head(fs, journal, 4096);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (items->insert(bytes("b"), bytes("2")).error().debug() != "Poisoned") code |= 1;
    if (items->remove(bytes("a")).error().debug() != "Poisoned") code |= 2;
    if (!items->get(bytes("a")).ok()) code |= 4;
    items.reset();
    db.reset();
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(journal::testing::file_head(fs, journal, 4096), before);
  EXPECT_EQ(Database::open(config, fs).error().debug(), "Locked");
  ASSERT_TRUE(items->insert(bytes("c"), bytes("3")).ok());
  EXPECT_EQ(testing::keyspace_items(*items), (std::vector<std::string>{"a=1", "c=3"}));
}

}  // namespace keyspace_write_path_test
}  // namespace tavek
