// Blob garbage collection in a blob tree: the statistics a merge leaves, the relocation of the
// live blobs of stale files into new ones, the retirement of the old files (readable by older
// snapshots until they go), and what failures and changed options leave behind.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/capture_events.h"
#include "tavek/tree/compaction/filter.h"
#include "tavek/tree/compaction/testing/compaction_fixture.h"
#include "tavek/tree/testing/blob_tree_fixture.h"
#include "tavek/tree/testing/table_file.h"
#include "tavek/tree/vlog/blob_record.h"

namespace tavek::tree::blob_tree {
namespace blob_tree_relocation_test {

using base::fs::FsOp;
using testing::blob_config;
using testing::blob_file_ids;
using testing::kTreePath;
using testing::names_in;
using testing::read_value;
using testing::TreeEnv;

constexpr uint64_t kTargetSize = 64 << 20;

base::ByteView b(std::string_view s) { return base::as_bytes(s); }

// Writes the pairs into the memtable at the next seqnos, seals it and flushes it.
void write_and_flush(TreeEnv& env, const BlobTree& tree, const std::vector<std::pair<std::string, std::string>>& kv) {
  for (const auto& [k, v] : kv) tree.index().insert(b(k), b(v), env.seqno.next());
  tree.index().rotate_memtable();
  ASSERT_TRUE(testing::blob_flush(tree).ok());
}

// The indirection of the newest entry of `key` (at `seqno`) in its debug form, or its type.
std::string pointer_of(const BlobTree& tree, std::string_view key, uint64_t seqno = UINT64_MAX) {
  auto e = tree.index().get_internal_entry(b(key), seqno).value();
  if (!e) return "<none>";
  if (e->value_type() != ValueType::Indirection) return std::string(debug_name(e->value_type()));
  return fmt::format("{}@{}", vlog::BlobIndirection::decode(e->value).value().debug(), e->seqno());
}

// Whether the compaction worker logged `event`.
bool has_event(const CaptureEvents& events, const std::string& event) {
  const std::vector<std::string> all = compaction::testing::worker_events(events);
  return std::find(all.begin(), all.end(), event) != all.end();
}

std::string indirection(uint64_t file, uint64_t offset, uint32_t size) {
  return vlog::BlobIndirection{{file, offset, size}, size}.debug();
}

// Destroys every item whose key starts with "pad".
struct DestroyPadding final : compaction::CompactionFilterFactory {
  std::string name() const override { return "destroy padding"; }
  std::unique_ptr<compaction::CompactionFilter> make_filter(const compaction::CompactionFilterContext&) override {
    struct Filter final : compaction::CompactionFilter {
      TreeResult<compaction::Verdict> filter_item(const compaction::ItemAccessor& item,
                                                  const compaction::CompactionFilterContext&) override {
        return item.key().chars().starts_with("pad") ? compaction::Verdict::destroy() : compaction::Verdict::keep();
      }
    };
    return std::make_unique<Filter>();
  }
};

class RelocationTest : public ::testing::Test {
 protected:
  BlobTree open(KvSeparationOptions kv = testing::small_blobs()) {
    return BlobTree::open(env_.fs, blob_config(env_, kv)).value();
  }
  TreeEnv env_;
};

// Two flushes, the second overwriting three of the first's four keys: a first merge counts the
// three stale blobs of file 0; the second moves its one live blob to a new file and retires it.
TEST_F(RelocationTest, LiveBlobsMoveAndTheStaleFileIsRetired) {
  BlobTree tree = open();
  const std::string old_value(100, 'o'), new_value(100, 'n');
  write_and_flush(env_, tree, {{"a", old_value}, {"b", old_value}, {"c", old_value}, {"d", old_value}});  // 0..3
  write_and_flush(env_, tree, {{"a", new_value}, {"b", new_value}, {"c", new_value}});                     // 5..7
  const uint64_t record = vlog::BlobRecordHeader::kSize + 1 + 100;  // one key byte, 100 value bytes

  CaptureEvents first;
  ASSERT_TRUE(tree.index().major_compact(kTargetSize, env_.seqno.get()).ok());
  EXPECT_TRUE(has_event(first, "DEBUG No blob relocation needed"));
  version::Version v = tree.index().current_version();
  EXPECT_EQ(blob_file_ids(v), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(v.gc_stats(), (vlog::FragmentationMap{{0, {3, 300, 300}}}));
  EXPECT_EQ(pointer_of(tree, "d"), indirection(0, 3 * record, 100) + "@3");

  // A reader of the version before the relocation keeps its file.
  std::optional<SuperVersion> held = tree.index().get_version_for_snapshot(UINT64_MAX);
  CaptureEvents second;
  ASSERT_TRUE(tree.index().major_compact(kTargetSize, env_.seqno.get()).ok());
  EXPECT_TRUE(has_event(second, "DEBUG Relocate blob files: [0]"));
  v = tree.index().current_version();
  EXPECT_EQ(blob_file_ids(v), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(v.gc_stats().empty());
  // Only the live blob was copied, under the item's key and seqno; the other items still
  // point into file 1, which was not relocated.
  EXPECT_EQ(testing::blob_records(env_.fs, kTreePath / "blobs" / "2"), std::vector<std::string>{"d:3:" + old_value});
  EXPECT_EQ(pointer_of(tree, "d"), indirection(2, 0, 100) + "@3");
  EXPECT_EQ(pointer_of(tree, "a"), indirection(1, 0, 100) + "@5");
  const table::Table& t = v.level(6).runs()[0].tables()[0];
  EXPECT_EQ(t.list_blob_file_references().value(),
            std::optional(std::vector<table::LinkedBlobFile>{{1, 3, 300, 300}, {2, 1, 100, 100}}));
  EXPECT_EQ(read_value(tree, "d"), old_value);
  EXPECT_EQ(read_value(tree, "a"), new_value);

  EXPECT_TRUE(env_.fs.exists(kTreePath / "blobs" / "0"));
  auto old_item = held->get_internal_entry(b("d"), UINT64_MAX).value();
  EXPECT_EQ(tree.resolve_value(held->version, *old_item).value(), old_value);
  held.reset();
  ASSERT_TRUE(tree.index().get_version_history_lock()->maintenance(env_.fs, kTreePath, env_.seqno.get()).ok());
  EXPECT_EQ(names_in(env_.fs, kTreePath / "blobs"), (std::vector<std::string>{"1", "2"}));

  const BlobTree reopened = open();
  EXPECT_EQ(blob_file_ids(reopened.index().current_version()), (std::vector<uint64_t>{1, 2}));
  for (const char* k : {"a", "b", "c"}) EXPECT_EQ(read_value(reopened, k), new_value) << k;
  EXPECT_EQ(read_value(reopened, "d"), old_value);
}

// Two versions of one key survive the merge (a snapshot between them is open): the newer one
// ingested (its blob stored with sequence number 0 in one file), the older one flushed into
// another file. Both files are relocated; each item finds its own blob.
TEST_F(RelocationTest, TwoVersionsOfAKeyInTwoRelocatedFiles) {
  Config config = blob_config(env_).compaction_filter_factory(std::make_shared<DestroyPadding>());
  BlobTree tree = BlobTree::open(env_.fs, config).value();
  const std::string flushed(40, 'f'), ingested(40, 'i');
  env_.seqno.set(5);
  write_and_flush(env_, tree, {{"k", flushed}, {"pad-a", std::string(200, 'x')}});  // 5, 6; file 0
  ASSERT_TRUE(testing::blob_ingest(tree, {{"k", ingested}, {"pad-b", std::string(200, 'y')}}).ok());  // file 1
  const uint64_t g = tree.index().current_version().level(0).runs()[0].tables()[0].global_seqno();
  ASSERT_GT(g, 6u);
  // A snapshot at 6 sees the flushed version only; the watermark stays below it.
  const uint64_t snapshot = 6, watermark = snapshot - 1;

  // The filter destroys the padding, which makes both files mostly stale; no version of "k" is
  // old enough to go.
  ASSERT_TRUE(tree.index().major_compact(kTargetSize, watermark).ok());
  EXPECT_EQ(tree.index().current_version().gc_stats(),
            (vlog::FragmentationMap{{0, {1, 200, 200}}, {1, {1, 200, 200}}}));
  CaptureEvents events;
  ASSERT_TRUE(tree.index().major_compact(kTargetSize, watermark).ok());
  EXPECT_TRUE(has_event(events, "DEBUG Relocate blob files: [0, 1]"));

  const version::Version v = tree.index().current_version();
  EXPECT_EQ(blob_file_ids(v), (std::vector<uint64_t>{2}));
  EXPECT_EQ(testing::blob_records(env_.fs, kTreePath / "blobs" / "2"),
            (std::vector<std::string>{fmt::format("k:{}:{}", g, ingested), "k:5:" + flushed}));
  EXPECT_EQ(read_value(tree, "k"), ingested);
  EXPECT_EQ(read_value(tree, "k", snapshot), flushed);
  // From the folder, where the snapshot reads the relocated copy.
  const BlobTree reopened = BlobTree::open(env_.fs, config).value();
  EXPECT_EQ(pointer_of(reopened, "k", snapshot), indirection(2, vlog::BlobRecordHeader::kSize + 1 + 40, 40) + "@5");
  EXPECT_EQ(read_value(reopened, "k"), ingested);
  EXPECT_EQ(read_value(reopened, "k", snapshot), flushed);
  EXPECT_EQ(read_value(reopened, "pad-a"), "<none>");
  EXPECT_EQ(names_in(env_.fs, kTreePath / "blobs"), std::vector<std::string>{"2"});
}

// A file whose every blob is stale leaves the version at the next merge, which relocates
// nothing and need not read any table pointing into it.
TEST_F(RelocationTest, WhollyStaleFileLeavesAtTheNextMerge) {
  BlobTree tree = open();
  const std::string old_value(100, 'o'), new_value(100, 'n');
  write_and_flush(env_, tree, {{"a", old_value}, {"b", old_value}});  // file 0
  write_and_flush(env_, tree, {{"a", new_value}, {"b", new_value}});  // file 1
  ASSERT_TRUE(tree.index().major_compact(kTargetSize, env_.seqno.get()).ok());
  EXPECT_EQ(tree.index().current_version().gc_stats(), (vlog::FragmentationMap{{0, {2, 200, 200}}}));
  EXPECT_EQ(blob_file_ids(tree.index().current_version()), (std::vector<uint64_t>{0, 1}));

  write_and_flush(env_, tree, {{"c", new_value}});  // file 2, in a table of level 0
  CaptureEvents events;
  ASSERT_TRUE(tree.index().major_compact(kTargetSize, env_.seqno.get()).ok());
  EXPECT_TRUE(has_event(events, "DEBUG No blob relocation needed"));
  const version::Version v = tree.index().current_version();
  EXPECT_EQ(blob_file_ids(v), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(v.gc_stats().empty());
  // Its file goes once no SuperVersion a snapshot may still read holds it.
  EXPECT_TRUE(env_.fs.exists(kTreePath / "blobs" / "0"));
  ASSERT_TRUE(tree.index().get_version_history_lock()->maintenance(env_.fs, kTreePath, env_.seqno.get()).ok());
  EXPECT_EQ(names_in(env_.fs, kTreePath / "blobs"), (std::vector<std::string>{"1", "2"}));
  for (const char* k : {"a", "b", "c"}) EXPECT_EQ(read_value(tree, k), new_value) << k;
}

// Relocation copies stored bytes as they are when the new files are written with the same
// compression, and re-encodes them when the options changed since the old file was written,
// so that no value is read back through the wrong decoding.
TEST_F(RelocationTest, BlobsOfAFileWrittenWithOtherCompressionAreReencoded) {
  struct Case {
    CompressionType before, after;
  };
  const CompressionType none = CompressionType::None, lz4 = CompressionType::Lz4;
  auto kv = [](CompressionType c) { return testing::small_blobs(16, 1 << 20, c); };
  for (const Case c : {Case{none, lz4}, Case{lz4, none}, Case{lz4, lz4}}) {
    SCOPED_TRACE(fmt::format("{} -> {}", debug_name(c.before), debug_name(c.after)));
    TreeEnv env;
    std::string live;
    for (int i = 0; i < 300; ++i) live += char('a' + i % 7);
    std::vector<std::string> old_records;
    {
      BlobTree tree = BlobTree::open(env.fs, blob_config(env, kv(c.before))).value();
      const std::string stale(300, 's');
      write_and_flush(env, tree, {{"a", stale}, {"b", stale}, {"c", stale}, {"d", live}});
      write_and_flush(env, tree, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
      ASSERT_TRUE(tree.index().major_compact(kTargetSize, env.seqno.get()).ok());
      old_records = testing::blob_records(env.fs, kTreePath / "blobs" / "0");
    }
    BlobTree tree = BlobTree::open(env.fs, blob_config(env, kv(c.after))).value();
    ASSERT_TRUE(tree.index().major_compact(kTargetSize, env.seqno.get()).ok());
    const version::Version v = tree.index().current_version();
    ASSERT_EQ(blob_file_ids(v), std::vector<uint64_t>{1});
    EXPECT_EQ(v.blob_files().at(1).meta().compression, c.after);
    const std::vector<std::string> records = testing::blob_records(env.fs, kTreePath / "blobs" / "1");
    ASSERT_EQ(records.size(), 1u);
    if (c.before == c.after) {
      EXPECT_EQ(records[0], old_records[3]);  // copied as stored
    }
    if (c.after == none) {
      EXPECT_EQ(records[0], "d:3:" + live);
    }
    EXPECT_EQ(read_value(tree, "d"), live);
    const BlobTree reopened = BlobTree::open(env.fs, blob_config(env, kv(c.after))).value();
    EXPECT_EQ(read_value(reopened, "d"), live);
    EXPECT_EQ(read_value(reopened, "a"), "1");
  }
}

// A relocation whose file-system call fails, whichever call that is: the error is returned and
// nothing is installed (or, when only the version GC after the install failed, the new version
// stands); every read stays right, a later compaction succeeds, and the next open leaves
// exactly the files the version lists.
TEST_F(RelocationTest, FailureAtAnyCallLeavesAConsistentTree) {
  const std::string old_value(100, 'o'), new_value(100, 'n');
  const std::pair<std::string, std::string> reads[] = {
      {"a", new_value}, {"b", new_value}, {"c", new_value}, {"d", old_value}};
  const FsOp ops[] = {FsOp::Open, FsOp::Read, FsOp::Write, FsOp::SyncAll, FsOp::SyncDir,
                      FsOp::TempFile, FsOp::Rename, FsOp::RemoveFile, FsOp::Size};
  size_t failed = 0;
  for (const FsOp op : ops) {
    for (uint64_t skip = 0;; ++skip) {
      SCOPED_TRACE(::testing::Message() << "call " << skip << " of op " << int(op) << " fails");
      TreeEnv env;
      std::optional<BlobTree> tree = BlobTree::open(env.fs, blob_config(env)).value();
      write_and_flush(env, *tree, {{"a", old_value}, {"b", old_value}, {"c", old_value}, {"d", old_value}});
      write_and_flush(env, *tree, {{"a", new_value}, {"b", new_value}, {"c", new_value}});
      ASSERT_TRUE(tree->index().major_compact(kTargetSize, env.seqno.get()).ok());
      const uint64_t before = tree->index().current_version().id();
      tree = BlobTree::open(env.fs, blob_config(env)).value();  // nothing cached: the blob is read

      const uint64_t calls = env.fs.calls(op);
      env.fs.fail(op, EIO, skip);
      auto done = tree->index().major_compact(kTargetSize, env.seqno.get());
      env.fs.clear_faults();
      const bool reached = env.fs.calls(op) - calls > skip;
      if (!done.ok()) {
        ++failed;
        ASSERT_NE(done.error().get<LsmTreeError::Io>(), nullptr) << done.error().debug();
        EXPECT_EQ(done.error().get<LsmTreeError::Io>()->error.code(), EIO);
        const std::vector<uint64_t> ids = blob_file_ids(tree->index().current_version());
        if (tree->index().current_version().id() == before) {
          EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1}));
        }
      }
      for (const auto& [k, want] : reads) EXPECT_EQ(read_value(*tree, k), want) << k;
      ASSERT_TRUE(tree->index().major_compact(kTargetSize, env.seqno.get()).ok());
      const std::vector<uint64_t> ids = blob_file_ids(tree->index().current_version());
      ASSERT_EQ(ids.size(), 2u);
      EXPECT_EQ(ids[0], 1u);
      tree.reset();
      tree = BlobTree::open(env.fs, blob_config(env)).value();
      EXPECT_EQ(names_in(env.fs, kTreePath / "blobs"), (std::vector<std::string>{"1", std::to_string(ids[1])}));
      for (const auto& [k, want] : reads) EXPECT_EQ(read_value(*tree, k), want) << k;
      if (!reached || ::testing::Test::HasFailure()) break;
      ASSERT_LT(skip, 200u);
    }
  }
  EXPECT_GE(failed, 40u);  // a relocation makes many calls of these kinds
}

}  // namespace blob_tree_relocation_test
}  // namespace tavek::tree::blob_tree
