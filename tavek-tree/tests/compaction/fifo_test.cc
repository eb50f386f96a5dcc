#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/capture_events.h"
#include "tavek/tree/compaction/fifo.h"
#include "tavek/tree/compaction/testing/compaction_fixture.h"

namespace tavek::tree::compaction {
namespace compaction_fifo_test {

using testing::hiding;
using testing::sized;
using testing::TreeFolder;

constexpr base::u128 kSecond = 1'000'000'000;
constexpr std::string_view kFifo = "tavek_tree::compaction::fifo";

struct FifoTable {
  uint64_t id;
  uint64_t size;
  base::u128 created_at;
  std::vector<table::LinkedBlobFile> linked = {};
  bool damaged_links = false;  // the "linked_blob_files" section is one byte short
};

// Fixture edits: META "created_at"; optionally a damaged "linked_blob_files" section.
std::function<void(table::testing::FixtureOptions&)> made_at(base::u128 created_at, bool damaged_links = false) {
  return [=](table::testing::FixtureOptions& o) {
    o.meta_overrides["created_at"] =
        table::testing::le64(base::u128_lo(created_at)) + table::testing::le64(base::u128_hi(created_at));
    if (damaged_links)
      o.edit_toc = [](std::vector<vxa::TocEntry>& toc) {
        for (vxa::TocEntry& e : toc)
          if (e.name == "linked_blob_files") --e.len;
      };
  };
}

// L0 as one run of `tables` (keys "k<id>", so the given order is key order) and blob files of
// the given META "file_size"s, by id.
version::Version fifo_version(TreeFolder& folder, const std::vector<FifoTable>& tables,
                              const std::vector<std::pair<uint64_t, uint64_t>>& blob_files = {}) {
  std::vector<table::Table> run;
  for (const FifoTable& t : tables) {
    version::testing::TableSetup s = sized(t.id, "k" + std::to_string(100 + t.id), "", t.size);
    s.linked = t.linked;
    run.push_back(folder.table(s, made_at(t.created_at, t.damaged_links)));
  }
  std::vector<version::Level> levels(version::Version::kLevelCount);
  if (!run.empty()) levels[0] = version::Level({version::Run(std::move(run))});
  vlog::BlobFileMap map;
  for (const auto& [id, file_size] : blob_files) {
    vlog::BlobFileMeta meta;
    meta.id = id;
    meta.file_size = file_size;
    meta.uncompressed_size = file_size;
    map.emplace(id, vlog::BlobFile(folder.fs, version::testing::kTree / "blobs" / std::to_string(id), 0, meta,
                                   Checksum{}, std::shared_ptr<base::fs::File>()));
  }
  return version::Version::from_levels(1, version::TreeType::Standard, std::move(levels), std::move(map), {});
}

TEST(FifoCompaction, Choices) {
  const struct {
    const char* name;
    uint64_t limit;
    std::optional<uint64_t> ttl_seconds;
    std::vector<FifoTable> tables;  // L0, in run order
    std::vector<std::pair<uint64_t, uint64_t>> blob_files;
    const char* choice;
  } cases[] = {
      {"empty L0, whatever the blob files weigh", 0, 1, {}, {{1, 1000}}, "DoNothing"},
      {"within the limit", 30, std::nullopt, {{1, 10, 1}, {2, 10, 2}}, {}, "DoNothing"},
      {"exactly at the limit", 30, std::nullopt, {{1, 10, 1}, {2, 10, 2}, {3, 10, 3}}, {}, "DoNothing"},
      // Overshoot 15: the sum reaches 20 after two tables.
      {"oldest first until the overshoot is covered", 15, std::nullopt, {{1, 10, 1}, {2, 10, 2}, {3, 10, 3}}, {},
       "Drop({1, 2})"},
      {"age decides, not run order", 15, std::nullopt, {{1, 10, 3}, {2, 10, 1}, {3, 10, 2}}, {}, "Drop({2, 3})"},
      {"equal ages: the earlier in the run first", 25, std::nullopt, {{1, 10, 5}, {2, 10, 5}, {3, 10, 5}}, {},
       "Drop({1})"},
      {"a time to live of 0 expires nothing", 100, 0, {{1, 10, 0}, {2, 10, 0}}, {}, "DoNothing"},
      // Now is 100 s, the time to live 10 s: the cutoff is 90 s, inclusive.
      {"created at the cutoff: expired", 100, 10, {{1, 10, 90 * kSecond}, {2, 10, 90 * kSecond + 1}}, {},
       "Drop({1})"},
      // A time to live reaching before the epoch: the cutoff is 0.
      {"a cutoff before the epoch", 100, 1000, {{1, 10, 0}, {2, 10, 1}}, {}, "Drop({1})"},
      // Table 1 expired leaves 20 bytes: within the limit, so nothing goes for size.
      {"an expiry can spare the size step", 20, 10, {{1, 10, 1}, {2, 10, 95 * kSecond}, {3, 10, 96 * kSecond}}, {},
       "Drop({1})"},
      {"expired and too many together", 10, 10, {{1, 10, 1}, {2, 10, 95 * kSecond}, {3, 10, 96 * kSecond}}, {},
       "Drop({1, 2})"},
      // 20 table bytes + 100 blob bytes; table 1 links 50 on-disk blob bytes, so it alone
      // covers an overshoot up to 60.
      {"linked blob bytes go with their table", 60, std::nullopt,
       {{1, 10, 1, {{7, 1, 80, 50}}}, {2, 10, 2}}, {{7, 100}}, "Drop({1})"},
      {"linked blob bytes one short", 59, std::nullopt, {{1, 10, 1, {{7, 1, 80, 50}}}, {2, 10, 2}}, {{7, 100}},
       "Drop({1, 2})"},
      {"unreadable links count 0 bytes", 60, std::nullopt,
       {{1, 10, 1, {{7, 1, 80, 50}}, true}, {2, 10, 2}}, {{7, 100}}, "Drop({1, 2})"},
      // Blob bytes no table names keep counting: both tables go and the tree stays above.
      {"unreferenced blob bytes", 100, std::nullopt, {{1, 10, 1}, {2, 10, 2}}, {{8, 100}}, "Drop({1, 2})"},
  };
  for (const auto& c : cases) {
    TreeFolder folder;
    const version::Version v = fifo_version(folder, c.tables, c.blob_files);
    const FifoCompaction fifo(c.limit, c.ttl_seconds);
    EXPECT_EQ(fifo.choose_at(v, {}, 100 * kSecond).debug(), c.choice) << c.name;
  }
}

TEST(FifoCompaction, WallClock) {
  // The fixture's tables were made in 2023.
  TreeFolder folder;
  const version::Version v = fifo_version(folder, {{1, 10, 1'700'000'000 * kSecond}, {2, 10, 1'700'000'001 * kSecond}});
  EXPECT_EQ(FifoCompaction(100, 3600).choose(v, Config(), {}).debug(), "Drop({1, 2})");
  EXPECT_EQ(FifoCompaction(100, 10'000'000'000).choose(v, Config(), {}).debug(), "DoNothing");
  EXPECT_EQ(FifoCompaction(10, std::nullopt).choose(v, Config(), {}).debug(), "Drop({1})");
}

TEST(FifoCompaction, DeclinesWhatItCannotPrune) {
  TreeFolder folder;
  std::vector<version::Run> runs;
  runs.emplace_back(std::vector<table::Table>{folder.table(sized(1, "a", "c", 10), made_at(1))});
  runs.emplace_back(std::vector<table::Table>{folder.table(sized(2, "b", "d", 10), made_at(2))});
  std::vector<version::Level> levels(version::Version::kLevelCount);
  levels[0] = version::Level(std::move(runs));
  const version::Version two_runs =
      version::Version::from_levels(1, version::TreeType::Standard, std::move(levels), {}, {});
  const version::Version one_run = fifo_version(folder, {{3, 10, 1}, {4, 10, 2}});

  const FifoCompaction fifo(0, std::nullopt);
  {
    CaptureEvents events;
    EXPECT_EQ(fifo.choose_at(two_runs, {}, 0).debug(), "DoNothing");
    EXPECT_EQ(events.of(kFifo), std::vector<std::string>{"WARN FIFO compaction skipped: L0 needs to be disjoint"});
  }
  {
    CaptureEvents events;
    EXPECT_EQ(fifo.choose_at(one_run, hiding({4}), 0).debug(), "DoNothing");
    EXPECT_EQ(events.of(kFifo),
              std::vector<std::string>{"WARN FIFO compaction skipped: FIFO compaction never compacts"});
  }
  {
    CaptureEvents events;
    EXPECT_EQ(fifo.choose_at(one_run, hiding({1, 2}), 0).debug(), "Drop({3, 4})");
    EXPECT_TRUE(events.of(kFifo).empty());
  }
}

}  // namespace compaction_fifo_test
}  // namespace tavek::tree::compaction
