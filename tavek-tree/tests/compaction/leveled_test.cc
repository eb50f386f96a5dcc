#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/stop_testing.h"
#include "tavek/tree/compaction/leveled.h"
#include "tavek/tree/compaction/testing/compaction_fixture.h"

namespace tavek::tree::compaction {
namespace compaction_leveled_test {

using testing::hiding;
using testing::LevelSetup;
using testing::sized;
using testing::VersionBuilder;

TEST(LeveledCompaction, LevelTargets) {
  const LeveledCompaction defaults;
  EXPECT_EQ(defaults.l0_threshold(), 4);
  EXPECT_EQ(defaults.target_size(), 67'108'864u);
  EXPECT_EQ(defaults.level_ratio_policy(), std::vector<float>{10.0f});

  const struct {
    const char* name;
    LeveledCompaction strategy;
    std::vector<uint64_t> targets;  // canonical levels 1 to 6
  } cases[] = {
      {"defaults", LeveledCompaction(),
       {268'435'456, 2'684'354'560, 26'843'545'600, 268'435'456'000, 2'684'354'560'000, 26'843'545'600'000}},
      {"the last ratio repeats", LeveledCompaction().with_level_ratio_policy({8.0f, 4.0f}),
       {268'435'456, 268'435'456ull * 8, 268'435'456ull * 32, 268'435'456ull * 128, 268'435'456ull * 512,
        268'435'456ull * 2048}},
      {"no ratios: 10 per step", LeveledCompaction().with_level_ratio_policy({}),
       {268'435'456, 2'684'354'560, 26'843'545'600, 268'435'456'000, 2'684'354'560'000, 26'843'545'600'000}},
      // 3 × 1000 = 3000; then 32-bit float products.
      {"small sizes", LeveledCompaction().with_l0_threshold(3).with_target_size(1000).with_level_ratio_policy({0.5f}),
       {3000, 1500, 750, 375, 187, 93}},
      {"saturated", LeveledCompaction().with_l0_threshold(255).with_target_size(UINT64_MAX),
       {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
      {"a negative product gives 0", LeveledCompaction().with_target_size(10).with_level_ratio_policy({-1.0f}),
       {40, 0, 40, 0, 40, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> got;
    for (uint8_t n = 1; n <= 6; ++n) got.push_back(c.strategy.level_target_size(n));
    EXPECT_EQ(got, c.targets) << c.name;
  }
  EXPECT_EQ(stop_message([&] { (void)defaults.level_target_size(0); }), "level_target_size does not apply to L0");
}

// A strategy with small numbers: level targets 400, 4000, 40000, ... bytes.
LeveledCompaction small() { return LeveledCompaction().with_target_size(100); }

// Level targets 400, 40000, 4000000, ... bytes: the merge search's limit of 50 × 100 bytes
// stays below the level-2 target.
LeveledCompaction wide() { return small().with_level_ratio_policy({100.0f}); }

// L0 runs of one table each over the keys a to z: `n` overlapping tables with ids from `first`.
LevelSetup stacked_l0(uint64_t first, size_t n) {
  LevelSetup runs;
  for (size_t i = 0; i < n; ++i) runs.push_back({sized(first + i, "a", "z", 10)});
  return runs;
}

struct Case {
  const char* name;
  LeveledCompaction strategy;
  std::vector<LevelSetup> levels;
  std::vector<uint64_t> hidden;
  const char* choice;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    VersionBuilder b;
    const version::Version v = b.build(c.levels);
    CompactionState state;
    state.hidden_set.extend_from_ids(c.hidden);
    EXPECT_EQ(c.strategy.choose(v, Config(), state).debug(), c.choice) << c.name;
  }
}

TEST(LeveledCompaction, MovesIntoTheLastLevel) {
  check({
      {"one L0 run, nothing below", small(), {{{sized(1, "a", "c", 10), sized(2, "d", "f", 10)}}}, {},
       "Move(Input { table_ids: {1, 2}, dest_level: 6, canonical_level: 1, target_size: 100 })"},
      {"hidden L0 tables do not stop it", small(), {{{sized(1, "a", "c", 10), sized(2, "d", "f", 10)}}}, {1, 2},
       "Move(Input { table_ids: {1, 2}, dest_level: 6, canonical_level: 1, target_size: 100 })"},
      {"L6 below the L0 keys", small(),
       {{{sized(1, "m", "p", 10)}}, {}, {}, {}, {}, {}, {{sized(2, "a", "c", 10), sized(3, "d", "l", 10)}}}, {},
       "Move(Input { table_ids: {1}, dest_level: 6, canonical_level: 1, target_size: 100 })"},
      {"L6 above the L0 keys", small(), {{{sized(1, "a", "c", 10)}}, {}, {}, {}, {}, {}, {{sized(2, "d", "z", 10)}}},
       {}, "Move(Input { table_ids: {1}, dest_level: 6, canonical_level: 1, target_size: 100 })"},
      {"an empty L0 has nothing to move", small(), {{}, {}, {}, {}, {}, {}, {{sized(2, "d", "z", 10)}}}, {},
       "DoNothing"},
      {"two L0 runs are not moved", small(),
       {{{sized(1, "a", "c", 10)}, {sized(2, "b", "d", 10)}}, {}, {}, {}, {}, {}, {}}, {}, "DoNothing"},
  });
}

TEST(LeveledCompaction, L0AgainstAnOverlappingLastLevel) {
  // L6 within l0_threshold × target_size stays canonical L1: L0 merges into it once due.
  const LevelSetup l0_run3 = {{sized(1, "b", "c", 10), sized(2, "d", "e", 10), sized(3, "f", "g", 10)}};
  const LevelSetup l0_run4 = {
      {sized(1, "b", "c", 10), sized(2, "d", "e", 10), sized(3, "f", "g", 10), sized(4, "h", "i", 10)}};
  const LevelSetup l6_small = {{sized(10, "a", "b", 100), sized(11, "c", "h", 200), sized(12, "x", "z", 100)}};
  const LevelSetup l6_large = {{sized(10, "a", "b", 100), sized(11, "c", "h", 200), sized(12, "x", "z", 101)}};
  check({
      {"3 of 4: not due", small(), {l0_run3, {}, {}, {}, {}, {}, l6_small}, {}, "DoNothing"},
      {"4 of 4: merged with the overlapping L6 tables", small(), {l0_run4, {}, {}, {}, {}, {}, l6_small}, {},
       "Merge(Input { table_ids: {1, 2, 3, 4, 10, 11}, dest_level: 6, canonical_level: 1, target_size: 100 })"},
      {"a hidden L0 table holds it back", small(), {l0_run4, {}, {}, {}, {}, {}, l6_small}, {3}, "DoNothing"},
      {"a hidden L6 table holds it back", small(), {l0_run4, {}, {}, {}, {}, {}, l6_small}, {12}, "DoNothing"},
      // Above 400 bytes, L5 opens as canonical L1 and L0 moves there unchanged.
      {"L6 over its target, L0 not due", small(), {l0_run3, {}, {}, {}, {}, {}, l6_large}, {}, "DoNothing"},
      {"L6 over its target, L0 due", small(), {l0_run4, {}, {}, {}, {}, {}, l6_large}, {},
       "Move(Input { table_ids: {1, 2, 3, 4}, dest_level: 5, canonical_level: 1, target_size: 100 })"},
      // Hidden bytes do not count: L6 stays canonical L1, whose hidden table then holds L0 back
      // (counted, it would have opened L5 for a Move).
      {"hidden bytes do not open a level", small(), {l0_run4, {}, {}, {}, {}, {}, l6_large}, {12}, "DoNothing"},
  });
}

TEST(LeveledCompaction, L0Threshold) {
  const LevelSetup l6 = {{sized(20, "a", "z", 10)}};
  check({
      {"3 tables, threshold 4", small(), {stacked_l0(1, 3), {}, {}, {}, {}, {}, l6}, {}, "DoNothing"},
      {"4 tables: score 1.0 is acted on", small(), {stacked_l0(1, 4), {}, {}, {}, {}, {}, l6}, {},
       "Merge(Input { table_ids: {1, 2, 3, 4, 20}, dest_level: 6, canonical_level: 1, target_size: 100 })"},
      // Every level target is 0 then: L6 opens L5 as canonical L1, and L0 merges into it.
      {"a threshold of 0 makes L0 always due", small().with_l0_threshold(0),
       {stacked_l0(1, 2), {}, {}, {}, {}, {}, l6}, {},
       "Merge(Input { table_ids: {1, 2}, dest_level: 5, canonical_level: 1, target_size: 100 })"},
  });
}

TEST(LeveledCompaction, TrivialMoveIntoCanonicalL1) {
  // L5 is canonical L1 (L6 within its target keeps it so).
  const LevelSetup l6 = {{sized(30, "a", "z", 1000)}};
  check({
      {"no L5 table overlaps L0", small(),
       {{{sized(1, "d", "e", 10)}}, {}, {}, {}, {}, {{sized(20, "a", "b", 10), sized(21, "x", "y", 10)}}, l6}, {},
       "Move(Input { table_ids: {1}, dest_level: 5, canonical_level: 1, target_size: 100 })"},
      {"a hidden L5 table stops the move", small(),
       {{{sized(1, "d", "e", 10)}}, {}, {}, {}, {}, {{sized(20, "a", "b", 10), sized(21, "x", "y", 10)}}, l6}, {21},
       "DoNothing"},
      {"an overlapping L5 table stops the move", small(),
       {{{sized(1, "d", "e", 10)}}, {}, {}, {}, {}, {{sized(20, "a", "d", 10), sized(21, "x", "y", 10)}}, l6}, {},
       "DoNothing"},
  });
}

TEST(LeveledCompaction, Scores) {
  // L4 is canonical L1 (target 400); L5 and L6 stay far within theirs.
  const LevelSetup l5 = {{sized(40, "a", "z", 10)}};
  const LevelSetup l6 = {{sized(50, "a", "z", 10)}};
  check({
      {"bytes equal to the target: no score", small(),
       {{}, {}, {}, {}, {{sized(30, "a", "m", 200), sized(31, "n", "z", 200)}}, l5, l6}, {}, "DoNothing"},
      {"one byte more: just above 1.0", small(),
       {{}, {}, {}, {}, {{sized(30, "a", "m", 200), sized(31, "n", "z", 201)}}, l5, l6}, {},
       "Merge(Input { table_ids: {30, 31, 40}, dest_level: 5, canonical_level: 2, target_size: 100 })"},
      // L0 scores 5.0; L4 is over-full with L5 empty: 99.99, and moves down whole.
      {"an over-full level above an empty one wins", small().with_l0_threshold(1).with_target_size(400),
       {stacked_l0(1, 5), {}, {}, {}, {{sized(30, "a", "m", 300), sized(31, "n", "z", 101)}}, {}, l6}, {},
       "Move(Input { table_ids: {30, 31}, dest_level: 5, canonical_level: 2, target_size: 400 })"},
      // L0 and L4 both score 2.0: the deeper level goes first.
      {"equal scores: the deeper level", small(),
       {stacked_l0(1, 8), {}, {}, {}, {{sized(30, "a", "m", 400), sized(31, "n", "z", 400)}}, l5, l6}, {},
       "Merge(Input { table_ids: {30, 31, 40}, dest_level: 5, canonical_level: 2, target_size: 100 })"},
      {"L0 first when it scores higher", small(),
       {stacked_l0(1, 9), {}, {}, {}, {{sized(30, "a", "m", 400), sized(31, "n", "z", 400)}}, l5, l6}, {},
       "Merge(Input { table_ids: {1, 2, 3, 4, 5, 6, 7, 8, 9, 30, 31}, dest_level: 4, canonical_level: 1, "
       "target_size: 100 })"},
      // Level targets of 0: L5 scores infinitely, L0 (0 ÷ 0) not at all.
      {"an empty L0 with threshold 0 never wins", small().with_l0_threshold(0), {{}, {}, {}, {}, {}, l5, l6}, {},
       "Merge(Input { table_ids: {40, 50}, dest_level: 6, canonical_level: 3, target_size: 100 })"},
      {"the last level is never scored", small(), {{}, {}, {}, {}, {}, {}, {{sized(50, "a", "z", 1'000'000)}}}, {},
       "DoNothing"},
  });
}

TEST(LeveledCompaction, DynamicBaseLevel) {
  check({
      // L2 above 400 bytes: every non-empty level is over, so canonical L1 opens at L1 and L2
      // is measured against the level-2 target (4000): no score. L0, when due, moves to L1.
      {"only L2, over the L1 target, L0 not due", small(),
       {stacked_l0(1, 1), {}, {{sized(20, "a", "z", 500)}}}, {}, "DoNothing"},
      {"only L2, over the L1 target, L0 due", small(),
       {{{sized(1, "a", "b", 1), sized(2, "c", "d", 1), sized(3, "e", "f", 1), sized(4, "g", "h", 1)}},
        {},
        {{sized(20, "a", "z", 500)}}},
       {}, "Move(Input { table_ids: {1, 2, 3, 4}, dest_level: 1, canonical_level: 1, target_size: 100 })"},
      {"only L2, over the level-2 target", small(), {{}, {}, {{sized(20, "a", "z", 4001)}}}, {},
       "Move(Input { table_ids: {20}, dest_level: 3, canonical_level: 3, target_size: 100 })"},
  });
}

// L4 over the L5 tables (L4 canonical L1, L6 far within its target).
std::vector<LevelSetup> l4_over_l5(LevelSetup l4, LevelSetup l5) {
  return {{}, {}, {}, {}, std::move(l4), std::move(l5), {{sized(60, "a", "z", 100'000)}}};
}

TEST(LeveledCompaction, WindowsOfTheNextLevel) {
  // L5 holds "c".."d" and "q".."r": the windows of L4 that overlap nothing below are [30]
  // and [32, 33].
  const std::vector<LevelSetup> free_windows =
      l4_over_l5({{sized(30, "a", "b", 200), sized(31, "c", "e", 100), sized(32, "f", "h", 100),
                   sized(33, "i", "k", 101), sized(34, "q", "s", 100)}},
                 {{sized(40, "c", "d", 10), sized(41, "q", "r", 10)}});
  // Every L4 table overlaps L5: windows of L5, shortest first, with the L4 tables they
  // contain. [40] contains 30 and 31 (cost 10 + 300), [41] contains 32 (cost 10 + 300).
  const std::vector<LevelSetup> equal_costs =
      l4_over_l5({{sized(30, "b", "c", 150), sized(31, "d", "e", 150), sized(32, "m", "n", 300)}},
                 {{sized(40, "a", "f", 10), sized(41, "k", "p", 10)}});
  check({
      {"the longest free window moves", small(), free_windows, {},
       "Move(Input { table_ids: {32, 33}, dest_level: 5, canonical_level: 2, target_size: 100 })"},
      {"a hidden table breaks a window", small(), free_windows, {33},
       "Move(Input { table_ids: {30}, dest_level: 5, canonical_level: 2, target_size: 100 })"},
      {"a level of two runs merges the window instead", small(),
       l4_over_l5({{sized(30, "a", "b", 300), sized(31, "c", "e", 300)}, {sized(35, "x", "y", 10)}},
                  {{sized(40, "c", "d", 10)}}),
       {}, "Merge(Input { table_ids: {30}, dest_level: 5, canonical_level: 2, target_size: 100 })"},
      // [41] now costs 20 + 201.
      {"the cheapest window of the next level", small(),
       l4_over_l5({{sized(30, "b", "c", 150), sized(31, "d", "e", 150), sized(32, "m", "n", 201)}},
                  {{sized(40, "a", "f", 10), sized(41, "k", "p", 20)}}),
       {}, "Merge(Input { table_ids: {32, 41}, dest_level: 5, canonical_level: 2, target_size: 100 })"},
      {"equal costs: the earlier window", small(), equal_costs, {},
       "Merge(Input { table_ids: {30, 31, 40}, dest_level: 5, canonical_level: 2, target_size: 100 })"},
      {"a hidden contained table rules a window out", small(), equal_costs, {31},
       "Merge(Input { table_ids: {32, 41}, dest_level: 5, canonical_level: 2, target_size: 100 })"},
      // A window must contain a current table whole: [40] only cuts into 30.
      {"a wider window when no single table contains one", small(),
       l4_over_l5({{sized(30, "c", "f", 401)}}, {{sized(40, "a", "d", 10), sized(41, "e", "g", 10)}}), {},
       "Merge(Input { table_ids: {30, 40, 41}, dest_level: 5, canonical_level: 2, target_size: 100 })"},
      {"contained tables of 0 bytes are no candidate", small(),
       l4_over_l5({{sized(30, "c", "d", 0), sized(31, "x", "y", 401)}},
                  {{sized(40, "a", "f", 10), sized(41, "w", "z", 10)}}),
       {}, "Merge(Input { table_ids: {31, 41}, dest_level: 5, canonical_level: 2, target_size: 100 })"},
      // 50 × 100 bytes: the first L5 table is already larger, so no window is examined.
      {"the first next-level table beyond 50 targets", wide(),
       l4_over_l5({{sized(30, "b", "c", 401)}}, {{sized(40, "a", "f", 5001)}}), {}, "DoNothing"},
      {"a window of exactly 50 targets is examined", wide(),
       l4_over_l5({{sized(30, "b", "c", 401)}}, {{sized(40, "a", "f", 5000)}}), {},
       "Merge(Input { table_ids: {30, 40}, dest_level: 5, canonical_level: 2, target_size: 100 })"},
      // The search ends at the first window too large, even when later ones are small.
      {"the search ends at the first large window", wide(),
       l4_over_l5({{sized(30, "b", "c", 200), sized(31, "x", "y", 201)}},
                  {{sized(40, "a", "d", 5001), sized(41, "w", "z", 10)}}),
       {}, "DoNothing"},
      {"an over-full level whose windows all touch hidden tables", small(),
       l4_over_l5({{sized(30, "b", "c", 401)}}, {{sized(40, "a", "f", 10)}}), {40}, "DoNothing"},
  });
}

TEST(LeveledCompaction, SameVersionSameChoice) {
  VersionBuilder b;
  const version::Version v = b.build({stacked_l0(1, 4), {}, {}, {}, {}, {}, {{sized(20, "a", "z", 10)}}});
  const LeveledCompaction s = small();
  const Choice first = s.choose(v, Config(), hiding({}));
  EXPECT_EQ(s.choose(v, Config(), hiding({})), first);
  EXPECT_EQ(first.tag(), 2u);
}

}  // namespace compaction_leveled_test
}  // namespace tavek::tree::compaction
