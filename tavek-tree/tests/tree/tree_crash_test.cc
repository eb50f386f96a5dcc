// Power cuts during the creation of a tree, a flush and a clear: the cut lands on every
// file-system call of the operation in turn; after each, the folder is reopened and must hold
// the state before the operation or the state after it, whole.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavek/tree/tree.h"
#include "../capture_events.h"
#include "tree_fixture.h"

namespace tavek::tree {
namespace {

using base::fs::Path;
using testing::flush;
using testing::kTreePath;
using testing::TreeEnv;

// What a reopened tree holds: its version id and every key's newest value.
struct State {
  uint64_t version_id = 0;
  std::map<std::string, std::string> values;
  friend bool operator==(const State&, const State&) = default;
};

const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 40; ++i) out.push_back(fmt::format("key{:02}", i));
    return out;
  }();
  return all;
}

State state_of(const Tree& tree) {
  State s{tree.current_version().id(), {}};
  for (const std::string& k : keys()) {
    auto v = tree.get(base::as_bytes(k), UINT64_MAX);
    EXPECT_TRUE(v.ok()) << k << ": " << v.error().debug();
    if (v.ok() && *v) s.values[k] = std::string((*v)->chars());
  }
  return s;
}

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
      testing::CaptureEvents log;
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

// Runs `change` on a tree built by tree_with_data with the power cut after 0, 1, 2, ... calls,
// until the change completes; every reopened folder must hold the state before or after it.
void cut_at_every_call(const std::function<TreeResult<void>(const Tree&)>& change, State before, State after) {
  bool saw_before = false;
  for (uint64_t calls = 0;; ++calls) {
    SCOPED_TRACE(::testing::Message() << "power cut after " << calls << " calls");
    TreeEnv env;
    std::optional<Tree> tree = tree_with_data(env);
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
      EXPECT_TRUE(saw_before) << "no cut left the previous state";
      return;
    }
    auto reopened = env.open();
    ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
    const State got = state_of(*reopened);
    if (done.ok()) {
      // Only clean-up after the change was cut (a flush's version GC): the change stands.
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

}  // namespace
}  // namespace tavek::tree
