/*
 * Checks how an ordered, non-overlapping run of tables is searched by key and by key range, and
 * what is built on that search. Most tests share one run of three tables with gaps between them,
 * so a probe can fall on a bound, inside a table, in a gap or beyond either end. The later tests
 * go from runs to levels and id sets, then to sliding windows of neighbouring tables that are
 * weighed against a run of the next level. Misuse such as an empty run or a zero window size stops
 * the program, and stop_message captures the text.
 */
#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "tavek/tree/version/level.h"
#include "tavek/tree/version/run.h"
#include "tavek/tree/version/run_overlap.h"
#include "tavek/tree/version/table_id_set.h"
#include "tavek/tree/version/testing/version_fixture.h"

namespace tavek::tree::version {
namespace version_run_test {

using testing::ids_of;
using testing::TreeFolder;

base::ByteView key(std::string_view k) { return base::as_bytes(k); }
KeyRange range(const char* min, const char* max) { return {Slice(min), Slice(max)}; }

// Tables 1, 2, 3 holding [a, c], [e, g], [i, k].
version::Run ace_run(TreeFolder& f) { return version::Run({f.table(1, "a", "c"), f.table(2, "e", "g"), f.table(3, "i", "k")}); }

TEST(Run, OverlapIndexes) {
  TreeFolder f;
  const version::Run run = ace_run(f);
  struct Case {
    const char* key;
    size_t lower, upper;
  };
  // The lower index counts the tables that end before the key, the upper index those that start at
  // or before it. They differ by one when a table covers the key and are equal in a gap: "e" gives
  // 1 and 2, "d" gives 1 and 1. Bounds are inclusive, and "c\x01" sorts just after "c", so it
  // already falls into the gap behind table 1.
  const Case cases[] = {
      {"0", 0, 0}, {"a", 0, 1}, {"c", 0, 1}, {"d", 1, 1}, {"e", 1, 2},
      {"h", 2, 2}, {"k", 2, 3}, {"z", 3, 3}, {"", 0, 0}, {"c\x01", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(version::Run::lower_overlap_index(run.tables(), key(c.key)), c.lower);
    EXPECT_EQ(version::Run::upper_overlap_index(run.tables(), key(c.key)), c.upper);
  }
  EXPECT_EQ(version::Run::lower_overlap_index({}, key("a")), 0u);
  EXPECT_EQ(version::Run::upper_overlap_index({}, key("a")), 0u);
  // A tail of the run counts from its own start.
  EXPECT_EQ(version::Run::upper_overlap_index(run.tables().subspan(1), key("e")), 1u);
}

TEST(Run, RangeOverlapAndContained) {
  TreeFolder f;
  const version::Run run = ace_run(f);
  struct Case {
    const char *min, *max;
    OverlapWindow window;
    std::vector<uint64_t> contained;
  };
  // Windows are half-open index pairs, while a contained table must lie wholly inside the range.
  // The range c..e touches the last key of table 1 and the first of table 2, so its window is {0,
  // 2} although it contains neither. A range that misses the run gives an empty window at the
  // place where it would fall, such as {3, 3} for l..m.
  const Case cases[] = {
      {"d", "h", {1, 2}, {2}},
      {"c", "e", {0, 2}, {}},
      {"l", "m", {3, 3}, {}},
      {"0", "0", {0, 0}, {}},
      {"a", "k", {0, 3}, {1, 2, 3}},
      {"b", "z", {0, 3}, {2, 3}},
      {"0", "j", {0, 3}, {1, 2}},
      {"e", "g", {1, 2}, {2}},
      {"f", "f", {1, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.min) + ".." + c.max);
    EXPECT_EQ(run.range_overlap_indexes(range(c.min, c.max)), c.window);
    EXPECT_EQ(overlap_count(run.tables(), range(c.min, c.max)), c.window.size());
    EXPECT_EQ(ids_of(run.get_contained(range(c.min, c.max))), c.contained);
  }
}

TEST(Run, GetForKey) {
  TreeFolder f;
  const version::Run run = ace_run(f);
  struct Case {
    const char* key;
    std::optional<uint64_t> table;
  };
  const Case cases[] = {{"a", 1}, {"b", 1}, {"c", 1}, {"d", std::nullopt}, {"e", 2}, {"g", 2},
                        {"h", std::nullopt}, {"k", 3}, {"", std::nullopt}, {"z", std::nullopt}};
  for (const Case& c : cases) {
    const table::Table* t = run.get_for_key(key(c.key));
    // A null result becomes nullopt, so hits and gaps go through one comparison and a mismatch
    // shows the table id.
    EXPECT_EQ(t ? std::optional<uint64_t>(t->id()) : std::nullopt, c.table) << c.key;
  }
  EXPECT_EQ(version::Run().get_for_key(key("a")), nullptr);
}

TEST(Run, AggregateKeyRange) {
  TreeFolder f;
  EXPECT_EQ(ace_run(f).aggregate_key_range(), range("a", "k"));
  // An empty run has no range to report and stops the program, unlike an empty level, which
  // answers with the range from "" to "".
  EXPECT_EQ(stop_message([] { (void)version::Run().aggregate_key_range(); }), "run should never be empty");
}

TEST(Level, AggregateKeyRangeAndLookup) {
  TreeFolder f;
  EXPECT_EQ(Level().aggregate_key_range(), range("", ""));
  const Level one({ace_run(f)});
  EXPECT_EQ(one.aggregate_key_range(), range("a", "k"));
  // The three runs overlap one another, so the level's range cannot be read off its first and last
  // run: both "b" and "y" come from the middle one.
  const Level three({version::Run({f.table(4, "d", "f")}), version::Run({f.table(5, "b", "c"), f.table(6, "x", "y")}),
                     version::Run({f.table(7, "c", "m")})});
  EXPECT_EQ(three.aggregate_key_range(), range("b", "y"));
  EXPECT_EQ(three.table_count(), 4u);
  ASSERT_NE(three.get_table(6), nullptr);
  EXPECT_EQ(three.get_table(6)->meta().key_min, "x");
  EXPECT_EQ(three.get_table(1), nullptr);
  EXPECT_EQ(leveled_collect_ids(three), (TableIdSet{4, 5, 6, 7}));
  EXPECT_EQ(leveled_collect_ids(Level()), TableIdSet{});
}

TEST(TableIdSet, BulkOperations) {
  TableIdSet s{1, 2};
  s.extend_from_set({2, 3});
  EXPECT_EQ(s, (TableIdSet{1, 2, 3}));
  // Removing an id that is not in the set, here 9, has no effect.
  s.remove_all({2, 9});
  EXPECT_EQ(s, (TableIdSet{1, 3}));
  const uint64_t ids[] = {3, 4, 4};
  s.extend_from_ids(ids);
  EXPECT_EQ(s, (TableIdSet{1, 3, 4}));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_TRUE(s.contains(4));
  EXPECT_FALSE(s.contains(2));
  // The result of insert tells whether the id was new.
  EXPECT_FALSE(s.insert(4));
  EXPECT_TRUE(s.insert(2));
}

TEST(TableIdSet, ExtendFromTablesOfEveryLevelAndRun) {
  TreeFolder f;
  Version v(0, TreeType::Standard);
  v = v.with_new_l0_run({f.table(1, "a"), f.table(2, "b")});
  v = v.with_new_l0_run({f.table(3, "a", "z")});
  const uint64_t moved[] = {1, 2};
  // Moving tables 1 and 2 to level 4 leaves table 3 in level 0, so the chain has to walk more than
  // one level. Table 4 then lands in a run of its own, because its key "c" lies inside a..z.
  v = v.with_moved(moved, 4);
  v = v.with_new_l0_run({f.table(4, "c")});
  TableIdSet s;
  s.extend_chain(v.levels());
  EXPECT_EQ(s, (TableIdSet{1, 2, 3, 4}));
  TableIdSet t;
  t.extend_from_tables(v.level(4).runs()[0].tables());
  EXPECT_EQ(t, (TableIdSet{1, 2}));
}

TEST(RunOverlap, Windows) {
  TreeFolder f;
  const version::Run run = ace_run(f);
  // Windows advance by one table and overlap: three tables at width 2 give two windows. A width
  // above the table count gives none.
  TableWindows w(run.tables(), 2);
  std::vector<std::vector<uint64_t>> got;
  while (auto window = w.next()) got.push_back(ids_of(*window));
  EXPECT_EQ(got, (std::vector<std::vector<uint64_t>>{{1, 2}, {2, 3}}));
  TableWindows too_wide(run.tables(), 4);
  EXPECT_FALSE(too_wide.next().has_value());
  EXPECT_EQ(stop_message([&] { TableWindows(run.tables(), 0); }), "window size must be non-zero");
}

TEST(RunOverlap, FindMovableWindow) {
  TreeFolder f;
  // T1..T4, and a next level whose only table covers exactly T1 and T2.
  const version::Run run({f.table(1, "a", "b"), f.table(2, "c", "d"), f.table(3, "e", "f"), f.table(4, "g", "h")});
  const version::Run next({f.table(9, "a", "d")});
  struct Case {
    TableIdSet hidden;
    const version::Run* next_level;
    std::optional<std::vector<uint64_t>> found;
  };
  // With the next level present, {1, 2} and {2, 3} both overlap a..d, so {3, 4} is the first
  // window that can move. Hiding table 4 rules that one out too and nothing remains.
  const Case cases[] = {
      {{}, &next, std::vector<uint64_t>{3, 4}},
      {{}, nullptr, std::vector<uint64_t>{1, 2}},
      {{1}, nullptr, std::vector<uint64_t>{2, 3}},
      {{4}, &next, std::nullopt},
      {{9}, &next, std::vector<uint64_t>{3, 4}},  // the next level's hidden tables do not matter here
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    TableWindows w(run.tables(), 2);
    auto window = find_movable_window(cases[i].hidden, cases[i].next_level, w);
    EXPECT_EQ(window ? std::optional(ids_of(*window)) : std::nullopt, cases[i].found);
  }
  // The cursor is left after the window found.
  TableWindows w(run.tables(), 2);
  // The window cursor is passed by reference and advanced, so the second search resumes at {2, 3}
  // instead of finding {1, 2} again.
  ASSERT_TRUE(find_movable_window({}, nullptr, w).has_value());
  EXPECT_EQ(ids_of(*find_movable_window({}, nullptr, w)), (std::vector<uint64_t>{2, 3}));
}

TEST(RunOverlap, WindowOverlapStats) {
  TreeFolder f;
  constexpr uint64_t MiB = 1 << 20;
  auto sized = [&](uint64_t id, const char* min, const char* max, uint64_t size) {
    return f.table({id, min, max, size, {}, 0});
  };
  const version::Run run({sized(1, "a", "b", 4 * MiB), sized(2, "c", "d", 6 * MiB), sized(3, "x", "y", MiB)});
  // Table 10 ends before the window a..d and table 13 starts after it, so neither may count. Table
  // 14 is the one table that x..y overlaps, and its size of 0 leaves no divisor for a ratio.
  const version::Run next({sized(10, "0", "0", MiB), sized(11, "a", "b", 15 * MiB), sized(12, "c", "e", 25 * MiB),
                  sized(13, "f", "g", 0), sized(14, "w", "z", 0)});
  const version::Run empty_next;
  const auto window = run.tables().subspan(0, 2);

  auto stats = window_overlap_stats({}, next, window);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(ids_of(stats->window), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ids_of(stats->next_level), (std::vector<uint64_t>{11, 12}));
  // The window holds 4 + 6 = 10 MiB and the overlapped tables 15 + 25 = 40 MiB, so the ratio is 10
  // / 40 and the total 50 MiB. The quotient is exact in binary, which allows a plain equality
  // check.
  EXPECT_EQ(stats->ratio, 0.25f);
  EXPECT_EQ(stats->total_bytes, 50 * MiB);

  EXPECT_FALSE(window_overlap_stats({2}, next, window).has_value());   // a window table hidden
  EXPECT_FALSE(window_overlap_stats({12}, next, window).has_value());  // a next-level table hidden
  EXPECT_FALSE(window_overlap_stats({}, empty_next, window).has_value());
  // Next-level tables of size 0.
  EXPECT_FALSE(window_overlap_stats({}, next, run.tables().subspan(2)).has_value());
  // An empty window is a caller's error and stops the program, whereas hidden tables or an empty
  // next level merely give no result.
  EXPECT_EQ(stop_message([&] { (void)window_overlap_stats({}, next, {}); }), "run should never be empty");
}

}  // namespace version_run_test
}  // namespace tavek::tree::version
