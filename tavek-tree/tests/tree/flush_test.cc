// Flush: what the sealed memtables become at each GC watermark, the registration of the
// written tables (and its refusal when the memtables are gone), the settings and log events of
// a flush, and its failures.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "tavek/tree/table/table_range.h"
#include "tavek/tree/testing/item_streams.h"
#include "tavek/tree/testing/tree_fixture.h"
#include "tavek/tree/tree.h"

namespace tavek::tree {
namespace tree_flush_test {

using base::fs::FsOp;
using testing::flush;
using testing::kTreePath;
using testing::sealed_ids;
using testing::TreeEnv;
using testing::V;
using testing::T;
using testing::W;

base::ByteView b(std::string_view s) { return base::as_bytes(s); }

// The entries of every table of level 0, front run first, as testing::text writes them.
std::vector<std::string> l0_entries(const Tree& tree) {
  std::vector<std::string> out;
  for (const version::Run& run : tree.current_version().level(0).runs())
    for (const table::Table& t : run.tables()) {
      auto range = t.range(Bound<Slice>::unbounded(), Bound<Slice>::unbounded());
      for (;;) {
        ItemStep step = range.next();
        out.push_back(testing::text(step));
        if (!step.ok() || !*step) break;
      }
    }
  return out;
}

// The names in the tree's "tables" folder.
std::vector<std::string> table_files(TreeEnv& env) {
  std::vector<std::string> out;
  for (const auto& e : env.fs.list_dir(kTreePath / "tables").value()) out.push_back(e.name);
  return out;
}

// Seals one memtable per list of entries, in order.
void seal(const Tree& tree, const std::vector<std::vector<InternalValue>>& memtables) {
  for (const auto& entries : memtables) {
    for (const InternalValue& e : entries) tree.append_entry(e);
    tree.rotate_memtable();
  }
}

// The first steps of a flush: the ids of the sealed memtables and the tables written from them
// (every version kept), not registered yet.
std::pair<std::vector<uint64_t>, std::vector<table::Table>> write_sealed(const Tree& tree) {
  std::vector<merge::MemtableSource> sources;
  for (const auto& m : tree.get_version_for_snapshot(UINT64_MAX).sealed_memtables.memtables())
    sources.push_back(infallible(m->iter()));
  return {sealed_ids(tree), tree.flush_to_tables(merge::GcStream(merge::MemtableMerge(std::move(sources)), 0)).value()};
}

TEST(Flush, NothingSealedFlushesNothing) {
  TreeEnv env;
  Tree tree = env.open().value();
  tree.insert(b("a"), b("1"), 1);  // active, not sealed
  CaptureEvents log;
  auto flushed = flush(tree, 0);
  ASSERT_TRUE(flushed.ok());
  EXPECT_EQ(*flushed, std::nullopt);
  EXPECT_EQ(log.of({"tavek_tree::abstract_tree", "tavek_tree::tree", "tavek_tree::version::super_version"}),
            std::vector<std::string>{});
  EXPECT_EQ(table_files(env), std::vector<std::string>{});
  EXPECT_EQ(tree.current_version().id(), 0u);
  EXPECT_EQ(tree.active_memtable()->len(), 1u);
}

// Versions of one key, newest first: with the newest below the watermark only it is written;
// otherwise those at or above it are, and the ones below go. A weak tombstone goes together
// with a value directly beneath it below the watermark. Tombstones are written.
TEST(Flush, WhatEachWatermarkWrites) {
  using testing::item;
  struct Case {
    const char* name;
    std::vector<std::vector<InternalValue>> memtables;
    uint64_t watermark;
    std::vector<std::string> written;  // level 0 afterwards, "end" after each table
  };
  const Case cases[] = {
      {"two memtables, watermark 5", {{item("k", 3, V, "old")}, {item("k", 8, V, "new")}}, 5, {"k@8=new", "end"}},
      {"two memtables, watermark 0",
       {{item("k", 3, V, "old")}, {item("k", 8, V, "new")}},
       0,
       {"k@8=new", "k@3=old", "end"}},
      {"two memtables, watermark 3 (3 is not below 3)",
       {{item("k", 3, V, "old")}, {item("k", 8, V, "new")}},
       3,
       {"k@8=new", "k@3=old", "end"}},
      {"newest below the watermark",
       {{item("k", 3, V, "old"), item("k", 8, V, "new")}},
       20,
       {"k@8=new", "end"}},
      {"a lone tombstone is written", {{item("k", 4, T)}}, 20, {"k@4:Tombstone", "end"}},
      {"weak tombstone over a value", {{item("k", 4, V, "v")}, {item("k", 9, W)}, {item("z", 2, V, "z")}}, 6,
       {"z@2=z", "end"}},
      {"weak tombstone over a tombstone",
       {{item("k", 4, T)}, {item("k", 9, W)}},
       6,
       {"k@9:WeakTombstone", "end"}},
      {"weak tombstone over a value at the watermark",
       {{item("k", 6, V, "v"), item("k", 9, W)}},
       6,
       {"k@9:WeakTombstone", "k@6=v", "end"}},
      {"other keys stay apart",
       {{item("a", 1, V, "a1"), item("k", 2, V, "k2")}, {item("a", 5, V, "a5"), item("b", 6, V, "b6")}},
       4,
       {"a@5=a5", "b@6=b6", "k@2=k2", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeEnv env;
    std::optional<Tree> tree = env.open().value();
    seal(*tree, c.memtables);
    auto flushed = flush(*tree, c.watermark);
    ASSERT_TRUE(flushed.ok()) << flushed.error().debug();
    EXPECT_EQ(l0_entries(*tree), c.written);
    EXPECT_EQ(tree->sealed_memtable_count(), 0u);
    EXPECT_EQ(tree->current_version().id(), 1u);
    // What was written is what a reopened tree holds.
    tree.reset();
    tree = env.open().value();
    EXPECT_EQ(l0_entries(*tree), c.written);
  }
}

TEST(Flush, AFlushThatWritesNothingStillRegisters) {
  TreeEnv env;
  Tree tree = env.open().value();
  seal(tree, {{testing::item("k", 4, V, "v")}});
  ASSERT_TRUE(flush(tree).ok());
  ASSERT_EQ(tree.l0_run_count(), 1u);
  seal(tree, {{testing::item("k", 5, V, "v5")}, {testing::item("k", 9, W)}});
  EXPECT_EQ(tree.l0_runs_and_sealed_memtables(), (std::pair<size_t, size_t>(1, 2)));
  auto flushed = flush(tree, 7);
  ASSERT_TRUE(flushed.ok());
  EXPECT_TRUE(flushed->has_value());
  EXPECT_EQ(tree.current_version().id(), 2u);
  EXPECT_EQ(tree.l0_run_count(), 1u);  // no new run
  EXPECT_EQ(tree.sealed_memtable_count(), 0u);
  EXPECT_EQ(tree.l0_runs_and_sealed_memtables(), (std::pair<size_t, size_t>(1, 0)));
  EXPECT_EQ(table_files(env), std::vector<std::string>{"0"});  // the second flush left no file
}

TEST(Flush, FlushedSizeIsTheMemtablesApproximateSize) {
  TreeEnv env;
  Tree tree = env.open().value();
  EXPECT_EQ(tree.insert(b("abc"), b("0123456789"), 1), (std::pair<uint64_t, uint64_t>{77, 77}));
  tree.rotate_memtable();
  EXPECT_EQ(tree.insert(b("abc"), b("0123456789"), 2), (std::pair<uint64_t, uint64_t>{77, 77}));
  EXPECT_EQ(tree.insert(b("x"), b(""), 3), (std::pair<uint64_t, uint64_t>{65, 142}));
  tree.rotate_memtable();
  auto flushed = flush(tree);
  ASSERT_TRUE(flushed.ok());
  EXPECT_EQ(*flushed, std::optional<uint64_t>(77 + 142));
  const table::Table t = tree.current_version().level(0).runs()[0][0];
  EXPECT_NE(t.meta().file_size, 77u + 142u);
}

// The flush's events, the version upgrade's between them: each flushed memtable is released
// before the new version is numbered.
TEST(Flush, EventsInOrder) {
  TreeEnv env;
  Tree tree = env.open().value();
  seal(tree, {{testing::item("a", 1, V, "1")}, {testing::item("b", 2, V, "2")}});
  CaptureEvents log;
  ASSERT_TRUE(flush(tree, 0).ok());
  std::vector<std::string> events =
      log.of({"tavek_tree::abstract_tree", "tavek_tree::tree", "tavek_tree::version::super_version"});
  ASSERT_EQ(events.size(), 7u);
  const std::string took = "DEBUG tavek_tree::tree: Flushed memtable(s) in ";
  EXPECT_TRUE(events[2].starts_with(took)) << events[2];
  events[2] = took + "...";
  EXPECT_EQ(events, (std::vector<std::string>{
                        "DEBUG tavek_tree::abstract_tree: Flushing sealed memtables [0, 1] to table(s)",
                        "DEBUG tavek_tree::tree: Flushing memtable(s) to \"/tree/tables\", "
                        "data_block_restart_interval=16, index_block_restart_interval=1, data_block_size=4096, "
                        "data_block_compression=None, index_block_compression=None",
                        took + "...",
                        "TRACE tavek_tree::tree: Registering 1 tables, 0 blob files",
                        "TRACE tavek_tree::tree: releasing sealed memtable #0",
                        "TRACE tavek_tree::tree: releasing sealed memtable #1",
                        "TRACE tavek_tree::version::super_version: Next version seqno=0",
                    }));
}

// Every setting comes from the level-0 entry of its policy.
TEST(Flush, LevelZeroSettings) {
  TreeEnv env;
  Config config = env.config()
                      .data_block_size_policy({1024, 8192})
                      .data_block_restart_interval_policy({4, 8})
                      .data_block_compression_policy({uint8_t(CompressionType::Lz4), uint8_t(CompressionType::None)})
                      .filter_policy({table::FilterPolicyEntry::none(), table::FilterPolicyEntry::bits_per_key(10)})
                      .index_block_pinning_policy({0, 1})
                      .filter_block_pinning_policy({0, 1});
  Tree tree = env.open(std::move(config)).value();
  for (int i = 0; i < 200; ++i)
    tree.insert(b(fmt::format("key{:04}", i)), b(std::string(40, char('a' + i % 26))), uint64_t(i + 1));
  tree.rotate_memtable();
  CaptureEvents log;
  ASSERT_TRUE(flush(tree).ok());
  EXPECT_EQ(log.of("tavek_tree::tree")[0],
            "DEBUG Flushing memtable(s) to \"/tree/tables\", data_block_restart_interval=4, "
            "index_block_restart_interval=1, data_block_size=1024, data_block_compression=Lz4, "
            "index_block_compression=None");
  const table::Table t = tree.current_version().level(0).runs()[0][0];
  EXPECT_EQ(t.meta().data_compression, CompressionType::Lz4);
  EXPECT_GT(t.meta().data_block_count, 5u);  // 1 KiB blocks of 8 KiB of data
  // The no-filter entry: the table was written with 0.0 bits per key, so it has no filter.
  EXPECT_EQ(t.meta().filter_block_count, 0u);
  EXPECT_FALSE(t.regions().filter.has_value());
  EXPECT_EQ(tree.get(b("key0150"), 1000).value()->chars(), std::string(40, char('a' + 150 % 26)));
}

TEST(Flush, RegistrationIsDeclinedWhenAFlushedMemtableIsGone) {
  TreeEnv env;
  std::optional<Tree> held = env.open().value();
  const Tree& tree = *held;
  seal(tree, {{testing::item("a", 1, V, "1")}});
  // The steps of a flush, with a clear between the capture and the registration.
  auto [ids, tables] = write_sealed(tree);
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_TRUE(tree.clear().ok());
  CaptureEvents log;
  EXPECT_TRUE(tree.register_tables(std::move(tables), std::nullopt, nullptr, ids, 0).ok());
  EXPECT_EQ(log.of("tavek_tree::tree"),
            (std::vector<std::string>{"TRACE Registering 1 tables, 0 blob files",
                                      "DEBUG Not registering tables because flush task processed some sealed "
                                      "memtables which do not exist (anymore)"}));
  EXPECT_EQ(tree.current_version().id(), 1u);  // the clear's
  EXPECT_EQ(tree.current_version().table_count(), 0u);
  // The written file stays until the next open removes it.
  EXPECT_EQ(table_files(env), std::vector<std::string>{"0"});
  held.reset();
  held = env.open().value();
  EXPECT_EQ(table_files(env), std::vector<std::string>{});
}

TEST(Flush, MemtablesSealedDuringTheFlushStay) {
  TreeEnv env;
  Tree tree = env.open().value();
  seal(tree, {{testing::item("a", 1, V, "1")}});
  auto [ids, tables] = write_sealed(tree);
  seal(tree, {{testing::item("b", 2, V, "2")}});  // a rotation meanwhile
  ASSERT_TRUE(tree.register_tables(std::move(tables), std::nullopt, nullptr, ids, 0).ok());
  EXPECT_EQ(sealed_ids(tree), std::vector<uint64_t>{1});
  EXPECT_EQ(l0_entries(tree), (std::vector<std::string>{"a@1=1", "end"}));
  auto second = flush(tree);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->has_value());
  // Disjoint tables: level 0 packs them into one run, in key order.
  EXPECT_EQ(l0_entries(tree), (std::vector<std::string>{"a@1=1", "end", "b@2=2", "end"}));
}

// A failing file-system call anywhere before the registration leaves the tree as it was, and
// the flush can be repeated.
TEST(Flush, FailuresRegisterNothing) {
  struct Case {
    const char* name;
    FsOp op;
    uint64_t skip;
  };
  const Case cases[] = {
      {"creating the table file", FsOp::Open, 0},
      {"writing the table", FsOp::Write, 0},
      {"syncing the table", FsOp::SyncAll, 0},
      {"opening the written table", FsOp::Read, 0},
      {"persisting the version", FsOp::Rename, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeEnv env;
    Tree tree = env.open().value();
    seal(tree, {{testing::item("a", 1, V, "1")}, {testing::item("b", 2, V, "2")}});
    env.fs.fail(c.op, EIO, c.skip);
    auto flushed = flush(tree, 0);
    ASSERT_FALSE(flushed.ok());
    EXPECT_TRUE(flushed.error().debug().starts_with("Io(")) << flushed.error().debug();
    EXPECT_EQ(tree.current_version().id(), 0u);
    EXPECT_EQ(tree.sealed_memtable_count(), 2u);
    EXPECT_EQ(tree.get(b("a"), 10).value()->chars(), "1");
    env.fs.clear_faults();
    auto again = flush(tree, 0);
    ASSERT_TRUE(again.ok()) << again.error().debug();
    EXPECT_EQ(tree.current_version().id(), 1u);
    EXPECT_EQ(l0_entries(tree), (std::vector<std::string>{"a@1=1", "b@2=2", "end"}));
  }
}

TEST(Flush, VersionGcFailureIsLoggedAndTheRegistrationStands) {
  TreeEnv env;
  Tree tree = env.open().value();
  for (uint64_t s = 1; s <= 2; ++s) {
    tree.insert(b("k"), b(std::to_string(s)), env.seqno.next());
    tree.rotate_memtable();
    ASSERT_TRUE(flush(tree, 0).ok());
  }
  tree.insert(b("k"), b("3"), env.seqno.next());
  tree.rotate_memtable();
  env.fs.fail_always(FsOp::RemoveFile, EIO);
  CaptureEvents log;
  auto flushed = flush(tree, UINT64_MAX);
  ASSERT_TRUE(flushed.ok()) << flushed.error().debug();
  const std::vector<std::string> events = log.of("tavek_tree::tree");
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().starts_with("WARN Version GC failed: Io(")) << events.back();
  EXPECT_EQ(tree.current_version().id(), 3u);
  EXPECT_EQ(tree.sealed_memtable_count(), 0u);
  EXPECT_EQ(tree.get(b("k"), UINT64_MAX).value()->chars(), "3");
}

TEST(Flush, PoisonedHistoryLockStops) {
  TreeEnv env;
  Tree tree = env.open().value();
  seal(tree, {{testing::item("a", 1, V, "1")}});
  EXPECT_EQ(stop_message([&] {
              auto history = tree.get_version_history_lock();
              base::stop("failed while holding the history");
            }),
            "failed while holding the history");
  EXPECT_EQ(stop_message([&] { (void)flush(tree, 0); }), "lock is poisoned");
}

}  // namespace tree_flush_test
}  // namespace tavek::tree
