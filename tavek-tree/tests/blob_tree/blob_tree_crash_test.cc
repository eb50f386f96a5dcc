// Power cuts during an ingestion (into a plain tree and into a blob tree), a blob tree's flush
// and a relocating compaction: the cut lands on every file-system call of the operation in turn; after each,
// the folder is reopened and must hold the state before the operation or after it, whole, with
// no file left that the version does not list. (Memtable writes are the database journal's to
// recover: a cut loses those not flushed.)
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/capture_events.h"
#include "tavek/tree/any_ingestion.h"
#include "tavek/tree/any_tree.h"
#include "tavek/tree/testing/blob_tree_fixture.h"

namespace tavek::tree {
namespace blob_tree_blob_tree_crash_test {

using base::fs::Path;
using testing::kTreePath;
using testing::TreeEnv;

using State = testing::TreeState;

std::string key(int i) { return fmt::format("key{:02}", i); }

State state_of(const AnyTree& tree) {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 30; ++i) out.push_back(key(i));
    return out;
  }();
  return testing::state_of(tree, tree.tree(), keys);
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

using Operation = std::function<TreeResult<void>(const AnyTree&, TreeEnv&)>;

// Keys 5..24, replacing half of the old ones, short and long values.
TreeResult<void> second_ingestion(const AnyTree& tree, TreeEnv&) {
  AnyIngestion ingestion = QV_TRY(AnyIngestion::create(tree));
  for (int i = 5; i < 25; ++i)
    QV_TRY_VOID(ingestion.write(base::as_bytes(key(i)), base::as_bytes(std::string(i % 3 ? 50 : 5, char('a' + i)))));
  return std::move(ingestion).finish();
}

// Writes keys 5..24 (short and long values, over two memtables), deletes key 0, and flushes.
TreeResult<void> write_and_flush(const AnyTree& tree, TreeEnv& env) {
  const Tree& t = tree.tree();
  for (int i = 5; i < 25; ++i) {
    t.insert(base::as_bytes(key(i)), base::as_bytes(std::string(i % 3 ? 50 : 5, char('a' + i))), env.seqno.next());
    if (i == 14) t.rotate_memtable();
  }
  t.remove(base::as_bytes(key(0)), env.seqno.next());
  t.rotate_memtable();
  const Tree::FlushLock lock = t.get_flush_lock();
  QV_TRY_VOID(tree.flush(lock, 0));
  return {};
}

// Writes keys 20..29 into the memtable, short and long, then ingests: the ingestion's finish
// flushes them first.
void write_memtable(const AnyTree& tree, TreeEnv& env) {
  for (int i = 20; i < 30; ++i)
    tree.tree().insert(base::as_bytes(key(i)), base::as_bytes(std::string(i % 2 ? 60 : 6, 'm')), env.seqno.next());
}
TreeResult<void> flush_memtable(const AnyTree& tree, TreeEnv& env) {
  write_memtable(tree, env);
  tree.tree().rotate_memtable();
  const Tree::FlushLock lock = tree.tree().get_flush_lock();
  QV_TRY_VOID(tree.flush(lock, 0));
  return {};
}
TreeResult<void> write_and_ingest(const AnyTree& tree, TreeEnv& env) {
  write_memtable(tree, env);
  return second_ingestion(tree, env);
}

// `operation` is cut at every call; a reopen must show the state before it or the state after
// one of `stages` applied in turn (the last one's is the state after the operation).
// With `prepare`, the tree is prepared by it before the operation, uncut.
void cut_at_every_call(bool blob, const Operation& operation, const std::vector<Operation>& stages,
                       const Operation& prepare = nullptr) {
  auto start = [&](TreeEnv& env) {
    AnyTree tree = tree_with_data(env, blob);
    if (prepare) QV_CHECK(prepare(tree, env).ok(), "prepared");
    return tree;
  };
  State before;
  std::vector<State> reachable;
  {
    TreeEnv env;
    AnyTree tree = start(env);
    before = state_of(tree);
    for (const Operation& stage : stages) {
      ASSERT_TRUE(stage(tree, env).ok());
      reachable.push_back(state_of(tree));
    }
  }
  const State after = reachable.back();
  ASSERT_NE(before, after);
  {
    TreeEnv env;
    AnyTree tree = start(env);
    ASSERT_TRUE(operation(tree, env).ok());
    ASSERT_EQ(state_of(tree), after);
  }
  bool saw_before = false;
  std::vector<bool> saw(reachable.size());
  for (uint64_t calls = 0;; ++calls) {
    SCOPED_TRACE(::testing::Message() << "power cut after " << calls << " calls");
    TreeEnv env;
    std::optional<AnyTree> tree = start(env);
    env.fs.power_cut_after(calls);
    const auto done = operation(*tree, env);
    const bool cut = env.fs.power_is_off();
    tree.reset();
    env.fs.restore_power();
    if (!cut) {
      ASSERT_TRUE(done.ok()) << done.error().debug();
      env.fs.power_cut();  // a finished operation is durable
    }
    auto reopened = config_of(env, blob).open_any(env.fs);
    ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
    const State got = state_of(*reopened);
    EXPECT_EQ(unlisted_files(env.fs, *reopened), std::vector<std::string>{});
    // A cut may land on a call that cannot fail the operation any more (removing a file whose
    // last holder went, after the new version stands): then it reported success, durably.
    if (done.ok()) {
      EXPECT_EQ(got, after);
    }
    if (!cut) {
      EXPECT_EQ(got, after);
      EXPECT_TRUE(saw_before) << "no cut left the previous state";
      for (size_t i = 0; i + 1 < saw.size(); ++i) EXPECT_TRUE(saw[i]) << "no cut left the state of stage " << i;
      return;
    }
    if (got == before) {
      saw_before = true;
    } else {
      const auto at = std::find(reachable.begin(), reachable.end(), got);
      EXPECT_NE(at, reachable.end());
      if (at != reachable.end()) saw[at - reachable.begin()] = true;
    }
    ASSERT_LT(calls, 2000u);
  }
}

TEST(IngestionCrash, PlainTree) { cut_at_every_call(false, second_ingestion, {second_ingestion}); }
TEST(IngestionCrash, BlobTree) { cut_at_every_call(true, second_ingestion, {second_ingestion}); }
TEST(IngestionCrash, PlainTreeOverMemtableWrites) {
  cut_at_every_call(false, write_and_ingest, {flush_memtable, second_ingestion});
}
TEST(IngestionCrash, BlobTreeOverMemtableWrites) {
  cut_at_every_call(true, write_and_ingest, {flush_memtable, second_ingestion});
}
TEST(BlobTreeCrash, Flush) { cut_at_every_call(true, write_and_flush, {write_and_flush}); }

TreeResult<void> major_compaction(const AnyTree& tree, TreeEnv& env) {
  return tree.tree().major_compact(64 << 20, env.seqno.get());
}
// Overwrites keys 5..24 and merges, which leaves blob files of the first load partly stale.
TreeResult<void> make_stale_blobs(const AnyTree& tree, TreeEnv& env) {
  QV_TRY_VOID(second_ingestion(tree, env));
  return major_compaction(tree, env);
}

TEST(BlobTreeCrash, Relocation) {
  {
    TreeEnv env;
    AnyTree tree = tree_with_data(env, true);
    ASSERT_TRUE(make_stale_blobs(tree, env).ok());
    CaptureEvents log;
    ASSERT_TRUE(major_compaction(tree, env).ok());
    const std::vector<std::string> events = log.of("tavek_tree::compaction::worker");
    ASSERT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const std::string& e) { return e.starts_with("DEBUG Relocate blob files: "); }));
  }
  cut_at_every_call(true, major_compaction, {major_compaction}, make_stale_blobs);
}

}  // namespace blob_tree_blob_tree_crash_test
}  // namespace tavek::tree
