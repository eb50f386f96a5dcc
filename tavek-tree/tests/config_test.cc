/*
 * Checks how a Config turns its per-level lists into the options a table is written with. The
 * tests first pin the defaults, then the lookup rule of the lists, then table_options, which
 * combines the lists for one level. The rest covers path resolution, the sequence counters a
 * configuration shares with its creator, and the chained setters, which must change their own
 * field and leave the copied-from configuration alone. Invalid settings are expected to stop the
 * program, and stop_message captures the text.
 */
#include "tavek/tree/config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

namespace tavek::tree {
namespace config_test {

using table::CompressionPolicy;
using table::FilterPolicyEntry;
using cache::Cache;
using cache::DescriptorTable;

TEST(Config, Defaults) {
  const Config c;
  // The default is made absolute from the working directory, so the expected path is computed the
  // same way instead of being fixed.
  EXPECT_EQ(c.path(), std::filesystem::current_path() / ".lsm.data");
  EXPECT_TRUE(c.path().is_absolute());
  EXPECT_EQ(c.block_cache()->capacity(), 16u * 1024 * 1024);
  ASSERT_TRUE(c.descriptor_table());
  EXPECT_EQ(c.descriptor_table()->capacity(), 256u);
  EXPECT_EQ(c.seqno().get(), 0u);
  EXPECT_EQ(c.visible_seqno().get(), 0u);
  EXPECT_EQ(c.level_count(), 7);
  EXPECT_FALSE(c.expect_point_read_hits);
  EXPECT_FALSE(c.kv_separation_options);
  EXPECT_FALSE(c.compaction_filter_factory());

  // Each list looked up at every level of the tree: entry L, or the last entry.
  using C = CompressionType;
  // One vector per policy lets a single comparison show all seven levels, whatever the length of
  // the list behind it.
  std::vector<C> data_comp, index_comp;
  std::vector<int> data_restart, index_restart, block_size;
  std::vector<bool> index_pin, filter_pin, index_part, filter_part;
  std::vector<float> hash_ratio;
  std::vector<FilterPolicyEntry> filter;
  for (size_t l = 0; l < c.level_count(); ++l) {
    // The compression policies store plain uint8_t codes, so the value is cast back to the enum
    // before comparing.
    data_comp.push_back(C(c.data_block_compression_policy().get(l)));
    index_comp.push_back(C(c.index_block_compression_policy().get(l)));
    data_restart.push_back(c.data_block_restart_interval_policy().get(l));
    index_restart.push_back(c.index_block_restart_interval_policy().get(l));
    block_size.push_back(int(c.data_block_size_policy().get(l)));
    index_pin.push_back(c.index_block_pinning_policy().get(l));
    filter_pin.push_back(c.filter_block_pinning_policy().get(l));
    index_part.push_back(c.index_block_partitioning_policy().get(l));
    filter_part.push_back(c.filter_block_partitioning_policy().get(l));
    hash_ratio.push_back(c.data_block_hash_ratio_policy().get(l));
    filter.push_back(c.filter_policy().get(l));
  }
  // Level 0 uncompressed, every deeper level LZ4.
  EXPECT_EQ(data_comp, std::vector<C>({C::None, C::Lz4, C::Lz4, C::Lz4, C::Lz4, C::Lz4, C::Lz4}));
  EXPECT_EQ(index_comp, std::vector<C>(7, C::None));
  EXPECT_EQ(data_restart, std::vector<int>(7, 16));
  EXPECT_EQ(index_restart, std::vector<int>(7, 1));
  EXPECT_EQ(block_size, std::vector<int>(7, 4096));
  // Index blocks are pinned on levels 0 and 1, filter blocks on level 0 only.
  EXPECT_EQ(index_pin, std::vector<bool>({true, true, false, false, false, false, false}));
  EXPECT_EQ(filter_pin, std::vector<bool>({true, false, false, false, false, false, false}));
  // Full index and filter blocks for levels 0 to 2, partitioned from level 3 on.
  EXPECT_EQ(index_part, std::vector<bool>({false, false, false, true, true, true, true}));
  EXPECT_EQ(filter_part, index_part);
  EXPECT_EQ(hash_ratio, std::vector<float>(7, 0.0f));
  EXPECT_EQ(filter, std::vector<FilterPolicyEntry>(7, FilterPolicyEntry::bits_per_key(10.0f)));
  EXPECT_EQ(filter[0].tag, uint32_t(FilterPolicyEntry::BitsPerKey));
  EXPECT_EQ(FilterPolicyEntry::none().tag, 2u);
}

TEST(Config, PerLevelListsRepeatTheirLastEntry) {
  // Entry 0 serves level 0, and the last entry serves level 1 and everything deeper, even an index
  // such as 1000 that no tree reaches here.
  const CompressionPolicy two{uint8_t(CompressionType::Lz4), uint8_t(CompressionType::None)};
  EXPECT_EQ(two.get(0), 1u);
  for (size_t l = 1; l <= 6; ++l) EXPECT_EQ(two.get(l), 0u) << l;
  EXPECT_EQ(two.get(1000), 0u);
  const table::BlockSizePolicy three{1, 2, 3};
  EXPECT_EQ(three.get(0), 1u);
  EXPECT_EQ(three.get(2), 3u);
  // Index 3 is the first one past the end of the three entries, the place where an off-by-one in
  // the fallback would show.
  EXPECT_EQ(three.get(3), 3u);
  const table::FilterPolicy filters{FilterPolicyEntry::false_positive_rate(0.0001f), FilterPolicyEntry::bits_per_key(10)};
  EXPECT_EQ(filters.get(0), FilterPolicyEntry::false_positive_rate(0.0001f));
  EXPECT_EQ(filters.get(5), FilterPolicyEntry::bits_per_key(10));
  // An empty list has no last entry to fall back on, so the lookup stops instead of making up a
  // value.
  EXPECT_EQ(stop_message([] { table::PinningPolicy(std::vector<uint8_t>{}).get(0); }), "policy should not be empty");
}

TEST(Config, TableOptionsComeFromThePoliciesOfTheLevel) {
  // The lists differ in length on purpose. At level 2 the filter policy reads its third entry,
  // none, while the two-entry lists repeat their second, so each list must be resolved on its own.
  const Config c = Config()
                       .data_block_size_policy(table::BlockSizePolicy{1024, 8192})
                       .data_block_restart_interval_policy(table::RestartIntervalPolicy{4, 16})
                       .data_block_hash_ratio_policy(table::HashRatioPolicy{0.5f, 0.0f})
                       .data_block_compression_policy(CompressionPolicy{0, 1})
                       .index_block_compression_policy(CompressionPolicy{1, 0})
                       .filter_policy(table::FilterPolicy{FilterPolicyEntry::false_positive_rate(0.0001f),
                                                          FilterPolicyEntry::bits_per_key(10), FilterPolicyEntry::none()})
                       .index_block_partitioning_policy(table::PinningPolicy{0, 1})
                       .filter_block_partitioning_policy(table::PinningPolicy{1, 0});
  using table::BloomConstructionPolicy;
  struct Case {
    size_t level;
    table::TableWriteOptions want;
  };
  // Fields not set here keep their defaults, and the whole struct is compared, so table_options
  // must leave those at their defaults too.
  auto options = [](uint32_t size, uint8_t restart, float ratio, CompressionType data, CompressionType index,
                    BloomConstructionPolicy bloom, bool part_index, bool part_filter) {
    table::TableWriteOptions o;
    o.data_block_size = size;
    o.data_restart_interval = restart;
    o.hash_ratio = ratio;
    o.data_compression = data;
    o.index_compression = index;
    o.bloom_policy = bloom;
    o.partitioned_index = part_index;
    o.partitioned_filter = part_filter;
    return o;
  };
  const auto none = CompressionType::None, lz4 = CompressionType::Lz4;
  // Level 0 takes the first entries, with codes 0 and 1 becoming None and Lz4. Data and index
  // compression run in opposite directions, as do the two partitioning lists, so mixing up a pair
  // would fail.
  const Case cases[] = {
      {0, options(1024, 4, 0.5f, none, lz4, BloomConstructionPolicy::false_positive_rate(0.0001f), false, true)},
      {1, options(8192, 16, 0.0f, lz4, none, BloomConstructionPolicy::bits_per_key(10), true, false)},
      // No filter: BitsPerKey 0.0, which registers no keys.
      {2, options(8192, 16, 0.0f, lz4, none, BloomConstructionPolicy::bits_per_key(0.0f), true, false)},
      {6, options(8192, 16, 0.0f, lz4, none, BloomConstructionPolicy::bits_per_key(0.0f), true, false)},
  };
  for (const Case& k : cases) EXPECT_EQ(c.table_options(k.level), k.want) << k.level;
  // The defaults: LZ4 data blocks from level 1, partitioned index and filter from level 3.
  const Config d;
  // At level 0 the default data block stays uncompressed, while level 3 below has both changes,
  // LZ4 data and partitioned blocks.
  EXPECT_EQ(d.table_options(0), options(4096, 16, 0.0f, none, none, BloomConstructionPolicy::bits_per_key(10), false,
                                        false));
  EXPECT_EQ(d.table_options(3), options(4096, 16, 0.0f, lz4, none, BloomConstructionPolicy::bits_per_key(10), true,
                                        true));
  // Code 2 is neither None nor Lz4; it stops the program rather than falling back to one of them.
  EXPECT_EQ(stop_message([] { (void)Config().data_block_compression_policy(CompressionPolicy{2}).table_options(0); }),
            "compression policy entry should be 0 or 1");
}

TEST(Config, NewResolvesThePathAndSharesTheCounters) {
  // The counters start at different values, so swapping them in the constructor would show.
  SequenceNumberCounter seqno(40), visible(41);
  Config c("x", seqno, visible);
  EXPECT_EQ(c.path(), std::filesystem::current_path() / "x");
  EXPECT_EQ(Config("/a/b", seqno, visible).path(), std::filesystem::path("/a/b"));
  // The configuration's counters are the database's.
  EXPECT_EQ(c.seqno().get(), 40u);
  // Advancing the test's own handle is seen through the configuration, and the next lines check
  // the opposite direction: raising the configuration's visible counter to 50 is seen in the
  // test's handle.
  seqno.next();
  EXPECT_EQ(c.seqno().get(), 41u);
  c.visible_seqno().fetch_max(50);
  EXPECT_EQ(visible.get(), 50u);
  // An empty path is refused, not taken to mean the working directory; both the constructor and
  // absolute_path stop with the same message.
  EXPECT_EQ(stop_message([&] { Config("", seqno, visible); }), "should be absolute path");
  EXPECT_EQ(stop_message([] { absolute_path(""); }), "should be absolute path");
  EXPECT_EQ(absolute_path("/already/absolute"), std::filesystem::path("/already/absolute"));
}

TEST(Config, EachSetterReplacesOneField) {
  auto cache = Cache::with_capacity_bytes(1234);
  auto files = DescriptorTable::create(3);
  const Config base;
  // The setters run on a copy of base. The values differ from the defaults, so a setter that did
  // nothing, or wrote to a neighbouring field, would be noticed.
  Config c = Config(base)
                 .block_cache(cache)
                 .descriptor_table(files)
                 .data_block_compression_policy({uint8_t(CompressionType::Lz4)})
                 .index_block_compression_policy({uint8_t(CompressionType::Lz4)})
                 .data_block_restart_interval_policy({4})
                 .data_block_size_policy({8192, 16384})
                 .index_block_pinning_policy({false})
                 .filter_block_pinning_policy({true})
                 .data_block_hash_ratio_policy({0.75f})
                 .index_block_partitioning_policy({true})
                 .filter_block_partitioning_policy({false, true})
                 .filter_policy({FilterPolicyEntry::none()});
  EXPECT_EQ(c.block_cache(), cache);
  EXPECT_EQ(c.descriptor_table(), files);
  EXPECT_EQ(c.data_block_compression_policy(), CompressionPolicy{uint8_t(CompressionType::Lz4)});
  EXPECT_EQ(c.index_block_compression_policy(), CompressionPolicy{uint8_t(CompressionType::Lz4)});
  EXPECT_EQ(c.data_block_restart_interval_policy(), table::RestartIntervalPolicy{4});
  EXPECT_EQ(c.data_block_size_policy(), (table::BlockSizePolicy{8192, 16384}));
  EXPECT_EQ(c.index_block_pinning_policy(), table::PinningPolicy{false});
  EXPECT_EQ(c.filter_block_pinning_policy(), table::PinningPolicy{true});
  EXPECT_EQ(c.data_block_hash_ratio_policy(), table::HashRatioPolicy{0.75f});
  EXPECT_EQ(c.index_block_partitioning_policy(), table::PinningPolicy{true});
  EXPECT_EQ(c.filter_block_partitioning_policy(), (table::PinningPolicy{false, true}));
  EXPECT_EQ(c.filter_policy(), table::FilterPolicy{FilterPolicyEntry::none()});
  // Untouched by any setter.
  EXPECT_EQ(c.path(), base.path());
  // The index restart interval is the one per-level list that the chain above leaves out, so it
  // has to match the base.
  EXPECT_EQ(c.index_block_restart_interval_policy(), base.index_block_restart_interval_policy());
  EXPECT_EQ(c.level_count(), 7);
  // The copy the setters started from still has its own fields.
  EXPECT_EQ(base.block_cache()->capacity(), Cache::kTreeCapacity);
  // The copy now has 8192 and 16384 here; the base must still hold the single default, which shows
  // that the two do not share their lists.
  EXPECT_EQ(base.data_block_size_policy(), table::BlockSizePolicy{4096});
  // No shared open files: every table keeps its own.
  EXPECT_FALSE(Config().descriptor_table(nullptr).descriptor_table());

  Config blob;
  // These options are a public field written directly, not through the chain. The braces fill it
  // by position, so reordering its fields would change what each number means.
  blob.kv_separation_options = KvSeparationOptions{1 << 20, 4096, 0.5f, 0.25f, CompressionType::Lz4};
  blob.expect_point_read_hits = true;
  // The second value in the braces is the separation threshold.
  EXPECT_EQ(blob.kv_separation_options->separation_threshold, 4096u);
}

}  // namespace config_test
}  // namespace tavek::tree
