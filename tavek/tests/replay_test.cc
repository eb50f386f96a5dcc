#include "tavek/replay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../tavek-tree/tests/capture_events.h"
#include "base/fs/fault_file_system.h"
#include "database_testing.h"
#include "tavek/database.h"

namespace tavek {
namespace {

using base::fs::FaultFileSystem;
using base::fs::Path;
using testing::bytes;
using testing::kDbPath;
using testing::keyspace_items;
using testing::open_db;
using tree::testing::CaptureEvents;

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

}  // namespace
}  // namespace tavek
