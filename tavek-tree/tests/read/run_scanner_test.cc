/*
 * Scans whole tables of a run from front to back with RunScanner, which takes table indexes where
 * the run reader takes key bounds. Creation opens the first chosen table and reports its failure;
 * each later table is opened when the scan gets to it, so its failure arrives in the stream after
 * the items before it.
 */
#include "tavek/tree/read/run_scanner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/testing/stop_testing.h"
#include "tavek/tree/testing/item_streams.h"
#include "tavek/tree/version/testing/version_fixture.h"

namespace tavek::tree::read {
namespace read_run_scanner_test {

using namespace tavek::tree::testing;
using Strings = std::vector<std::string>;

struct ThreeTables {
  version::testing::TreeFolder folder;
  version::Run run;
  ThreeTables() {
    run = version::Run({folder.table(1, {item("b", 3), item("c", 3), item("d", 3)}),
                        folder.table(2, {item("f", 3), item("g", 9, T), item("g", 2)}, 1000),
                        folder.table(3, {item("j", 3), item("k", 3)})});
  }
};

TEST(RunScanner, ScansTheChosenTablesInOrder) {
  struct Case {
    const char* name;
    std::optional<size_t> first, last;
    Strings items;
  };
  // Both indexes are inclusive, and a missing one means that end of the run. The middle table adds
  // 1000 to its seqnos, so g@9 reads as g@1009. The closing "end" shows that the scan finished
  // without an error.
  const Case cases[] = {
      {"the whole run", std::nullopt, std::nullopt,
       {"b@3", "c@3", "d@3", "f@1003", "g@1009:Tombstone", "g@1002", "j@3", "k@3", "end"}},
      {"the middle table", 1, 1, {"f@1003", "g@1009:Tombstone", "g@1002", "end"}},
      {"from the second on", 1, std::nullopt, {"f@1003", "g@1009:Tombstone", "g@1002", "j@3", "k@3", "end"}},
      {"up to the first", std::nullopt, 0, {"b@3", "c@3", "d@3", "end"}},
  };
  for (const auto& c : cases) {
    ThreeTables t;
    auto scanner = RunScanner::create(t.folder.fs, t.run, c.first, c.last);
    ASSERT_TRUE(scanner.ok()) << c.name;
    EXPECT_EQ(drain(*scanner), c.items) << c.name;
  }
}

TEST(RunScanner, OpensEachTableWhenReached) {
  ThreeTables t;
  // Counted after the tables are built, so the difference below is what create opened: one table
  // out of three.
  const uint64_t opens = t.folder.fs.calls(base::fs::FsOp::Open);
  auto scanner = RunScanner::create(t.folder.fs, t.run);
  ASSERT_TRUE(scanner.ok());
  EXPECT_EQ(t.folder.fs.calls(base::fs::FsOp::Open), opens + 1);
  // The second table's file is gone: the scan yields the first table, then the error.
  ASSERT_TRUE(t.folder.fs.remove_file("/tree/tables/2").ok());
  const Strings got = drain(*scanner);
  // Three items of the first table, then the error, with no "end" after it.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], "d@3");
  EXPECT_EQ(got[3], "error Io(Os { op: \"open\", path: \"/tree/tables/2\", code: 2, message: \"No such file or directory\" })");
  // The first table failing to open is create's error.
  ThreeTables u;
  u.folder.fs.fail(base::fs::FsOp::Open, EIO);
  auto failed = RunScanner::create(u.folder.fs, u.run);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().debug().rfind("Io(Os { op: \"open\"", 0), 0u);
}

TEST(RunScanner, IndexesOutsideTheRunStop) {
  ThreeTables t;
  // The run has indexes 0 to 2. A first index of 3 stops in create, which needs that table at
  // once. A last index of 5 goes unnoticed there: the scan yields all of table 2 and stops on
  // moving to index 3.
  EXPECT_EQ(stop_message([&] { (void)RunScanner::create(t.folder.fs, t.run, 3); }), "should exist");
  auto beyond = RunScanner::create(t.folder.fs, t.run, 2, 5);
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ(text(beyond->next()), "j@3");
  EXPECT_EQ(text(beyond->next()), "k@3");
  EXPECT_EQ(stop_message([&] { (void)beyond->next(); }), "should exist");
}

}  // namespace read_run_scanner_test
}  // namespace tavek::tree::read
