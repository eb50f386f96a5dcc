/*
 * Drives a compaction's output from setup to readable tables and checks the settings, files and
 * errors at each step. compaction_writer_setup opens a table writer from the config and a
 * CompactionInput, StandardCompaction feeds merged items into it, and finish_compaction_writer
 * consumes the flavour and opens what was written. Two levels matter throughout: the destination
 * picks the filter, while the canonical level picks the block settings and the pinning. Later
 * tests inject file system errors or bad items and look at which tables and files remain.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/capture_events.h"
#include "tavek/tree/compaction/output_writer.h"
#include "tavek/tree/compaction/testing/compaction_fixture.h"
#include "tavek/tree/table/filter.h"
#include "tavek/tree/table/table_range.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::compaction {
namespace compaction_output_writer_test {

using base::fs::FsOp;
using table::FilterPolicyEntry;
using testing::contents;
using testing::table_files;
using testing::TreeFolder;

Config tree_config() { return Config("/tree", SequenceNumberCounter(), SequenceNumberCounter()); }

// The settings of `o` that differ by level, as text.
std::string printed(const table::TableWriteOptions& o) {
  return fmt::format("block={} restart={} hash={} data={} index={} pidx={} pfil={} bloom={}", o.data_block_size,
                     o.data_restart_interval, o.hash_ratio, debug_name(o.data_compression),
                     debug_name(o.index_compression), o.partitioned_index, o.partitioned_filter,
                     o.bloom_policy.debug());
}

// Compares the options computed for a destination and canonical level with one printed line.
// Canonical level 1 picks the second entry of each block list, hence block=2048 and restart=9,
// while the filter entry follows the destination.
TEST(CompactionOutput, SettingsByLevel) {
  // Every per-level list differs at each level, so each setting shows the level it came from.
  const auto config = [](bool expect_hits, table::FilterPolicy filter) {
    Config c = tree_config()
                   .data_block_size_policy({1024, 2048, 3072, 4096})
                   .data_block_restart_interval_policy({8, 9, 10, 11})
                   .data_block_hash_ratio_policy({0.0f, 0.5f, 0.75f, 1.0f})
                   .data_block_compression_policy({0, 1, 0, 1})
                   .index_block_compression_policy({0, 1, 0})
                   .index_block_partitioning_policy({0, 1, 0, 0})
                   .filter_block_partitioning_policy({0, 0, 1, 0})
                   .filter_policy(std::move(filter));
    // This flag removes the filter only when the destination is the last level, 6. The third case
    // sets it too, but goes to level 5 and keeps its filter.
    c.expect_point_read_hits = expect_hits;
    return c;
  };
  // Each entry has its own number, so the printed policy names the entry used. Levels 0 to 4 have
  // one each; levels 5 and 6 run past the end and take the last, which is why both expect 5.0.
  const table::FilterPolicy five{FilterPolicyEntry::bits_per_key(1), FilterPolicyEntry::bits_per_key(2),
                                 FilterPolicyEntry::bits_per_key(3), FilterPolicyEntry::false_positive_rate(0.01f),
                                 FilterPolicyEntry::bits_per_key(5)};
  const table::FilterPolicy two{FilterPolicyEntry::bits_per_key(7), FilterPolicyEntry::bits_per_key(9)};
  // Shared by the cases with canonical level 1: changing the destination from 6 to 5 or 3 must
  // leave this part alone.
  const std::string level1 = "block=2048 restart=9 hash=0.5 data=Lz4 index=Lz4 pidx=true pfil=false";
  const struct {
    const char* name;
    Config config;
    uint8_t dest, canonical;
    std::string options;
  } cases[] = {
      {"last level, point-read hits expected: no filter", config(true, five), 6, 1,
       level1 + " bloom=BitsPerKey(0.0)"},
      {"last level otherwise: its own filter", config(false, five), 6, 1, level1 + " bloom=BitsPerKey(5.0)"},
      {"above the last level: its filter despite expected hits", config(true, five), 5, 1,
       level1 + " bloom=BitsPerKey(5.0)"},
      {"canonical 1 into level 3: level-3 filter only", config(false, five), 3, 1,
       level1 + " bloom=FalsePositiveRate(0.01)"},
      {"two filter entries, level 4: the second", config(false, two), 4, 2,
       "block=3072 restart=10 hash=0.75 data=None index=None pidx=false pfil=true bloom=BitsPerKey(9.0)"},
  };
  TreeFolder folder;
  const version::Version v(0, version::TreeType::Standard);
  for (const auto& c : cases) {
    // No table ids are needed, because the expected options vary only with the config and the two
    // levels.
    const CompactionInput input{{}, c.dest, c.canonical, 1000};
    EXPECT_EQ(printed(compaction_write_options(c.config, v, input)), c.options) << c.name;
  }
}

InternalValue item(std::string_view key, uint64_t seqno, ValueType type, base::ByteView value = {}) {
  return InternalValue::from_components(base::as_bytes(key), value, seqno, type);
}

// The value is the encoded pointer, and the Indirection type is what makes the writer decode it
// and count the blob as linked.
InternalValue indirection(std::string_view key, uint64_t seqno, const vlog::BlobIndirection& bi) {
  const base::Bytes bytes = bi.encode();
  return item(key, seqno, ValueType::Indirection, bytes);
}

// gtest builds a new fixture for each test, so the folder starts empty and the ids restart at 100.
// Tests reach the input table through input_ after the flavour has been consumed.
class CompactionOutputTest : public ::testing::Test {
 protected:
  // One input table (id 1) and a writer for a merge of it into `dest`, table ids from 100.
  StandardCompaction start(const Config& config, uint8_t dest, uint8_t canonical, uint64_t target_size) {
    // Kept in a member so that a test can read its use_count later. The flavour gets its own
    // handle to the same table; the one in the local version is gone once this function returns.
    input_ = folder_.table(testing::sized(1, "a", "z", 10));
    const version::Version v = version::Version(0, version::TreeType::Standard).with_new_l0_run({*input_});
    const CompactionInput in{{1}, dest, canonical, target_size};
    // The 42 is the garbage collection watermark, and comes back as mvcc_gc_watermark=42 in the
    // logged line.
    TreeResult<table::MultiWriter> writer = compaction_writer_setup(folder_.fs, config, ids_, v, in, 42);
    // An ASSERT macro returns without a value, so it can't be used in a function that returns a
    // flavour.
    EXPECT_TRUE(writer.ok());
    return StandardCompaction(*std::move(writer), {*input_});
  }

  TreeFolder folder_;
  SequenceNumberCounter ids_{100};
  std::optional<table::Table> input_;
};

TEST_F(CompactionOutputTest, WritesOpensAndLinksBlobs) {
  // Must exist before start is called, since the line checked below is logged during setup.
  CaptureEvents events;
  // The two lists disagree at level 1: the index is pinned there and the filter is not, so
  // swapping them would show.
  const Config config = tree_config().index_block_pinning_policy({0, 1, 0}).filter_block_pinning_policy({1, 0});
  StandardCompaction sc = start(config, 3, 1, 1 << 20);
  EXPECT_EQ(events.of("tavek_tree::compaction::flavour"),
            std::vector<std::string>{
                "DEBUG Compacting tables {1} into L3 (canonical L1), target_size=1048576, "
                "data_block_restart_interval=16, index_block_restart_interval=1, data_block_size=4096, "
                "data_block_compression=Lz4, index_block_compression=None, mvcc_gc_watermark=42"});

  // Blob file 7, offset 0, 30 bytes on disk, 40 bytes of value. The finished table must therefore
  // link file 7 with one blob, 40 bytes and 30 on disk.
  const vlog::BlobIndirection bi{{7, 0, 30}, 40};
  for (InternalValue v : {item("a", 3, ValueType::Value, base::as_bytes("va")), item("b", 2, ValueType::Tombstone),
                          indirection("c", 1, bi), item("d", 1, ValueType::Value, base::as_bytes("vd"))})
    ASSERT_TRUE(sc.write(v).ok());
  // The 9 is the tree id the opened tables carry, and the 1 is the canonical level, which decides
  // their pinning.
  TreeResult<std::vector<table::Table>> out = finish_compaction_writer(std::move(sc), config, 9, 1);
  ASSERT_TRUE(out.ok()) << out.error().debug();
  ASSERT_EQ(out->size(), 1u);
  const table::Table& t = (*out)[0];
  EXPECT_EQ(t.id(), 100u);
  EXPECT_EQ(t.global_id().tree_id, 9u);
  EXPECT_EQ(contents(t), "a@3:Value=va b@2:Tombstone c@1:Indirection d@1:Value=vd");
  EXPECT_EQ(t.list_blob_file_references().value(), (std::vector<table::LinkedBlobFile>{{7, 1, 40, 30}}));
  // Pinning of canonical level 1: the index is kept, the filter is not.
  EXPECT_EQ(t.block_index().form().index(), 0u);
  EXPECT_TRUE(t.regions().filter.has_value());
  EXPECT_EQ(input_->use_count(), 1);  // the flavour let go of its input
}

TEST_F(CompactionOutputTest, PinningFollowsTheCanonicalLevel) {
  // Level 0 pins only the filter and level 1 only the index. Level 2 pins neither: its index entry
  // is 0, and the filter list is too short, so its last entry, 0, applies.
  const Config config = tree_config().index_block_pinning_policy({0, 1, 0}).filter_block_pinning_policy({1, 0});
  for (const uint8_t canonical : {0, 1, 2}) {
    SCOPED_TRACE(canonical);
    TreeFolder folder;
    SequenceNumberCounter ids(100);
    const version::Version v(0, version::TreeType::Standard);
    // The destination stays at 4 in each round, so a difference in pinning can only come from the
    // canonical level.
    TreeResult<table::MultiWriter> writer =
        compaction_writer_setup(folder.fs, config, ids, v, CompactionInput{{}, 4, canonical, 1 << 20}, 0);
    ASSERT_TRUE(writer.ok());
    StandardCompaction sc(*std::move(writer), {});
    ASSERT_TRUE(sc.write(item("k", 1, ValueType::Value, base::as_bytes("v"))).ok());
    auto out = finish_compaction_writer(std::move(sc), config, 0, canonical);
    ASSERT_TRUE(out.ok());
    // Full (kept) or VolatileFull.
    EXPECT_EQ((*out)[0].block_index().form().index(), canonical == 1 ? 0u : 1u);
    // A pinned filter answers a miss without loading its block.
    CaptureEvents events;
    const std::string_view miss = "x";
    // The key was never written, so the filter is asked about it. Events are captured only from
    // here on, which leaves out blocks loaded while the table was opened.
    ASSERT_TRUE((*out)[0].get(base::as_bytes(miss), kMaxSeqno, table::filter_key_hash(base::as_bytes(miss))).ok());
    std::vector<std::string> loads = events.of("tavek_tree::table::util");
    // Only the first event counts, because the filter is consulted before other blocks. No events
    // at all also means that the filter was already in memory.
    const bool filter_loaded = !loads.empty() && loads[0].rfind("TRACE load Filter", 0) == 0;
    EXPECT_EQ(filter_loaded, canonical != 0) << fmt::format("{}", fmt::join(loads, "; "));
  }
}

TEST_F(CompactionOutputTest, RotatesAtTheTargetSize) {
  const Config config = tree_config();
  // A target of one byte is exceeded by the first block written, so each item ends up in a table
  // of its own.
  StandardCompaction sc = start(config, 6, 6, 1);
  // Each value fills a data block, which spills at once.
  const std::string value(5000, 'v');
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(sc.write(item(k, 1, ValueType::Value, base::as_bytes(value))).ok());
  auto out = finish_compaction_writer(std::move(sc), config, 0, 6);
  ASSERT_TRUE(out.ok());
  std::vector<std::string> got;
  for (const table::Table& t : *out) got.push_back(fmt::format("{}:{}", t.id(), t.meta().key_min.chars()));
  EXPECT_EQ(got, (std::vector<std::string>{"100:a", "101:b", "102:c"}));
}

TEST_F(CompactionOutputTest, EmptyMergeLeavesNoFile) {
  const Config config = tree_config();
  StandardCompaction sc = start(config, 6, 6, 1 << 20);
  // File 100 is created during setup, before any item arrives. Finishing without items has to
  // delete it again and leave only input table 1.
  EXPECT_EQ(table_files(folder_), (std::vector<std::string>{"1", "100"}));
  auto out = finish_compaction_writer(std::move(sc), config, 0, 6);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(table_files(folder_), std::vector<std::string>{"1"});
}

TEST_F(CompactionOutputTest, UndecodableIndirectionIsNotWritten) {
  const Config config = tree_config();
  StandardCompaction sc = start(config, 6, 6, 1 << 20);
  ASSERT_TRUE(sc.write(item("a", 1, ValueType::Value, base::as_bytes("x"))).ok());
  // The single byte ends before a whole indirection is read. Decoding fails before the item
  // reaches the table, so the writer stays usable and the finish below yields just "a".
  const TreeResult<void> bad = sc.write(item("b", 1, ValueType::Indirection, base::as_bytes("\xff")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().debug(), "Io(UnexpectedEof { path: \"\", message: \"could not read byte\" })");
  auto out = finish_compaction_writer(std::move(sc), config, 0, 6);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(contents((*out)[0]), "a@1:Value=x");
}

TEST_F(CompactionOutputTest, FailuresKeepTheFilesForCleanup) {
  const Config config = tree_config();
  {
    StandardCompaction sc = start(config, 6, 6, 1 << 20);
    ASSERT_TRUE(sc.write(item("a", 1, ValueType::Value, base::as_bytes("x"))).ok());
    // Armed only after setup and the write have succeeded, so the error comes up while finishing.
    folder_.fs.fail(FsOp::SyncAll, EIO);
    auto out = finish_compaction_writer(std::move(sc), config, 0, 6);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().get<LsmTreeError::Io>(), nullptr) << out.error().debug();
    // A failed finish must also drop the flavour's handle to its input, leaving the fixture's as
    // the sole one.
    EXPECT_EQ(input_->use_count(), 1);
  }
  {
    TreeFolder folder;
    SequenceNumberCounter ids(200);
    const version::Version v(0, version::TreeType::Standard);
    // The target size of 1 again forces one table per item, so two files, 200 and 201, exist when
    // opening fails.
    auto writer = compaction_writer_setup(folder.fs, config, ids, v, CompactionInput{{}, 6, 6, 1}, 0);
    ASSERT_TRUE(writer.ok());
    StandardCompaction sc(*std::move(writer), {});
    const std::string value(5000, 'v');
    for (const char* k : {"a", "b"}) ASSERT_TRUE(sc.write(item(k, 1, ValueType::Value, base::as_bytes(value))).ok());
    // Opening fails: what was opened is released, and every written file stays.
    folder.fs.fail(FsOp::Read, EIO, 1, UINT64_MAX);
    auto out = finish_compaction_writer(std::move(sc), config, 0, 6);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().get<LsmTreeError::Io>(), nullptr) << out.error().debug();
    EXPECT_EQ(table_files(folder), (std::vector<std::string>{"200", "201"}));
  }
}

}  // namespace compaction_output_writer_test
}  // namespace tavek::tree::compaction
