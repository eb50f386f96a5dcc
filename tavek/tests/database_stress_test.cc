// Writers on several threads insert and remove through two keyspaces with tiny memtables,
// while two workers rotate, flush and compact them, a reader reads and scans, and the writers
// meet the write stall. Built and run under ThreadSanitizer by the test command; ends on its
// own. Afterwards every key holds its last write, through reads of the open database. The same
// after a reopen, while the workers flush what recovery replayed.
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/thread_testing.h"
#include "tavek/database.h"
#include "tavek/testing/database_testing.h"

namespace tavek {
namespace database_stress_test {

constexpr int kWriters = 4;
constexpr int kPerWriter = 2000;
constexpr int kKeysPerWriter = 150;

std::string key_of(int writer, int i) { return "w" + std::to_string(writer) + "/k" + std::to_string(i % kKeysPerWriter); }
std::string value_of(int writer, int i) { return std::string(size_t(8 + i % 40), char('a' + writer)) + std::to_string(i); }

TEST(DatabaseStress, WritersWorkersAndReadersAgreeOnTheLastWrites) {
  base::fs::FaultFileSystem fs;
  Database db = testing::open_db(fs, 2);
  KeyspaceCreateOptions options;
  options.max_memtable_size = 2048;
  std::shared_ptr<Keyspace> keyspaces[2] = {testing::create_keyspace(db, "items", options),
                                            testing::create_keyspace(db, "index", options)};
  std::atomic<int> finished{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      Keyspace& ks = *keyspaces[w % 2];
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string key = key_of(w, i);
        // Every seventh write of a key removes it; the next one writes it again.
        if (i % 7 == 3) {
          ASSERT_TRUE(ks.remove(base::as_bytes(key)).ok());
        } else {
          ASSERT_TRUE(ks.insert(base::as_bytes(key), base::as_bytes(value_of(w, i))).ok());
        }
      }
      finished.fetch_add(1);
    });
  threads.emplace_back([&] {
    while (finished.load() < kWriters) {
      for (auto& ks : keyspaces) {
        ASSERT_TRUE(ks->get(base::as_bytes(key_of(0, 1))).ok());
        (void)testing::keyspace_items(*ks);
      }
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_FALSE(db.is_poisoned());
  for (int w = 0; w < kWriters; ++w) {
    std::map<std::string, std::optional<std::string>> last;
    for (int i = 0; i < kPerWriter; ++i)
      last[key_of(w, i)] = i % 7 == 3 ? std::nullopt : std::optional<std::string>(value_of(w, i));
    for (const auto& [key, value] : last) {
      auto got = keyspaces[w % 2]->get(base::as_bytes(key)).value();
      ASSERT_EQ(got ? std::optional<std::string>(std::string(got->chars())) : std::nullopt, value) << key;
    }
  }
  // The tiny memtables were sealed, flushed and compacted meanwhile. Under load the workers may
  // still be catching up when the writers end: each keyspace's rotation was asked for, and a
  // flush asks for compactions, so they get there however long it takes (a poisoned database,
  // or a worker gone, ends the wait). How many flushes that takes depends on how far the
  // memtables grew while their rotations waited in the channel (a loaded machine may flush
  // everything in one or two), so only one is required.
  const auto caught_up = [&] {
    for (auto& ks : keyspaces)
      if (ks->tree().tree().current_version().id() == 0u) return false;
    return db.compaction_stats().completed.load() > 0u;
  };
  EXPECT_TRUE(testing::wait_on_workers(db, caught_up))
      << "poisoned: " << db.is_poisoned() << ", workers alive: " << db.alive_workers()->load();
  for (auto& ks : keyspaces) EXPECT_GT(ks->tree().tree().current_version().id(), 0u);
  EXPECT_GT(db.compaction_stats().completed.load(), 0u);
}

// The last database handle goes while writers keep writing through their keyspace handles
// (asking for rotations the workers may or may not take): the teardown ends every worker, and
// every write stays readable through the handles.
TEST(DatabaseStress, TeardownWhileWriting) {
  base::fs::FaultFileSystem fs;
  auto db = std::make_unique<Database>(testing::open_db(fs, 2));
  KeyspaceCreateOptions options;
  options.max_memtable_size = 1024;
  std::shared_ptr<Keyspace> items = testing::create_keyspace(*db, "items", options);
  const AliveWorkers alive = db->alive_workers();
  std::atomic<bool> released{false};
  std::atomic<int> before{0};  // writes both writers made before the release began
  std::atomic<int> ended{0};   // writers gone, a failed one included
  int written[2] = {0, 0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      struct Ended {
        std::atomic<int>& n;
        ~Ended() { n.fetch_add(1); }
      } counted{ended};
      int after = 0;
      int i = 0;
      for (; after < 300; ++i) {
        ASSERT_TRUE(items->insert(base::as_bytes(key_of(w, i)), base::as_bytes(value_of(w, i))).ok());
        if (released.load()) {
          ++after;
        } else if (i < 200) {
          before.fetch_add(1);
        }
      }
      written[w] = i;
    });
  // Both writers are well under way (rotations asked for, the workers at them) before the last
  // handle goes, however slowly they started (a writer that failed ends the wait); they go on
  // writing through and after it.
  wait_until([&] { return before.load() >= 400; }, [&] { return ended.load() > 0; });
  db.reset();
  released = true;
  EXPECT_EQ(alive->load(), 0u);
  for (auto& t : writers) t.join();
  for (int w = 0; w < 2; ++w) {
    std::map<std::string, std::string> last;
    for (int i = 0; i < written[w]; ++i) last[key_of(w, i)] = value_of(w, i);
    for (const auto& [key, value] : last) ASSERT_EQ(items->get(base::as_bytes(key)).value()->chars(), value) << key;
  }
}

// A reopened database's workers flush what recovery put back (sealed memtables from a sealed
// journal, active ones from the active journal) and retire the sealed journal, while writers
// write on and a reader reads. Every key holds its last write, in the open database and once
// more after the next reopen.
TEST(DatabaseStress, WritersWhileTheWorkersFlushWhatRecoveryReplayed) {
  base::fs::FaultFileSystem fs;
  std::map<std::string, std::optional<std::string>> last[2];
  const auto write = [&](Keyspace& ks, int w, int i) {
    const std::string key = key_of(w, i);
    if (i % 7 == 3) {
      ASSERT_TRUE(ks.remove(base::as_bytes(key)).ok());
      last[w % 2][key].reset();
    } else {
      ASSERT_TRUE(ks.insert(base::as_bytes(key), base::as_bytes(value_of(w, i))).ok());
      last[w % 2][key] = value_of(w, i);
    }
  };
  {
    // No worker: everything stays in the journals.
    Database db = testing::open_db(fs, 0);
    KeyspaceCreateOptions options;
    options.max_memtable_size = 2048;
    auto items = testing::create_keyspace(db, "items", options);
    auto index = testing::create_keyspace(db, "index", options);
    for (int i = 0; i < 300; ++i) write(i % 2 ? *index : *items, i % 2, i);
    testing::seal_journal(db);
    for (int i = 300; i < 600; ++i) write(i % 2 ? *index : *items, i % 2, i);
  }
  {
    Database db = testing::open_db(fs, 2);
    std::shared_ptr<Keyspace> keyspaces[2] = {db.keyspace("items").value(), db.keyspace("index").value()};
    std::atomic<int> finished{0};
    std::map<std::string, std::optional<std::string>> written[kWriters];
    std::vector<std::thread> threads;
    for (int w = 2; w < 2 + kWriters; ++w)
      threads.emplace_back([&, w] {
        Keyspace& ks = *keyspaces[w % 2];
        for (int i = 0; i < kPerWriter / 2; ++i) {
          const std::string key = key_of(w, i);
          if (i % 7 == 3) {
            ASSERT_TRUE(ks.remove(base::as_bytes(key)).ok());
            written[w - 2][key].reset();
          } else {
            ASSERT_TRUE(ks.insert(base::as_bytes(key), base::as_bytes(value_of(w, i))).ok());
            written[w - 2][key] = value_of(w, i);
          }
        }
        finished.fetch_add(1);
      });
    threads.emplace_back([&] {
      while (finished.load() < kWriters) {
        for (auto& ks : keyspaces) (void)testing::keyspace_items(*ks);
      }
    });
    for (auto& t : threads) t.join();
    for (int w = 2; w < 2 + kWriters; ++w) last[w % 2].insert(written[w - 2].begin(), written[w - 2].end());
    for (int k = 0; k < 2; ++k)
      for (const auto& [key, value] : last[k]) {
        auto got = keyspaces[k]->get(base::as_bytes(key)).value();
        ASSERT_EQ(got ? std::optional<std::string>(std::string(got->chars())) : std::nullopt, value) << key;
      }
    EXPECT_FALSE(db.is_poisoned());
    // The sealed journal goes once its memtables are flushed, however long the workers take
    // under load (a poisoned database, or a worker gone, ends the wait).
    const base::fs::Path sealed = testing::kDbPath / "0.jnl";
    EXPECT_TRUE(testing::wait_on_workers(db, [&] { return !fs.exists(sealed); }))
        << "poisoned: " << db.is_poisoned() << ", workers alive: " << db.alive_workers()->load();
  }
  Database db = testing::open_db(fs, 0);
  for (int k = 0; k < 2; ++k) {
    auto keyspace = db.keyspace(k == 0 ? "items" : "index").value();
    for (const auto& [key, value] : last[k]) {
      auto got = keyspace->get(base::as_bytes(key)).value();
      ASSERT_EQ(got ? std::optional<std::string>(std::string(got->chars())) : std::nullopt, value) << key;
    }
  }
}

// Writers on several threads write into a database opened with its workers deferred while the
// opening thread finishes its open (start_workers): each write is refused with
// WorkersNotStarted until the journal has been cut and the workers run, and succeeds from then
// on. After a reopen every acknowledged write is there and no refused one is.
TEST(DatabaseStress, WritesRacingADeferredStartAreRefusedOrKept) {
  constexpr int kAcknowledged = 400;
  base::fs::FaultFileSystem fs;
  {
    // A folder to recover, whose journal ends in zeros that the start cuts.
    Database db = testing::open_db(fs, 0);
    ASSERT_TRUE(db.keyspace("items").value()->insert(base::as_bytes("held"), base::as_bytes("1")).ok());
  }
  DatabaseConfig config = testing::db_config(2);
  config.defer_workers = true;
  std::vector<std::string> acked[kWriters];
  std::vector<std::string> refused[kWriters];
  {
    Database db = Database::open(config, fs).value();
    std::shared_ptr<Keyspace> items = db.existing_keyspace("items");
    ASSERT_NE(items, nullptr);
    std::atomic<int> refusing{0};
    std::atomic<int> finished{0};
    std::atomic<bool> started{false};  // start_workers has returned
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        [&] {
          for (int i = 0; int(acked[w].size()) < kAcknowledged; ++i) {
            const std::string key = "w" + std::to_string(w) + "/" + std::to_string(i);
            const bool after_start = started.load();
            auto written = items->insert(base::as_bytes(key), base::as_bytes(value_of(w, i)));
            if (written.ok()) {
              acked[w].push_back(key);
              continue;
            }
            ASSERT_EQ(written.error().debug(), "WorkersNotStarted");
            ASSERT_TRUE(acked[w].empty());  // no refusal once a write was acknowledged
            // Nor once the start has returned: the writer would be refused for ever.
            ASSERT_FALSE(after_start) << key << " refused after start_workers returned";
            if (refused[w].empty()) refusing.fetch_add(1);
            refused[w].push_back(key);
            std::this_thread::yield();
          }
        }();
        finished.fetch_add(1);  // also when an assertion ended the loop
      });
    // Each writer has been refused once (or, were nothing refused, has finished).
    while (refusing.load() + finished.load() < kWriters) std::this_thread::yield();
    ASSERT_TRUE(db.start_workers().ok());
    started = true;
    for (auto& t : writers) t.join();
    EXPECT_FALSE(db.is_poisoned());
  }
  Database db = testing::open_db(fs, 0);
  auto items = db.keyspace("items").value();
  EXPECT_EQ(items->get(base::as_bytes("held")).value()->chars(), "1");
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_FALSE(refused[w].empty());
    for (const std::string& key : acked[w]) ASSERT_TRUE(items->get(base::as_bytes(key)).value().has_value()) << key;
    for (const std::string& key : refused[w]) ASSERT_FALSE(items->get(base::as_bytes(key)).value().has_value()) << key;
  }
}

}  // namespace database_stress_test
}  // namespace tavek
