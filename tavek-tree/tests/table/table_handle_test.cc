/*
 * Follows a table handle from opening to its last release, and checks the questions it answers
 * besides key reads. Copies of a handle share one table; a table marked deleted loses its file and
 * its descriptor table entry when the last copy goes. The deletion tests open through
 * open_read_table, so that there is an entry to lose, and capture the log only around the final
 * release. The other tests write a small table, sometimes with an edited table of contents, then
 * query its linked blob files or its key range.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/log.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/table/testing/table_fixture.h"

namespace tavek::tree::table {
namespace table_table_handle_test {

using base::fs::FaultFileSystem;
using testing::FixtureOptions;
using testing::numbered_entries;
using testing::write_fixture_table;

// Each call makes its own block cache, so tables opened by separate calls share no blocks. The
// tree id 3 must agree with the access_for_table lookups and the GlobalTableId(3, ...) texts
// expected below.
TableOpenOptions options(std::shared_ptr<cache::DescriptorTable> dt = nullptr) {
  TableOpenOptions o;
  o.cache = cache::Cache::with_capacity_bytes(1 << 20);
  o.descriptor_table = std::move(dt);
  o.tree_id = 3;
  return o;
}

// Filters by target so that events logged elsewhere while the receiver is installed don't upset
// the exact comparisons. Each event becomes its level name, a space and its text.
std::vector<std::string> events_of(const base::log::CapturingReceiver& r, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : r.events())
    if (e.target == target) out.push_back(std::string(base::log::level_name(e.level)) + " " + e.text);
  return out;
}

// Writes table `id` at "/<id>" and opens it with `dt`; one read puts its file in `dt`.
Table open_read_table(FaultFileSystem& fs, uint64_t id, const std::shared_ptr<cache::DescriptorTable>& dt) {
  testing::WriterSetup w;
  w.table_id = id;
  const std::string path = "/" + std::to_string(id);
  testing::write_table(fs, path, numbered_entries(4), w);
  Table t = Table::recover(fs, path, options(dt)).value();
  const auto key = base::as_bytes(std::string_view("k001"));
  EXPECT_TRUE(t.get(key, UINT64_MAX, filter_key_hash(key)).value().has_value());
  // Without this check, a later test that finds no entry after deletion could pass because there
  // never was one.
  EXPECT_TRUE(dt->access_for_table(3, id).has_value());
  return t;
}

TEST(GlobalTableId, Debug) { EXPECT_EQ((GlobalTableId{3, 17}).debug(), "GlobalTableId(3, 17)"); }

TEST(TableHandle, ReleaseKeepsTheFileUnlessDeleted) {
  FaultFileSystem fs;
  testing::WriterSetup w;
  w.table_id = 9;
  testing::write_table(fs, "/9", numbered_entries(4), w);
  {
    auto t = Table::recover(fs, "/9", options());
    ASSERT_TRUE(t.ok());
    // The copy is a second holder of the same table, not a second table, hence the count of 2.
    // Both go at the end of this block, and since neither was marked deleted the file must outlive
    // them.
    Table copy = *t;
    EXPECT_EQ(t->use_count(), 2);
  }
  EXPECT_TRUE(fs.exists("/9"));
}

TEST(TableHandle, DeletedTableGoesWithItsLastHolder) {
  FaultFileSystem fs;
  auto dt = cache::DescriptorTable::create(8);
  auto events = std::make_shared<base::log::CapturingReceiver>();
  {
    std::optional<Table> t = open_read_table(fs, 9, dt);
    // Optionals let the test release each handle at a chosen point instead of at the end of the
    // scope.
    std::optional<Table> holder = *t;
    t->mark_deleted();
    // Marked through one handle and seen through the other: the mark belongs to the shared table.
    EXPECT_TRUE(holder->is_deleted());
    t.reset();  // one holder left
    EXPECT_TRUE(fs.exists("/9"));
    // Installed only now, so the captured events come from the last release alone; the expected
    // list holds exactly one cleanup line.
    base::log::set_receiver(events);
    holder.reset();
    base::log::set_receiver(nullptr);
  }
  EXPECT_FALSE(fs.exists("/9"));
  EXPECT_FALSE(dt->access_for_table(3, 9).has_value());
  EXPECT_EQ(events_of(*events, "tavek_tree::table::inner"),
            (std::vector<std::string>{"TRACE Cleanup deleted table GlobalTableId(3, 9) at \"/9\""}));
}

TEST(TableHandle, DeletedTableWhoseFileIsGoneWarnsAndStillDropsItsEntry) {
  FaultFileSystem fs;
  auto dt = cache::DescriptorTable::create(8);
  auto events = std::make_shared<base::log::CapturingReceiver>();
  {
    Table t = open_read_table(fs, 4, dt);
    t.mark_deleted();
    // Takes the file away first, so that the table's own removal fails when it is released.
    ASSERT_TRUE(fs.remove_file("/4").ok());
    // The cleanup runs when `t` is destroyed at the closing brace, so the receiver has to be in
    // place before it and may be cleared only after it.
    base::log::set_receiver(events);
  }
  base::log::set_receiver(nullptr);
  EXPECT_FALSE(dt->access_for_table(3, 4).has_value());
  auto got = events_of(*events, "tavek_tree::table::inner");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "TRACE Cleanup deleted table GlobalTableId(3, 4) at \"/4\"");
  // rfind with position 0 tests for a prefix. The text after "Os {" carries the details of the
  // system error and is left out of the comparison.
  EXPECT_EQ(got[1].rfind("WARN Failed to cleanup deleted table GlobalTableId(3, 4) at \"/4\": Os {", 0), 0u) << got[1];
}

TEST(TableHandle, LinkedBlobFiles) {
  struct Case {
    const char* name;
    std::vector<LinkedBlobFile> files;
    // A table written without linked files reports no list at all, which differs from an empty
    // list.
    std::optional<size_t> listed;
    // The sum of each file's last field: 120 + 60 = 180, not 300 + 50 = 350.
    uint64_t bytes;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt, 0},
      {"two", {{7, 3, 300, 120}, {9, 1, 50, 60}}, 2, 180},
  };
  for (const auto& c : cases) {
    // Run with and without a descriptor table, since the answers must not depend on it.
    for (bool shared : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (shared ? " shared" : " own"));
      FaultFileSystem fs;
      testing::WriterSetup w;
      w.linked_blob_files = c.files;
      testing::write_table(fs, "/1", numbered_entries(4), w);
      auto t = Table::recover(fs, "/1", options(shared ? cache::DescriptorTable::create(4) : nullptr));
      ASSERT_TRUE(t.ok());
      auto listed = t->list_blob_file_references();
      ASSERT_TRUE(listed.ok());
      ASSERT_EQ(listed->has_value(), c.listed.has_value());
      if (*listed) {
        EXPECT_EQ(**listed, c.files);
      }
      auto bytes = t->linked_blob_bytes();
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(*bytes, c.bytes);
    }
  }
}

TEST(TableHandle, TruncatedLinkedBlobFiles) {
  FaultFileSystem fs;
  FixtureOptions o;
  o.linked_blob_files = {{7, 3, 300, 120}, {9, 1, 50, 60}};
  // The section loses its last byte (the ToC keeps the bytes in the file, only the region shrinks).
  o.edit_toc = [](std::vector<vxa::TocEntry>& toc) {
    // Two files take 4 + 2 x 32 = 68 bytes, so the region shrinks to 67 and the second file's
    // record ends one byte short.
    for (auto& e : toc)
      if (e.name == "linked_blob_files") e.len -= 1;
  };
  write_fixture_table(fs, "/1", numbered_entries(4), o);
  auto t = Table::recover(fs, "/1", options());
  // Opening succeeds despite the short section; the error shows up in the calls that need its
  // contents.
  ASSERT_TRUE(t.ok());
  const LsmTreeError eof(base::fs::IoError::unexpected_eof("failed to fill whole buffer"));
  auto listed = t->list_blob_file_references();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), eof);
  auto bytes = t->linked_blob_bytes();
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), eof);
}

// The section has no checksum of its own: its length must be exactly 4 + 32 x count.
TEST(TableHandle, LinkedBlobFilesMustFillTheirSectionExactly) {
  const std::string eof = "LsmTreeError: Io(UnexpectedEof { path: \"\", message: \"failed to fill whole buffer\" })";
  const std::string longer =
      "LsmTreeError: Io(InvalidInput { op: \"list linked blob files\", path: \"/1\", message: \"linked_blob_files "
      "is longer than its count says\" })";
  struct Case {
    int64_t delta;  // added to the section's length in the ToC
    std::string want;
  };
  // From 68 bytes, -32 leaves 36, room for one of the two counted files, and -68 leaves nothing,
  // not even the count. Adding 32 makes room for exactly one more record, so a check for whole
  // records alone would miss it; the length has to match the count.
  const Case cases[] = {{0, ""}, {-1, eof}, {-32, eof}, {-68, eof}, {1, longer}, {31, longer}, {32, longer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    FaultFileSystem fs;
    FixtureOptions o;
    o.linked_blob_files = {{7, 3, 300, 120}, {9, 1, 50, 60}};
    o.edit_toc = [&](std::vector<vxa::TocEntry>& toc) {
      // The sum is done in signed arithmetic so that a negative delta shrinks the length: 68 with
      // -68 gives 0.
      for (auto& e : toc)
        if (e.name == "linked_blob_files") e.len = uint64_t(int64_t(e.len) + c.delta);
    };
    write_fixture_table(fs, "/1", numbered_entries(4), o);
    auto t = Table::recover(fs, "/1", options());
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    auto listed = t->list_blob_file_references();
    if (c.want.empty()) {
      ASSERT_TRUE(listed.ok());
      EXPECT_EQ(listed->value(), o.linked_blob_files);
      continue;
    }
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().to_string(), c.want);
    // The byte total must fail too, rather than return a sum over a list that was refused.
    EXPECT_FALSE(t->linked_blob_bytes().ok());
  }
}

TEST(TableHandle, LinkedBlobBytesAreComputedOnce) {
  FaultFileSystem fs;
  testing::WriterSetup w;
  w.linked_blob_files = {{1, 1, 10, 11}};
  testing::write_table(fs, "/1", numbered_entries(4), w);
  auto t = Table::recover(fs, "/1", options());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->linked_blob_bytes().value(), 11u);
  // Counted after the first answer, so any further read would have to come from the second call.
  // An unchanged count shows that the total was kept.
  const uint64_t reads = fs.calls(base::fs::FsOp::Read);
  EXPECT_EQ(t->linked_blob_bytes().value(), 11u);
  EXPECT_EQ(fs.calls(base::fs::FsOp::Read), reads);
}

TEST(TableHandle, OverlapsBounds) {
  FaultFileSystem fs;
  testing::write_table(fs, "/1", {testing::entry("c", "1", 1), testing::entry("f", "2", 2)});
  auto t = Table::recover(fs, "/1", options());
  ASSERT_TRUE(t.ok());
  using B = Bound<Slice>;
  auto inc = [](const char* k) { return B::included(Slice(k)); };
  auto exc = [](const char* k) { return B::excluded(Slice(k)); };
  struct Case {
    B start, end;
    bool want;
  };
  // The table holds only c and f, and just that key range counts: [d, e) overlaps although no
  // entry lies in it. An excluded bound on an edge key misses, as (f, ..) does, while an included
  // one hits. "c\x01" sorts just after c, "e\xff" still before f and "f\x01" just after f, so
  // these probe both sides of each edge.
  const Case cases[] = {
      {exc("f"), B::unbounded(), false}, {inc("f"), B::unbounded(), true},
      {B::unbounded(), exc("c"), false}, {B::unbounded(), inc("c"), true},
      {B::unbounded(), B::unbounded(), true}, {inc("a"), inc("b"), false},
      {inc("g"), B::unbounded(), false}, {inc("d"), exc("e"), true},
      {inc("a"), exc("c\x01"), true},     {exc("e\xff"), inc("z"), true},
      {inc("f\x01"), inc("z"), false},    {inc("b"), inc("cc"), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(t->overlaps_bounds(cases[i].start, cases[i].end), cases[i].want) << "case " << i;
}

}  // namespace table_table_handle_test
}  // namespace tavek::tree::table
