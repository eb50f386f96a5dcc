/*
 * Pins down how compaction strategies present themselves and what a major compaction decides.
 * Choices are compared through their debug text and tag, and strategies through their name and the
 * key and value bytes of get_config, so a change in layout shows up as a changed string. The last
 * test builds a version level by level and asks MajorCompaction to choose, with and without hidden
 * tables.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/testing/stop_testing.h"
#include "tavek/tree/compaction/fifo.h"
#include "tavek/tree/compaction/leveled.h"
#include "tavek/tree/compaction/major.h"
#include "tavek/tree/compaction/testing/compaction_fixture.h"

namespace tavek::tree::compaction {
namespace compaction_strategy_test {

using testing::hiding;
using testing::sized;
using testing::VersionBuilder;

// "key=hex value" per pair, in order.
std::string printed(const StrategyConfig& config) {
  // Keys are shown as text and values as hex, since the values are raw bytes. A strategy without
  // settings gives an empty string, as MajorCompaction does.
  std::string out;
  for (const auto& [key, value] : config) {
    if (!out.empty()) out += "; ";
    out += std::string(base::as_chars(key)) + "=" + base::to_hex(value);
  }
  return out;
}

TEST(Choice, PrintedForms) {
  // The ids are given out of order on purpose: they must print sorted, as {1, 2, 3}.
  const CompactionInput input{{3, 1, 2}, 6, 1, 67108864};
  const struct {
    Choice choice;
    size_t tag;
    const char* text;
  } cases[] = {
      {Choice{}, 0, "DoNothing"},
      {Choice::Move{input}, 1, "Move(Input { table_ids: {1, 2, 3}, dest_level: 6, canonical_level: 1, target_size: 67108864 })"},
      {Choice::Merge{CompactionInput{{}, 2, 3, 5}},
       2, "Merge(Input { table_ids: {}, dest_level: 2, canonical_level: 3, target_size: 5 })"},
      {Choice::Drop{{10, 9}}, 3, "Drop({9, 10})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.choice.tag(), c.tag) << c.text;
    EXPECT_EQ(c.choice.debug(), c.text);
  }
  EXPECT_EQ(Choice(Choice::Move{input}), Choice(Choice::Move{input}));
  // The same input under another kind of choice is not equal, so the comparison covers the kind as
  // well as the payload.
  EXPECT_NE(Choice(Choice::Move{input}), Choice(Choice::Merge{input}));
}

// Integers are stored with the lowest byte first: the limit 1000 is 0x3e8 and becomes e803
// followed by zeros. The ratio list is a count byte followed by four bytes per float, so an empty
// list is just 00. A ttl of 0 and no ttl both store zero seconds; only the fifo_ttl byte, 01 or
// 00, tells them apart.
TEST(StrategyConfig, PersistedBytes) {
  const struct {
    std::shared_ptr<const CompactionStrategy> strategy;
    const char* name;
    const char* config;
  } cases[] = {
      {std::make_shared<LeveledCompaction>(), "LeveledCompaction",
       "leveled_l0_threshold=04; leveled_target_size=0000000400000000; leveled_level_ratio_policy=0100002041"},
      {std::make_shared<LeveledCompaction>(LeveledCompaction().with_level_ratio_policy({2.0f, 3.5f})),
       "LeveledCompaction",
       "leveled_l0_threshold=04; leveled_target_size=0000000400000000; leveled_level_ratio_policy=020000004000006040"},
      // The database's meta keyspace maintenance.
      {std::make_shared<LeveledCompaction>(LeveledCompaction().with_l0_threshold(2).with_level_ratio_policy({20.0f})),
       "LeveledCompaction",
       "leveled_l0_threshold=02; leveled_target_size=0000000400000000; leveled_level_ratio_policy=010000a041"},
      {std::make_shared<LeveledCompaction>(
           LeveledCompaction().with_target_size(0x0102030405060708).with_level_ratio_policy({})),
       "LeveledCompaction",
       "leveled_l0_threshold=04; leveled_target_size=0807060504030201; leveled_level_ratio_policy=00"},
      {std::make_shared<FifoCompaction>(1000, 0), "FifoCompaction",
       "fifo_limit=e803000000000000; fifo_ttl=01; fifo_ttl_seconds=0000000000000000"},
      {std::make_shared<FifoCompaction>(1000, std::nullopt), "FifoCompaction",
       "fifo_limit=e803000000000000; fifo_ttl=00; fifo_ttl_seconds=0000000000000000"},
      {std::make_shared<FifoCompaction>(UINT64_MAX, 3600), "FifoCompaction",
       "fifo_limit=ffffffffffffffff; fifo_ttl=01; fifo_ttl_seconds=100e000000000000"},
      {std::make_shared<MajorCompaction>(64'000'000), "MajorCompaction", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.strategy->get_name(), c.name);
    EXPECT_EQ(quoted_name(*c.strategy), std::string("\"") + c.name + "\"");
    EXPECT_EQ(printed(c.strategy->get_config()), c.config) << c.name;
  }
}

TEST(StrategyConfig, RatioListFitsItsCountByte) {
  // The count is a single byte, so 255 ratios is the limit, taking 1 + 255 * 4 = 1021 bytes. Index
  // 2 is the ratio list, the third pair of the config. With 256 the setter itself stops, before
  // any bytes are made.
  const LeveledCompaction full = LeveledCompaction().with_level_ratio_policy(std::vector<float>(255, 1.0f));
  EXPECT_EQ(full.get_config()[2].second.size(), 1u + 255 * 4);
  EXPECT_EQ(full.get_config()[2].second[0], 255);
  EXPECT_EQ(stop_message([] { (void)LeveledCompaction().with_level_ratio_policy(std::vector<float>(256, 1.0f)); }),
            "level_ratio_policy holds at most 255 ratios");
}

TEST(MajorCompaction, MergesEveryTableIntoTheLastLevel) {
  VersionBuilder b;
  // The nesting is levels, then runs, then tables. Tables 1 and 2 overlap in keys and sit in
  // separate runs of level 0, while 3 and 4 are disjoint and share one run.
  const version::Version v = b.build({
      {{sized(1, "a", "c", 10)}, {sized(2, "b", "d", 10)}},
      {},
      {{sized(3, "a", "b", 10), sized(4, "c", "d", 10)}},
      {},
      {},
      {},
      {{sized(5, "a", "z", 10)}},
  });
  const MajorCompaction major(64'000'000);
  const Config config;
  // Table 5 is listed although it already lies in level 6, because the merge rewrites the last
  // level too. The target size is the constructor's argument, unchanged.
  EXPECT_EQ(major.choose(v, config, {}).debug(),
            "Merge(Input { table_ids: {1, 2, 3, 4, 5}, dest_level: 6, canonical_level: 6, target_size: 64000000 })");
  // One hidden table anywhere holds the whole merge back.
  for (uint64_t hidden : {1, 4, 5}) EXPECT_EQ(major.choose(v, config, hiding({hidden})).debug(), "DoNothing");
  // Hidden ids of tables the version does not hold do not matter.
  EXPECT_EQ(major.choose(v, config, hiding({99})).tag(), 2u);

  // A version without tables still gives a Merge, with an empty id set, and not DoNothing.
  const version::Version empty = b.build({});
  EXPECT_EQ(major.choose(empty, config, {}).debug(),
            "Merge(Input { table_ids: {}, dest_level: 6, canonical_level: 6, target_size: 64000000 })");
}

}  // namespace compaction_strategy_test
}  // namespace tavek::tree::compaction
