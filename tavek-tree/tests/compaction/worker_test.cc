/*
 * Drives do_compaction through a WorkerEnv whose strategy returns one fixed choice, then compares
 * the log events, the current version, the hidden table set and the files left in the folder.
 * Declined and stopped tasks are expected to return ok and leave the version alone, while a
 * failure returns its error and logs it as the last event. Situations that arise in the middle of
 * a merge, such as a stop signal or a clear of the tree, are produced by a filter callback that
 * the running merge calls, so no test needs a second thread.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/capture_events.h"
#include "tavek/tree/compaction/filter.h"
#include "tavek/tree/compaction/testing/compaction_fixture.h"
#include "tavek/tree/compaction/worker.h"
#include "tavek/tree/testing/item_streams.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::compaction {
namespace compaction_worker_test {

using base::fs::FsOp;
using testing::contents;
using testing::table_files;
using testing::worker_events;
using testing::WorkerEnv;
using tree::testing::item;
using tree::testing::T;
using tree::testing::V;
using tree::testing::W;
using version::testing::Shape;
using version::testing::shape_of;
using Strings = std::vector<std::string>;

// The warnings are compared whole, level prefix included, so a change of the worker's wording has
// to be repeated here.
constexpr const char* kHiddenWarn =
    "WARN Compaction task created by \"FixedChoice\" contained hidden tables, declining to run it - this is a "
    "fault of the engine, please report it";
constexpr const char* kMissingWarn =
    "WARN Compaction task created by \"FixedChoice\" contained tables not referenced in the level manifest";

// The default target of 1 << 20 is the 1048576 that the Merge choice prints. It is far above the
// few bytes in the test tables, so the merges below yield a single output table.
CompactionInput input(version::TableIdSet ids, uint8_t dest, uint8_t canonical = 1, uint64_t target = 1 << 20) {
  return CompactionInput{std::move(ids), dest, canonical, target};
}

// Every table of the version with its contents, level by level: "L2 #100: a@5:Value=x ...".
Strings tables_of(const version::Version& v) {
  Strings out;
  // The strings carry the level but not the run, so tests that care about run boundaries compare
  // shape_of instead.
  for (size_t i = 0; i < v.levels().size(); ++i)
    for (const version::Run& run : v.level(i).runs())
      for (const table::Table& t : run.tables()) out.push_back(fmt::format("L{} #{}: {}", i, t.id(), contents(t)));
  return out;
}

// A level-0 run of table 10 ("a".."b") over a level-1 run of tables 1 to 3 ("c".."h"), each
// table holding two keys with one version each.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& f = env_.folder;
    // Seqnos follow from the table id: table 10 holds a@101 and b@100, table 1 holds c@11 and
    // d@10. The expected strings below rest on this.
    auto table = [&](uint64_t id, std::string_view k1, std::string_view k2) {
      return f.table(id, {item(k1, id * 10 + 1, V, "v"), item(k2, id * 10, V, "v")});
    };
    // Installed as version 1 with seven levels, so the first published change is version 2 and
    // level 6 is the last level.
    env_.install(version::Version::from_levels(
        1, version::TreeType::Standard,
        {version::Level({version::Run({table(10, "a", "b")})}),
         version::Level({version::Run({table(1, "c", "d"), table(2, "e", "f"), table(3, "g", "h")})}), {}, {}, {}, {},
         {}},
        {}, {}));
  }

  WorkerEnv env_;
};

TEST_F(WorkerTest, DoNothingOnlyConsults) {
  CaptureEvents events;
  const version::Version before = env_.current();
  ASSERT_TRUE(do_compaction(env_.options(Choice::DoNothing{})).ok());
  // The first two events belong to the consultation and come before whatever the choice does,
  // which is why later tests look at index 2 and beyond.
  EXPECT_EQ(worker_events(events), (Strings{"TRACE Consulting compaction strategy \"FixedChoice\"",
                                            "DEBUG Compaction choice: DoNothing in {d}",
                                            "TRACE Compactor chose to do nothing"}));
  EXPECT_TRUE(env_.current().same(before));
}

TEST_F(WorkerTest, DeclinedChoicesChangeNothing) {
  // One hidden or absent input is enough to decline the whole task: table 10 is free in the second
  // case, but table 1 is not. The last case names tables that are visible and present; it is
  // refused because table 2 lies between them in the same run and is not an input.
  const struct {
    const char* name;
    Choice choice;
    version::TableIdSet hidden;
    std::string warning;
  } cases[] = {
      {"move of a hidden table", Choice::Move{input({10}, 2)}, {10}, kHiddenWarn},
      {"merge of a hidden table", Choice::Merge{input({10, 1}, 1)}, {1}, kHiddenWarn},
      {"drop of a hidden table", Choice::Drop{{2, 3}}, {3}, kHiddenWarn},
      {"move of a table the tree lacks", Choice::Move{input({10, 99}, 2)}, {}, kMissingWarn},
      {"merge of a table the tree lacks", Choice::Merge{input({99}, 2)}, {}, kMissingWarn},
      {"drop of a table the tree lacks", Choice::Drop{{99}}, {}, kMissingWarn},
      {"merge of tables 1 and 3 around table 2 of one run", Choice::Merge{input({1, 3}, 2)}, {},
       "WARN Compaction task tried to compact tables that do not exist, declining to run it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard is a temporary that ends with this statement, so the state is unlocked again
    // before do_compaction runs.
    env_.state->lock()->hidden_set = c.hidden;
    const version::Version before = env_.current();
    CaptureEvents events;
    // Declining is not an error: the call returns ok and only the third event tells the caller's
    // log what happened.
    ASSERT_TRUE(do_compaction(env_.options(c.choice)).ok());
    const Strings got = worker_events(events);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], c.warning);
    EXPECT_TRUE(env_.current().same(before));
    // A declined task must neither hide its own inputs nor show tables that were already hidden,
    // so the set has to equal what was planted.
    EXPECT_EQ(env_.hidden(), c.hidden);
    // File names sort as text, which puts "10" before "2".
    EXPECT_EQ(table_files(env_.folder), (Strings{"1", "10", "2", "3"}));
  }
}

// Table 10 goes from level 0 to level 6 under its old id, so only the manifest changes and the
// folder gains no table file.
TEST_F(WorkerTest, MoveChangesLevelsWithoutRewriting) {
  CaptureEvents events;
  ASSERT_TRUE(do_compaction(env_.options(Choice::Move{input({10}, 6)})).ok());
  const version::Version v = env_.current();
  EXPECT_EQ(v.id(), 2u);
  EXPECT_EQ(shape_of(v), (Shape{{}, {{1, 2, 3}}, {}, {}, {}, {}, {{10}}}));
  EXPECT_EQ(worker_events(events).size(), 2u);  // the consultation only
  EXPECT_EQ(table_files(env_.folder), (Strings{"1", "10", "2", "3"}));
  // Persisted, and published with a seqno from the counter.
  auto recovered = version::Version::recover(env_.folder.fs, "/tree");
  ASSERT_TRUE(recovered.ok());
  EXPECT_EQ(recovered->id, 2u);
  // The new entry took 100 from the counter, and the visible seqno was then raised to one past it,
  // 101.
  EXPECT_EQ(env_.history->read()->newest().seqno, 100u);
  EXPECT_EQ(env_.visible_seqno.get(), 101u);
  // The moved table still needs its file, so leaving level 0 must not have marked it as deleted.
  EXPECT_FALSE(v.level(6).runs()[0][0].is_deleted());
}

TEST_F(WorkerTest, DropRemovesTablesWhoseFilesGoWithTheirLastHolder) {
  // Held in an optional so that the test can let go of the old version at a chosen point; a plain
  // Version would hold its tables until the test ends.
  std::optional<version::Version> before = env_.current();
  CaptureEvents events;
  // A watermark above the new entry's seqno lets the manifest GC drop the old entry.
  ASSERT_TRUE(do_compaction(env_.options(Choice::Drop{{2, 10}}, 1000)).ok());
  const Strings got = worker_events(events);
  EXPECT_EQ(Strings(got.begin() + 2, got.end()), (Strings{"DEBUG Dropping tables: [2, 10]", "TRACE Dropped 2 tables"}));
  EXPECT_EQ(shape_of(env_.current()), (Shape{{}, {{1, 3}}, {}, {}, {}, {}, {}}));
  // The old entry has to be gone from the history as well. If it stayed, it would keep tables 2
  // and 10 alive and their files would outlast the reset below.
  EXPECT_EQ(env_.history->read()->len(), 1u);
  // The old Version still holds them.
  EXPECT_EQ(table_files(env_.folder), (Strings{"1", "10", "2", "3"}));
  before.reset();
  EXPECT_EQ(table_files(env_.folder), (Strings{"1", "3"}));
}

TEST_F(WorkerTest, MergeReadsEachRunOnceAndReplacesItsInputs) {
  std::optional<version::Version> before = env_.current();
  CaptureEvents events;
  // The inputs span two levels, table 10 from level 0 and the whole run of level 1, and the result
  // goes to a third.
  ASSERT_TRUE(do_compaction(env_.options(Choice::Merge{input({10, 1, 2, 3}, 2)}, 1000)).ok());
  // The full list is compared, so an additional event fails the test too. The ids print in
  // ascending order although the input names 10 first.
  EXPECT_EQ(worker_events(events),
            (Strings{"TRACE Consulting compaction strategy \"FixedChoice\"",
                     "DEBUG Compaction choice: Merge(Input { table_ids: {1, 2, 3, 10}, dest_level: 2, "
                     "canonical_level: 1, target_size: 1048576 }) in {d}",
                     "TRACE Blob file GC preparation done in {d}", "TRACE Acquiring super version write lock",
                     "TRACE Acquired super version write lock", "TRACE Blob fragmentation diff: {}",
                     "TRACE Compaction successful"}));
  const version::Version v = env_.current();
  // Watermark 1000 lies above every seqno here, yet all eight items survive with their seqnos:
  // each key has a single version and none is a tombstone.
  EXPECT_EQ(tables_of(v), (Strings{"L2 #100: a@101:Value=v b@100:Value=v c@11:Value=v d@10:Value=v e@21:Value=v "
                                   "f@20:Value=v g@31:Value=v h@30:Value=v"}));
  EXPECT_EQ(v.id(), 2u);
  EXPECT_TRUE(env_.hidden().empty());
  before.reset();
  EXPECT_EQ(table_files(env_.folder), (Strings{"100"}));
}

// A filter factory whose filters call `on_item` for every item and keep it unless it says so.
class CallbackFilters final : public CompactionFilterFactory {
 public:
  using OnItem = std::function<TreeResult<Verdict>(const ItemAccessor&, const CompactionFilterContext&)>;
  explicit CallbackFilters(OnItem on_item) : on_item_(std::move(on_item)) {}
  std::string name() const override { return "callback"; }
  // Each filter gets its own copy of the callable, but variables the lambda captured by reference
  // are still the test's own and must outlive the merge.
  std::unique_ptr<CompactionFilter> make_filter(const CompactionFilterContext&) override {
    return std::make_unique<Filter>(on_item_);
  }

 private:
  struct Filter final : CompactionFilter {
    explicit Filter(OnItem f) : f(std::move(f)) {}
    // The result passes through unchanged, errors included, which lets a test make a merge fail at
    // a chosen key.
    TreeResult<Verdict> filter_item(const ItemAccessor& item, const CompactionFilterContext& c) override {
      return f(item, c);
    }
    OnItem f;
  };
  OnItem on_item_;
};

TEST_F(WorkerTest, FilterIsInstalledForTheMerge) {
  std::vector<bool> last_level_seen;
  env_.set_config(env_.base_config().compaction_filter_factory(
      std::make_shared<CallbackFilters>([&](const ItemAccessor& item, const CompactionFilterContext& c) {
        // Recorded before the verdict, so the destroyed "e" counts as well: keys c to h give the
        // six entries checked at the end.
        last_level_seen.push_back(c.is_last_level);
        return TreeResult<Verdict>(item.key().chars() == "e" ? Verdict::destroy() : Verdict::keep());
      })));
  CaptureEvents events;
  ASSERT_TRUE(do_compaction(env_.options(Choice::Merge{input({1, 2, 3}, 6)})).ok());
  EXPECT_EQ(worker_events(events)[2], "TRACE Installing custom compaction filter \"callback\"");
  // Destroying leaves neither a value nor a tombstone for "e". Table 10 was not an input and stays
  // on level 0.
  EXPECT_EQ(tables_of(env_.current()),
            (Strings{"L0 #10: a@101:Value=v b@100:Value=v",
                     "L6 #100: c@11:Value=v d@10:Value=v f@20:Value=v g@31:Value=v h@30:Value=v"}));
  EXPECT_EQ(last_level_seen, std::vector<bool>(6, true));
}

TEST(CompactionWorker, TombstonesAndOldVersionsByDestinationAndWatermark) {
  // Key a has Value@4 under Tombstone@9. With watermark 5 the old value goes, and on level 6 the
  // tombstone goes too, having nothing left to cover; with watermark 0 both stay. Key b has no
  // older version, so its WeakTombstone vanishes on level 6 at either watermark. On level 5 the
  // tombstones stay, since a deeper level could still hold what they delete.
  const struct {
    const char* name;
    uint8_t dest;
    uint64_t watermark;
    std::string output;
  } cases[] = {
      {"above the last level, nothing collected", 5, 0,
       "L5 #100: a@9:Tombstone a@4:Value=old b@7:WeakTombstone k@8:Value=new k@3:Value=old"},
      {"above the last level, watermark 5", 5, 5, "L5 #100: a@9:Tombstone b@7:WeakTombstone k@8:Value=new"},
      {"into the last level, nothing collected", 6, 0,
       "L6 #100: a@9:Tombstone a@4:Value=old k@8:Value=new k@3:Value=old"},
      {"into the last level, watermark 5", 6, 5, "L6 #100: k@8:Value=new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A merge consumes its inputs, and each case expects output id 100, so every case starts from
    // a fresh environment.
    WorkerEnv env;
    auto& f = env.folder;
    const table::Table newer = f.table(1, {item("a", 9, T), item("b", 7, W), item("k", 8, V, "new")});
    const table::Table older = f.table(2, {item("a", 4, V, "old"), item("k", 3, V, "old")});
    // The older run goes in first, so that the run with the higher seqnos is also the more recent
    // one.
    env.install(version::Version(0, version::TreeType::Standard).with_new_l0_run({older}).with_new_l0_run({newer}));
    ASSERT_TRUE(do_compaction(env.options(Choice::Merge{input({1, 2}, c.dest)}, c.watermark)).ok());
    EXPECT_EQ(tables_of(env.current()), Strings{c.output});
  }
}

TEST_F(WorkerTest, StopSignal) {
  CaptureEvents events;
  // With the signal already up, the merge ends before it writes a table, and stopping counts as
  // success.
  env_.stop->store(true);
  const version::Version before = env_.current();
  ASSERT_TRUE(do_compaction(env_.options(Choice::Merge{input({1, 2}, 2)})).ok());
  EXPECT_EQ(worker_events(events).back(), "DEBUG Stopping before compaction because of stop signal");
  EXPECT_EQ(table_files(env_.folder), (Strings{"1", "10", "2", "3"}));

  // Set while the merge runs: seen after the first item is written.
  env_.stop->store(false);
  env_.set_config(env_.base_config().compaction_filter_factory(
      std::make_shared<CallbackFilters>([&](const ItemAccessor&, const CompactionFilterContext&) {
        // Raised from inside the merge, so the check ahead of the merge has already passed and the
        // later one has to catch it.
        env_.stop->store(true);
        return TreeResult<Verdict>(Verdict::keep());
      })));
  CaptureEvents during;
  ASSERT_TRUE(do_compaction(env_.options(Choice::Merge{input({1, 2}, 2)})).ok());
  EXPECT_EQ(worker_events(during).back(), "DEBUG Stopping amidst compaction because of stop signal");
  // This version dates from the first half of the test and still applies, because the first merge
  // installed nothing either.
  EXPECT_TRUE(env_.current().same(before));
  EXPECT_TRUE(env_.hidden().empty());
}

TEST_F(WorkerTest, FailedMergeLeavesTheVersionAndShowsItsInputsAgain) {
  const struct {
    const char* name;
    std::function<void(WorkerEnv&)> arm;
    std::string error;  // the start of the ERROR event
  } cases[] = {
      {"the filter fails",
       [](WorkerEnv& env) {
         env.set_config(env.base_config().compaction_filter_factory(std::make_shared<CallbackFilters>(
             [](const ItemAccessor& item, const CompactionFilterContext&) -> TreeResult<Verdict> {
               // By now c, d and e have gone through, so the error strikes halfway through the six
               // items.
               if (item.key().chars() == "f") return LsmTreeError(LsmTreeError::InvalidHeader{"Test"});
               return Verdict::keep();
             })));
       },
       "ERROR Compaction failed: InvalidHeader(\"Test\")"},
      {"a table write fails", [](WorkerEnv& env) { env.folder.fs.fail_always(FsOp::Write, ENOSPC); },
       "ERROR Compaction failed: Io("},
      {"a table sync fails", [](WorkerEnv& env) { env.folder.fs.fail_always(FsOp::SyncAll, EIO); },
       "ERROR Compaction failed: Io("},
      {"the version's rename fails", [](WorkerEnv& env) { env.folder.fs.fail_always(FsOp::Rename, EIO); },
       "ERROR Compaction failed: Io("},
  };
  // The cases share one environment, so each relies on the one before having left tables 1 to 3 in
  // place and not hidden.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerEnv& env = env_;
    const version::Version before = env.current();
    c.arm(env);
    CaptureEvents events;
    const auto options = env.options(Choice::Merge{input({1, 2, 3}, 2)});
    const TreeResult<void> r = do_compaction(options);
    ASSERT_FALSE(r.ok());
    const Strings got = worker_events(events);
    ASSERT_FALSE(got.empty());
    // The table gives only the start because Io errors go on with details of the failed call; the
    // next check compares the whole text with the returned error.
    EXPECT_EQ(got.back().substr(0, c.error.size()), c.error) << got.back();
    EXPECT_EQ("ERROR Compaction failed: " + r.error().debug(), got.back());
    EXPECT_TRUE(env.current().same(before));
    EXPECT_TRUE(env.hidden().empty());
    // A fault armed with fail_always lasts until cleared; left in place, it would also break the
    // next case and the closing merge.
    env.folder.fs.clear_faults();
    env.set_config(env.base_config());
  }
  // The inputs can be chosen again.
  ASSERT_TRUE(do_compaction(env_.options(Choice::Merge{input({1, 2, 3}, 2)})).ok());
  // Index 2 is the destination level and the size counts its runs.
  EXPECT_EQ(shape_of(env_.current())[2].size(), 1u);
}

TEST_F(WorkerTest, ManifestMaintenanceFailureKeepsTheNewVersion) {
  // The merge publishes entry 100; the GC at 1000 then removes the file of version 1.
  env_.folder.fs.fail_always(FsOp::RemoveFile, EIO);
  CaptureEvents events;
  const TreeResult<void> r = do_compaction(env_.options(Choice::Move{input({10}, 3)}, 1000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(worker_events(events).back(), "ERROR Manifest maintenance failed: " + r.error().debug());
  // The move took effect before maintenance failed, so an error from do_compaction does not prove
  // that the tree is unchanged.
  EXPECT_EQ(env_.current().id(), 2u);
}

TEST_F(WorkerTest, MergeWhoseInputsLeftTheTreeMeanwhileInstallsNothing) {
  // The filter empties the tree (as a clear would) while the merge runs.
  env_.set_config(env_.base_config().compaction_filter_factory(
      std::make_shared<CallbackFilters>([&](const ItemAccessor&, const CompactionFilterContext&) {
        // The filter runs for each item, but the tree is empty after the first call, so the clear
        // happens once.
        if (env_.current().table_count() > 0) {
          // Taking the write lock here works only as long as the worker does not hold the history
          // lock while it merges. That gap is why it must check its inputs again before
          // installing.
          auto history = env_.history->write();
          auto clear = [](SuperVersion& next) -> TreeResult<void> {
            next.version = version::Version(next.version.id() + 1, version::TreeType::Standard);
            return {};
          };
          QV_CHECK(history->upgrade_version(env_.folder.fs, "/tree", clear, env_.seqno, env_.visible_seqno).ok(),
                   "clear");
        }
        return TreeResult<Verdict>(Verdict::keep());
      })));
  CaptureEvents events;
  ASSERT_TRUE(do_compaction(env_.options(Choice::Merge{input({1, 2}, 2)})).ok());
  // Inputs that vanish during the merge get the same warning as inputs absent from the start, and
  // the call still returns ok.
  EXPECT_EQ(worker_events(events).back(), kMissingWarn);
  EXPECT_EQ(env_.current().table_count(), 0u);
  EXPECT_TRUE(env_.hidden().empty());
}

}  // namespace compaction_worker_test
}  // namespace tavek::tree::compaction
