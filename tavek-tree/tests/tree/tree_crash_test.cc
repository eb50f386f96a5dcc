// Power cuts during the creation of a tree and during version changes (flush registration,
// clear, and the merge, move and drop of a compaction): the cut lands on every file-system call
// of the operation in turn; after each, the folder is reopened and must hold the state before
// the operation or the state after it, whole, with no table file that its version does not list.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/capture_events.h"
#include "tavek/tree/compaction/fifo.h"
#include "tavek/tree/compaction/leveled.h"
#include "tavek/tree/testing/tree_fixture.h"
#include "tavek/tree/tree.h"

namespace tavek::tree {
namespace tree_tree_crash_test {

using base::fs::Path;
using testing::flush;
using testing::kTreePath;
using testing::TreeEnv;

using State = testing::TreeState;

const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 40; ++i) out.push_back(fmt::format("key{:02}", i));
    return out;
  }();
  return all;
}

State state_of(const Tree& tree) { return testing::state_of(tree, tree, keys()); }

std::vector<std::string> names_in(base::fs::FileSystem& fs, const Path& folder) {
  std::vector<std::string> out;
  const std::vector<base::fs::DirEntry> listing = fs.list_dir(folder).value();
  for (const auto& e : listing) out.push_back(e.name);
  return out;
}

TEST(TreeCrash, Creation) {
  const Path folder = "/data/trees/t";
  bool saw_nothing = false;
  for (uint64_t calls = 0;; ++calls) {
    SCOPED_TRACE(::testing::Message() << "power cut after " << calls << " calls");
    TreeEnv env;
    env.fs.power_cut_after(calls);
    const bool opened = env.open(env.config(folder)).ok();
    const bool cut = env.fs.power_is_off();
    env.fs.restore_power();
    if (!cut) {
      ASSERT_TRUE(opened);
      // Once the open has returned, the new tree survives a cut.
      env.fs.power_cut();
      CaptureEvents log;
      auto again = env.open(env.config(folder));
      ASSERT_TRUE(again.ok()) << again.error().debug();
      EXPECT_EQ(log.of("tavek_tree::tree")[1], "INFO Recovering LSM-tree at /data/trees/t");
      EXPECT_TRUE(saw_nothing) << "no cut left the folder without a tree";
      return;
    }
    EXPECT_FALSE(opened);
    saw_nothing |= !env.fs.exists(folder / "current");
    // The next open gives a whole tree, created anew or recovered, which a later cut keeps.
    auto reopened = env.open(env.config(folder));
    ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
    EXPECT_EQ(state_of(*reopened), State{});
    env.fs.power_cut();
    auto recovered = env.open(env.config(folder));
    ASSERT_TRUE(recovered.ok()) << recovered.error().debug();
    EXPECT_EQ(state_of(*recovered), State{});
    // Leftovers of the interrupted creation are gone once the tree has been recovered.
    EXPECT_EQ(names_in(env.fs, folder), (std::vector<std::string>{"current", "tables", "v0"}));
    ASSERT_LT(calls, 1000u);
  }
}

// A tree on `env` with the first half of the keys flushed into tables, and the rest (new
// values for some) written to its memtables.
Tree tree_with_data(TreeEnv& env) {
  Tree tree = env.open().value();
  for (size_t i = 0; i < keys().size() / 2; ++i)
    tree.insert(base::as_bytes(keys()[i]), base::as_bytes("old"), env.seqno.next());
  tree.rotate_memtable();
  QV_CHECK(flush(tree).ok(), "first flush");
  for (size_t i = keys().size() / 4; i < keys().size(); ++i)
    tree.insert(base::as_bytes(keys()[i]), base::as_bytes("new"), env.seqno.next());
  tree.remove(base::as_bytes(keys()[0]), env.seqno.next());
  tree.rotate_memtable();
  return tree;
}

// The table files of the folder are exactly those of the tree's version.
void expect_no_orphans(TreeEnv& env, const Tree& tree) {
  std::vector<std::string> listed;
  for (const version::Level& level : tree.current_version().levels())
    for (const version::Run& run : level.runs())
      for (const table::Table& t : run.tables()) listed.push_back(std::to_string(t.id()));
  std::vector<std::string> files = names_in(env.fs, kTreePath / "tables");
  std::sort(listed.begin(), listed.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, listed);
}

using TreeSetup = std::function<Tree(TreeEnv&)>;
using Change = std::function<TreeResult<void>(const Tree&)>;

// Runs `change` on a tree built by `setup` with the power cut after 0, 1, 2, ... calls, until
// the change completes; every reopened folder must hold the state before or after it.
void cut_at_every_call(const Change& change, State before, State after, const TreeSetup& setup = tree_with_data) {
  bool saw_before = false;
  for (uint64_t calls = 0;; ++calls) {
    SCOPED_TRACE(::testing::Message() << "power cut after " << calls << " calls");
    TreeEnv env;
    std::optional<Tree> tree = setup(env);
    env.fs.power_cut_after(calls);
    const auto done = change(*tree);
    const bool cut = env.fs.power_is_off();
    tree.reset();
    env.fs.restore_power();
    if (!cut) {
      ASSERT_TRUE(done.ok()) << done.error().debug();
      env.fs.power_cut();
      auto reopened = env.open();
      ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
      EXPECT_EQ(state_of(*reopened), after);
      expect_no_orphans(env, *reopened);
      EXPECT_TRUE(saw_before) << "no cut left the previous state";
      return;
    }
    auto reopened = env.open();
    ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
    expect_no_orphans(env, *reopened);
    const State got = state_of(*reopened);
    if (done.ok()) {
      // Only clean-up after the change was cut (a flush's version GC, the removal of a
      // replaced file): the change stands.
      EXPECT_EQ(got, after);
    } else if (got == before) {
      saw_before = true;
    } else {
      EXPECT_EQ(got, after);
    }
    ASSERT_LT(calls, 1000u);
  }
}

State persisted_before() {
  State s{1, {}};
  for (size_t i = 0; i < keys().size() / 2; ++i) s.values[keys()[i]] = "old";
  return s;
}

// Cuts land on the table writing, the registration and the version GC after it.
TEST(TreeCrash, Flush) {
  State after{2, {}};
  for (size_t i = 1; i < keys().size(); ++i) after.values[keys()[i]] = i < keys().size() / 4 ? "old" : "new";
  // The GC watermark lets the registration drop the older history entries and their files.
  auto change = [](const Tree& tree) -> TreeResult<void> {
    auto flushed = flush(tree, UINT64_MAX);
    if (!flushed.ok()) return std::move(flushed).error();
    return {};
  };
  cut_at_every_call(change, persisted_before(), after);
}

TEST(TreeCrash, Clear) {
  cut_at_every_call([](const Tree& tree) { return tree.clear(); }, persisted_before(), State{2, {}});
}

// Flushes of key ranges [first, last) of keys(), one table each, and nothing left in the
// memtables. Each flush's values are its own name; `deleted` keys are removed in the last.
Tree tree_with_flushes(TreeEnv& env, const std::vector<std::pair<size_t, size_t>>& ranges,
                       const std::vector<size_t>& deleted = {}) {
  Tree tree = env.open().value();
  for (size_t f = 0; f < ranges.size(); ++f) {
    for (size_t i = ranges[f].first; i < ranges[f].second; ++i)
      tree.insert(base::as_bytes(keys()[i]), base::as_bytes(fmt::format("flush{}", f)), env.seqno.next());
    if (f + 1 == ranges.size())
      for (size_t i : deleted) tree.remove(base::as_bytes(keys()[i]), env.seqno.next());
    tree.rotate_memtable();
    QV_CHECK(flush(tree).ok(), "flush");
  }
  return tree;
}

// The state of the folder after `setup`, and after `change` run on it without a cut.
std::pair<State, State> states_around(const TreeSetup& setup, const Change& change) {
  TreeEnv env;
  std::optional<Tree> tree = setup(env);
  const State before = state_of(*tree);
  QV_CHECK(change(*tree).ok(), "change without a cut");
  tree.reset();
  env.fs.power_cut();
  return {before, state_of(env.open().value())};
}

void cut_compaction(const TreeSetup& setup, const Change& change, const std::function<void(State&)>& expect_change) {
  auto [before, after] = states_around(setup, change);
  State expected = before;
  expected.version_id += 1;
  expect_change(expected);
  EXPECT_EQ(after, expected);
  cut_at_every_call(change, before, after, setup);
}

TEST(TreeCrash, CompactionMerge) {
  // Three overlapping runs with a deletion, merged into one table of the last level.
  const TreeSetup setup = [](TreeEnv& env) { return tree_with_flushes(env, {{0, 20}, {10, 30}, {25, 40}}, {0}); };
  const Change merge = [](const Tree& tree) { return tree.major_compact(1 << 20, UINT64_MAX); };
  cut_compaction(setup, merge, [](State&) {});
}

TEST(TreeCrash, CompactionMove) {
  const TreeSetup setup = [](TreeEnv& env) { return tree_with_flushes(env, {{0, 40}}); };
  const Change move = [](const Tree& tree) {
    QV_CHECK(tree.current_version().level(6).empty(), "an empty last level");
    auto r = tree.compact(std::make_shared<compaction::LeveledCompaction>(), UINT64_MAX);
    QV_CHECK(!r.ok() || tree.current_version().level(0).empty(), "the run moved");
    return r;
  };
  cut_compaction(setup, move, [](State&) {});
}

TEST(TreeCrash, CompactionDrop) {
  // One run of three key-disjoint tables; FIFO drops the oldest to fit one byte less.
  const TreeSetup setup = [](TreeEnv& env) { return tree_with_flushes(env, {{0, 10}, {10, 20}, {20, 30}}); };
  const Change drop = [](const Tree& tree) {
    uint64_t total = 0;
    for (const version::Run& run : tree.current_version().level(0).runs())
      for (const table::Table& t : run.tables()) total += t.meta().file_size;
    return tree.compact(std::make_shared<compaction::FifoCompaction>(total - 1, std::nullopt), UINT64_MAX);
  };
  cut_compaction(setup, drop, [](State& s) {
    for (size_t i = 0; i < 10; ++i) s.values.erase(keys()[i]);
  });
}

}  // namespace tree_tree_crash_test
}  // namespace tavek::tree
