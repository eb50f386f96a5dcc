// The compaction entry points of a tree: which strategy runs, what they log, what they leave on
// disk, and how major compaction waits for the compactions already running.
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/capture_events.h"
#include "tavek/tree/compaction/filter.h"
#include "tavek/tree/compaction/leveled.h"
#include "tavek/tree/compaction/testing/compaction_fixture.h"
#include "tavek/tree/testing/tree_fixture.h"
#include "tavek/tree/tree.h"

namespace tavek::tree {
namespace tree_tree_compaction_test {

using base::fs::FsOp;
using compaction::Choice;
using compaction::CompactionInput;
using compaction::testing::contents;
using compaction::testing::FixedChoice;
using testing::TreeEnv;
using version::testing::Shape;
using version::testing::shape_of;
using Strings = std::vector<std::string>;

constexpr const char* kTarget = "tavek_tree::tree";

base::ByteView b(std::string_view s) { return base::as_bytes(s); }

std::string read(const Tree& tree, std::string_view key, uint64_t seqno = UINT64_MAX) {
  auto v = tree.get(b(key), seqno);
  if (!v.ok()) return "error: " + v.error().debug();
  return *v ? std::string((*v)->chars()) : "<none>";
}

// Writes `keys` with `value` into the active memtable, seals it and flushes it into one table.
// The flush publishes its version under a seqno of its own, so each flush uses |keys| + 1.
void flush(TreeEnv& env, const Tree& tree, const Strings& keys, std::string_view value) {
  for (const std::string& k : keys) tree.insert(b(k), b(value), env.seqno.next());
  tree.rotate_memtable();
  ASSERT_TRUE(testing::flush(tree).ok());
}

std::shared_ptr<const compaction::LeveledCompaction> leveled() {
  return std::make_shared<const compaction::LeveledCompaction>();
}

std::vector<uint64_t> table_ids(const version::Level& level) {
  std::vector<uint64_t> out;
  for (const version::Run& run : level.runs())
    for (const table::Table& t : run.tables()) out.push_back(t.id());
  return out;
}

TEST(TreeCompaction, LeveledCompactsLevel0OnceItHoldsFourTables) {
  for (int flushes : {1, 3, 4}) {
    SCOPED_TRACE(fmt::format("{} flushes", flushes));
    TreeEnv env;
    Tree tree = env.open().value();
    for (int i = 0; i < flushes; ++i) flush(env, tree, {"a", "m", "z"}, fmt::format("v{}", i));
    const std::vector<uint64_t> before = table_ids(tree.current_version().level(0));
    CaptureEvents events;
    ASSERT_TRUE(tree.compact(leveled(), env.seqno.get()).ok());
    EXPECT_EQ(events.of(kTarget), Strings{"DEBUG Compaction run over"});
    const version::Version v = tree.current_version();
    if (flushes == 1) {
      // A lone level-0 run over an empty tree moves to the last level as it is.
      EXPECT_EQ(shape_of(v), (Shape{{}, {}, {}, {}, {}, {}, {before}}));
    } else if (flushes == 3) {
      EXPECT_EQ(shape_of(v)[0].size(), 3u);
      EXPECT_EQ(v.table_count(), 3u);
    } else {
      EXPECT_TRUE(v.level(0).empty());
      ASSERT_EQ(v.level(6).table_count(), 1u);
      EXPECT_EQ(contents(v.level(6).runs()[0][0]), "a@12:Value=v3 m@13:Value=v3 z@14:Value=v3");
    }
    for (const char* k : {"a", "m", "z"}) EXPECT_EQ(read(tree, k), fmt::format("v{}", flushes - 1));
  }
}

TEST(TreeCompaction, MajorCompactionMergesEverythingIntoTheLastLevel) {
  TreeEnv env;
  Tree tree = env.open().value();
  flush(env, tree, {"a", "b", "c"}, "old");
  ASSERT_TRUE(tree.compact(leveled(), 0).ok());  // moves the run to level 6
  tree.remove(b("b"), env.seqno.next());
  flush(env, tree, {"c", "d"}, "new");
  CaptureEvents events;
  ASSERT_TRUE(tree.major_compact(1000, env.seqno.get()).ok());
  EXPECT_EQ(events.of(kTarget), (Strings{"INFO Starting major compaction", "DEBUG Compaction run over"}));
  const version::Version v = tree.current_version();
  ASSERT_EQ(v.table_count(), 1u);
  // The tombstone and what it and the newer values cover are gone.
  EXPECT_EQ(contents(v.level(6).runs()[0][0]), "a@0:Value=old c@6:Value=new d@7:Value=new");
  EXPECT_EQ((Strings{read(tree, "a"), read(tree, "b"), read(tree, "c"), read(tree, "d")}),
            (Strings{"old", "<none>", "new", "new"}));
}

TEST(TreeCompaction, MajorCompactionOfAnEmptyTreeWritesNoTable) {
  TreeEnv env;
  Tree tree = env.open().value();
  ASSERT_TRUE(tree.major_compact(1000, 0).ok());
  const version::Version v = tree.current_version();
  EXPECT_EQ(v.table_count(), 0u);
  EXPECT_EQ(v.id(), 1u);
  EXPECT_TRUE(env.fs.list_dir(testing::kTreePath / "tables").value().empty());
}

TEST(TreeCompaction, InputFilesGoWithTheLastReaderOfTheOldVersion) {
  TreeEnv env;
  auto descriptors = cache::DescriptorTable::create(16);
  Tree tree = env.open(env.config().descriptor_table(descriptors)).value();
  // Four overlapping tables; reading k<i> opens table i.
  for (int i = 0; i < 4; ++i) flush(env, tree, {"a", fmt::format("k{}", i), "z"}, fmt::format("v{}", i));
  const std::vector<uint64_t> inputs = table_ids(tree.current_version().level(0));
  ASSERT_EQ(inputs.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read(tree, fmt::format("k{}", i)), fmt::format("v{}", i));
  for (uint64_t id : inputs) EXPECT_TRUE(descriptors->access_for_table(tree.id(), id).has_value()) << id;
  auto file_of = [&](uint64_t id) { return testing::kTreePath / "tables" / std::to_string(id); };

  std::optional<SuperVersion> reader = tree.get_version_for_snapshot(env.seqno.get());
  ASSERT_TRUE(tree.compact(leveled(), env.seqno.get() + 1).ok());
  // The history dropped the old entry; the reader's copy still holds the inputs.
  for (uint64_t id : inputs) EXPECT_TRUE(env.fs.exists(file_of(id))) << id;
  auto held = reader->get_internal_entry(b("k0"), env.seqno.get());
  ASSERT_TRUE(held.ok() && *held);
  EXPECT_EQ((*held)->value.chars(), "v0");
  reader.reset();
  for (uint64_t id : inputs) {
    EXPECT_FALSE(env.fs.exists(file_of(id))) << id;
    EXPECT_FALSE(descriptors->access_for_table(tree.id(), id).has_value()) << id;
  }
  EXPECT_EQ(read(tree, "k0"), "v0");
  EXPECT_EQ(read(tree, "a"), "v3");
}

// A filter factory whose filters, for the first `blocking` compactions, stop at their first
// item until the gate opens.
class Gate final : public compaction::CompactionFilterFactory {
 public:
  explicit Gate(int blocking) : blocking_(blocking) {}
  std::string name() const override { return "gate"; }
  std::unique_ptr<compaction::CompactionFilter> make_filter(const compaction::CompactionFilterContext&) override {
    std::lock_guard lock(mu_);
    return std::make_unique<Filter>(this, made_++ < blocking_);
  }
  void wait_until_entered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  struct Filter final : compaction::CompactionFilter {
    Filter(Gate* gate, bool blocks) : gate(gate), blocks(blocks) {}
    TreeResult<compaction::Verdict> filter_item(const compaction::ItemAccessor&,
                                                const compaction::CompactionFilterContext&) override {
      if (blocks) {
        blocks = false;
        std::unique_lock lock(gate->mu_);
        ++gate->entered_;
        gate->cv_.notify_all();
        gate->cv_.wait(lock, [&] { return gate->open_; });
      }
      return compaction::Verdict::keep();
    }
    Gate* gate;
    bool blocks;
  };

  std::mutex mu_;  // test-only; no engine lock is taken under it
  std::condition_variable cv_;
  int blocking_;
  int made_ = 0;
  int entered_ = 0;
  bool open_ = false;
};

TEST(TreeCompaction, MajorCompactionWaitsForRunningCompactions) {
  TreeEnv env;
  auto gate = std::make_shared<Gate>(2);
  Tree tree = env.open(env.config().compaction_filter_factory(gate)).value();
  flush(env, tree, {"a", "b"}, "1");
  flush(env, tree, {"c", "d"}, "2");
  const std::vector<uint64_t> ids = table_ids(tree.current_version().level(0));
  ASSERT_EQ(ids.size(), 2u);

  CaptureEvents events;
  auto merge = [&](uint64_t id) {
    return std::make_shared<FixedChoice>(Choice::Merge{CompactionInput{{id}, 6, 1, 1 << 20}});
  };
  std::thread first([&] { EXPECT_TRUE(tree.compact(merge(ids[0]), 0).ok()); });
  std::thread second([&] { EXPECT_TRUE(tree.compact(merge(ids[1]), 0).ok()); });
  // Both merges run at once.
  gate->wait_until_entered(2);
  std::thread major([&] { EXPECT_TRUE(tree.major_compact(1 << 20, 0).ok()); });
  // Give the major compaction time to queue behind them; it must not start before they end.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate->open();
  first.join();
  second.join();
  major.join();

  EXPECT_EQ(events.of(kTarget), (Strings{"DEBUG Compaction run over", "DEBUG Compaction run over",
                                         "INFO Starting major compaction", "DEBUG Compaction run over"}));
  // It found nothing hidden and merged both outputs into one table.
  const version::Version v = tree.current_version();
  EXPECT_EQ(v.table_count(), 1u);
  ASSERT_EQ(v.level(6).table_count(), 1u);
  EXPECT_EQ(contents(v.level(6).runs()[0][0]), "a@0:Value=1 b@1:Value=1 c@3:Value=2 d@4:Value=2");
}

TEST(TreeCompaction, ErrorsComeBackUnchanged) {
  TreeEnv env;
  Tree tree = env.open().value();
  for (int i = 0; i < 4; ++i) flush(env, tree, {"k"}, fmt::format("v{}", i));
  const version::Version before = tree.current_version();
  env.fs.fail_always(FsOp::Rename, EIO);
  CaptureEvents events;
  const TreeResult<void> r = tree.compact(leveled(), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug().substr(0, 3), "Io(");
  EXPECT_TRUE(events.of(kTarget).empty());
  EXPECT_TRUE(tree.current_version().same(before));
  EXPECT_TRUE(tree.inner().compaction_state->lock()->hidden_set.empty());
  env.fs.clear_faults();
  ASSERT_TRUE(tree.compact(leveled(), 0).ok());
  EXPECT_EQ(tree.current_version().level(6).table_count(), 1u);
}

}  // namespace tree_tree_compaction_test
}  // namespace tavek::tree
