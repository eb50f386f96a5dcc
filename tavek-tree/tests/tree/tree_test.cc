// The operations of an open tree: writes, point reads through memtables and levels, rotation,
// clearing, the counters and the locks.
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "tavek/tree/testing/tree_fixture.h"
#include "tavek/tree/tree.h"

namespace tavek::tree {
namespace tree_tree_test {

using base::fs::FsOp;
using testing::flush;
using testing::kTreePath;
using testing::move_l0_to;
using testing::TreeEnv;

// Log target that the rotation and clearing tests filter captured events by, so that events under
// other targets do not upset their exact comparisons.
constexpr const char* kTarget = "tavek_tree::tree";

// The view owns no bytes. A temporary string passed through it lives until the end of the full
// expression, which covers the call it is an argument of but not a view stored for later.
base::ByteView b(std::string_view s) { return base::as_bytes(s); }

// What a point read says: "<none>", the value, or the error.
std::string read(const Tree& tree, std::string_view key, uint64_t seqno) {
  auto v = tree.get(b(key), seqno);
  if (!v.ok()) return "error: " + v.error().debug();
  return *v ? std::string((*v)->chars()) : "<none>";
}

// gtest builds a new fixture for each test, so each starts with its own file system, counters and
// cache in `env_`.
class TreeOps : public ::testing::Test {
 protected:
  // A second call within one test opens the same path on the same file system again, which is how
  // the clear test checks what was persisted.
  Tree open() { return env_.open().value(); }
  TreeEnv env_;
};

// The sizes fit key length plus value length plus 64 for each entry: "abc" with ten value bytes
// gives 3 + 10 + 64 = 77, and its deletion 3 + 0 + 64 = 67.
TEST_F(TreeOps, WritesReturnItemAndMemtableSizes) {
  Tree tree = open();
  struct Step {
    std::function<std::pair<uint64_t, uint64_t>()> write;
    // Size of the written item, then the size of the memtable after it. The second is a running
    // sum (77, 77 + 67 = 144, 144 + 68 = 212), so the steps depend on their order.
    std::pair<uint64_t, uint64_t> result;
  };
  const Step steps[] = {
      {[&] { return tree.insert(b("abc"), b("0123456789"), 1); }, {77, 77}},
      {[&] { return tree.remove(b("abc"), 2); }, {67, 144}},
      {[&] { return tree.remove_weak(b("abcd"), 3); }, {68, 212}},
      {[&] {
         return tree.append_entry(InternalValue::from_components(b("x"), b("yz"), 4, ValueType::Indirection));
       },
       {67, 279}},
      // The same key and seqno again replaces the entry; the size still grows.
      {[&] { return tree.insert(b("abc"), b("0"), 2); }, {68, 347}},
  };
  for (const Step& s : steps) EXPECT_EQ(s.write(), s.result);

  const auto m = tree.active_memtable();
  // Five writes leave four entries, because the last one took the place of the deletion of "abc"
  // at 2.
  EXPECT_EQ(m->len(), 4u);
  struct Entry {
    std::string key;
    uint64_t seqno;
    ValueType type;
    std::string value;
  };
  // Iteration goes by key and, within a key, from the highest seqno down, so "abc" at 2 precedes
  // "abc" at 1. The type at 2 is now Value: a replacement changes the type as well as the bytes.
  const Entry expected[] = {{"abc", 2, ValueType::Value, "0"},
                            {"abc", 1, ValueType::Value, "0123456789"},
                            {"abcd", 3, ValueType::WeakTombstone, ""},
                            {"x", 4, ValueType::Indirection, "yz"}};
  auto range = m->iter();
  for (const Entry& e : expected) {
    auto got = range.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->user_key().chars(), e.key);
    EXPECT_EQ(got->seqno(), e.seqno);
    EXPECT_EQ(got->value_type(), e.type);
    EXPECT_EQ(got->value.chars(), e.value);
  }
  // An indirection reads as its encoded reference.
  EXPECT_EQ(read(tree, "x", 5), "yz");
}

TEST_F(TreeOps, RefusedEntriesInsertNothing) {
  Tree tree = open();
  // Well past the limit, while `max_key` is exactly at it. `max_key + "k"` in the cases is 65536
  // bytes, the shortest length that is refused.
  const std::string long_key(70000, 'k');
  const std::string max_key(65535, 'k');
  struct Case {
    std::function<void()> write;
    std::string stop;
  };
  const Case cases[] = {
      {[&] { tree.remove(b(""), 1); }, "key may not be empty"},
      {[&] { tree.remove_weak(b(""), 1); }, "key may not be empty"},
      {[&] { tree.insert(b(""), b("v"), 1); }, "key may not be empty"},
      {[&] { tree.remove(b(long_key), 1); }, "keys can be 65535 bytes in length"},
      {[&] { tree.insert(b(long_key), b("v"), 1); }, "keys can be 65535 bytes in length"},
      {[&] { tree.insert(b(max_key + "k"), b("v"), 1); }, "keys can be 65535 bytes in length"},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_message(c.write), c.stop);
  // Both the count and the size must stay at zero: a key has to be checked before the memtable
  // accounts for the entry, or refused writes would make it look fuller than it is.
  EXPECT_EQ(tree.active_memtable()->len(), 0u);
  EXPECT_EQ(tree.active_memtable()->size(), 0u);
  tree.insert(b(max_key), b("v"), 1);
  EXPECT_EQ(read(tree, max_key, 2), "v");
}

// A value at 3 and a deletion at 7, wherever they live: reads at 8 see the deletion, reads at
// 7 and 4 the value, a read at 3 nothing.
TEST_F(TreeOps, DeletedKeyReadAtEachSnapshot) {
  enum Place { Active, Sealed, Level0, Level2 };
  struct Case {
    const char* name;
    Place value_at;
    Place deletion_at;
    ValueType deletion;
  };
  const Case cases[] = {
      {"both active", Active, Active, ValueType::Tombstone},
      {"value sealed", Sealed, Active, ValueType::Tombstone},
      {"both sealed", Sealed, Sealed, ValueType::WeakTombstone},
      {"value in L0", Level0, Active, ValueType::Tombstone},
      {"value in L0, deletion sealed", Level0, Sealed, ValueType::WeakTombstone},
      {"both in L0 runs", Level0, Level0, ValueType::Tombstone},
      {"value in L2", Level2, Level0, ValueType::Tombstone},
      {"value in L2, deletion active", Level2, Active, ValueType::WeakTombstone},
  };
  // Each case opens its own environment, since the levels and memtables left by one case would
  // change where the next one finds its entries.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeEnv env;
    Tree tree = env.open().value();
    // Every other key keeps the tables' key ranges wide.
    auto write = [&](bool deletion) {
      // Runs on both calls, so "a" at 1 and "z" at 2 may exist in two places at once. The copies
      // are identical, so a read gives the same answer whichever it meets.
      tree.insert(b("a"), b("other"), 1);
      if (deletion)
        tree.append_entry(InternalValue(InternalKey(Slice("k"), 7, c.deletion), base::ByteView()));
      else
        tree.insert(b("k"), b("value"), 3);
      tree.insert(b("z"), b("other"), 2);
    };
    // The places build on each other: Sealed rotates, Level0 rotates and flushes, Level2 also
    // moves the run down. A failed ASSERT in here leaves only the lambda, and the test body goes
    // on.
    auto place = [&](Place p) {
      if (p == Active) return;
      tree.rotate_memtable();
      if (p == Sealed) return;
      ASSERT_TRUE(flush(tree).ok());
      if (p == Level2) move_l0_to(tree, 2);
    };
    // The value must be placed before the deletion is written. Otherwise both would share a
    // memtable and travel together, and a case such as "value in L2, deletion active" could not
    // arise.
    write(false);
    place(c.value_at);
    write(true);
    place(c.deletion_at);

    const std::pair<uint64_t, std::string> reads[] = {
        {8, "<none>"}, {9, "<none>"}, {7, "value"}, {4, "value"}, {3, "<none>"}, {0, "<none>"}};
    for (const auto& [at, want] : reads) EXPECT_EQ(read(tree, "k", at), want) << at;
    EXPECT_EQ(read(tree, "a", 2), "other");
    // "b" was never written but lies between "a" and "z", so a table's key range alone cannot rule
    // it out.
    EXPECT_EQ(read(tree, "b", 100), "<none>");
    const auto entry = tree.get_internal_entry(b("k"), 5).value();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->seqno(), 3u);
    // At 8 the newest visible entry is the deletion, and it comes back as no entry at all, not as
    // a tombstone for the caller to inspect.
    EXPECT_EQ(tree.get_internal_entry(b("k"), 8).value(), std::nullopt);
  }
}

// Six versions of one key are written oldest first, each pushed out of the active memtable before
// the next, so they end up in six different sources from level 2 up to the active memtable.
TEST_F(TreeOps, NewerSourcesHideOlderOnes) {
  Tree tree = open();
  tree.insert(b("k"), b("L2"), 1);
  tree.rotate_memtable();
  ASSERT_TRUE(flush(tree).ok());
  move_l0_to(tree, 2);
  tree.insert(b("k"), b("L0 old run"), 2);
  tree.rotate_memtable();
  ASSERT_TRUE(flush(tree).ok());
  tree.insert(b("k"), b("L0 new run"), 3);
  tree.rotate_memtable();
  ASSERT_TRUE(flush(tree).ok());
  tree.insert(b("k"), b("sealed old"), 4);
  tree.rotate_memtable();
  tree.insert(b("k"), b("sealed new"), 5);
  tree.rotate_memtable();
  tree.insert(b("k"), b("active"), 6);
  EXPECT_EQ(tree.l0_run_count(), 2u);
  EXPECT_EQ(tree.sealed_memtable_count(), 2u);
  // A read at S finds the version at S - 1. The read at 4, for example, has to pass over the
  // active memtable (6) and both sealed ones (5 and 4) before the newer level-0 run answers with
  // 3.
  const std::pair<uint64_t, const char*> reads[] = {{7, "active"},     {6, "sealed new"}, {5, "sealed old"},
                                                    {4, "L0 new run"}, {3, "L0 old run"}, {2, "L2"}};
  for (const auto& [at, want] : reads) EXPECT_EQ(read(tree, "k", at), want) << at;
}

TEST_F(TreeOps, TableReadErrorsAreReturned) {
  Tree tree = open();
  for (int i = 0; i < 500; ++i) tree.insert(b(fmt::format("key{:04}", i)), b(std::string(100, 'v')), i + 1);
  tree.rotate_memtable();
  ASSERT_TRUE(flush(tree).ok());
  // Set only after the flush, so that building the table is not affected and the fault hits the
  // point read alone.
  env_.fs.fail_always(FsOp::Read, EIO);
  const std::string r = read(tree, "key0250", 1000);
  EXPECT_TRUE(r.starts_with("error: Io(")) << r;
  env_.fs.clear_faults();
  // The same read succeeds once the fault is gone, so a failed read must not leave a lasting error
  // or a false miss behind.
  EXPECT_EQ(read(tree, "key0250", 1000), std::string(100, 'v'));
}

TEST_F(TreeOps, Rotation) {
  Tree tree = open();
  CaptureEvents log;
  // An empty active memtable is not sealed, and the caller learns this from the null result.
  EXPECT_EQ(tree.rotate_memtable(), nullptr);
  // The first active memtable already has id 0, so 1 is the next id to be drawn.
  EXPECT_EQ(tree.inner().memtable_id_counter.get(), 1u);  // no id drawn

  tree.insert(b("a"), b("1"), 1);
  const auto sealed = tree.rotate_memtable();
  ASSERT_NE(sealed, nullptr);
  EXPECT_EQ(sealed->id(), 0u);
  EXPECT_EQ(sealed->len(), 1u);
  EXPECT_EQ(tree.active_memtable()->id(), 1u);
  // The new active memtable is empty, so a second rotation in a row does nothing, and the log
  // below still holds a single event after three calls.
  EXPECT_EQ(tree.rotate_memtable(), nullptr);
  EXPECT_EQ(tree.sealed_memtable_count(), 1u);
  EXPECT_EQ(log.of(kTarget), std::vector<std::string>{"TRACE rotate: added memtable id=0 to sealed memtables"});
  // Rotation replaces the newest history entry: nothing grows, nothing is written.
  EXPECT_EQ(tree.inner().version_history->read()->len(), 1u);
  EXPECT_EQ(tree.current_version().id(), 0u);

  // A write after the rotation lands in the new memtable.
  tree.insert(b("b"), b("2"), 2);
  // The handle returned by the rotation still refers to the sealed memtable, whose length shows
  // that later writes do not reach it.
  EXPECT_EQ(sealed->len(), 1u);
  EXPECT_EQ(tree.active_memtable()->len(), 1u);
  EXPECT_EQ(read(tree, "a", 3), "1");
  EXPECT_EQ(read(tree, "b", 3), "2");
}

TEST_F(TreeOps, ClearActiveMemtable) {
  Tree tree = open();
  tree.insert(b("a"), b("1"), 1);
  tree.rotate_memtable();
  tree.insert(b("b"), b("2"), 2);
  tree.rotate_memtable();
  {
    CaptureEvents log;
    // The check for an empty active memtable comes first, so the two sealed memtables survive this
    // call although the later call drops them.
    tree.clear_active_memtable();  // empty active memtable: nothing changes
    EXPECT_EQ(tree.sealed_memtable_count(), 2u);
    EXPECT_EQ(tree.active_memtable()->id(), 2u);
    EXPECT_EQ(log.of(kTarget), std::vector<std::string>{});
  }
  // One entry is enough to make the clear take effect, and it then discards the sealed memtables
  // too: "a" and "b" disappear along with "c". Ids 0 to 2 are used up, so the fresh memtable gets
  // 3.
  tree.insert(b("c"), b("3"), 3);
  CaptureEvents log;
  tree.clear_active_memtable();
  EXPECT_EQ(tree.sealed_memtable_count(), 0u);
  EXPECT_EQ(tree.active_memtable()->id(), 3u);
  EXPECT_TRUE(tree.active_memtable()->is_empty());
  EXPECT_EQ(log.of(kTarget), std::vector<std::string>{"TRACE cleared active memtable"});
  for (const char* key : {"a", "b", "c"}) EXPECT_EQ(read(tree, key, 10), "<none>") << key;
}

TEST_F(TreeOps, HighestSequenceNumbers) {
  Tree tree = open();
  // Without entries the answer is nullopt and not 0, because 0 is itself a usable sequence number.
  EXPECT_EQ(tree.get_highest_memtable_seqno(), std::nullopt);
  EXPECT_EQ(tree.get_highest_persisted_seqno(), std::nullopt);
  EXPECT_EQ(tree.get_highest_seqno(), std::nullopt);

  tree.insert(b("a"), b("1"), 5);
  tree.insert(b("b"), b("1"), 2);
  tree.rotate_memtable();
  tree.insert(b("a"), b("1"), 9);
  tree.rotate_memtable();
  EXPECT_EQ(tree.get_highest_memtable_seqno(), 9u);  // empty active memtable, sealed up to 5 and 9
  EXPECT_EQ(tree.get_highest_seqno(), 9u);

  ASSERT_TRUE(flush(tree).ok());
  EXPECT_EQ(tree.get_highest_memtable_seqno(), std::nullopt);
  EXPECT_EQ(tree.get_highest_persisted_seqno(), 9u);
  // Lower than what the tables hold, so the memtable and overall maxima differ: 4 in memory, 9 on
  // disk, 9 overall. Only the write at 12 moves the overall maximum back to the memtable.
  tree.insert(b("c"), b("1"), 4);
  EXPECT_EQ(tree.get_highest_memtable_seqno(), 4u);
  EXPECT_EQ(tree.get_highest_seqno(), 9u);
  tree.insert(b("c"), b("1"), 12);
  EXPECT_EQ(tree.get_highest_seqno(), 12u);
}

TEST_F(TreeOps, PersistedSeqnoCountsTheGlobalSeqno) {
  Tree tree = open();
  // A table #5 written by another tree, opened again as if ingested at 100.
  Tree other = env_.open(env_.config("/other")).value();
  while (other.inner().table_id_counter.get() < 5) other.inner().table_id_counter.next();
  // Stored in the table as 3. Opened with a global seqno of 100 it must count as 100 + 3 = 103.
  other.insert(b("k"), b("v"), 3);
  other.rotate_memtable();
  ASSERT_TRUE(flush(other).ok());
  const table::Table t = other.current_version().level(0).runs()[0][0];
  ASSERT_EQ(t.id(), 5u);
  table::TableOpenOptions o;
  o.checksum = t.checksum();
  o.global_seqno = 100;
  o.cache = env_.cache;
  const table::Table shifted = table::Table::recover(env_.fs, t.path(), o).value();
  {
    // The block ends the hold on the history lock before the persisted seqno is asked for, since
    // that call goes through the same history.
    auto history = tree.get_version_history_lock();
    auto edit = [&](SuperVersion& next) -> TreeResult<void> {
      // The edit works on the next super version and assigns the result back, as `with_new_l0_run`
      // returns a version instead of changing the one it is called on.
      next.version = next.version.with_new_l0_run({shifted});
      return {};
    };
    ASSERT_TRUE(history->upgrade_version(env_.fs, kTreePath, edit, env_.seqno, env_.visible_seqno).ok());
  }
  EXPECT_EQ(tree.get_highest_persisted_seqno(), 103u);
}

// Before the clear, "a" is in a table, "b" in a sealed memtable and "c" in the active one, so all
// three kinds of source have to be emptied.
TEST_F(TreeOps, ClearEmptiesTheTreeAsANewVersion) {
  Tree tree = open();
  tree.insert(b("a"), b("1"), env_.seqno.next());
  tree.rotate_memtable();
  ASSERT_TRUE(flush(tree).ok());
  tree.insert(b("b"), b("2"), env_.seqno.next());
  tree.rotate_memtable();
  tree.insert(b("c"), b("3"), env_.seqno.next());
  // The next number to be drawn, one above the write of "c", so a read at this number sees all
  // three writes.
  const uint64_t before_clear = env_.seqno.get();
  ASSERT_EQ(tree.current_version().id(), 1u);

  ASSERT_TRUE(tree.clear().ok());
  EXPECT_EQ(env_.seqno.get(), before_clear + 1);
  // The clear draws one number, and the visible counter ends just past it. The plain inserts above
  // draw from `seqno` only.
  EXPECT_EQ(env_.visible_seqno.get(), before_clear + 1);
  EXPECT_EQ(tree.current_version().id(), 2u);
  EXPECT_EQ(tree.current_version().table_count(), 0u);
  EXPECT_EQ(tree.sealed_memtable_count(), 0u);
  EXPECT_TRUE(tree.active_memtable()->is_empty());
  EXPECT_EQ(tree.active_memtable()->id(), 3u);
  for (const char* key : {"a", "b", "c"}) EXPECT_EQ(read(tree, key, UINT64_MAX), "<none>") << key;
  // A snapshot taken before the clear still reads what was there.
  for (const char* key : {"a", "b", "c"}) EXPECT_NE(read(tree, key, before_clear), "<none>") << key;

  // A failed persist leaves the tree as it was; the drawn seqno stays drawn.
  tree.insert(b("d"), b("4"), env_.seqno.next());
  env_.fs.fail(FsOp::Open, ENOSPC);
  ASSERT_FALSE(tree.clear().ok());
  EXPECT_EQ(tree.current_version().id(), 2u);
  EXPECT_EQ(read(tree, "d", UINT64_MAX), "4");
  // The failed clear drew a number but must not publish it: readers would otherwise be pointed at
  // a version that never came to be.
  EXPECT_EQ(env_.visible_seqno.get(), before_clear + 1);

  // Reopened, the cleared tree is empty.
  Tree reopened = env_.open().value();
  EXPECT_EQ(reopened.current_version().id(), 2u);
  EXPECT_EQ(read(reopened, "a", UINT64_MAX), "<none>");
}

// A stop while the history lock is held may leave the history half changed, so from then on every
// call listed here must stop as well instead of using it.
TEST_F(TreeOps, PoisonedHistory) {
  Tree tree = open();
  tree.insert(b("a"), b("1"), 1);
  EXPECT_EQ(stop_message([&] {
              auto history = tree.get_version_history_lock();
              base::stop("upgrade stopped");
            }),
            "upgrade stopped");
  struct Case {
    std::function<void()> call;
    std::string stop;
  };
  // The expected text depends on the call: the first three report "poisoned", the others "lock is
  // poisoned". Inserts are among them because they take the history lock too.
  const Case cases[] = {
      {[&] { (void)tree.current_version(); }, "poisoned"},
      {[&] { (void)tree.l0_run_count(); }, "poisoned"},
      {[&] { (void)tree.get_highest_persisted_seqno(); }, "poisoned"},
      {[&] { (void)tree.get(b("a"), 2); }, "lock is poisoned"},
      {[&] { tree.insert(b("a"), b("2"), 2); }, "lock is poisoned"},
      {[&] { (void)tree.rotate_memtable(); }, "lock is poisoned"},
      {[&] { (void)tree.get_version_history_lock(); }, "lock is poisoned"},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_message(c.call), c.stop);
}

TEST_F(TreeOps, FlushLockIsHeldByOneAtATime) {
  Tree tree = open();
  {
    auto held = tree.get_flush_lock();
    // Starts as true so that the check below fails unless the thread really stored a refusal. The
    // join before the check makes the plain bool fine to share.
    bool taken = true;
    std::thread([&] { taken = tree.try_get_flush_lock().has_value(); }).join();
    EXPECT_FALSE(taken);
  }
  // The lock was given back at the end of the block, and the temporary taken here is released at
  // the end of the statement, so the next call can lock again.
  EXPECT_TRUE(tree.try_get_flush_lock().has_value());
  EXPECT_EQ(stop_message([&] {
              auto held = tree.get_flush_lock();
              base::stop("flush stopped");
            }),
            "flush stopped");
  EXPECT_EQ(stop_message([&] { (void)tree.get_flush_lock(); }), "lock is poisoned");
  // Even the non-waiting attempt stops on a poisoned lock. An empty result would read as "busy,
  // try later" to a caller.
  EXPECT_EQ(stop_message([&] { (void)tree.try_get_flush_lock(); }), "lock is poisoned");
}

}  // namespace tree_tree_test
}  // namespace tavek::tree
