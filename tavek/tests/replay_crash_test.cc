// Power cuts at every file-system call of an open that replays journals, and of the flush of
// what it recovered and the retirement of the journals that flush frees: after each cut the
// folder opens again and its keyspaces hold exactly the reference model. The folder holds a
// flushed keyspace, a sealed journal with writes of both keyspaces and a Clear record, and an
// active journal with writes and a torn last batch.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "tavek/database.h"
#include "tavek/testing/database_testing.h"

namespace tavek {
namespace replay_crash_test {

using base::fs::FaultFileSystem;
using base::fs::Path;
using journal::testing::batch;
using journal::testing::cat;
using journal::testing::clear;
using journal::testing::item;
using journal::testing::put_file;
using testing::bytes;
using testing::kDbPath;

using Model = std::map<std::string, std::map<std::string, std::string>>;  // keyspace -> key -> value

// Copies the folder `path` of `from` with everything in it into `to`, durably.
void copy_durably(FaultFileSystem& from, FaultFileSystem& to, const Path& path) {
  journal::testing::make_dir(to, path);
  for (const auto& entry : from.list_dir(path).value()) {
    if (entry.is_dir) {
      copy_durably(from, to, path / entry.name);
    } else {
      put_file(to, path / entry.name, journal::testing::file_bytes(from, path / entry.name));
    }
  }
}

// The starting folder and the model of what it holds.
struct Start {
  FaultFileSystem fs;
  Model model;
};

Start& start() {
  static Start* s = [] {
    auto* out = new Start;
    FaultFileSystem& fs = out->fs;
    Model& m = out->model;
    uint64_t reserved = 0;
    {
      Database db = testing::open_db(fs);
      auto a = db.keyspace("a").value();
      auto b = db.keyspace("b").value();
      auto put = [&](Keyspace& k, const std::string& key, const std::string& value) {
        if (!k.insert(bytes(key), bytes(value)).ok()) base::stop("insert failed");
        m[std::string(k.name())][key] = value;
      };
      put(*a, "flushed", "1");
      put(*a, "both", "table");
      testing::flush(db, *a);
      put(*a, "both", "sealed");
      put(*b, "gone", "cleared");
      put(*b, "kept", "before");
      // Two numbers held back for the batches added to the sealed journal below.
      reserved = db.shared()->seqno.get();
      db.shared()->seqno.fetch_max(reserved + 2);
      testing::seal_journal(db);
      put(*a, "active", "2");
      if (!b->remove(bytes("kept")).ok()) base::stop("remove failed");
      m["b"].erase("kept");
      put(*b, "kept", "after");
    }
    // The zeros behind the batches are cut, so that copies stay small.
    for (const char* name : {"0.jnl", "1.jnl"}) (void)journal::testing::read_all(fs, kDbPath / name);
    // The sealed journal clears "b" and writes to it again; the active one ends torn.
    put_file(fs, kDbPath / "0.jnl",
             cat({journal::testing::file_bytes(fs, kDbPath / "0.jnl"), batch(reserved, {clear(2)}),
                  batch(reserved + 1, {item(2, "fresh", "x")})}));
    m["b"].erase("gone");
    m["b"]["fresh"] = "x";
    const base::Bytes torn = batch(999, {item(1, "torn", "never")});
    put_file(fs, kDbPath / "1.jnl",
             cat({journal::testing::file_bytes(fs, kDbPath / "1.jnl"), base::Bytes(torn.begin(), torn.end() - 4)}));
    return out;
  }();
  return *s;
}

// The keyspaces' items as the model holds them; nothing when a read fails.
std::optional<Model> read_model(const Database& db) {
  Model out;
  for (const char* name : {"a", "b"}) {
    auto keyspace = db.keyspace(name);
    if (!keyspace.ok()) return std::nullopt;
    auto it = (*keyspace)->tree().tree().create_range(tree::read::prefix_to_range({}));
    auto& items = out[name];
    for (;;) {
      auto step = it.next();
      if (!step.ok()) return std::nullopt;
      if (!*step) break;
      items[std::string((*step)->key.user_key.chars())] = std::string((*step)->value.chars());
    }
  }
  return out;
}

// What a worker does with recovered data: the sealed memtables flushed, then the journals
// they free deleted. Stops at the first failure.
void flush_and_retire(const Database& db) {
  for (const char* name : {"a", "b"}) {
    auto keyspace = db.keyspace(name);
    if (!keyspace.ok() || !(*keyspace)->flush_sealed(db.shared()->snapshot_tracker->watermark()).ok()) return;
  }
  (void)db.shared()->journal_manager->write()->maintenance();
}

TEST(ReplayCrash, WithoutACutTheModelComesBack) {
  FaultFileSystem fs;
  copy_durably(start().fs, fs, kDbPath);
  {
    Database db = testing::open_db(fs);
    EXPECT_EQ(read_model(db), start().model);
    EXPECT_EQ(db.shared()->journal_manager->read()->sealed().size(), 1u);
    flush_and_retire(db);
    EXPECT_FALSE(fs.exists(kDbPath / "0.jnl"));
  }
  fs.power_cut();
  Database db = testing::open_db(fs);
  EXPECT_EQ(read_model(db), start().model);
}

TEST(ReplayCrash, PowerCutAtEveryCallOfAReplayingOpenAndItsFlush) {
  uint64_t cuts = 0;
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    FaultFileSystem fs;
    copy_durably(start().fs, fs, kDbPath);
    fs.power_cut_after(n);
    {
      auto db = Database::open(testing::db_config(), fs);
      if (db.ok()) {
        const std::optional<Model> got = read_model(*db);
        if (got) {
          EXPECT_EQ(*got, start().model);
        }
        flush_and_retire(*db);
      }
    }
    const bool cut = fs.power_is_off();
    if (!cut) fs.power_cut();
    fs.restore_power();
    {
      auto db = Database::open(testing::db_config(), fs);
      ASSERT_TRUE(db.ok()) << db.error().debug();
      EXPECT_EQ(read_model(*db), start().model);
    }
    // And once more: what the reopening repaired stays repaired.
    Database db = testing::open_db(fs);
    EXPECT_EQ(read_model(db), start().model);
    if (!cut) break;
    ++cuts;
  }
  EXPECT_GT(cuts, 20u);
}

}  // namespace replay_crash_test
}  // namespace tavek
