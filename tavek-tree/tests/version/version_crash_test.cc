// Power cuts during the publication of a version: the cut lands on every file-system call of
// the persist in turn; after each, the folder is reopened and must hold the previous version
// or the new one, whole, with every table and blob file it names on disk.
#include <gtest/gtest.h>

#include "tavek/tree/version/testing/version_fixture.h"
#include "tavek/tree/version/version.h"

namespace tavek::tree::version {
namespace version_version_crash_test {

using testing::kTree;
using testing::Shape;
using testing::shape_of;
using testing::TreeFolder;

// What one scenario publishes: the version in force before (none for a new tree) and the one
// being persisted, built on a fresh folder.
struct Scenario {
  std::optional<Version> before;
  Version after;
};

// What a reopened folder holds: the recovered version's shape, blob files and statistics, or
// nothing when there is no "current" (a tree that was never created).
struct Reopened {
  uint64_t id = 0;
  Shape shape;
  std::vector<uint64_t> blob_files;
  vlog::FragmentationMap gc_stats;
  friend bool operator==(const Reopened&, const Reopened&) = default;
};

Reopened expected(const Version& v) {
  Reopened r{v.id(), shape_of(v), {}, v.gc_stats()};
  for (const auto& [id, f] : v.blob_files()) r.blob_files.push_back(id);
  std::sort(r.blob_files.begin(), r.blob_files.end());
  return r;
}

// Reopens the folder as the tree's open would: every listed table must open with its stored
// checksum, every listed blob file must exist.
std::optional<Reopened> reopen(TreeFolder& f) {
  if (!f.fs.exists(kTree / "current")) return std::nullopt;
  auto r = Version::recover(f.fs, kTree);
  EXPECT_TRUE(r.ok()) << r.error().debug();
  if (!r.ok()) return std::nullopt;
  std::vector<table::Table> tables;
  for (const auto& level : r->levels)
    for (const auto& run : level)
      for (const RecoveredTable& t : run) {
        table::TableOpenOptions o;
        o.checksum = t.checksum;
        o.global_seqno = t.global_seqno;
        o.cache = f.cache;
        auto table = table::Table::recover(f.fs, kTree / "tables" / std::to_string(t.id), o);
        EXPECT_TRUE(table.ok()) << "table " << t.id << ": " << table.error().debug();
        if (!table.ok()) return std::nullopt;
        tables.push_back(*table);
      }
  std::vector<vlog::BlobFile> blobs;
  for (const RecoveredBlobFile& b : r->blob_files) {
    EXPECT_TRUE(f.fs.exists(kTree / "blobs" / std::to_string(b.id))) << "blob file " << b.id;
    blobs.push_back(f.blob_file(b.id, 0, b.checksum));
  }
  auto v = recover_levels(*r, tables, blobs);
  EXPECT_TRUE(v.ok());
  if (!v.ok()) return std::nullopt;
  return expected(*v);
}

// Runs `build` on a fresh folder and persists its new version with the power cut after 0, 1,
// 2, ... calls, until the persist completes; every reopened folder is checked.
void cut_at_every_call(const std::function<Scenario(TreeFolder&)>& build) {
  bool saw_before = false;
  for (uint64_t calls = 0;; ++calls) {
    SCOPED_TRACE(::testing::Message() << "power cut after " << calls << " calls");
    TreeFolder f;
    const Scenario s = build(f);
    const std::optional<Reopened> before = s.before ? std::optional(expected(*s.before)) : std::nullopt;
    const Reopened after = expected(s.after);

    f.fs.power_cut_after(calls);
    const auto written = s.after.persist(f.fs, kTree);
    const bool cut = f.fs.power_is_off();
    f.fs.restore_power();
    if (!cut) {
      ASSERT_TRUE(written.ok()) << written.error().debug();
      // Once the persist has returned, the new version must survive a cut.
      f.fs.power_cut();
      EXPECT_EQ(reopen(f), after);
      EXPECT_TRUE(saw_before) << "no cut left the previous version";
      return;
    }
    EXPECT_FALSE(written.ok());
    const std::optional<Reopened> got = reopen(f);
    if (got == before) {
      saw_before = true;
    } else {
      EXPECT_EQ(got, after);
    }
    ASSERT_LT(calls, 1000u);
  }
}

TEST(VersionCrash, NewTree) {
  cut_at_every_call([](TreeFolder&) { return Scenario{std::nullopt, Version(0, TreeType::Standard)}; });
}

TEST(VersionCrash, FlushedTables) {
  cut_at_every_call([](TreeFolder& f) {
    Version v0(0, TreeType::Standard);
    QV_CHECK(v0.persist(f.fs, kTree).ok(), "v0");
    const Version v1 = v0.with_new_l0_run({f.table(1, "a", "c")});
    QV_CHECK(v1.persist(f.fs, kTree).ok(), "v1");
    // Written like a flush's tables: each file synced, the folder not.
    const Version v2 = v1.with_new_l0_run({f.table(2, "b", "d"), f.table(3, "x", "z")});
    return Scenario{v1, v2};
  });
}

TEST(VersionCrash, BlobFilesAndStatistics) {
  cut_at_every_call([](TreeFolder& f) {
    Version v0(0, TreeType::Blob);
    QV_CHECK(v0.persist(f.fs, kTree).ok(), "v0");
    const vlog::BlobFile blobs[] = {f.blob_file(4, 100, Checksum{4}, true), f.blob_file(5, 50, Checksum{5}, true)};
    const vlog::FragmentationMap diff{{4, {1, 10, 8}}};
    const Version v1 =
        v0.with_new_l0_run({f.table({1, "a", "c", std::nullopt, {{4, 3, 30, 20}, {5, 1, 50, 40}}})}, blobs, &diff);
    return Scenario{v0, v1};
  });
}

TEST(VersionCrash, CompactionResult) {
  cut_at_every_call([](TreeFolder& f) {
    Version v0(0, TreeType::Standard);
    const Version v1 = v0.with_new_l0_run({f.table(1, "a", "c")}).with_new_l0_run({f.table(2, "b", "d")});
    QV_CHECK(v1.persist(f.fs, kTree).ok(), "v1");
    const uint64_t inputs[] = {1, 2};
    const Version v2 = v1.with_merge(inputs, {f.table(3, "a", "b"), f.table(4, "c", "d")}, 1, nullptr, {}, {});
    return Scenario{v1, v2};
  });
}

}  // namespace version_version_crash_test
}  // namespace tavek::tree::version
