/*
 * Checks the edits that derive a new version from an existing one: adding a level-0 run, merging,
 * moving and dropping tables, and rebuilding a version from its stored description. An edit leaves
 * its source untouched and returns a version with the next id, so tests can branch several edits
 * off one version. What an edit doesn't change is shared, which is checked by comparing addresses
 * rather than contents. Fragmentation statistics are merged with an optional diff and pruned to
 * the blob files that remain.
 */
#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "tavek/tree/version/testing/version_fixture.h"
#include "tavek/tree/version/version.h"

namespace tavek::tree::version {
namespace version_version_edit_test {

using testing::Shape;
using testing::shape_of;
using testing::TreeFolder;
using Runs = std::vector<std::vector<uint64_t>>;
using vlog::FragmentationEntry;
using vlog::FragmentationMap;

// Sorting makes the comparison independent of the order in which the map is walked.
std::vector<uint64_t> blob_ids(const Version& v) {
  std::vector<uint64_t> out;
  for (const auto& [id, f] : v.blob_files()) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Version, New) {
  Version v(5, TreeType::Blob);
  EXPECT_EQ(v.id(), 5u);
  EXPECT_EQ(v.tree_type(), TreeType::Blob);
  EXPECT_EQ(shape_of(v), Shape(7));
  EXPECT_TRUE(v.blob_files().empty());
  EXPECT_TRUE(v.gc_stats().empty());
  EXPECT_EQ(v.table_count(), 0u);
  // Seven levels are a precondition of from_levels, and breaking it stops the program.
  // recover_levels, which works on stored data, returns an error for the same mistake.
  EXPECT_EQ(stop_message([] { (void)Version::from_levels(0, TreeType::Standard, std::vector<Level>(6), {}, {}); }),
            "version should have 7 levels");
}

// L0 holding the runs `old` (front first) plus a new run: the packed L0, table by table.
TEST(Version, NewL0RunPacking) {
  struct Ranged {
    uint64_t id;
    const char *min, *max;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Ranged>> old;  // L0 runs before, front first
    std::vector<Ranged> added;
    Runs want;
  };
  // Packing takes the tables front to back, new run first. A table goes into the run after the
  // last one holding a table it overlaps, or into the front run if there is none, so it never gets
  // ahead of a newer table with the same keys. In the third case table 1 overlaps table 3 and
  // table 2 overlaps table 4; both land in the second run, where they don't overlap each other.
  // The last case has a single run, which is left as given and not sorted.
  const Case cases[] = {
      {"disjoint runs merge, sorted by min key", {{{1, "a", "b"}, {2, "e", "f"}}}, {{3, "c", "d"}}, {{1, 3, 2}}},
      {"overlapped tables stay behind the new run",
       {{{1, "a", "c"}, {2, "e", "g"}, {3, "i", "k"}}},
       {{4, "b", "d"}},
       {{4, 2, 3}, {1}}},
      {"a table joins the run after the last one it overlaps",
       {{{1, "a", "e"}}, {{2, "p", "p"}}},
       {{3, "c", "d"}, {4, "p", "q"}},
       {{3, 4}, {1, 2}}},
      {"every table overlapping the previous stacks a run", {{{1, "b", "e"}}, {{2, "a", "z"}}}, {{3, "c", "d"}},
       {{3}, {1}, {2}}},
      {"no new tables: only packing", {{{1, "a", "b"}}, {{2, "c", "d"}}}, {}, {{1, 2}}},
      {"a single new run keeps its order", {}, {{2, "x", "y"}, {1, "a", "b"}}, {{2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFolder f;
    std::vector<version::Run> runs;
    for (const auto& run : c.old) {
      std::vector<table::Table> tables;
      for (const Ranged& s : run) tables.push_back(f.table(s.id, s.min, s.max));
      runs.emplace_back(std::move(tables));
    }
    std::vector<Level> levels(7);
    levels[0] = Level(std::move(runs));
    const Version v = Version::from_levels(3, TreeType::Standard, std::move(levels), {}, {});
    std::vector<table::Table> added;
    for (const Ranged& s : c.added) added.push_back(f.table(s.id, s.min, s.max));
    const Version next = v.with_new_l0_run(std::move(added));
    EXPECT_EQ(next.id(), 4u);
    EXPECT_EQ(shape_of(next.level(0)), c.want);
  }
}

TEST(Version, NewL0RunSharesWhatItLeaves) {
  TreeFolder f;
  Version v(0, TreeType::Standard);
  v = v.with_new_l0_run({f.table(1, "a")});
  const uint64_t ids[] = {1};
  // With table 1 down in level 3, the sharing check below covers a level that has content and not
  // just empty ones.
  v = v.with_moved(ids, 3);
  const Version next = v.with_new_l0_run({f.table(2, "b")});
  EXPECT_EQ(shape_of(next), (Shape{{{2}}, {}, {}, {{1}}, {}, {}, {}}));
  // Level 0 is left out because it is rebuilt from the new run; the six levels below must be the
  // same objects, not equal copies.
  for (size_t i = 1; i < 7; ++i) EXPECT_TRUE(next.level(i).same(v.level(i))) << i;
  // Without new blob files and without a diff, the new version refers to the very same maps.
  EXPECT_EQ(&next.blob_files(), &v.blob_files());
  EXPECT_EQ(&next.gc_stats(), &v.gc_stats());
  EXPECT_TRUE(next.level(0).runs()[0][0].meta().key_min == "b");
}

TEST(Version, NewL0RunBlobFilesAndStatistics) {
  TreeFolder f;
  Version v(0, TreeType::Blob);
  const vlog::BlobFile first[] = {f.blob_file(1, 100), f.blob_file(2, 200)};
  v = v.with_new_l0_run({}, first);
  EXPECT_EQ(blob_ids(v), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(v.gc_stats().empty());

  // The diff is merged, then pruned to the blob files: id 7 has none.
  const FragmentationMap diff{{1, {1, 10, 5}}, {7, {1, 1, 1}}};
  // A blob file with an id already in the map replaces the earlier entry, so 250 takes the place
  // of 200.
  const vlog::BlobFile replaced[] = {f.blob_file(2, 250)};
  v = v.with_new_l0_run({f.table(1, "a")}, replaced, &diff);
  EXPECT_EQ(v.blob_files().at(2).uncompressed_size(), 250u);
  EXPECT_EQ(v.gc_stats(), (FragmentationMap{{1, {1, 10, 5}}}));
  // Merging adds field by field: {1, 10, 5} twice gives {2, 20, 10}. The entry for id 7 is pruned
  // again, this time against the unchanged blob files.
  v = v.with_new_l0_run({}, std::nullopt, &diff);
  EXPECT_EQ(v.gc_stats(), (FragmentationMap{{1, {2, 20, 10}}}));
}

TEST(Version, Merge) {
  TreeFolder f;
  std::vector<Level> levels(7);
  levels[0] = Level({version::Run({f.table(1, "a", "c")}), version::Run({f.table(2, "b", "d")})});
  levels[1] = Level({version::Run({f.table(3, "a", "b"), f.table(4, "c", "d"), f.table(5, "x", "y")})});
  FragmentationMap stats{{10, {1, 1, 1}}, {11, {2, 2, 2}}};
  vlog::BlobFileMap blobs{{10, f.blob_file(10, 50)}, {11, f.blob_file(11, 60)}};
  const Version v = Version::from_levels(8, TreeType::Blob, std::move(levels), blobs, stats);

  // The level-0 inputs were its only tables: no empty run remains.
  const uint64_t inputs[] = {1, 2, 3, 4};
  const FragmentationMap diff{{11, {1, 5, 4}}, {12, {9, 9, 9}}};
  const vlog::BlobFile added[] = {f.blob_file(12, 70)};
  const uint64_t dropped[] = {10};
  // The output a..d and the surviving table x..y don't overlap, so level 1 is packed into one run
  // with table 6 in front by key order.
  const Version next = v.with_merge(inputs, {f.table(6, "a", "d")}, 1, &diff, added, dropped);
  EXPECT_EQ(next.id(), 9u);
  EXPECT_EQ(next.tree_type(), TreeType::Blob);
  EXPECT_EQ(shape_of(next), (Shape{{}, {{6, 5}}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(blob_ids(next), (std::vector<uint64_t>{11, 12}));
  // For file 11 the sums are 2+1, 2+5 and 2+4. File 12 keeps its statistics because it is added by
  // this same edit, and those of file 10 go along with the dropped file.
  EXPECT_EQ(next.gc_stats(), (FragmentationMap{{11, {3, 7, 6}}, {12, {9, 9, 9}}}));

  // Nothing given for blob files: both maps are shared.
  const uint64_t one[] = {5};
  // A merge without outputs just removes its inputs, and the destination level stays empty.
  const Version plain = v.with_merge(one, {}, 2, nullptr, {}, {});
  EXPECT_EQ(shape_of(plain), (Shape{{{1}, {2}}, {{3, 4}}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(&plain.blob_files(), &v.blob_files());
  EXPECT_EQ(&plain.gc_stats(), &v.gc_stats());
  // Only new blob files: the statistics are shared.
  const Version more = v.with_merge(one, {}, 2, nullptr, added, {});
  EXPECT_EQ(blob_ids(more), (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(&more.gc_stats(), &v.gc_stats());
  // Valid destinations are 0 to 6.
  EXPECT_EQ(stop_message([&] { (void)v.with_merge(one, {}, 7, nullptr, {}, {}); }), "level index out of range");
}

TEST(Version, Move) {
  TreeFolder f;
  Version v(0, TreeType::Standard);
  v = v.with_new_l0_run({f.table(1, "e", "f")});
  v = v.with_new_l0_run({f.table(2, "a", "b"), f.table(3, "g", "h")});
  EXPECT_EQ(shape_of(v.level(0)), (Runs{{2, 1, 3}}));
  const uint64_t to_one[] = {1};
  v = v.with_moved(to_one, 1);
  const uint64_t to_two[] = {2};
  v = v.with_moved(to_two, 2);
  // Tables 1 and 2 now sit in levels 1 and 2, so level order (1, 2) differs both from the order of
  // the ids asked for below and from key order, where "a" of table 2 comes first.
  EXPECT_EQ(shape_of(v), (Shape{{{3}}, {{1}}, {{2}}, {}, {}, {}, {}}));
  // Collected in level order; the level's only run keeps that order, unsorted.
  const uint64_t ids[] = {2, 1};
  const Version moved = v.with_moved(ids, 3);
  EXPECT_EQ(moved.id(), v.id() + 1);
  EXPECT_EQ(shape_of(moved), (Shape{{{3}}, {}, {}, {{1, 2}}, {}, {}, {}}));
  EXPECT_EQ(&moved.blob_files(), &v.blob_files());

  // Both lists hold two ids but match a single table, and a move must find as many tables as it
  // was given ids. Dropping is more lenient and ignores unknown ids.
  const uint64_t absent[] = {1, 9};
  const uint64_t repeated[] = {1, 1};
  for (auto bad : {std::span<const uint64_t>(absent), std::span<const uint64_t>(repeated)}) {
    const std::string msg = stop_message([&] { (void)v.with_moved(bad, 3); });
    EXPECT_EQ(msg, "invalid table IDs");
  }
}

TEST(Version, Drop) {
  TreeFolder f;
  // Table 1 refers to all 100 bytes of blob file 7 and to part of blob file 8.
  const table::LinkedBlobFile to7{7, 2, 100, 60}, to8{8, 1, 10, 6};
  Version v(0, TreeType::Blob);
  const vlog::BlobFile blobs[] = {f.blob_file(7, 100), f.blob_file(8, 500)};
  v = v.with_new_l0_run({f.table({1, "a", "b", std::nullopt, {to7, to8}}), f.table(2, "c", "d")}, blobs);

  std::vector<vlog::BlobFile> unreferenced;
  const uint64_t none[] = {42};
  // An id that matches no table still yields a version with the next id, with the shape unchanged
  // and both maps shared.
  const Version same = v.with_dropped(none, unreferenced).value();
  EXPECT_EQ(same.id(), v.id() + 1);
  EXPECT_EQ(shape_of(same), shape_of(v));
  EXPECT_EQ(&same.blob_files(), &v.blob_files());
  EXPECT_EQ(&same.gc_stats(), &v.gc_stats());
  EXPECT_TRUE(unreferenced.empty());

  const uint64_t one[] = {1, 42};
  const Version dropped = v.with_dropped(one, unreferenced).value();
  EXPECT_EQ(shape_of(dropped.level(0)), (Runs{{2}}));
  // Table 1 held all 100 bytes of blob file 7, so dropping it leaves nothing alive there and the
  // file is handed to the caller. Blob file 8 loses 10 of its 500 bytes and stays.
  ASSERT_EQ(unreferenced.size(), 1u);
  EXPECT_EQ(unreferenced[0].id(), 7u);
  EXPECT_EQ(blob_ids(dropped), (std::vector<uint64_t>{8}));
  // The statistics of blob file 7 stay until a later edit prunes them.
  EXPECT_EQ(dropped.gc_stats(), (FragmentationMap{{7, {2, 100, 60}}, {8, {1, 10, 6}}}));
  // A diff that is empty but not null still triggers the pruning; a null one would share the
  // statistics as they are.
  const FragmentationMap no_diff;
  const Version pruned = dropped.with_new_l0_run({}, std::nullopt, &no_diff);
  EXPECT_EQ(pruned.gc_stats(), (FragmentationMap{{8, {1, 10, 6}}}));
}

TEST(Version, DropFailsOnUnreadableBlobReferences) {
  TreeFolder f;
  Version v(0, TreeType::Blob);
  v = v.with_new_l0_run({f.table({1, "a", "b", std::nullopt, {{7, 2, 100, 60}}})});
  // The section becomes unreadable: the table file is cut short under the open table.
  {
    // The version holds the table already opened, so the damage shows up only when the drop reads
    // the table's blob references. The scope closes this handle before that.
    auto file = f.fs.open("/tree/tables/1", base::fs::OpenMode::ReadWrite).value();
    ASSERT_TRUE(file->set_len(10).ok());
  }
  // The list starts with one entry, so the last check can tell that a failed drop neither adds to
  // the caller's list nor clears it.
  std::vector<vlog::BlobFile> unreferenced{f.blob_file(3, 1)};
  const uint64_t ids[] = {1};
  auto r = v.with_dropped(ids, unreferenced);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().get<LsmTreeError::Io>(), nullptr) << r.error().debug();
  EXPECT_EQ(unreferenced.size(), 1u);
}

TEST(RecoverLevels, BuildsTheStoredShape) {
  TreeFolder f;
  // The tables come in an order unlike the stored one, so they have to be matched by id.
  const std::vector<table::Table> tables{f.table(4, "x"), f.table(1, "a"), f.table(2, "b"), f.table(3, "a", "c")};
  VersionRecovery r;
  r.id = 12;
  r.tree_type = TreeType::Blob;
  r.levels.resize(7);
  // Stored order is kept: a run is neither sorted nor packed.
  r.levels[0] = {{{2, {}, 0}, {1, {}, 0}}, {{3, {}, 0}}};
  r.levels[6] = {{{4, {}, 0}}};
  r.gc_stats = FragmentationMap{{9, {1, 2, 3}}};
  // Two blob files with the same id: the later one wins, hence the size of 20.
  const vlog::BlobFile blobs[] = {f.blob_file(9, 10), f.blob_file(9, 20)};
  auto v = recover_levels(r, tables, blobs);
  ASSERT_TRUE(v.ok()) << v.error().debug();
  EXPECT_EQ(v->id(), 12u);
  EXPECT_EQ(v->tree_type(), TreeType::Blob);
  EXPECT_EQ(shape_of(*v), (Shape{{{2, 1}, {3}}, {}, {}, {}, {}, {}, {{4}}}));
  EXPECT_EQ(v->blob_files().at(9).uncompressed_size(), 20u);
  EXPECT_EQ(v->gc_stats(), r.gc_stats);
}

TEST(RecoverLevels, RefusesWhatCannotBeBuilt) {
  TreeFolder f;
  const std::vector<table::Table> tables{f.table(1, "a")};
  struct Case {
    const char* name;
    std::vector<std::vector<std::vector<RecoveredTable>>> levels;
  };
  // The first case lists table 5, which is not among the opened tables. All three must come back
  // as an error value and not stop the program.
  const Case cases[] = {
      {"a table that is not on disk", {{{{1, {}, 0}, {5, {}, 0}}}, {}, {}, {}, {}, {}, {}}},
      {"an empty run", {{{}}, {}, {}, {}, {}, {}, {}}},
      {"six levels", {{}, {}, {}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionRecovery r;
    r.levels = c.levels;
    auto v = recover_levels(r, tables, {});
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().debug(), "Unrecoverable");
  }
}

}  // namespace version_version_edit_test
}  // namespace tavek::tree::version
