/*
 * Exercises a journal's shared handle: creating its file, changing its compression, reading the
 * active file back, and what its release and a poisoned lock do. Writes go through a guard from
 * lock_writer; persist, get_reader and with_compression use that same lock, so each test lets its
 * guard go before calling them. Faults, power cuts and captured log events stand in for a disk and
 * process that fail.
 */
#include "tavek/journal/journal.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/stop_testing.h"
#include "tavek/journal/testing/journal_testing.h"

namespace tavek::journal {
namespace journal_journal_test {

using namespace testing;

TEST(Journal, CreateNewMakesTheFolderAndAPreallocatedFile) {
  base::fs::FaultFileSystem fs;
  auto journal = Journal::create_new(fs, "/a/b/0.jnl").value();
  // 64 * 1024 * 1024 bytes: the file has its full length before anything is written.
  EXPECT_EQ(fs.metadata("/a/b/0.jnl")->size, 67'108'864u);
  {
    auto w = journal->lock_writer().value();
    EXPECT_EQ(w->path(), base::fs::Path("/a/b/0.jnl"));
    EXPECT_EQ(w->compression(), tree::CompressionType::None);
    EXPECT_EQ(w->compression_threshold(), 0u);
  }
  journal->with_compression(tree::CompressionType::Lz4, 4096);
  EXPECT_EQ(journal->lock_writer().value()->compression_threshold(), 4096u);
}

// An injected failure hits one call, so the second half runs on a working file system. There an
// existing file is refused with EEXIST even though it is empty.
TEST(Journal, CreateNewFailures) {
  base::fs::FaultFileSystem fs;
  auto receiver = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(receiver);
  fs.fail(base::fs::FsOp::CreateDir, EACCES);
  auto r = Journal::create_new(fs, "/a/0.jnl");
  base::log::set_receiver(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().get<TavekError::Io>()->error.code(), EACCES);
  std::vector<std::string> errors;
  for (const auto& e : receiver->events())
    if (e.level == base::log::Level::Error) errors.push_back(e.target + " " + e.text);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("tavek::journal Failed to create journal folder at /a/0.jnl: ", 0), 0u) << errors[0];
  make_dir(fs, "/db");
  put_file(fs, "/db/0.jnl", {});
  EXPECT_EQ(Journal::create_new(fs, "/db/0.jnl").error().get<TavekError::Io>()->error.code(), EEXIST);
}

// The inner scope ends the journal without any persist call. The power cut drops what was not
// synced, so the batch survives only if the release both flushed and synced it.
TEST(Journal, ReleaseFlushesAndSyncs) {
  base::fs::FaultFileSystem fs;
  make_dir(fs, "/db");
  {
    auto journal = Journal::create_new(fs, "/db/0.jnl").value();
    ASSERT_TRUE(journal->lock_writer().value()->write_raw(1, base::as_bytes("k"), base::as_bytes("v"), 0, 3).ok());
  }
  fs.power_cut();
  EXPECT_EQ(read_all(fs, "/db/0.jnl").batches, std::vector<std::string>{"3:[1/k=v(0)]"});
}

TEST(Journal, GetReaderReadsTheActiveFile) {
  base::fs::FaultFileSystem fs;
  make_dir(fs, "/db");
  auto journal = Journal::create_new(fs, "/db/0.jnl").value();
  uint64_t written = 0;
  {
    auto w = journal->lock_writer().value();
    // Each write is a batch of its own: 13 bytes of Start, a 21-byte item header with key and
    // value, 13 bytes of End. That is 49 bytes here and 48 for the next, so valid_len ends at 97.
    written += w->write_raw(1, base::as_bytes("a"), base::as_bytes("1"), 0, 0).value();
    written += w->write_raw(2, base::as_bytes("b"), {}, 1, 1).value();
  }
  ASSERT_TRUE(journal->persist(PersistMode::Buffer).ok());
  auto reader = journal->get_reader().value();
  EXPECT_EQ(describe(*reader.next().value()), "0:[1/a=1(0)]");
  EXPECT_EQ(describe(*reader.next().value()), "1:[2/b=(1)]");
  EXPECT_FALSE(reader.next().value().has_value());
  // Only read: the zeros behind the last batch stay.
  EXPECT_EQ(fs.metadata("/db/0.jnl")->size, kJournalPreallocatedSize);
  EXPECT_EQ(reader.valid_len(), written);
}

TEST(Journal, APoisonedLockRefusesEveryUse) {
  base::fs::FaultFileSystem fs;
  make_dir(fs, "/db");
  auto journal = Journal::create_new(fs, "/db/0.jnl").value();
  EXPECT_EQ(stop_message([&] {
              // The guard has to be alive when the stop unwinds through it; that is what poisons
              // the lock.
              auto w = journal->lock_writer().value();
              base::stop("writer stopped");
            }),
            "writer stopped");
  EXPECT_EQ(journal->lock_writer().error().debug(), "Poisoned");
  EXPECT_EQ(journal->persist(PersistMode::SyncAll).error().debug(), "Poisoned");
  EXPECT_EQ(journal->get_reader().error().debug(), "Poisoned");
  EXPECT_EQ(stop_message([&] { journal->with_compression(tree::CompressionType::Lz4, 1); }), "lock is poisoned");
  // The release logs the failed flush instead of stopping.
  auto receiver = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(receiver);
  journal.reset();
  base::log::set_receiver(nullptr);
  ASSERT_FALSE(receiver->events().empty());
  EXPECT_EQ(receiver->events().back().text, "Flush error on drop: Poisoned");
}

}  // namespace journal_journal_test
}  // namespace tavek::journal
