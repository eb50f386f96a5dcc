/*
 * Checks the state that a database's handles share: a buffer-size counter, a one-way flag, and the
 * bundle of counters, journal, tracker and flush channel. Copies are changed through one handle
 * and read through another, which proves that they refer to the same state. The journal tests
 * write one record without an explicit flush, destroy the bundle, then read the file back, so
 * whatever is found there was put there by the release.
 */
#include "tavek/shared.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/temp_dir.h"
#include "tavek/poison_flag.h"
#include "tavek/testing/fake_keyspace.h"

namespace tavek {
namespace shared_test {

TEST(WriteBufferSize, AddsAndSubtractsWithoutGoingBelowZero) {
  WriteBufferSize size;
  WriteBufferSize copy = size;  // one counter
  EXPECT_EQ(size.allocate(100), 100u);
  EXPECT_EQ(copy.allocate(20), 120u);
  EXPECT_EQ(size.free(50), 70u);
  // The counter stands at 70 after 120 - 50, so freeing 500 clamps to 0 instead of wrapping the
  // unsigned value around.
  EXPECT_EQ(copy.free(500), 0u);
  EXPECT_EQ(size.get(), 0u);
  EXPECT_EQ(size.free(1), 0u);
}

TEST(PoisonFlag, OneWayAndShared) {
  PoisonFlag flag;
  PoisonFlag copy = flag;
  EXPECT_FALSE(flag.is_flag_set());
  copy.set_flag();
  EXPECT_TRUE(flag.is_flag_set());
  PoisonFlag other;
  EXPECT_FALSE(other.is_flag_set());
}

TEST(DatabaseShared, FreshStateSharesTheCounters) {
  base::fs::FaultFileSystem fs;
  tree::SequenceNumberCounter seqno(0), visible(0);
  auto map = std::make_shared<tree::PoisonRwLock<KeyspaceMap>>();
  auto journal = journal::Journal::create_new(fs, "/db/0.jnl").value();
  DatabaseShared shared(DatabaseConfig("/db"), map, seqno, visible, journal, fs);
  EXPECT_EQ(shared.config.path, std::filesystem::path("/db"));
  EXPECT_EQ(shared.keyspaces, map);
  EXPECT_EQ(shared.write_buffer_size.get(), 0u);
  // next() returns the value before the increment, so the caller gets 0 and the test's own seqno
  // then reads 1.
  EXPECT_EQ(shared.seqno.next(), 0u);
  EXPECT_EQ(seqno.get(), 1u);
  // The tracker reads the database's visible counter.
  visible.set(10);
  EXPECT_EQ(shared.snapshot_tracker->open().seqno(), 10u);
  // The flush-task channel holds 1,000 tasks.
  auto ks = testing::fake_keyspace("items");
  // Nothing receives during the loop, so each send takes a slot and the one after it must report
  // Full without blocking.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(shared.flush_task_sender.try_send(ks), TrySend::Sent);
  EXPECT_EQ(shared.flush_task_sender.try_send(ks), TrySend::Full);
  EXPECT_EQ(shared.flush_task_receiver.try_recv(), std::optional<FlushTask>(ks));
  EXPECT_EQ(shared.journal, journal);
  EXPECT_EQ(shared.journal_manager->read()->sealed().size(), 0u);
}

TEST(DatabaseShared, ReleaseFlushesAndSyncsTheJournal) {
  base::fs::FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/db").ok());
  // Syncing the parent makes the new directory entry durable; the journal could not be reopened
  // after the power cut if its directory were lost.
  ASSERT_TRUE(fs.sync_dir("/").ok());
  {
    auto journal = journal::Journal::create_new(fs, "/db/0.jnl").value();
    DatabaseShared shared(DatabaseConfig("/db"), std::make_shared<tree::PoisonRwLock<KeyspaceMap>>(),
                          tree::SequenceNumberCounter(0), tree::SequenceNumberCounter(0), std::move(journal), fs);
    // The writer lock is a temporary that ends with this statement, so it is no longer held when
    // shared is destroyed at the closing brace.
    ASSERT_TRUE(shared.journal->lock_writer().value()->write_raw(1, base::as_bytes("k"), base::as_bytes("v"), 0, 0).ok());
  }
  fs.power_cut();  // only what was synced survives
  auto reader = journal::JournalReader::open(fs, "/db/0.jnl").value();
  journal::JournalBatchReader batches(std::move(reader));
  auto batch = batches.next().value();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->items.at(0).key.chars(), "k");
  EXPECT_EQ(batch->items.at(0).value.chars(), "v");
}

// A child made by fork that releases the state writes nothing into the parent's journal; the
// parent's own release still does. Real files: the child's writes would land on the disk.
TEST(DatabaseShared, ForkedChildLeavesTheJournalAlone) {
  TempDir tmp;
  base::fs::FileSystem& fs = base::fs::posix_file_system();
  const base::fs::Path path = tmp.path() / "0.jnl";
  auto count_batches = [&] {
    journal::JournalBatchReader batches(journal::JournalReader::open(fs, path).value());
    int n = 0;
    while (batches.next().value()) ++n;
    return n;
  };
  auto shared = std::make_unique<DatabaseShared>(
      DatabaseConfig(tmp.path()), std::make_shared<tree::PoisonRwLock<KeyspaceMap>>(), tree::SequenceNumberCounter(0),
      tree::SequenceNumberCounter(0), journal::Journal::create_new(fs, path).value(), fs);
  ASSERT_TRUE(shared->journal->lock_writer().value()->write_raw(1, base::as_bytes("k"), base::as_bytes("v"), 0, 0).ok());
  // The record is still unwritten here, so fork gives the child its own copy of it in memory.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    shared.reset();
    // _exit skips destructors and exit handlers, so the child neither removes the parent's
    // temporary directory nor runs the rest of the test program.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Zero covers both processes: the child wrote nothing on release, and the parent's record is not
  // yet in the file.
  EXPECT_EQ(count_batches(), 0);
  shared.reset();
  EXPECT_EQ(count_batches(), 1);
}

}  // namespace shared_test
}  // namespace tavek
