// Power cuts at every file-system call of a write, a flush, a compaction and a journal
// retirement, the workers' tasks driven one tick at a time on the test's thread: the database
// reopens without error and holds every write made durable before the operation (in tables,
// or in a synced journal), and the operation's own writes either wholly or not at all. The
// reopened database takes a write.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/stop.h"
#include "tavek/testing/database_testing.h"
#include "tavek/worker_pool.h"

namespace tavek {
namespace database_crash_test {

using base::fs::FaultFileSystem;
using testing::bytes;
using State = std::map<std::string, std::string>;

// A database with no worker threads and the keyspace "items"; `drain` runs the work it queued.
struct Driver {
  explicit Driver(FaultFileSystem& fs) : db(testing::open_db(fs)) {
    auto found = db.keyspace("items");
    if (!found.ok()) base::stop("keyspace failed: " + found.error().debug());
    items = std::move(found).value();
  }
  Driver(FaultFileSystem& fs, KeyspaceCreateOptions options) : db(testing::open_db(fs)) {
    items = testing::create_keyspace(db, "items", std::move(options));
  }

  // Ticks a worker until no message is queued; the first error ends it.
  TavekResult<void> drain() {
    DatabaseInner& inner = db.inner();
    WorkerState w{db.shared(), inner.worker_pool.receiver(), inner.worker_pool.sender(), inner.compaction_stats,
                  1, 0, inner.poison_flag, inner.alive};
    while (auto message = inner.worker_pool.receiver().try_recv()) {
      inner.worker_pool.sender().send(std::move(*message));
      auto tick = worker_tick(w);
      if (!tick.ok()) return std::move(tick).error();
    }
    return {};
  }
  // Seals the memtable and flushes it, as a worker does for a rotation request.
  TavekResult<void> flush() {
    items->request_rotation();
    return drain();
  }
  void put(const std::string& key, const std::string& value, State& state) {
    if (!items->insert(bytes(key), bytes(value)).ok()) base::stop("insert failed");
    state[key] = value;
  }
  void remove(const std::string& key, State& state) {
    if (!items->remove(bytes(key)).ok()) base::stop("remove failed");
    state.erase(key);
  }
  // Hands the journal to the disk: its writes so far are durable.
  void sync_journal() {
    if (!db.shared()->journal->persist(journal::PersistMode::SyncAll).ok()) base::stop("sync failed");
  }

  Database db;
  std::shared_ptr<Keyspace> items;
};

State read_all(const Keyspace& keyspace) {
  State out;
  for (const auto& [k, v] : testing::tree_items(keyspace.tree().tree()))
    out[std::string(base::as_chars(k))] = std::string(base::as_chars(v));
  return out;
}

std::string describe(const State& s) {
  std::string out;
  for (const auto& [k, v] : s) out += k + "=" + v + " ";
  return out;
}

// Cuts the power unless the armed cut happened, brings it back and reopens; expects the
// reopened state to be one of `allowed` and the database to take a write. Returns whether the
// armed cut happened during the operation.
bool reopen_and_check(FaultFileSystem& fs, std::optional<Driver>& driver, const std::vector<State>& allowed) {
  const bool cut = fs.power_is_off();
  driver.reset();
  if (!cut) fs.power_cut();
  fs.restore_power();
  auto db = Database::open(testing::db_config(), fs);
  if (!db.ok()) {
    ADD_FAILURE() << "reopen failed: " << db.error().debug();
    return cut;
  }
  auto items = db->keyspace("items");
  if (!items.ok()) {
    ADD_FAILURE() << "items failed: " << items.error().debug();
    return cut;
  }
  const State got = read_all(**items);
  bool found = false;
  for (const State& s : allowed) found = found || s == got;
  EXPECT_TRUE(found) << describe(got);
  EXPECT_TRUE((*items)->insert(bytes("after"), bytes("cut")).ok());
  EXPECT_EQ(read_all(**items).at("after"), "cut");
  return cut;
}

// Runs `trial` (setup, the cut armed after `n` calls, the operation, reopen_and_check) for n =
// 0, 1, 2, ... on a new file system each, until a trial's operation ran without the cut.
template <typename Trial>
void cut_at_every_call(Trial trial) {
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    FaultFileSystem fs;
    std::optional<Driver> d;
    if (!trial(fs, d, n) || ::testing::Test::HasFatalFailure()) break;
  }
}

// What survives a cut before the operation: writes flushed to a table, and later ones in the
// synced journal.
State durable_base(Driver& d) {
  State out;
  d.put("a", "1", out);
  d.put("b", "2", out);
  d.put("c", "3", out);
  if (!d.flush().ok()) base::stop("flush failed");
  d.put("d", "4", out);
  d.remove("a", out);
  d.sync_journal();
  return out;
}

TEST(DatabaseCrash, APowerCutAtAnyCallOfAWriteKeepsEveryDurableWrite) {
  cut_at_every_call([&](FaultFileSystem& fs, std::optional<Driver>& d, uint64_t n) {
    d.emplace(fs);
    const State base = durable_base(*d);
    State written = base;
    written["w"] = "x";
    fs.power_cut_after(n);
    const bool acknowledged = d->items->insert(bytes("w"), bytes("x")).ok();
    EXPECT_EQ(acknowledged, !fs.power_is_off());
    return reopen_and_check(fs, d, {base, written});
  });
}

TEST(DatabaseCrash, APowerCutAtAnyCallOfAFlushLeavesItsMemtableWholeOrNotAtAll) {
  cut_at_every_call([&](FaultFileSystem& fs, std::optional<Driver>& d, uint64_t n) {
    d.emplace(fs);
    const State base = durable_base(*d);
    State flushed = base;
    d->put("e", "5", flushed);
    d->remove("b", flushed);
    d->put("c", "33", flushed);
    fs.power_cut_after(n);
    const bool done = d->flush().ok();
    EXPECT_TRUE(done || fs.power_is_off());
    // Unsynced journal writes are gone with the power unless the flush made them durable.
    return reopen_and_check(fs, d, {base, flushed});
  });
}

TEST(DatabaseCrash, APowerCutAtAnyCallOfACompactionChangesNoRead) {
  cut_at_every_call([&](FaultFileSystem& fs, std::optional<Driver>& d, uint64_t n) {
    d.emplace(fs);
    State live;
    // Four level-0 tables that overwrite and delete each other's keys.
    for (int t = 0; t < 4; ++t) {
      for (int k = 0; k < 6; ++k) d->put("k" + std::to_string((k * 3 + t) % 8), "t" + std::to_string(t), live);
      d->remove("k" + std::to_string(t), live);
      if (!d->flush().ok()) base::stop("flush failed");
    }
    d->put("j", "journal", live);
    d->sync_journal();
    fs.power_cut_after(n);
    const bool done = d->items->major_compact().ok();
    EXPECT_TRUE(done || fs.power_is_off());
    return reopen_and_check(fs, d, {live});
  });
}

// A journal retirement as a worker runs it once the journal has grown past its sealing size
// (here sealed without waiting for that size): the journal is sealed with the keyspace's
// memtable watermark and a new one started, the memtable is flushed, and the sealed journal,
// whose writes the table now holds, is deleted.
TEST(DatabaseCrash, APowerCutAtAnyCallOfAJournalRetirementLosesNoWrite) {
  cut_at_every_call([&](FaultFileSystem& fs, std::optional<Driver>& d, uint64_t n) {
    d.emplace(fs);
    State written = durable_base(*d);
    d->put("e", "5", written);
    d->remove("b", written);
    d->sync_journal();
    const std::shared_ptr<DatabaseShared>& shared = d->db.shared();
    fs.power_cut_after(n);
    const bool done = [&] {
      auto journal = shared->journal->lock_writer();
      if (!journal.ok()) return false;
      const uint64_t watermark = d->items->highest_memtable_seqno().value();
      auto manager = shared->journal_manager->write();
      if (!manager->rotate_journal(**journal, {{d->items, watermark}}).ok()) return false;
      return true;
    }() && d->flush().ok();
    if (!fs.power_is_off()) {
      EXPECT_TRUE(done);
      fs.restore_power();  // disarms the cut that the operation did not reach
      EXPECT_EQ(testing::names_in(fs, testing::kDbPath),
                (std::vector<std::string>{"1.jnl", "keyspaces/", "lock", "version"}));
    }
    return reopen_and_check(fs, d, {written});
  });
}

}  // namespace database_crash_test
}  // namespace tavek
