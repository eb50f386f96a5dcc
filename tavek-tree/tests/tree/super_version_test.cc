/*
 * Tests the history of tree states that snapshot reads pick from, and the immutable lists of
 * sealed memtables inside those states. An upgrade copies the newest state, edits the copy, writes
 * its version file and only then appends it under a sequence number; a read at snapshot S gets the
 * newest entry whose number is below S. Maintenance trims from the old end, deleting version files
 * as it goes, and must leave the entry that a read at the watermark still needs. The history tests
 * share a fixture with a fault-injecting file system and two counters, one drawn from by upgrades
 * and one raised once an upgrade is visible.
 */
#include "tavek/tree/super_version.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "tavek/tree/testing/tree_fixture.h"

namespace tavek::tree {
namespace tree_super_version_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using testing::kTreePath;
using version::TreeType;
using version::Version;

// Captured events are filtered by this target, so it has to match the one the history logs under,
// or the log comparisons would see nothing.
constexpr const char* kTarget = "tavek_tree::version::super_version";

std::shared_ptr<memtable::Memtable> memtable_with(uint64_t id, std::string_view key, uint64_t seqno) {
  auto m = std::make_shared<memtable::Memtable>(id);
  m->insert(InternalValue::from_components(base::as_bytes(key), base::as_bytes("v"), seqno, ValueType::Value));
  return m;
}

std::vector<uint64_t> ids_of(const SealedMemtables& s) {
  std::vector<uint64_t> out;
  for (const auto& m : s.memtables()) out.push_back(m->id());
  return out;
}

// Adding and removing return a new list and leave the source as it was, so a state that still
// holds the old list keeps reading it unchanged.
TEST(SealedMemtables, AddAndRemoveBuildNewLists) {
  const SealedMemtables empty;
  const SealedMemtables one = empty.add(memtable_with(3, "a", 1));
  // Id 3 appears twice on purpose: removal goes by id, so removing 3 below drops both and leaves
  // only 5.
  const SealedMemtables three = one.add(memtable_with(5, "b", 2)).add(memtable_with(3, "c", 3));
  EXPECT_EQ(ids_of(empty), std::vector<uint64_t>{});
  EXPECT_EQ(ids_of(one), std::vector<uint64_t>{3});  // the old list is untouched
  EXPECT_EQ(ids_of(three), (std::vector<uint64_t>{3, 5, 3}));

  struct Case {
    uint64_t id;
    std::vector<uint64_t> left;
  };
  const Case cases[] = {{3, {5}}, {5, {3, 3}}, {9, {3, 5, 3}}};
  for (const Case& c : cases) {
    const SealedMemtables after = three.remove_flushed(c.id);
    EXPECT_EQ(ids_of(after), c.left) << c.id;
    // Holds for the unknown id 9 too: the result has equal contents but is still a separate list.
    EXPECT_FALSE(after.same(three));
  }
  // Kept memtables are shared, not copied.
  EXPECT_EQ(three.remove_flushed(9).memtables()[1].get(), three.memtables()[1].get());
  EXPECT_EQ(ids_of(three), (std::vector<uint64_t>{3, 5, 3}));
}

// A history on a tree folder whose entries have the given seqnos after the first (seqno 0,
// version 0); entry i holds version i.
class History : public ::testing::Test {
 protected:
  // Writes version 0 to disk first, because the history constructor is only handed a version;
  // maintenance needs a v0 file to delete, and a failed upgrade needs a "current" to leave alone.
  void SetUp() override {
    ASSERT_TRUE(fs_.create_dir_all(kTreePath).ok());
    ASSERT_TRUE(Version(0, TreeType::Standard).persist(fs_, kTreePath).ok());
  }

  // Passing {7, 9} gives entries (seqno 0, version 0), (7, 1) and (9, 2). The numbers are given by
  // the caller, so seqno_ stays at 20, while visible_ rises to 10.
  SuperVersions with_entries(std::initializer_list<uint64_t> seqnos) {
    SuperVersions h(Version(0, TreeType::Standard));
    for (uint64_t s : seqnos) EXPECT_TRUE(h.upgrade_version_at(fs_, kTreePath, next_version, s, visible_).ok());
    return h;
  }

  // An empty run is enough to get a new version with the next id, without building any table.
  static TreeResult<void> next_version(SuperVersion& sv) {
    sv.version = sv.version.with_new_l0_run({});
    return {};
  }

  FaultFileSystem fs_;
  SequenceNumberCounter seqno_{20};
  SequenceNumberCounter visible_{0};
};

TEST_F(History, StartsWithOneEntry) {
  SuperVersions h(Version(4, TreeType::Blob));
  EXPECT_EQ(h.len(), 1u);
  const SuperVersion sv = h.latest();
  EXPECT_EQ(sv.seqno, 0u);
  EXPECT_EQ(sv.version.id(), 4u);
  EXPECT_EQ(sv.active_memtable->id(), 0u);
  EXPECT_TRUE(sv.active_memtable->is_empty());
  EXPECT_TRUE(sv.sealed_memtables.empty());
  // A copy shares its parts.
  EXPECT_EQ(h.latest().active_memtable.get(), sv.active_memtable.get());
  EXPECT_TRUE(h.latest().version.same(sv.version));
}

TEST_F(History, SnapshotLookup) {
  const SuperVersions h = with_entries({7, 9});
  struct Case {
    uint64_t read_at;
    uint64_t entry_seqno;
    uint64_t version_id;
  };
  // The comparison is strict: a read at 7 does not see the entry made at 7 and falls back to seqno
  // 0, while a read at 8 gets it. Read 0 has no entry below it and is answered with the oldest.
  const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {7, 0, 0}, {8, 7, 1}, {9, 7, 1}, {10, 9, 2}, {UINT64_MAX, 9, 2}};
  for (const Case& c : cases) {
    const SuperVersion sv = h.get_version_for_snapshot(c.read_at);
    EXPECT_EQ(sv.seqno, c.entry_seqno) << c.read_at;
    EXPECT_EQ(sv.version.id(), c.version_id) << c.read_at;
  }
}

TEST_F(History, LookupBelowEveryEntryDumpsTheHistoryAndStops) {
  SuperVersions h = with_entries({7, 9});
  // Watermark 9 drops the entry at 0 and leaves 7 and 9, so a read at 5 has no entry below it. The
  // log is captured only afterwards, which keeps the maintenance traces out of the comparison.
  ASSERT_TRUE(h.maintenance(fs_, kTreePath, 9).ok());
  CaptureEvents log;
  // Seqno 0 still answers with the oldest entry, whatever it is.
  EXPECT_EQ(h.get_version_for_snapshot(0).seqno, 7u);
  EXPECT_EQ(stop_message([&] { (void)h.get_version_for_snapshot(5); }), "should always find a SuperVersion");
  EXPECT_EQ(log.of(kTarget), (std::vector<std::string>{"ERROR Failed to find a SuperVersion for snapshot with seqno=5",
                                                       "ERROR SuperVersions:", "ERROR -> 2, seqno=9",
                                                       "ERROR -> 1, seqno=7"}));
}

TEST_F(History, UpgradePersistsThenPublishes) {
  SuperVersions h(Version(0, TreeType::Standard));
  CaptureEvents log;
  ASSERT_TRUE(h.upgrade_version(fs_, kTreePath, next_version, seqno_, visible_).ok());
  EXPECT_EQ(seqno_.get(), 21u);
  // The visible number is an exclusive bound: it must be one past the drawn 20 for a read at it to
  // find the new entry.
  EXPECT_EQ(visible_.get(), 21u);
  EXPECT_EQ(h.len(), 2u);
  EXPECT_EQ(h.latest().seqno, 20u);
  EXPECT_EQ(h.latest().version.id(), 1u);
  EXPECT_EQ(log.of(kTarget), std::vector<std::string>{"TRACE Next version seqno=20"});
  // "current" names the new version file.
  const base::Bytes current = base::fs::read_file(fs_, kTreePath / "current").value();
  ASSERT_EQ(current.size(), 25u);
  // The first eight bytes of "current" are the version id, little-endian.
  EXPECT_EQ(base::load_le64(current.data()), 1u);
  EXPECT_TRUE(fs_.exists(kTreePath / "v1"));

  // A caller-given seqno below the visible one leaves it where it is.
  visible_.set(40);
  ASSERT_TRUE(h.upgrade_version_at(fs_, kTreePath, next_version, 30, visible_).ok());
  EXPECT_EQ(visible_.get(), 40u);
  EXPECT_EQ(h.latest().seqno, 30u);
  // Publishing raises the visible number to the larger of itself and seqno + 1: 31 left 40 in
  // place, 46 replaces it.
  ASSERT_TRUE(h.upgrade_version_at(fs_, kTreePath, next_version, 45, visible_).ok());
  EXPECT_EQ(visible_.get(), 46u);
}

TEST_F(History, FailedUpgradeChangesNothingButTheDrawnSeqno) {
  SuperVersions h(Version(0, TreeType::Standard));
  const SuperVersion before = h.latest();

  // The persist fails: the version file cannot be created.
  fs_.fail(FsOp::Open, ENOSPC);
  auto persisted = h.upgrade_version(fs_, kTreePath, next_version, seqno_, visible_);
  ASSERT_FALSE(persisted.ok());
  EXPECT_EQ(persisted.error().tag(), 0u);  // Io
  EXPECT_EQ(persisted.error().get<LsmTreeError::Io>()->error.code(), ENOSPC);

  // The edit fails.
  auto failing_edit = [](SuperVersion&) -> TreeResult<void> { return LsmTreeError(LsmTreeError::Unrecoverable{}); };
  // The number is drawn before the edit runs, so even an edit that fails at once uses one up. A
  // gap in the numbers is harmless to lookups, which only compare them.
  auto edited = h.upgrade_version(fs_, kTreePath, failing_edit, seqno_, visible_);
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().debug(), "Unrecoverable");

  EXPECT_EQ(seqno_.get(), 22u);  // both drew one
  EXPECT_EQ(visible_.get(), 0u);
  EXPECT_EQ(h.len(), 1u);
  EXPECT_TRUE(h.latest().version.same(before.version));
  EXPECT_EQ(h.latest().seqno, 0u);
  // "current" still names version 0, so reopening the folder would find the state from before both
  // failures.
  EXPECT_EQ(base::load_le64(base::fs::read_file(fs_, kTreePath / "current").value().data()), 0u);
}

TEST_F(History, MaintenanceKeepsTheNewestEntryBelowTheWatermark) {
  struct Case {
    uint64_t watermark;
    size_t left;
    uint64_t oldest_left;
    std::vector<std::string> log;
  };
  // With entries at 0, 7 and 9, the newest one below the watermark stays along with those after
  // it. Watermark 7 keeps 0, since 7 is not below 7; watermark 9 keeps 7; watermark 10 keeps only
  // 9. Watermark 0 returns before logging anything.
  const Case cases[] = {
      {0, 3, 0, {}},
      {7, 3, 0, {"TRACE Running manifest GC with watermark=7", "TRACE Manifest GC done, version length now 3"}},
      {9, 2, 7,
       {"TRACE Running manifest GC with watermark=9", "TRACE Removing version #0 (seqno=0)",
        "TRACE Manifest GC done, version length now 2"}},
      {10, 1, 9,
       {"TRACE Running manifest GC with watermark=10", "TRACE Removing version #0 (seqno=0)",
        "TRACE Removing version #1 (seqno=7)", "TRACE Manifest GC done, version length now 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watermark);
    // The cases share one file system, and an earlier case may have deleted v0, so the starting
    // files are written again.
    SetUp();
    SuperVersions h = with_entries({7, 9});
    CaptureEvents log;
    ASSERT_TRUE(h.maintenance(fs_, kTreePath, c.watermark).ok());
    EXPECT_EQ(h.len(), c.left);
    // A read at 0 returns the oldest entry, which makes it a probe for what maintenance left at
    // the old end.
    EXPECT_EQ(h.get_version_for_snapshot(0).seqno, c.oldest_left);
    EXPECT_EQ(log.of(kTarget), c.log);
    // The removed entries' files are gone, the others' stay.
    for (uint64_t id = 0; id < 3; ++id)
      EXPECT_EQ(fs_.exists(kTreePath / ("v" + std::to_string(id))), id >= 3 - c.left) << id;
  }
}

TEST_F(History, MaintenanceOfOneEntryDoesNothing) {
  SuperVersions h(Version(0, TreeType::Standard));
  CaptureEvents log;
  // The watermark is far above the entry's seqno 0, yet the last entry has to stay, as it is the
  // tree's current state.
  ASSERT_TRUE(h.maintenance(fs_, kTreePath, 100).ok());
  EXPECT_EQ(h.len(), 1u);
  EXPECT_EQ(log.of(kTarget), std::vector<std::string>{});
  EXPECT_TRUE(fs_.exists(kTreePath / "v0"));
}

TEST_F(History, MaintenanceSkipsAVersionFileAlreadyGone) {
  SuperVersions h = with_entries({7, 9});
  ASSERT_TRUE(fs_.remove_file(kTreePath / "v0").ok());
  ASSERT_TRUE(h.maintenance(fs_, kTreePath, 9).ok());
  EXPECT_EQ(h.len(), 2u);
  // The file is checked for before removal, so a missing one costs no remove call and its entry is
  // still dropped. This lets a run that deleted a file but kept its entry be repeated.
  EXPECT_EQ(fs_.calls(FsOp::RemoveFile), 1u);  // only the test's own
}

TEST_F(History, MaintenanceStopsAtTheFirstFailure) {
  SuperVersions h = with_entries({7, 9, 11});
  // The second removal fails: the first stands, the failing entry and the newer ones stay.
  fs_.fail(FsOp::RemoveFile, EIO, 1);
  // Watermark 12 makes 0, 7 and 9 due. v0 is deleted and its entry dropped, then v1 fails, leaving
  // 7, 9 and 11. An entry goes only after its file is gone, so the history never loses track of a
  // file still on disk.
  auto r = h.maintenance(fs_, kTreePath, 12);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().get<LsmTreeError::Io>()->error.code(), EIO);
  EXPECT_EQ(h.len(), 3u);
  EXPECT_EQ(h.get_version_for_snapshot(0).seqno, 7u);
  EXPECT_FALSE(fs_.exists(kTreePath / "v0"));
  EXPECT_TRUE(fs_.exists(kTreePath / "v1"));

  // A failing existence check is an error too.
  fs_.fail(FsOp::Metadata, EACCES);
  auto probe = h.maintenance(fs_, kTreePath, 12);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().get<LsmTreeError::Io>()->error.code(), EACCES);
  EXPECT_EQ(h.len(), 3u);

  // The injected faults are used up, so the same call now resumes at v1 and finishes, leaving only
  // 11.
  ASSERT_TRUE(h.maintenance(fs_, kTreePath, 12).ok());
  EXPECT_EQ(h.len(), 1u);
  EXPECT_EQ(h.latest().seqno, 11u);
}

TEST_F(History, ReplacingTheNewestEntryKeepsTheLength) {
  SuperVersions h = with_entries({7});
  SuperVersion sv = h.latest();
  sv.active_memtable = std::make_shared<memtable::Memtable>(12);
  // Until this call the change is confined to the copy, since latest() hands out a separate state
  // that merely shares its parts.
  h.replace_latest(sv);
  EXPECT_EQ(h.len(), 2u);
  EXPECT_EQ(h.latest().active_memtable->id(), 12u);
  // A read at 7 resolves to the entry at seqno 0, which shows that the older entry kept its own
  // memtable.
  EXPECT_EQ(h.get_version_for_snapshot(7).active_memtable->id(), 0u);
}

}  // namespace tree_super_version_test
}  // namespace tavek::tree
