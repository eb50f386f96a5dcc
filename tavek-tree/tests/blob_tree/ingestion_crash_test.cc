// Power cuts during an ingestion, into a plain tree and into a blob tree: the cut lands on every
// file-system call of the ingestion in turn (creating it, writing, finishing); after each, the
// folder is reopened and must hold the state before the ingestion or after it, whole, with no
// file left that the version does not list.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavek/tree/any_ingestion.h"
#include "tavek/tree/any_tree.h"
#include "blob_tree_fixture.h"

namespace tavek::tree {
namespace {

using base::fs::Path;
using testing::kTreePath;
using testing::TreeEnv;

struct State {
  uint64_t version_id = 0;
  std::map<std::string, std::string> values;
  friend bool operator==(const State&, const State&) = default;
};

std::string key(int i) { return fmt::format("key{:02}", i); }

State state_of(const AnyTree& tree) {
  State s{tree.tree().current_version().id(), {}};
  for (int i = 0; i < 30; ++i) {
    auto v = tree.get(base::as_bytes(key(i)), UINT64_MAX);
    EXPECT_TRUE(v.ok()) << key(i) << ": " << v.error().debug();
    if (v.ok() && *v) s.values[key(i)] = std::string((*v)->chars());
  }
  return s;
}

// Files of "tables" and "blobs" that the current version does not list.
std::vector<std::string> unlisted_files(base::fs::FileSystem& fs, const AnyTree& tree) {
  const version::Version v = tree.tree().current_version();
  std::vector<std::string> out;
  for (const auto& e : fs.list_dir(kTreePath / "tables").value()) {
    bool listed = false;
    for (const version::Level& level : v.levels())
      for (const version::Run& run : level.runs())
        for (const table::Table& t : run.tables()) listed |= std::to_string(t.id()) == e.name;
    if (!listed) out.push_back("tables/" + e.name);
  }
  if (fs.exists(kTreePath / "blobs")) {
    for (const auto& e : fs.list_dir(kTreePath / "blobs").value()) {
      bool listed = false;
      for (const auto& [id, f] : v.blob_files()) listed |= std::to_string(id) == e.name;
      if (!listed) out.push_back("blobs/" + e.name);
    }
  }
  return out;
}

Config config_of(const TreeEnv& env, bool blob) {
  return blob ? testing::blob_config(env, testing::small_blobs(16, 300)) : env.config();
}

// A tree of keys 0..9 (every other value long), loaded by an earlier ingestion.
AnyTree tree_with_data(TreeEnv& env, bool blob) {
  AnyTree tree = config_of(env, blob).open_any(env.fs).value();
  AnyIngestion first = AnyIngestion::create(tree).value();
  for (int i = 0; i < 10; ++i)
    QV_CHECK(first.write(base::as_bytes(key(i)), base::as_bytes(std::string(i % 2 ? 40 : 4, 'o'))).ok(), "write");
  QV_CHECK(std::move(first).finish().ok(), "first ingestion");
  return tree;
}

// Keys 5..24, replacing half of the old ones, short and long values.
TreeResult<void> second_ingestion(const AnyTree& tree) {
  AnyIngestion ingestion = QV_TRY(AnyIngestion::create(tree));
  for (int i = 5; i < 25; ++i)
    QV_TRY_VOID(ingestion.write(base::as_bytes(key(i)), base::as_bytes(std::string(i % 3 ? 50 : 5, char('a' + i)))));
  return std::move(ingestion).finish();
}

void cut_at_every_call(bool blob) {
  State before, after;
  {
    TreeEnv env;
    AnyTree tree = tree_with_data(env, blob);
    before = state_of(tree);
    ASSERT_TRUE(second_ingestion(tree).ok());
    after = state_of(tree);
    ASSERT_NE(before, after);
  }
  bool saw_before = false;
  for (uint64_t calls = 0;; ++calls) {
    SCOPED_TRACE(::testing::Message() << "power cut after " << calls << " calls");
    TreeEnv env;
    std::optional<AnyTree> tree = tree_with_data(env, blob);
    env.fs.power_cut_after(calls);
    const auto done = second_ingestion(*tree);
    const bool cut = env.fs.power_is_off();
    tree.reset();
    env.fs.restore_power();
    if (cut) EXPECT_FALSE(done.ok());
    if (!cut) {
      ASSERT_TRUE(done.ok()) << done.error().debug();
      env.fs.power_cut();  // a finished ingestion is durable
    }
    auto reopened = config_of(env, blob).open_any(env.fs);
    ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
    const State got = state_of(*reopened);
    EXPECT_EQ(unlisted_files(env.fs, *reopened), std::vector<std::string>{});
    if (!cut) {
      EXPECT_EQ(got, after);
      EXPECT_TRUE(saw_before) << "no cut left the previous state";
      return;
    }
    if (got == before) {
      saw_before = true;
    } else {
      EXPECT_EQ(got, after);
    }
    ASSERT_LT(calls, 2000u);
  }
}

TEST(IngestionCrash, PlainTree) { cut_at_every_call(false); }
TEST(IngestionCrash, BlobTree) { cut_at_every_call(true); }

}  // namespace
}  // namespace tavek::tree
