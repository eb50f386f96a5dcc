#include "tavek/replay.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "tavek/database.h"
#include "tavek/testing/database_testing.h"

namespace tavek {
namespace replay_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using base::fs::Path;
using journal::testing::batch;
using journal::testing::cat;
using journal::testing::clear;
using journal::testing::item;
using journal::testing::put_file;
using journal::testing::read_all;
using testing::bytes;
using testing::kDbPath;
using testing::keyspace_items;
using testing::names_in;
using testing::open_db;

using Journals = std::vector<std::pair<std::string, base::Bytes>>;
constexpr uint8_t kValue = 0, kTombstone = 1, kWeakTombstone = 2, kIndirection = 4;

// A closed database with the keyspaces "a" (id 1) and "b" (id 2), `prepare` run on it before
// it closes; then its journal files replaced by `journals` (name, content).
void make_db(FaultFileSystem& fs, const Journals& journals, const std::function<void(Database&)>& prepare = {}) {
  {
    Database db = open_db(fs);
    ASSERT_EQ(db.keyspace("a").value()->id(), 1u);
    ASSERT_EQ(db.keyspace("b").value()->id(), 2u);
    if (prepare) prepare(db);
  }
  for (const std::string& name : names_in(fs, kDbPath))
    if (name.size() > 4 && name.substr(name.size() - 4) == ".jnl") {
      ASSERT_TRUE(fs.remove_file(kDbPath / name).ok());
    }
  for (const auto& [name, content] : journals) put_file(fs, kDbPath / name, content);
}

// The work recovery queued for the workers: flush tasks, then worker messages.
std::vector<std::string> queued(const Database& db) {
  std::vector<std::string> out;
  while (auto task = db.shared()->flush_task_receiver.try_recv())
    out.push_back("flush " + std::string((*task)->name()));
  while (auto m = db.inner().worker_pool.receiver().try_recv()) out.push_back(m->to_string());
  return out;
}

// "(path, size, [keyspace=seqno...])" of every sealed journal the manager holds.
std::vector<std::string> manager_entries(const Database& db) {
  std::vector<std::string> out;
  for (const auto& j : db.shared()->journal_manager->read()->sealed()) {
    std::string marks;
    for (const auto& w : j.watermarks)
      marks += (marks.empty() ? "" : " ") + std::string(w.keyspace->name()) + "=" + std::to_string(w.seqno);
    out.push_back(j.path.filename().string() + " " + std::to_string(j.size_in_bytes) + " [" + marks + "]");
  }
  return out;
}

std::string value_of(const Keyspace& keyspace, std::string_view key) {
  auto got = keyspace.get(bytes(key)).value();
  return got ? std::string(got->chars()) : "<none>";
}

// The sequence numbers held by the sealed memtables of `keyspace`, oldest first.
std::vector<uint64_t> sealed_highest(const Keyspace& keyspace) {
  std::vector<uint64_t> out;
  const auto sv = keyspace.tree().tree().get_version_for_snapshot(UINT64_MAX);
  for (const auto& m : sv.sealed_memtables.memtables()) out.push_back(m->highest_seqno());
  return out;
}

// Writes made before and after a journal was sealed come back: the sealed journal's into
// sealed memtables queued for flush, the active one's into the active memtables; the sealed
// journal is handed to the journal manager with the keyspaces it holds writes of; the counter
// continues above the last write.
TEST(Replay, SealedThenActiveJournal) {
  FaultFileSystem fs;
  uint64_t b_seqno, x_seqno, last_seqno;
  {
    Database db = open_db(fs);
    auto items = db.keyspace("items").value();
    auto index = db.keyspace("index").value();
    ASSERT_TRUE(items->insert(bytes("a"), bytes("1")).ok());
    ASSERT_TRUE(index->insert(bytes("x"), bytes("9")).ok());
    x_seqno = db.shared()->seqno.get() - 1;
    ASSERT_TRUE(items->insert(bytes("b"), bytes("2")).ok());
    b_seqno = db.shared()->seqno.get() - 1;
    testing::seal_journal(db);
    ASSERT_TRUE(items->insert(bytes("a"), bytes("3")).ok());
    ASSERT_TRUE(items->remove(bytes("b")).ok());
    last_seqno = db.shared()->seqno.get() - 1;
  }
  ASSERT_EQ(testing::names_in(fs, kDbPath),
            (std::vector<std::string>{"0.jnl", "1.jnl", "keyspaces/", "lock", "version"}));

  {
  CaptureEvents log;
  Database db = open_db(fs);
  auto items = db.keyspace("items").value();
  auto index = db.keyspace("index").value();
  EXPECT_EQ(keyspace_items(*items), std::vector<std::string>{"a=3"});
  EXPECT_EQ(value_of(*items, "b"), "<none>");
  EXPECT_EQ(keyspace_items(*index), std::vector<std::string>{"x=9"});

  EXPECT_EQ(sealed_highest(*items), std::vector<uint64_t>{b_seqno});
  EXPECT_EQ(sealed_highest(*index), std::vector<uint64_t>{x_seqno});
  EXPECT_EQ(items->tree().tree().active_memtable()->len(), 2u);
  EXPECT_EQ(index->tree().tree().active_memtable()->len(), 0u);
  EXPECT_EQ(db.shared()->seqno.get(), last_seqno + 1);
  EXPECT_EQ(db.shared()->snapshot_tracker->visible_seqno().get(), last_seqno + 1);

  uint64_t in_memtables = items->tree().tree().active_memtable()->size();
  for (const auto* k : {items.get(), index.get()})
    for (const auto& m : k->tree().tree().get_version_for_snapshot(UINT64_MAX).sealed_memtables.memtables())
      in_memtables += m->size();
  EXPECT_EQ(db.shared()->write_buffer_size.get(), in_memtables);

  {
    auto manager = db.shared()->journal_manager->read();
    ASSERT_EQ(manager->sealed().size(), 1u);
    const journal::SealedJournal& sealed = manager->sealed()[0];
    EXPECT_EQ(sealed.path, kDbPath / "0.jnl");
    EXPECT_EQ(sealed.size_in_bytes, journal::kJournalPreallocatedSize);
    ASSERT_EQ(sealed.watermarks.size(), 2u);
    EXPECT_EQ(sealed.watermarks[0].keyspace->name(), "items");  // by keyspace id
    EXPECT_EQ(sealed.watermarks[0].seqno, b_seqno);
    EXPECT_EQ(sealed.watermarks[1].keyspace->name(), "index");
    EXPECT_EQ(sealed.watermarks[1].seqno, x_seqno);
    EXPECT_EQ(manager->disk_space_in_bytes(), journal::kJournalPreallocatedSize);
  }

  // Both keyspaces wait for a flush (in the map's order), none for a compaction.
  std::vector<std::string> flushes;
  while (auto task = db.shared()->flush_task_receiver.try_recv()) flushes.push_back(std::string((*task)->name()));
  EXPECT_EQ(flushes, (std::vector<std::string>{"index", "items"}));
  std::vector<std::string> messages;
  while (auto m = db.inner().worker_pool.receiver().try_recv()) messages.push_back(m->to_string());
  EXPECT_EQ(messages, (std::vector<std::string>{"WorkerMessage:Flush", "WorkerMessage:Flush"}));

  const std::string n = std::to_string(last_seqno + 1);
  EXPECT_EQ(log.of("tavek::recovery"),
            (std::vector<std::string>{
                "TRACE Recovering keyspaces in /data/db/keyspaces",
                "TRACE Recovering keyspace 1",
                "TRACE Recovered keyspace items",
                "TRACE Recovering keyspace 2",
                "TRACE Recovered keyspace index",
                "DEBUG Recovering sealed journal: /data/db/0.jnl",
                "DEBUG Reading sealed journal at /data/db/0.jnl",
                "DEBUG Sealing recovered memtables",
                "TRACE Sealed active memtable of keyspace items",
                "DEBUG Database seqno is now " + std::to_string(b_seqno + 1),
                "TRACE Sealed active memtable of keyspace index",
                "DEBUG Database seqno is now " + std::to_string(b_seqno + 1),
                "DEBUG Recovered 2 sealed memtables",
                "DEBUG Requeued sealed journal at /data/db/0.jnl",
            }));
  const auto lines = log.of("tavek::db");
  const auto from = std::find(lines.begin(), lines.end(), "TRACE Recovering active memtables from active journal");
  ASSERT_NE(from, lines.end());
  EXPECT_EQ(std::vector<std::string>(from, from + 5),
            (std::vector<std::string>{
                "TRACE Recovering active memtables from active journal",
                "TRACE Recovered active memtable of size 0B for keyspace index (0 items)",
                "DEBUG Database seqno is now " + n,
                "TRACE Recovered active memtable of size 131B for keyspace items (2 items)",
                "DEBUG Database seqno is now " + n,
            }));

  // New writes go on in the active journal and come back with the rest.
  ASSERT_TRUE(items->insert(bytes("c"), bytes("4")).ok());
  }
  Database db = open_db(fs);
  EXPECT_EQ(keyspace_items(*db.keyspace("items").value()), (std::vector<std::string>{"a=3", "c=4"}));
  EXPECT_EQ(keyspace_items(*db.keyspace("index").value()), std::vector<std::string>{"x=9"});
}

// A batch's items are applied before its Clear records, wherever these stand in the batch: the
// cleared keyspace ends empty, its tables gone too; another keyspace of the batch keeps its
// item. The same in a sealed journal and in the active one.
TEST(Replay, ItemsBeforeClearsInABatch) {
  for (const bool sealed : {true, false}) {
    SCOPED_TRACE(sealed ? "sealed" : "active");
    FaultFileSystem fs;
    const base::Bytes journal = cat({batch(100, {item(1, "k", "v")}),
                                     batch(101, {clear(1), item(1, "j", "w"), item(2, "x", "y")})});
    make_db(fs, sealed ? Journals{{"0.jnl", journal}, {"1.jnl", {}}} : Journals{{"0.jnl", journal}},
            [](Database& db) {
              auto a = db.keyspace("a").value();
              ASSERT_TRUE(a->insert(bytes("t"), bytes("old")).ok());
              testing::flush(db, *a);
            });
    Database db = open_db(fs);
    auto a = db.keyspace("a").value();
    EXPECT_EQ(keyspace_items(*a), std::vector<std::string>{});
    EXPECT_FALSE(a->highest_persisted_seqno().has_value());
    EXPECT_EQ(a->tree().tree().sealed_memtable_count(), 0u);
    EXPECT_EQ(keyspace_items(*db.keyspace("b").value()), std::vector<std::string>{"x=y"});
    if (sealed) {
      EXPECT_EQ(manager_entries(db),
                std::vector<std::string>{"0.jnl " + std::to_string(journal.size()) + " [a=101 b=101]"});
    }
    EXPECT_GT(db.shared()->seqno.get(), 101u);
  }
}

// What a journal wrote to one keyspace since its last clear.
struct ReplayModel {
  std::map<std::string, std::optional<std::string>> newest;  // nothing: a tombstone
  std::set<std::pair<std::string, uint64_t>> entries;
  uint64_t size = 0;

  void write(const std::string& key, uint64_t seqno, const std::optional<std::string>& value) {
    newest[key] = value;
    entries.insert({key, seqno});
    size += key.size() + (value ? value->size() : 0) + tree::memtable::Memtable::kItemOverhead;
  }
};

// Replays `journal` (sealed or active) into the keyspaces "a" (id 1) and "b" (id 2) and checks
// what comes back against `model` (indexed by id): the visible items, and each keyspace's
// memtable with the entries, length and size of what was written to it since its last clear;
// the counter at `next_seqno`.
void expect_replayed(const base::Bytes& journal, bool sealed, const ReplayModel (&model)[3], uint64_t next_seqno) {
  FaultFileSystem fs;
  make_db(fs, sealed ? Journals{{"0.jnl", journal}, {"1.jnl", {}}} : Journals{{"0.jnl", journal}});
  Database db = open_db(fs);
  for (uint64_t ks : {1, 2}) {
    auto keyspace = db.keyspace(ks == 1 ? "a" : "b").value();
    std::vector<std::string> want;
    for (const auto& [k, v] : model[ks].newest)
      if (v) want.push_back(k + "=" + *v);
    EXPECT_EQ(keyspace_items(*keyspace), want) << ks;
    const auto sv = keyspace->tree().tree().get_version_for_snapshot(UINT64_MAX);
    ASSERT_EQ(sv.sealed_memtables.memtables().size(), sealed && !model[ks].entries.empty() ? 1u : 0u) << ks;
    const auto& memtable = sealed && !model[ks].entries.empty() ? sv.sealed_memtables.memtables()[0] : sv.active_memtable;
    EXPECT_EQ(memtable->size(), model[ks].size) << ks;
    EXPECT_EQ(memtable->len(), model[ks].entries.size()) << ks;
    std::vector<std::pair<std::string, uint64_t>> entries;
    for (auto r = memtable->iter(); auto e = r.next();) entries.emplace_back(e->user_key().chars(), e->seqno());
    std::sort(entries.begin(), entries.end());
    const std::vector<std::pair<std::string, uint64_t>> want_entries(model[ks].entries.begin(), model[ks].entries.end());
    EXPECT_EQ(entries, want_entries) << ks;
  }
  EXPECT_EQ(db.shared()->seqno.get(), next_seqno);
}

// Writes in no key order, several versions of a key across batches, the same key and sequence
// number twice in a batch (the later stands) and clears between them come back as a model of
// the journal says. The same in a sealed journal and in the active one.
TEST(Replay, WritesInAnyOrderComeBackAsTheJournalHasThem) {
  for (const bool sealed : {true, false}) {
    SCOPED_TRACE(sealed ? "sealed" : "active");
    ReplayModel model[3];
    base::Bytes journal;
    std::mt19937_64 rng(sealed ? 3 : 4);
    for (uint64_t seqno = 100; seqno < 400; ++seqno) {
      std::vector<base::Bytes> records;
      std::string first;
      for (int i = 0, n = 1 + int(rng() % 6); i < n; ++i) {
        const uint64_t ks = 1 + rng() % 2;
        const std::string key = i > 0 && rng() % 5 == 0 ? first : "key" + std::to_string(rng() % 97);
        if (i == 0) first = key;
        const bool tombstone = rng() % 6 == 0;
        const std::string value = tombstone ? "" : "v" + std::to_string(seqno) + "." + std::to_string(i) + std::string(rng() % 40, 'x');
        records.push_back(item(ks, key, value, tombstone ? kTombstone : kValue));
        model[ks].write(key, seqno, tombstone ? std::nullopt : std::optional<std::string>(value));
      }
      if (seqno % 50 == 0 && seqno < 350) {
        records.push_back(clear(1));
        model[1] = {};
      }
      const base::Bytes b = batch(seqno, records);
      journal.insert(journal.end(), b.begin(), b.end());
    }
    expect_replayed(journal, sealed, model, 400);
  }
}

// Writes in key order per keyspace (each keyspace's memtable is then linked as the writes come),
// a key written twice in a batch (the later stands, in a row or with the other keyspace's
// writes between), clears inside batches, long keys and values, and then writes that break
// the order: the same as the model, from many seeds, sealed and active.
TEST(Replay, WritesInKeyOrderComeBackAsTheJournalHasThem) {
  for (uint64_t seed = 1; seed <= 8; ++seed)
    for (const bool sealed : {true, false}) {
      SCOPED_TRACE(std::to_string(seed) + (sealed ? " sealed" : " active"));
      ReplayModel model[3];
      base::Bytes journal;
      std::mt19937_64 rng(seed);
      uint64_t next_key[3] = {};
      std::string last_key[3];
      const uint64_t ordered_until = 100 + rng() % 400;  // then keys in no order
      for (uint64_t seqno = 100; seqno < 500; ++seqno) {
        std::vector<base::Bytes> records;
        for (int i = 0, n = 1 + int(rng() % 6); i < n; ++i) {
          const uint64_t ks = 1 + rng() % 2;
          std::string key;
          if (i > 0 && !last_key[ks].empty() && rng() % 4 == 0) {
            key = last_key[ks];  // again at this sequence number
          } else {
            const uint64_t k = seqno < ordered_until ? next_key[ks]++ : rng() % (next_key[ks] + 1);
            key = fmt::format("key{:08}", k) + std::string(k % 5 == 0 ? 30 : 0, 'k');
          }
          const uint64_t r = rng() % 8;
          const uint8_t type = r == 0 ? kTombstone : r == 1 ? kWeakTombstone : kValue;
          const std::string value =
              type != kValue ? "" : fmt::format("v{}.{}", seqno, i) + std::string(rng() % 3 == 0 ? 200 : rng() % 10, 'x');
          records.push_back(item(ks, key, value, type));
          // A weak tombstone hides the value below it as a tombstone does.
          model[ks].write(key, seqno, type != kValue ? std::nullopt : std::optional<std::string>(value));
          last_key[ks] = key;
        }
        if (rng() % 40 == 0) {
          const uint64_t ks = 1 + rng() % 2;
          records.push_back(clear(ks));
          model[ks] = {};
        }
        const base::Bytes b = batch(seqno, records);
        journal.insert(journal.end(), b.begin(), b.end());
      }
      expect_replayed(journal, sealed, model, 500);
    }
}

// A sealed journal whose writes for a keyspace all lie at or below what its tables hold (equal
// counts): the recovered memtable is dropped, nothing is sealed, and the journal still goes to
// the manager with that keyspace's watermark, so that it is retired as usual.
TEST(Replay, SealedJournalAlreadyInTheTables) {
  FaultFileSystem fs;
  uint64_t persisted = 0;
  make_db(fs, {}, [&](Database& db) {
    auto a = db.keyspace("a").value();
    ASSERT_TRUE(a->insert(bytes("t"), bytes("in table")).ok());
    testing::flush(db, *a);
    persisted = a->highest_persisted_seqno().value();
  });
  const base::Bytes sealed =
      cat({batch(persisted - 1, {item(1, "k", "journal")}), batch(persisted, {item(1, "t", "journal")})});
  put_file(fs, kDbPath / "0.jnl", sealed);
  put_file(fs, kDbPath / "1.jnl", {});

  CaptureEvents log;
  Database db = open_db(fs);
  auto a = db.keyspace("a").value();
  EXPECT_EQ(keyspace_items(*a), std::vector<std::string>{"t=in table"});
  EXPECT_EQ(a->tree().tree().sealed_memtable_count(), 0u);
  EXPECT_TRUE(a->tree().tree().active_memtable()->is_empty());
  EXPECT_EQ(manager_entries(db),
            std::vector<std::string>{"0.jnl " + std::to_string(sealed.size()) + " [a=" + std::to_string(persisted) +
                                     "]"});
  EXPECT_EQ(queued(db), std::vector<std::string>{"WorkerMessage:Compact(a)"});
  const auto lines = log.of("tavek::recovery");
  const auto from = std::find(lines.begin(), lines.end(), "DEBUG Sealing recovered memtables");
  ASSERT_NE(from, lines.end());
  EXPECT_EQ(std::vector<std::string>(from, lines.end()),
            (std::vector<std::string>{
                "DEBUG Sealing recovered memtables",
                "TRACE Keyspace a has higher seqno (Some(" + std::to_string(persisted) + ")), skipping",
                "DEBUG Recovered 0 sealed memtables",
                "DEBUG Requeued sealed journal at /data/db/0.jnl",
            }));
  testing::retire_journals(db);
  EXPECT_FALSE(fs.exists(kDbPath / "0.jnl"));
}


// Writes for keyspaces that are gone count for nothing, without a word: ids the meta keyspace
// never named (7) and a named keyspace whose folder was never initialized (b, deleted by the
// scan). A sealed journal holding only such writes goes to the manager with no watermark.
// The counter still ends above every replayed batch, so no new write reuses their numbers.
TEST(Replay, WritesOfGoneKeyspaces) {
  FaultFileSystem fs;
  const base::Bytes sealed = cat({batch(100, {item(7, "k", "v")}), batch(101, {item(2, "k", "v"), clear(7)})});
  const base::Bytes second = batch(102, {item(1, "a", "1"), item(2, "b", "2")});
  make_db(fs, {{"0.jnl", sealed}, {"1.jnl", second}, {"2.jnl", batch(500, {item(7, "z", "9")})}});
  ASSERT_TRUE(base::fs::remove_dir_all(fs, kDbPath / "keyspaces" / "2").ok());
  journal::testing::make_dir(fs, kDbPath / "keyspaces" / "2");

  CaptureEvents log;
  Database db = open_db(fs);
  EXPECT_EQ(manager_entries(db), (std::vector<std::string>{"0.jnl " + std::to_string(sealed.size()) + " []",
                                                          "1.jnl " + std::to_string(second.size()) + " [a=102]"}));
  EXPECT_EQ(keyspace_items(*db.keyspace("a").value()), std::vector<std::string>{"a=1"});
  EXPECT_EQ(db.shared()->seqno.get(), 501u);
  EXPECT_EQ(db.shared()->snapshot_tracker->visible_seqno().get(), 501u);
  for (const auto& line : log.of("tavek::recovery")) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  // "b" comes back as a new keyspace, empty.
  EXPECT_EQ(keyspace_items(*db.keyspace("b").value()), std::vector<std::string>{});
}

// Two sealed journals touching one keyspace give it two sealed memtables, the older journal's
// first; the newest write reads through.
TEST(Replay, TwoSealedJournalsTwoSealedMemtables) {
  FaultFileSystem fs;
  make_db(fs, {{"0.jnl", batch(100, {item(1, "k", "old")})},
               {"1.jnl", cat({batch(101, {item(1, "k", "new")}), batch(102, {item(1, "j", "x", kTombstone)})})},
               {"2.jnl", {}}});
  Database db = open_db(fs);
  auto a = db.keyspace("a").value();
  EXPECT_EQ(sealed_highest(*a), (std::vector<uint64_t>{100, 102}));
  EXPECT_EQ(keyspace_items(*a), std::vector<std::string>{"k=new"});
  EXPECT_EQ(value_of(*a, "k"), "new");
  const auto entries = manager_entries(db);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].substr(0, 6), "0.jnl ");
  EXPECT_EQ(entries[0].substr(entries[0].find('[')), "[a=100]");
  EXPECT_EQ(entries[1].substr(entries[1].find('[')), "[a=102]");
  EXPECT_EQ(queued(db), (std::vector<std::string>{"flush a", "WorkerMessage:Flush"}));
}

// Items of every value type a journal may hold: a value, a tombstone (stored without the value
// bytes it may carry) and a weak tombstone, each read as a write of its kind would be.
TEST(Replay, ValueTypes) {
  FaultFileSystem fs;
  make_db(fs, {{"0.jnl", cat({batch(100, {item(1, "k", "v"), item(1, "t", "v"), item(1, "w", "v")}),
                              batch(101, {item(1, "t", "ignored", kTombstone)}),
                              batch(102, {item(1, "w", "", kWeakTombstone), item(1, "n", "v2", kValue)})})}});
  Database db = open_db(fs);
  auto a = db.keyspace("a").value();
  EXPECT_EQ(keyspace_items(*a), (std::vector<std::string>{"k=v", "n=v2"}));
  const auto memtable = a->tree().tree().active_memtable();
  const auto tombstone = memtable->get(bytes("t"), UINT64_MAX).value();
  EXPECT_EQ(tombstone.key.value_type, tree::ValueType::Tombstone);
  EXPECT_EQ(tombstone.key.seqno, 101u);
  EXPECT_EQ(tombstone.value.size(), 0u);
  const auto weak = memtable->get(bytes("w"), UINT64_MAX).value();
  EXPECT_EQ(weak.key.value_type, tree::ValueType::WeakTombstone);
  EXPECT_EQ(weak.key.seqno, 102u);
  EXPECT_EQ(memtable->get(bytes("w"), 102).value().value.chars(), "v");  // the older value beneath
}

// A journal whose torn last batch a crash cut short: every complete batch is replayed and the
// file ends after the last one; a sealed journal is registered with the length it had when
// found. New writes follow the last complete batch of the active journal.
TEST(Replay, TornTails) {
  FaultFileSystem fs;
  const base::Bytes sealed_whole = cat({batch(100, {item(1, "a", "1")}), batch(101, {item(1, "b", "2")})});
  const base::Bytes torn = batch(102, {item(1, "c", "3"), item(1, "d", "4")});
  const base::Bytes active_whole = batch(103, {item(2, "x", "1")});
  const base::Bytes torn_active = batch(104, {item(2, "y", "2")});
  const base::Bytes sealed = cat({sealed_whole, base::Bytes(torn.begin(), torn.begin() + 30)});
  const base::Bytes active = cat({active_whole, base::Bytes(torn_active.begin(), torn_active.end() - 1)});
  make_db(fs, {{"0.jnl", sealed}, {"1.jnl", active}});
  {
    Database db = open_db(fs);
    EXPECT_EQ(keyspace_items(*db.keyspace("a").value()), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(keyspace_items(*db.keyspace("b").value()), std::vector<std::string>{"x=1"});
    EXPECT_EQ(manager_entries(db), std::vector<std::string>{"0.jnl " + std::to_string(sealed.size()) + " [a=101]"});
    EXPECT_EQ(journal::testing::file_bytes(fs, kDbPath / "0.jnl"), sealed_whole);
    EXPECT_EQ(journal::testing::file_bytes(fs, kDbPath / "1.jnl"), active_whole);
    ASSERT_TRUE(db.keyspace("b").value()->insert(bytes("z"), bytes("3")).ok());
  }
  EXPECT_EQ(read_all(fs, kDbPath / "1.jnl").batches, (std::vector<std::string>{"103:[2/x=1(0)]", "104:[2/z=3(0)]"}));
  Database db = open_db(fs);
  EXPECT_EQ(keyspace_items(*db.keyspace("b").value()), (std::vector<std::string>{"x=1", "z=3"}));
}

// A journal no database of ours writes is refused, whole: the open fails with Unrecoverable
// after one ERROR line, and the folder opens again once the journal is gone.
TEST(Replay, RefusesJournalsNoWriterMakes) {
  struct Case {
    const char* what;
    bool sealed;
    base::Bytes journal;
    std::string why;
  };
  const Case cases[] = {
      {"indirection", false, batch(100, {item(1, "k", "v"), item(1, "j", "ptr", kIndirection)}),
       "an item of value type 4 at seqno 100"},
      {"indirection in a sealed journal", true, batch(100, {item(1, "j", "ptr", kIndirection)}),
       "an item of value type 4 at seqno 100"},
      {"empty key", false, batch(100, {item(1, "", "v")}), "an item with an empty key at seqno 100"},
      {"sequence number past the counter's end", false, batch(uint64_t(1) << 63, {item(1, "k", "v")}),
       "sequence number 9223372036854775808 is beyond any write's"},
      {"clear above later writes", true, cat({batch(100, {clear(1)}), batch(99, {item(1, "k", "v")})}),
       "keyspace a was cleared at seqno 100, above its later writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultFileSystem fs;
    make_db(fs, c.sealed ? Journals{{"0.jnl", c.journal}, {"1.jnl", {}}} : Journals{{"0.jnl", c.journal}});
    CaptureEvents log;
    EXPECT_EQ(Database::open(testing::db_config(), fs).error().debug(), "Unrecoverable");
    const std::string line = "ERROR Cannot replay journal /data/db/0.jnl: " + c.why + " - recovery failed";
    const auto lines = log.of({"tavek::recovery", "tavek::db"});
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ERROR", 0) == 0; }),
              1);
    const auto target_lines = log.of(c.sealed ? "tavek::recovery" : "tavek::db");
    EXPECT_EQ(std::count(target_lines.begin(), target_lines.end(), line), 1);
    ASSERT_TRUE(fs.remove_file(kDbPath / "0.jnl").ok());
    EXPECT_TRUE(Database::open(testing::db_config(), fs).ok());
  }
}

// A clear that cannot persist its empty tree version fails the open with the tree's error, in
// a sealed journal and in the active one alike (the tree would otherwise keep what the journal
// cleared); the next open, with the fault gone, replays the clear.
TEST(Replay, FailedClear) {
  for (const bool sealed : {true, false}) {
    SCOPED_TRACE(sealed ? "sealed" : "active");
    FaultFileSystem fs;
    const base::Bytes journal = cat({batch(100, {item(1, "k", "v")}), batch(101, {clear(1)})});
    make_db(fs, sealed ? Journals{{"0.jnl", journal}, {"1.jnl", {}}} : Journals{{"0.jnl", journal}});
    CaptureEvents log;
    fs.fail_always(FsOp::Rename, EIO);
    auto failed = Database::open(testing::db_config(), fs);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().debug().rfind("Storage(Io(Os { op: \"rename\"", 0), 0u) << failed.error().debug();
    const auto lines = log.of(sealed ? "tavek::recovery" : "tavek::db");
    const std::string error = "ERROR Keyspace clear failed during recovery: Io(Os { op: \"rename\"";
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(error, 0) == 0; }),
              1);
    fs.clear_faults();
    Database db = open_db(fs);
    EXPECT_EQ(keyspace_items(*db.keyspace("a").value()), std::vector<std::string>{});
  }
}

// After replay the counter lies above every batch replayed, also when the active journal's
// numbers lie below a sealed one's, so that new writes win over every older one.
TEST(Replay, CounterAboveTablesAndJournals) {
  FaultFileSystem fs;
  make_db(fs, {{"0.jnl", batch(100, {item(1, "k", "journal")})}, {"1.jnl", batch(90, {item(2, "j", "old")})}});
  Database db = open_db(fs);
  auto a = db.keyspace("a").value();
  auto b = db.keyspace("b").value();
  EXPECT_EQ(db.shared()->seqno.get(), 101u);
  ASSERT_TRUE(b->insert(bytes("j"), bytes("new")).ok());
  EXPECT_EQ(value_of(*b, "j"), "new");
  ASSERT_TRUE(a->insert(bytes("k"), bytes("newer")).ok());
  EXPECT_EQ(value_of(*a, "k"), "newer");
}

// What recovery queues for the workers: a flush for a keyspace with sealed memtables (even
// when it has level-0 runs too), a compaction for one with level-0 runs alone, nothing for one
// with neither.
TEST(Replay, QueuedWork) {
  FaultFileSystem fs;
  make_db(fs, {}, [](Database& db) {
    for (const char* name : {"a", "b"}) {
      auto k = db.keyspace(name).value();
      ASSERT_TRUE(k->insert(bytes("t"), bytes("1")).ok());
      testing::flush(db, *k);
    }
    ASSERT_TRUE(db.keyspace("c").ok());
  });
  put_file(fs, kDbPath / "0.jnl", batch(1000, {item(1, "k", "v")}));
  put_file(fs, kDbPath / "1.jnl", batch(1001, {item(3, "k", "v")}));
  Database db = open_db(fs);
  EXPECT_EQ(queued(db), (std::vector<std::string>{"flush a", "WorkerMessage:Flush", "WorkerMessage:Compact(b)"}));
  EXPECT_EQ(keyspace_items(*db.keyspace("c").value()), std::vector<std::string>{"k=v"});
}

}  // namespace replay_test
}  // namespace tavek
