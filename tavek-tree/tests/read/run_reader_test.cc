/*
 * Reads a run of sorted tables through RunReader from both ends and checks the items, the tables
 * touched on the way and the errors. Each case builds tables in a TreeFolder, creates a reader
 * with a lower and an upper bound, and drains it into strings such as g@9:Tombstone, key and seqno
 * first. Creation picks the tables by their key ranges and may return no reader; data blocks are
 * read later, as steps reach them. The folder's cache shows which tables were read.
 */
#include "tavek/tree/read/run_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/stop_testing.h"
#include "tavek/tree/testing/item_streams.h"
#include "tavek/tree/version/testing/version_fixture.h"

namespace tavek::tree::read {
namespace read_run_reader_test {

using namespace tavek::tree::testing;
using B = Bound<Slice>;
using Strings = std::vector<std::string>;

B in(const char* k) { return B::included(Slice(k)); }
B ex(const char* k) { return B::excluded(Slice(k)); }

// A run of three tables: [b, d], [f, h] (g with two versions), [j, m]; two items a block.
struct ThreeTables {
  // Declared before the run, so it is built first and destroyed last: the run's tables are made
  // from it.
  version::testing::TreeFolder folder;
  version::Run run;
  ThreeTables() {
    run = version::Run({folder.table(1, {item("b", 3), item("c", 3), item("d", 3)}),
                        folder.table(2, {item("f", 3), item("g", 9, T), item("g", 2), item("h", 3)}),
                        folder.table(3, {item("j", 3), item("k", 3), item("m", 3)})});
  }
  // Whether a step has read table `id`'s first data block (through the cache).
  bool touched(uint64_t id) const { return folder.cache->get_block(0, id, 0).has_value(); }
};

// Which end each step reads from, f for the front and b for the back, repeated until the reader is
// drained. All patterns are held to one expected list in key order, so an item lost or given twice
// where the two ends meet shows up as a difference.
const char* const kPatterns[] = {"f", "b", "fb", "ffb", "bbf"};

TEST(RunReader, ReadsTheTablesWithinTheBoundsInEveryOrder) {
  struct Case {
    const char* name;
    B lower, upper;
    Strings items;
  };
  const Case cases[] = {
      {"everything", B::unbounded(), B::unbounded(),
       {"b@3", "c@3", "d@3", "f@3", "g@9:Tombstone", "g@2", "h@3", "j@3", "k@3", "m@3"}},
      {"[c, k]", in("c"), in("k"), {"c@3", "d@3", "f@3", "g@9:Tombstone", "g@2", "h@3", "j@3", "k@3"}},
      {"[d, j]", in("d"), in("j"), {"d@3", "f@3", "g@9:Tombstone", "g@2", "h@3", "j@3"}},
      {"(d, j)", ex("d"), ex("j"), {"f@3", "g@9:Tombstone", "g@2", "h@3"}},
      {"[g, g]", in("g"), in("g"), {"g@9:Tombstone", "g@2"}},
      {"[a, c) cuts the first table", in("a"), ex("c"), {"b@3"}},
      {"(l, z] cuts the last table", ex("l"), in("z"), {"m@3"}},
      {"between tables, within the run", in("e"), in("ea"), {}},
  };
  for (const auto& c : cases)
    for (const char* pattern : kPatterns) {
      ThreeTables t;
      auto reader = RunReader::create(t.run, c.lower, c.upper);
      // An empty list stands for no reader at all, not for a reader that yields nothing: e to ea
      // lies in the gap between d, the last key of the first table, and f, the first of the
      // second.
      if (c.items.empty()) {
        EXPECT_FALSE(reader.has_value()) << c.name;
        continue;
      }
      ASSERT_TRUE(reader.has_value()) << c.name;
      EXPECT_EQ(drain_mixed(*reader, pattern), c.items) << c.name << " " << pattern;
    }
}

TEST(RunReader, NoReaderWhenNoTableCanHoldAKey) {
  ThreeTables t;
  struct Case {
    const char* name;
    B lower, upper;
  };
  // Bounds that touch a table only at an excluded end key do not select it. The run ends at m, so
  // a lower bound excluding m leaves nothing, and excluding both d and f leaves just the gap. The
  // two checks after the loop include the same kind of end key and get a reader.
  const Case cases[] = {
      {"above the run", in("n"), B::unbounded()},
      {"after the last key, excluded", ex("m"), B::unbounded()},
      {"below the run", B::unbounded(), ex("b")},
      {"before the first key", B::unbounded(), in("a")},
      {"in a gap between tables", ex("d"), ex("f")},
  };
  for (const auto& c : cases) EXPECT_FALSE(RunReader::create(t.run, c.lower, c.upper).has_value()) << c.name;
  EXPECT_TRUE(RunReader::create(t.run, in("m"), B::unbounded()).has_value());
  EXPECT_TRUE(RunReader::create(t.run, B::unbounded(), in("b")).has_value());
}

TEST(RunReader, TablesOutsideTheBoundsAreNeverRead) {
  // The lower bound excludes the end of the first table: that table is not even opened.
  ThreeTables t;
  auto reader = RunReader::create(t.run, ex("d"), B::unbounded());
  ASSERT_TRUE(reader.has_value());
  // Creating the reader has brought no first data block into the cache, so what touched reports
  // after the drain comes from the drain itself.
  EXPECT_FALSE(t.touched(1) || t.touched(2) || t.touched(3));
  EXPECT_EQ(drain_mixed(*reader, "fb"), (Strings{"f@3", "g@9:Tombstone", "g@2", "h@3", "j@3", "k@3", "m@3"}));
  EXPECT_FALSE(t.touched(1));
  EXPECT_TRUE(t.touched(2) && t.touched(3));
  // Included, the same key keeps it.
  ThreeTables u;
  auto with_d = RunReader::create(u.run, in("d"), B::unbounded());
  ASSERT_TRUE(with_d.has_value());
  EXPECT_EQ(text(with_d->next()), "d@3");
  // Inner tables open only when a step reaches them.
  ThreeTables v;
  auto all = RunReader::create(v.run, B::unbounded(), B::unbounded());
  EXPECT_EQ(text(all->next()), "b@3");
  EXPECT_EQ(text(all->next_back()), "m@3");
  EXPECT_FALSE(v.touched(2));
}

// At a snapshot every table of the run, the end tables and the ones between them, yields
// only the versions below it (global seqno added), lent or not.
TEST(RunReader, AtASnapshotEveryTableYieldsTheVisibleVersions) {
  version::testing::TreeFolder folder;
  version::Run run({folder.table(1, {item("b", 3), item("c", 7), item("d", 3)}),
                    folder.table(2, {item("f", 8), item("g", 9, T), item("g", 2), item("h", 3)}, 4),
                    folder.table(3, {item("j", 3), item("k", 12), item("m", 6)})});
  struct Case {
    uint64_t snapshot;
    B lower, upper;
    Strings items;
  };
  // The second table adds 4 to its seqnos: f@8 reads as f@12, g@9 as g@13, g@2 as g@6 and h@3 as
  // h@7. A version is visible when its final seqno is less than the snapshot, so 7 hides c@7 and
  // h@7 but shows g@6, and at 13 the tombstone g@13 is still hidden and the older g@6 comes
  // through.
  const Case cases[] = {
      {0, B::unbounded(), B::unbounded(), {}},
      {4, B::unbounded(), B::unbounded(), {"b@3", "d@3", "j@3"}},
      {7, B::unbounded(), B::unbounded(), {"b@3", "d@3", "g@6", "j@3", "m@6"}},
      {8, in("c"), in("k"), {"c@7", "d@3", "g@6", "h@7", "j@3"}},
      {13, in("c"), ex("m"), {"c@7", "d@3", "f@12", "g@6", "h@7", "j@3", "k@12"}},
      {14, B::unbounded(), B::unbounded(),
       {"b@3", "c@7", "d@3", "f@12", "g@13:Tombstone", "g@6", "h@7", "j@3", "k@12", "m@6"}},
      {13, in("g"), in("g"), {"g@6"}},
  };
  for (const auto& c : cases)
    for (const bool lend : {false, true})
      for (const char* pattern : kPatterns) {
        auto reader = RunReader::create(run, c.lower, c.upper);
        // The bounds alone decide whether there is a reader. At snapshot 0 one is still made, and
        // it yields nothing.
        ASSERT_TRUE(reader.has_value());
        // The snapshot and the lending of items are both set before the first step.
        reader->visible_at(c.snapshot);
        if (lend) reader->borrow_items();
        EXPECT_EQ(drain_mixed(*reader, pattern), c.items) << c.snapshot << " " << pattern << " lend " << lend;
      }
}

TEST(RunReader, GlobalSeqnoAndErrors) {
  version::testing::TreeFolder folder;
  version::Run run({folder.table(1, {item("a", 1)}, 100), folder.table(2, {item("b", 1), item("c", 1)})});
  auto reader = RunReader::create(run, B::unbounded(), B::unbounded());
  EXPECT_EQ(drain_mixed(*reader, "f"), (Strings{"a@101", "b@1", "c@1"}));
  // A block read that fails ends the read with its error.
  version::testing::TreeFolder cold;
  version::Run cold_run({cold.table(1, {item("a", 1)}), cold.table(2, {item("b", 1)})});
  // Set after both tables are built, so that the failure meets the reads of the drain and not the
  // making of the tables.
  cold.fs.fail(base::fs::FsOp::Read, EIO, 0, UINT64_MAX);
  auto failing = RunReader::create(cold_run, B::unbounded(), B::unbounded());
  const Strings got = drain_mixed(*failing, "f");
  ASSERT_EQ(got.size(), 1u);
  // Finding the text at position 0 checks just its start; the rest of the error is left open.
  EXPECT_EQ(got[0].rfind("error Io(Os { op: \"pread\"", 0), 0u) << got[0];
}

// A run without tables is a caller's mistake and stops, while bounds that miss a filled run give
// back no reader.
TEST(RunReader, EmptyRunStops) {
  EXPECT_EQ(stop_message([] { (void)RunReader::create(version::Run(), B::unbounded(), B::unbounded()); }),
            "level reader cannot read empty level");
}

}  // namespace read_run_reader_test
}  // namespace tavek::tree::read
