/*
 * Drives the manager's queue of sealed journals, where each entry carries a path, a size and the
 * sequence number up to which each keyspace must be persisted. Journals enter at the back through
 * enqueue or rotate_journal, and maintenance deletes from the front until one is still needed. The
 * disk total follows the queue, and keyspaces_to_rotate names those that hold deletion up. Tests
 * move keyspaces forward with set_persisted and compare the queue, the total and the folder.
 */
#include "tavek/journal/manager.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "tavek/journal/testing/journal_testing.h"
#include "tavek/testing/fake_keyspace.h"

namespace tavek::journal {
namespace journal_manager_test {

using namespace testing;
using tavek::testing::fake_keyspace;

// The manager is built on fs, so fs has to be declared before it and is destroyed after it.
struct Fixture {
  base::fs::FaultFileSystem fs;
  JournalManager manager{fs};
  Fixture() { make_dir(fs, "/db"); }
  // A sealed journal file of `size` bytes, registered with `watermarks`.
  void seal(const char* name, uint64_t size, std::vector<JournalWatermark> watermarks) {
    const base::fs::Path path = base::fs::Path("/db") / name;
    // The file exists before it is registered, since maintenance fails if it cannot delete it.
    put_file(fs, path, base::Bytes(size, 0));
    manager.enqueue(SealedJournal{path, std::move(watermarks), size});
  }
  // Names come in list_dir's order and are compared as they are, so the tests depend on that
  // order.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    const auto entries = fs.list_dir("/db").value();
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
};

std::vector<std::string> names(const std::vector<KeyspaceHandle>& ks) {
  std::vector<std::string> out;
  for (const auto& k : ks) out.emplace_back(k->name());
  return out;
}

TEST(JournalManager, MaintenanceStopsAtTheFirstJournalStillNeeded) {
  Fixture f;
  auto a = fake_keyspace("a"), b = fake_keyspace("b");
  f.seal("0.jnl", 100, {{a, 5}});
  f.seal("1.jnl", 200, {{b, 3}});
  f.seal("2.jnl", 300, {{a, 9}, {b, 4}});
  // 100 + 200 + 300, from the sizes registered with the entries.
  EXPECT_EQ(f.manager.disk_space_in_bytes(), 600u);
  b->set_persisted(10);
  // "a" has no table yet: nothing goes, though 1.jnl could.
  ASSERT_TRUE(f.manager.maintenance().ok());
  EXPECT_EQ(f.files(), (std::vector<std::string>{"0.jnl", "1.jnl", "2.jnl"}));
  // "a" is listed once, although 0.jnl and 2.jnl both wait for it.
  EXPECT_EQ(names(f.manager.keyspaces_to_rotate()), std::vector<std::string>{"a"});
  // "a" below its mark: still nothing, and it says so.
  a->set_persisted(4);
  auto receiver = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(receiver);
  ASSERT_TRUE(f.manager.maintenance().ok());
  base::log::set_receiver(nullptr);
  EXPECT_EQ(f.manager.sealed().size(), 3u);
  bool said = false;
  for (const auto& e : receiver->events())
    said |= e.target == "tavek::journal::manager" && e.text == "Keyspace a not flushed enough to evict journal";
  EXPECT_TRUE(said);
  // At its mark: the two oldest go in one call, oldest first; 2.jnl still needs "a" up to 9.
  a->set_persisted(5);
  ASSERT_TRUE(f.manager.maintenance().ok());
  EXPECT_EQ(f.files(), std::vector<std::string>{"2.jnl"});
  EXPECT_EQ(f.manager.disk_space_in_bytes(), 300u);
  EXPECT_EQ(names(f.manager.keyspaces_to_rotate()), std::vector<std::string>{"a"});
  a->set_persisted(9);
  // 2.jnl is still queued at this point, but both its marks are met, so no keyspace has to be
  // flushed for it.
  EXPECT_TRUE(f.manager.keyspaces_to_rotate().empty());
  ASSERT_TRUE(f.manager.maintenance().ok());
  EXPECT_TRUE(f.files().empty());
  EXPECT_EQ(f.manager.disk_space_in_bytes(), 0u);
  EXPECT_TRUE(f.manager.keyspaces_to_rotate().empty());
}

TEST(JournalManager, TotalsSaturateAndNeverGoBelowZero) {
  Fixture f;
  // The sum would wrap round to 4 and is held at UINT64_MAX instead. Taking off the first size
  // then leaves 5, and taking 10 from that gives 0 rather than a huge number.
  f.manager.enqueue(SealedJournal{"/db/0.jnl", {}, UINT64_MAX - 5});
  f.manager.enqueue(SealedJournal{"/db/1.jnl", {}, 10});
  EXPECT_EQ(f.manager.disk_space_in_bytes(), UINT64_MAX);
  put_file(f.fs, "/db/0.jnl", {});
  put_file(f.fs, "/db/1.jnl", {});
  ASSERT_TRUE(f.manager.maintenance().ok());  // no watermarks: nothing holds them
  EXPECT_EQ(f.manager.disk_space_in_bytes(), 0u);
  EXPECT_TRUE(f.manager.sealed().empty());
}

TEST(JournalManager, AFailedDeletionKeepsTheEntry) {
  Fixture f;
  f.seal("0.jnl", 50, {});
  // The failure hits one deletion. Entry and total must both stay, or the file would be left on
  // disk with nothing to try it again; the second maintenance call does.
  f.fs.fail(base::fs::FsOp::RemoveFile, EACCES);
  auto r = f.manager.maintenance();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().get<TavekError::Io>()->error.code(), EACCES);
  EXPECT_EQ(f.manager.sealed().size(), 1u);
  EXPECT_EQ(f.manager.disk_space_in_bytes(), 50u);
  ASSERT_TRUE(f.manager.maintenance().ok());
  EXPECT_TRUE(f.manager.sealed().empty());
}

TEST(JournalManager, KeyspacesToRotateKeepTheEntryOrder) {
  Fixture f;
  EXPECT_TRUE(f.manager.keyspaces_to_rotate().empty());
  auto a = fake_keyspace("a"), b = fake_keyspace("b"), c = fake_keyspace("c");
  // "c" has no table and "a" is at 6 of 7, so both are listed, in watermark order and not by name.
  // "b" is exactly at its mark and drops out.
  f.seal("0.jnl", 1, {{c, 1}, {a, 7}, {b, 2}});
  f.seal("1.jnl", 1, {{a, 1}});
  b->set_persisted(2);
  a->set_persisted(6);
  EXPECT_EQ(names(f.manager.keyspaces_to_rotate()), (std::vector<std::string>{"c", "a"}));
}

TEST(JournalManager, RotateJournalRegistersTheSealedFile) {
  Fixture f;
  auto w = JournalWriter::create(f.fs, "/db/4.jnl").value();
  ASSERT_TRUE(w.write_raw(1, base::as_bytes("k"), base::as_bytes("v"), 0, 0).ok());
  auto a = fake_keyspace("a");
  ASSERT_TRUE(f.manager.rotate_journal(w, {{a, 0}}).ok());
  ASSERT_EQ(f.manager.sealed().size(), 1u);
  const SealedJournal& s = f.manager.sealed().front();
  EXPECT_EQ(s.path, base::fs::Path("/db/4.jnl"));
  EXPECT_EQ(s.size_in_bytes, 67'108'864u);  // the preallocated length
  ASSERT_EQ(s.watermarks.size(), 1u);
  EXPECT_EQ(s.watermarks[0].keyspace, a);
  EXPECT_EQ(f.manager.disk_space_in_bytes(), 67'108'864u);
  // The next name is the number in the current one plus one, and the writer goes on in that file.
  EXPECT_EQ(w.path(), base::fs::Path("/db/5.jnl"));
  // The write was never persisted by the test, so the rotation itself must have brought it into
  // the old file.
  EXPECT_EQ(read_all(f.fs, "/db/4.jnl").batches, std::vector<std::string>{"0:[1/k=v(0)]"});

  // A misnamed active file: nothing registered, nothing made.
  auto odd = JournalWriter::create(f.fs, "/db/odd.jnl").value();
  // Without a number in the current name there is no next name to derive.
  EXPECT_EQ(f.manager.rotate_journal(odd, {}).error().debug(), "JournalRecovery(InvalidFileName)");
  EXPECT_EQ(f.manager.sealed().size(), 1u);
  // The length cannot be read: nothing happens.
  f.fs.fail(base::fs::FsOp::Size, EIO);
  EXPECT_FALSE(f.manager.rotate_journal(w, {}).ok());
  // The writer stays on its file, so the length must be read before the switch; otherwise a
  // failure would leave a sealed file that is not in the queue.
  EXPECT_EQ(w.path(), base::fs::Path("/db/5.jnl"));
  EXPECT_EQ(f.manager.sealed().size(), 1u);
}

TEST(JournalManager, ClearForgetsEntriesAndKeepsFiles) {
  Fixture f;
  auto a = fake_keyspace("a");
  f.seal("0.jnl", 10, {{a, 1}});
  // One handle is held by the test and one by the watermark; while an entry is queued it keeps its
  // keyspace alive.
  EXPECT_EQ(a.use_count(), 2);
  f.manager.clear();
  EXPECT_EQ(a.use_count(), 1);  // the handles are released
  EXPECT_TRUE(f.manager.sealed().empty());
  EXPECT_EQ(f.manager.disk_space_in_bytes(), 0u);
  EXPECT_EQ(f.files(), std::vector<std::string>{"0.jnl"});
}

}  // namespace journal_manager_test
}  // namespace tavek::journal
