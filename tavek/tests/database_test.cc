#include "tavek/database.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/stop.h"
#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "base/testing/thread_testing.h"
#include "tavek/folder.h"
#include "tavek/testing/database_testing.h"
#include "tavek/testing/fake_keyspace.h"

namespace tavek {
namespace database_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using base::fs::Path;
using journal::testing::file_bytes;
using journal::testing::put_file;
using testing::db_config;
using testing::bytes;
using testing::kDbPath;
using testing::names_in;
using testing::open_db;

// A missing folder is made with every parent and holds exactly the lock, "keyspaces" with the
// meta keyspace's tree, the first journal and the version marker.
TEST(Database, CreatesAMissingFolder) {
  FaultFileSystem fs;
  CaptureEvents log;
  {
    Database db = open_db(fs, 1);
    EXPECT_EQ(names_in(fs, kDbPath), (std::vector<std::string>{"0.jnl", "keyspaces/", "lock", "version"}));
    EXPECT_EQ(names_in(fs, kDbPath / "keyspaces"), std::vector<std::string>{"0/"});
    EXPECT_TRUE(fs.exists(kDbPath / "keyspaces" / "0" / "current"));
    EXPECT_EQ(file_bytes(fs, kDbPath / "version"), (base::Bytes{'T', 'V', 'K', 3}));
    EXPECT_EQ(fs.metadata(kDbPath / "0.jnl")->size, journal::kJournalPreallocatedSize);
    EXPECT_EQ(db.next_keyspace_id(), 1u);
    EXPECT_FALSE(db.is_poisoned());
    EXPECT_EQ(db.alive_workers()->load(), 1u);
  }
  const auto lines = log.of("tavek::db");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DEBUG cache capacity=32MiB");
  EXPECT_EQ(lines[1], "INFO Creating database at /data/db");
  EXPECT_EQ(lines.back(), "DEBUG Dropping database");
}

// A folder of unrelated files without "version" gets a database among them.
TEST(Database, CreatesAmongOtherFiles) {
  FaultFileSystem fs;
  put_file(fs, kDbPath / "notes.txt", bytes("mine"));
  put_file(fs, kDbPath / "keyspaces" / "README", bytes("also mine"));
  {
    Database db = open_db(fs);
    ASSERT_TRUE(db.keyspace("items").ok());
  }
  EXPECT_EQ(names_in(fs, kDbPath), (std::vector<std::string>{"0.jnl", "keyspaces/", "lock", "notes.txt", "version"}));
  EXPECT_EQ(file_bytes(fs, kDbPath / "notes.txt"), base::Bytes(bytes("mine").begin(), bytes("mine").end()));
  EXPECT_EQ(names_in(fs, kDbPath / "keyspaces"), (std::vector<std::string>{"0/", "1/", "README"}));
}

// Reopening recovers the keyspaces with their ids; asking for one again writes nothing.
TEST(Database, ReopenFindsItsKeyspaces) {
  FaultFileSystem fs;
  {
    Database db = open_db(fs, 2);
    ASSERT_EQ(db.keyspace("items").value()->id(), 1u);
    ASSERT_EQ(db.keyspace("index").value()->id(), 2u);
  }
  CaptureEvents log;
  Database db = open_db(fs, 2);
  EXPECT_EQ(log.of("tavek::db").at(1), "INFO Recovering database at /data/db");
  EXPECT_EQ(db.next_keyspace_id(), 3u);
  EXPECT_EQ(db.inner().shared->keyspaces->read()->size(), 2u);
  const uint64_t opens = fs.calls(FsOp::Open);
  auto items = db.keyspace("items").value();
  EXPECT_EQ(items->id(), 1u);
  EXPECT_EQ(fs.calls(FsOp::Open), opens);
  EXPECT_EQ(db.keyspace("other").value()->id(), 3u);
  EXPECT_TRUE(fs.exists(kDbPath / "lock"));
}

// Another open database holds the folder: an existing one after three tries 100 ms apart, a
// folder being created at once. Once every handle is gone it opens again.
TEST(Database, LockedByAnotherOpenDatabase) {
  FaultFileSystem fs;
  auto first = std::make_unique<Database>(open_db(fs));
  auto items = first->keyspace("items").value();

  EXPECT_EQ(Database::open(db_config(), fs).error().to_string(), "TavekError: Locked");
  EXPECT_EQ(fs.sleeps(), (std::vector<uint32_t>{100, 100}));

  // A folder another database is creating is locked from its first step: tried once.
  {
    DatabaseConfig other("/data/other");
    other.worker_threads = 0;
    journal::testing::make_dir(fs, other.path);
    auto creating = LockedFile::create(fs, other.path / "lock").value();
    EXPECT_EQ(Database::open(other, fs).error().debug(), "Locked");
    EXPECT_EQ(fs.sleeps().size(), 2u);
    EXPECT_FALSE(fs.exists(other.path / "version"));
  }

  // A keyspace handle keeps the lock after the database is gone.
  first.reset();
  EXPECT_EQ(Database::open(db_config(), fs).error().debug(), "Locked");
  ASSERT_TRUE(items->insert(bytes("k"), bytes("v")).ok());
  EXPECT_EQ(items->get(bytes("k")).value()->chars(), "v");
  items.reset();
  // Its write is in the journal, and comes back with the next open.
  Database again = open_db(fs);
  EXPECT_EQ(again.keyspace("items").value()->get(bytes("k")).value()->chars(), "v");
}

TEST(Database, TeardownEndsEveryIdleWorker) {
  FaultFileSystem fs;
  CaptureEvents log;
  AliveWorkers alive;
  {
    Database db = open_db(fs, 4);
    alive = db.alive_workers();
    Database copy = db;  // copies share one state
    ASSERT_TRUE(db.keyspace("items").ok());
  }
  EXPECT_EQ(alive->load(), 0u);
  const auto pool = log.of("tavek::worker_pool");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(std::count(pool.begin(), pool.end(), "DEBUG Worker #" + std::to_string(i) + " closes because DB is dropping"),
              1);
  EXPECT_EQ(log.of("tavek::db").back(), "DEBUG Dropping database");
  EXPECT_EQ(names_in(fs, kDbPath), (std::vector<std::string>{"0.jnl", "keyspaces/", "lock", "version"}));
}

// Slow on the line a worker logs as it takes its Close, before it counts itself gone.
class SlowClosing final : public base::log::Receiver {
 public:
  void receive(const base::log::Event& event) override {
    if (event.text.find("closes because DB is dropping") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

// The last handle goes while the only worker is busy until the teardown has filled the worker
// channel with Closes (or waits to join it), and the worker then takes a while to end after its
// Close: the teardown waits for the worker, never for room in a channel no worker will empty
// again.
TEST(Database, TeardownWhileAWorkerIsBusyEnds) {
  base::log::set_receiver(std::make_shared<SlowClosing>());
  struct Unset {
    ~Unset() { base::log::set_receiver(nullptr); }
  } unset;
  FaultFileSystem fs;
  auto db = std::make_unique<Database>(open_db(fs, 1));
  const AliveWorkers alive = db->alive_workers();
  // The channel as the teardown sees it; a sender more changes nothing it waits for.
  const WorkerSender channel = db->inner().worker_pool.sender();
  auto busy = testing::fake_keyspace("busy");
  busy->hold_compactions();
  // Whatever fails below, the worker is not left waiting in the compaction.
  struct Release {
    testing::FakeKeyspace& keyspace;
    ~Release() { keyspace.release_compactions(); }
  } release{*busy};
  ASSERT_TRUE(db->inner().worker_pool.sender().send(WorkerMessage::Compact{busy}));
  ASSERT_TRUE(testing::wait_on_workers(*db, [&] { return busy->compactions.load() > 0; }))
      << "no worker took the compaction; workers alive: " << alive->load();
  // On a thread of its own, waited for a bounded while: a teardown that blocks fails the test
  // instead of hanging it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> released = done->get_future();
  const auto returned = [&] { return released.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  std::atomic<pid_t> teardown{0};
  std::thread([db = std::move(db), done, &teardown]() mutable {
    teardown.store(thread_id());
    db.reset();
    done->set_value();
  }).detach();
  // The worker stays busy until the teardown has found the channel full (or waits to join the
  // worker, where a full channel can no longer hold it up); a teardown that returned, or a
  // worker gone, ends the wait.
  const auto joins_the_worker = [&] {
    const pid_t t = teardown.load();
    return t != 0 && waits_to_join(t, busy->compacting_thread.load()) == true;
  };
  EXPECT_TRUE(wait_until([&] { return channel.len() >= kWorkerChannelCapacity || joins_the_worker(); },
                         [&] { return returned() || alive->load() == 0; }))
      << "the channel holds " << channel.len() << " messages";
  EXPECT_FALSE(returned()) << "the teardown returned while its worker was busy";
  EXPECT_EQ(alive->load(), 1u);
  busy->release_compactions();
  ASSERT_EQ(released.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(alive->load(), 0u);
  EXPECT_EQ(busy->compactions.load(), 1);
}

TEST(Database, TemporaryDatabaseDeletesItsFolder) {
  FaultFileSystem fs;
  CaptureEvents log;
  DatabaseConfig config = db_config(2);
  config.temporary = true;
  {
    Database db = Database::open(config, fs).value();
    ASSERT_TRUE(db.keyspace("items").value()->insert(bytes("k"), bytes("v")).ok());
  }
  EXPECT_FALSE(fs.exists(kDbPath));
  EXPECT_TRUE(fs.exists(kDbPath.parent_path()));
  EXPECT_EQ(log.of("tavek::db").back(), "INFO Deleting database because temporary=true: /data/db");

  // A failed deletion is a warning; the teardown completes.
  {
    Database db = Database::open(config, fs).value();
    fs.fail_always(FsOp::RemoveFile, EIO);
  }
  fs.clear_faults();
  EXPECT_TRUE(fs.exists(kDbPath / "version"));
  EXPECT_EQ(log.of("tavek::db").back().rfind("WARN Failed to clean up path: /data/db - ", 0), 0u);
}

// A tampered version marker refuses the database with the exact error before anything is
// touched: the folder holds the same entries and bytes afterwards, and the lock was not taken.
TEST(Database, TamperedMarkerChangesNothing) {
  struct Case {
    std::string marker;
    std::string error;
  };
  const Case cases[] = {
      {std::string("TVK\x01", 4), "InvalidVersion(Some(V1))"},
      {std::string("TVK\x02", 4), "InvalidVersion(Some(V2))"},
      {"TVK", "InvalidVersion(None)"},
      {"garbage!", "InvalidVersion(None)"},
      {"", "InvalidVersion(None)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FaultFileSystem fs;
    { Database db = open_db(fs); }
    put_file(fs, kDbPath / "version", bytes(c.marker));
    const auto names = names_in(fs, kDbPath);
    const base::Bytes journal = file_bytes(fs, kDbPath / "0.jnl");
    const uint64_t locks = fs.calls(FsOp::Lock);
    EXPECT_EQ(Database::open(db_config(), fs).error().debug(), c.error);
    EXPECT_EQ(names_in(fs, kDbPath), names);
    EXPECT_EQ(file_bytes(fs, kDbPath / "0.jnl"), journal);
    EXPECT_EQ(file_bytes(fs, kDbPath / "version"), base::Bytes(c.marker.begin(), c.marker.end()));
    EXPECT_EQ(fs.calls(FsOp::Lock), locks);
  }
}

// A creation cut short after its marker, before the meta keyspace's tree, opens: the meta
// tree is created on the way. Recovery counts ids from above 1 (the meta keyspace's 0 and
// the first id a creation would have given).
TEST(Database, MarkerWithoutMetaTreeOpens) {
  FaultFileSystem fs;
  {
    auto folder = create_database_folder(fs, db_config());
    ASSERT_TRUE(folder.ok()) << folder.error().debug();
  }
  Database db = open_db(fs);
  EXPECT_EQ(db.next_keyspace_id(), 2u);
  EXPECT_EQ(db.keyspace("items").value()->id(), 2u);
  EXPECT_EQ(db.meta_keyspace().name_of(2).value(), "items");
}

// The failures of the creation steps are returned as they are; what was made stays, and the
// next open makes the folder again.
TEST(Database, CreationFailures) {
  struct Case {
    const char* what;
    FsOp op;
    uint64_t skip;
    std::string error;  // the start of the error's debug form
    uint64_t first_id;  // after a marker was written the next open recovers
  };
  const Case cases[] = {
      {"folder", FsOp::CreateDir, 0, "Io(Os { op: \"mkdir\"", 1},
      {"lock", FsOp::Lock, 0, "Io(Os { op: \"flock\"", 1},
      {"journal", FsOp::SetLen, 0, "Io(Os { op: \"ftruncate\"", 1},
      {"marker", FsOp::Rename, 0, "Io(Os { op: \"rename\"", 1},
      {"meta tree", FsOp::CreateDir, 4, "Storage(Io(Os { op: \"mkdir\"", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultFileSystem fs;
    fs.fail(c.op, EIO, c.skip);
    auto failed = Database::open(db_config(1), fs);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().debug().rfind(c.error, 0), 0u) << failed.error().debug();
    Database db = open_db(fs, 1);
    EXPECT_EQ(db.keyspace("items").value()->id(), c.first_id);
  }
}

// A power cut at any file-system call of creating a database and two keyspaces leaves a folder
// that opens; every keyspace whose creation returned is there with its id.
TEST(Database, PowerCutDuringCreation) {
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    FaultFileSystem fs;
    std::vector<std::string> created;
    fs.power_cut_after(n);
    {
      auto db = Database::open(db_config(1), fs);
      if (db.ok()) {
        for (const char* name : {"items", "index"})
          if (db->keyspace(name).ok()) created.push_back(name);
      }
    }
    const bool cut = fs.power_is_off();
    if (!cut) fs.power_cut();
    fs.restore_power();
    Database db = open_db(fs, 1);
    for (size_t i = 0; i < created.size(); ++i)
      EXPECT_EQ(db.meta_keyspace().name_of(i + 1).value(), created[i]);
    auto items = db.keyspace("items");
    ASSERT_TRUE(items.ok()) << items.error().debug();
    auto index = db.keyspace("index");
    ASSERT_TRUE(index.ok()) << index.error().debug();
    EXPECT_NE(items.value()->id(), index.value()->id());
    ASSERT_TRUE(items.value()->insert(bytes("k"), bytes("v")).ok());
    if (!cut) {
      EXPECT_EQ(created, (std::vector<std::string>{"items", "index"}));
      break;
    }
  }
}

// A poisoned lock met by the teardown is logged and passed; the teardown completes.
TEST(Database, TeardownGoesOnPastPoisonedLocks) {
  FaultFileSystem fs;
  CaptureEvents log;
  AliveWorkers alive;
  {
    Database db = open_db(fs, 2);
    alive = db.alive_workers();
    auto poison = [](auto& lock) {
      try {
        auto held = lock.write();
        base::stop("a holder stopped");
      } catch (const base::Stop&) {
      }
    };
    poison(*db.shared()->keyspaces);
    poison(*db.shared()->journal_manager);
  }
  EXPECT_EQ(alive->load(), 0u);
  const auto lines = log.of("tavek::db");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR lock is poisoned"), 2);
}

// An insert whose journal write fails (at any write of a run of inserts, EIO or ENOSPC)
// returns Io and poisons; every later write is refused without a file-system call, reads and
// scans go on, and the journal holds exactly the writes acknowledged before it, which the
// reopened database has.
TEST(Database, FailedJournalWriteAtEveryInsert) {
  constexpr int kInserts = 6;
  for (int code : {EIO, ENOSPC}) {
    for (int n = 0; n < kInserts; ++n) {
      SCOPED_TRACE(std::to_string(code) + " at insert " + std::to_string(n));
      FaultFileSystem fs;
      std::vector<std::string> acknowledged;
      {
        Database db = open_db(fs, 1);
        auto items = db.keyspace("items").value();
        const uint64_t writes = fs.calls(FsOp::Write);
        fs.fail(FsOp::Write, code, uint64_t(n));
        for (int i = 0; i < kInserts; ++i) {
          const std::string key = "k" + std::to_string(i);
          auto r = items->insert(bytes(key), bytes("v"));
          if (i < n) {
            ASSERT_TRUE(r.ok()) << r.error().debug();
            acknowledged.push_back(key + "=v");
          } else if (i == n) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().get<TavekError::Io>()->error.code(), code);
          } else {
            EXPECT_EQ(r.error().debug(), "Poisoned");
          }
        }
        EXPECT_TRUE(db.is_poisoned());
        EXPECT_EQ(fs.calls(FsOp::Write) - writes, uint64_t(n) + 1);
        EXPECT_EQ(testing::keyspace_items(*items), acknowledged);
        EXPECT_EQ(items->remove(bytes("k0")).error().debug(), "Poisoned");
      }
      fs.clear_faults();
      std::vector<std::string> journal;
      for (const auto& b : journal::testing::read_all(fs, kDbPath / "0.jnl").batches)
        journal.push_back(b.substr(b.find("/") + 1, b.size() - b.find("/") - 5));
      EXPECT_EQ(journal, acknowledged);
      // The reopened database has every acknowledged write, healthy again.
      Database db = open_db(fs, 1);
      auto items = db.keyspace("items").value();
      EXPECT_EQ(testing::keyspace_items(*items), acknowledged);
      EXPECT_FALSE(db.is_poisoned());
      ASSERT_TRUE(items->insert(bytes("after"), bytes("v")).ok());
    }
  }
}

// A worker whose flush fails poisons the database: writes are refused from then on, and what
// the failed flush held is still read from its sealed memtable.
TEST(Database, FailingFlushPoisons) {
  FaultFileSystem fs;
  CaptureEvents log;
  Database db = open_db(fs, 1);
  KeyspaceCreateOptions options;
  options.max_memtable_size = 100;
  auto items = testing::create_keyspace(db, "items", options);
  fs.fail_always(FsOp::Open, EIO);
  ASSERT_TRUE(items->insert(bytes("k"), bytes(std::string(200, 'v'))).ok());
  // The worker's flush poisons it, however long the worker takes to get there. A worker that
  // ended without poisoning, or that went on after its flush failed (it takes a compaction sent
  // once the failure was logged), can no longer poison it.
  const auto flush_failed = [&] {
    const auto lines = log.of("tavek::flush::worker");
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ERROR"); });
  };
  const auto probe = testing::fake_keyspace("probe");
  ASSERT_TRUE(testing::wait_on_workers(db, [&] { return db.is_poisoned() || flush_failed(); }))
      << "the flush never failed; workers alive: " << db.alive_workers()->load();
  ASSERT_EQ(db.inner().worker_pool.sender().try_send(WorkerMessage::Compact{probe}), TrySend::Sent);
  testing::wait_on_workers(db, [&] { return probe->compactions.load() > 0; });
  ASSERT_TRUE(db.is_poisoned()) << "workers alive: " << db.alive_workers()->load()
                                << ", compactions after the failed flush: " << probe->compactions.load();
  fs.clear_faults();
  EXPECT_EQ(items->insert(bytes("j"), bytes("w")).error().debug(), "Poisoned");
  EXPECT_EQ(items->get(bytes("k")).value()->size(), 200u);
  EXPECT_EQ(testing::keyspace_items(*items), std::vector<std::string>{"k=" + std::string(200, 'v')});
  EXPECT_EQ(items->tree().tree().sealed_memtable_count(), 1u);
  // The failed worker counts itself gone just after it poisoned the database; one that went on
  // instead takes the compaction.
  EXPECT_TRUE(wait_until([&] { return db.alive_workers()->load() == 0; },
                         [&] { return probe->compactions.load() > 0; }))
      << "a worker went on after its flush failed";
  const auto flush = log.of("tavek::flush::worker");
  ASSERT_FALSE(flush.empty());
  EXPECT_EQ(flush.back().rfind("ERROR Flush error: Io(Os { op: \"open\"", 0), 0u) << flush.back();
  EXPECT_EQ(log.of("tavek::worker_pool").back().rfind("ERROR Worker #0 crashed: Storage(Io(Os { op: \"open\"", 0), 0u);
}

// Reopen has every acknowledged write: three keyspaces written and overwritten with tiny
// memtables while two workers rotate, flush and compact, the database released and reopened
// in cycles (its recovered memtables flushed by the next cycle's workers), compared each time
// with a reference map.
TEST(Database, ReopenHasEveryAcknowledgedWrite) {
  FaultFileSystem fs;
  std::map<std::string, std::map<std::string, std::string>> model;
  uint64_t op = 0;
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    Database db = open_db(fs, 2);
    for (const char* name : {"a", "b", "c"}) {
      std::shared_ptr<Keyspace> keyspace;
      if (cycle == 0) {
        KeyspaceCreateOptions options;
        options.max_memtable_size = 2048;
        keyspace = testing::create_keyspace(db, name, options);
      } else {
        keyspace = db.keyspace(name).value();
      }
      std::vector<std::string> want;
      for (const auto& [k, v] : model[name]) want.push_back(k + "=" + v);
      EXPECT_EQ(testing::keyspace_items(*keyspace), want) << name;
      for (int i = 0; i < 150; ++i, ++op) {
        const std::string key = "k" + std::to_string(op * 7919 % 97);
        if (op % 5 == 2) {
          ASSERT_TRUE(keyspace->remove(bytes(key)).ok());
          model[name].erase(key);
        } else {
          const std::string value = "v" + std::to_string(op) + std::string(op % 90, 'x');
          ASSERT_TRUE(keyspace->insert(bytes(key), bytes(value)).ok());
          model[name][key] = value;
        }
      }
    }
  }
  Database db = open_db(fs);
  for (const char* name : {"a", "b", "c"}) {
    std::vector<std::string> want;
    for (const auto& [k, v] : model[name]) want.push_back(k + "=" + v);
    EXPECT_EQ(testing::keyspace_items(*db.keyspace(name).value()), want) << name;
  }
}

// Opened with its workers deferred, a new database, or a recovered one whose sealed journal
// left a sealed memtable, starts no worker and queues nothing, and released so it has changed
// no file: nothing flushed, retired or cut. Once started, the journals are cut and the workers
// flush the memtable and retire the sealed journal, as at an open that starts them at once.
TEST(Database, DeferredWorkersRunOnlyOnceStarted) {
  FaultFileSystem fs;
  DatabaseConfig config = db_config(2);
  config.defer_workers = true;
  {
    Database db = Database::open(config, fs).value();
    EXPECT_EQ(db.alive_workers()->load(), 0u);
    ASSERT_TRUE(db.start_workers().ok());
    EXPECT_EQ(db.alive_workers()->load(), 2u);
  }
  Path tables;
  {
    Database db = open_db(fs);
    auto items = db.keyspace("items").value();
    tables = kDbPath / "keyspaces" / std::to_string(items->id()) / "tables";
    ASSERT_TRUE(items->insert(bytes("a"), bytes("1")).ok());
    testing::seal_journal(db);
    ASSERT_TRUE(items->insert(bytes("b"), bytes("2")).ok());
  }
  const auto written = testing::folder_contents(fs, kDbPath);
  {
    CaptureEvents log;
    Database db = Database::open(config, fs).value();
    auto items = db.keyspace("items").value();
    EXPECT_EQ(db.alive_workers()->load(), 0u);
    EXPECT_EQ(db.shared()->flush_task_receiver.len(), 0u);
    EXPECT_EQ(db.inner().worker_pool.receiver().len(), 0u);
    EXPECT_EQ(items->tree().tree().sealed_memtable_count(), 1u);
    EXPECT_EQ(db.shared()->journal_manager->read()->sealed().size(), 1u);
    EXPECT_EQ(testing::keyspace_items(*items), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(log.of("tavek::worker_pool"), std::vector<std::string>{});
  }
  // Not even the journals' zeros behind their last batches are cut.
  EXPECT_EQ(testing::changes(written, testing::folder_contents(fs, kDbPath)), std::vector<std::string>{});

  Database db = Database::open(config, fs).value();
  ASSERT_TRUE(db.start_workers().ok());
  EXPECT_LT(fs.metadata(kDbPath / "1.jnl")->size, written.at("1.jnl").size());
  EXPECT_EQ(db.alive_workers()->load(), 2u);
  auto items = db.keyspace("items").value();
  for (int i = 0; i < 6000 && (fs.exists(kDbPath / "0.jnl") || items->tree().tree().sealed_memtable_count() != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(items->tree().tree().sealed_memtable_count(), 0u);
  EXPECT_EQ(names_in(fs, tables).size(), 1u);
  EXPECT_EQ(names_in(fs, kDbPath), (std::vector<std::string>{"1.jnl", "keyspaces/", "lock", "version"}));
  EXPECT_EQ(testing::keyspace_items(*items), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(stop_message([&] { (void)db.start_workers(); }), "workers already started");
}

// Opened with its workers deferred, a database refuses every write until start_workers has
// finished its open: an insert, a removal and a keyspace creation each get WorkersNotStarted
// and change nothing (no sequence number, no keyspace id, no file, no poison); a keyspace that
// exists is still handed out and read. Then either the workers start and the same writes
// succeed, or the database is released unstarted. A reopen, after a power cut once the started
// writes were synced, holds what the folder held plus exactly the writes made after the start.
TEST(Database, DeferredDatabaseRefusesEveryWriteUntilStarted) {
  struct Case {
    const char* name;
    bool recovered;  // a folder holding a database with "items" {a=1, b=2, c=3}, or none
    bool start;
  };
  const Case cases[] = {
      {"new, then started", false, true},
      {"new, released unstarted", false, false},
      {"recovered, then started", true, true},
      {"recovered, released unstarted", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    if (c.recovered) {
      Database db = open_db(fs);
      auto items = db.keyspace("items").value();
      for (const auto& [k, v] : {std::pair{"a", "1"}, {"b", "2"}, {"c", "3"}})
        ASSERT_TRUE(items->insert(bytes(k), bytes(v)).ok());
    }
    const std::vector<std::string> held = c.recovered ? std::vector<std::string>{"a=1", "b=2", "c=3"}
                                                      : std::vector<std::string>{};
    DatabaseConfig config = db_config(1);
    config.defer_workers = true;
    std::optional<Database> db = Database::open(config, fs).value();
    const auto before = testing::folder_contents(fs, kDbPath);
    const uint64_t seqno = db->shared()->seqno.get();
    const uint64_t next_id = db->next_keyspace_id();
    std::shared_ptr<Keyspace> items = db->existing_keyspace("items");
    ASSERT_EQ(items != nullptr, c.recovered);
    EXPECT_EQ(db->existing_keyspace("extra"), nullptr);

    EXPECT_EQ(db->keyspace("extra").error().to_string(), "TavekError: WorkersNotStarted");
    if (items) {
      EXPECT_EQ(db->keyspace("items").value(), items);
      EXPECT_EQ(items->insert(bytes("d"), bytes("4")).error().debug(), "WorkersNotStarted");
      EXPECT_EQ(items->remove(bytes("a")).error().debug(), "WorkersNotStarted");
      EXPECT_EQ(testing::keyspace_items(*items), held);
      EXPECT_EQ(items->get(bytes("a")).value()->chars(), "1");
    }
    EXPECT_EQ(db->shared()->seqno.get(), seqno);
    EXPECT_EQ(db->next_keyspace_id(), next_id);
    EXPECT_EQ(db->existing_keyspace("extra"), nullptr);
    EXPECT_FALSE(db->is_poisoned());
    EXPECT_EQ(testing::changes(before, testing::folder_contents(fs, kDbPath)), std::vector<std::string>{});

    std::vector<std::string> want = held;
    if (c.start) {
      ASSERT_TRUE(db->start_workers().ok());
      ASSERT_TRUE(db->keyspace("extra").ok());
      if (!items) items = db->keyspace("items").value();
      ASSERT_TRUE(items->insert(bytes("d"), bytes("4")).ok());
      ASSERT_TRUE(items->remove(bytes("a")).ok());
      want = c.recovered ? std::vector<std::string>{"b=2", "c=3", "d=4"} : std::vector<std::string>{"d=4"};
      ASSERT_TRUE(db->shared()->journal->persist(journal::PersistMode::SyncAll).ok());
      fs.power_cut();
      items.reset();
      db.reset();
      fs.restore_power();
    } else {
      items.reset();
      db.reset();
      // Not even the journal's zeros behind its last batch are cut.
      EXPECT_EQ(testing::changes(before, testing::folder_contents(fs, kDbPath)), std::vector<std::string>{});
    }

    Database reopened = open_db(fs);
    EXPECT_FALSE(reopened.is_poisoned());
    EXPECT_EQ(reopened.existing_keyspace("extra") != nullptr, c.start);
    auto reread = reopened.existing_keyspace("items");
    ASSERT_EQ(reread != nullptr, c.start || c.recovered);
    if (reread) {
      EXPECT_EQ(testing::keyspace_items(*reread), want);
    }
  }
}

}  // namespace database_test
}  // namespace tavek
