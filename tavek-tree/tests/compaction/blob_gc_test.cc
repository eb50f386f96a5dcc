/*
 * Checks how compaction deals with blob files whose values are no longer referenced. The first
 * tests take the parts alone: FragmentationDiff adds up dropped indirections per blob file, and
 * pick_blob_files_to_relocate chooses files by staleness, age and links from other tables. The
 * later ones run do_compaction over a small tree and look at the version it installs, the
 * statistics carried over and the events logged. The failure cases compare the version before and
 * after, and check that no input stays hidden.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "tavek/tree/compaction/blob_gc.h"
#include "tavek/tree/compaction/filter.h"
#include "tavek/tree/compaction/testing/compaction_fixture.h"
#include "tavek/tree/compaction/worker.h"
#include "tavek/tree/testing/item_streams.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::compaction {
namespace compaction_blob_gc_test {

using base::fs::FsOp;
using table::LinkedBlobFile;
using testing::sized;
using testing::worker_events;
using testing::WorkerEnv;
using tree::testing::item;
using tree::testing::V;
using Strings = std::vector<std::string>;

// on_disk and size are separate so that a test can tell the two byte counts apart in the
// statistics; the encoded form, not the struct, becomes the item's value.
InternalValue indirection(std::string_view key, uint64_t seqno, uint64_t blob_file, uint64_t offset,
                          uint32_t on_disk, uint32_t size) {
  const base::Bytes bytes = vlog::BlobIndirection{{blob_file, offset, on_disk}, size}.encode();
  return InternalValue::from_components(base::as_bytes(key), bytes, seqno, ValueType::Indirection);
}

TEST(FragmentationDiff, CountsDroppedIndirectionsOnly) {
  FragmentationDiff diff;
  diff.on_dropped(indirection("a", 3, 7, 0, 60, 100));
  diff.on_dropped(item("a", 2, V, "inline"));
  diff.on_dropped(indirection("b", 1, 7, 60, 200, 300));
  diff.on_dropped(indirection("c", 1, 2, 0, 5, 9));
  // Each entry holds the count, the value bytes and the bytes on disk. File 7 gets 100 + 300 = 400
  // and 60 + 200 = 260 from its two indirections; the inline item adds nothing.
  EXPECT_EQ(diff.map(), (vlog::FragmentationMap{{7, {2, 400, 260}}, {2, {1, 9, 5}}}));
  EXPECT_EQ(diff.map().debug_pretty(),
            "{\n"
            "    2: FragmentationEntry {\n        len: 1,\n        bytes: 9,\n        on_disk_bytes: 5,\n    },\n"
            "    7: FragmentationEntry {\n        len: 2,\n        bytes: 400,\n        on_disk_bytes: 260,\n    },\n"
            "}");
  EXPECT_EQ(FragmentationDiff().map().debug_pretty(), "{}");

  const InternalValue broken =
      InternalValue::from_components(base::as_bytes("k"), base::as_bytes("\xff"), 1, ValueType::Indirection);
  // A dropped indirection that cannot be decoded stops the program here instead of returning an
  // error. A merge that reads such an item returns an error, as a later test shows.
  EXPECT_EQ(stop_message([&] { FragmentationDiff().on_dropped(broken); }), "should parse BlobIndirection");
}

// The figures after the id are the same for every link, so the cases differ only in which files
// are linked.
LinkedBlobFile link(uint64_t id) { return LinkedBlobFile{id, 1, 10, 10}; }

TEST(PickBlobFilesToRelocate, StaleFilesOldestFirstThatOnlyTheInputsReference) {
  // Staleness is the stale bytes over the file's 100, and the threshold itself counts: at 0.6 a
  // file with 60 is picked and one with 59 is not. The age cutoff is a share of the candidates in
  // id order, rounded down: 0.5 of five keeps files 1 and 2. With file 1 also linked from table 2,
  // only file 2 is left; removing linked files first would have left four candidates and picked 2
  // and 3.
  const struct {
    const char* name;
    vlog::FragmentationMap stats;  // of blob files 1 to 5, 100 bytes each
    float staleness, age_cutoff;
    std::vector<LinkedBlobFile> outside;  // linked by table 2, not an input
    std::vector<uint64_t> picked;
  } cases[] = {
      {"all at half stale", {{1, {1, 50, 50}}, {2, {1, 50, 50}}, {3, {1, 50, 50}}, {4, {1, 50, 50}}, {5, {1, 50, 50}}},
       0.5f, 1.0f, {}, {1, 2, 3, 4, 5}},
      {"age cutoff 0.5 of five: the two lowest ids",
       {{5, {1, 50, 50}}, {4, {1, 50, 50}}, {3, {1, 50, 50}}, {2, {1, 50, 50}}, {1, {1, 50, 50}}}, 0.5f, 0.5f, {},
       {1, 2}},
      {"the cutoff is taken before other tables' references are removed",
       {{1, {1, 50, 50}}, {2, {1, 50, 50}}, {3, {1, 50, 50}}, {4, {1, 50, 50}}, {5, {1, 50, 50}}}, 0.5f, 0.5f,
       {link(1)}, {2}},
      {"below the staleness threshold", {{1, {1, 59, 59}}, {2, {1, 60, 60}}}, 0.6f, 1.0f, {}, {2}},
      {"no statistics, no relocation", {{3, {1, 80, 80}}}, 0.0f, 1.0f, {}, {3}},
      {"wholly stale files are dropped, not relocated", {{3, {1, 100, 100}}, {4, {1, 99, 99}}}, 0.5f, 1.0f, {},
       {4}},
      {"a cutoff above 1 keeps every candidate", {{1, {1, 50, 50}}, {2, {1, 50, 50}}}, 0.5f, 2.0f, {}, {1, 2}},
      {"a negative cutoff keeps none", {{1, {1, 50, 50}}, {2, {1, 50, 50}}}, 0.5f, -1.0f, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VersionBuilder b;
    auto in = sized(1, "a", "c", 10);
    // The input links all five files, so a file missing from the result was ruled out by its
    // statistics, the cutoff or the other table, not by lacking a link.
    in.linked = {link(1), link(2), link(3), link(4), link(5)};
    auto other = sized(2, "d", "f", 10);
    other.linked = c.outside;
    std::vector<vlog::BlobFile> blobs;
    for (uint64_t id = 1; id <= 5; ++id) blobs.push_back(b.folder.blob_file(id, 100));
    const version::Version built = b.build({{{in}}, {{other}}}, blobs);
    // The builder lays out the tables and blob files; the version is then made again from those
    // parts to add the case's statistics.
    const version::Version v = version::Version::from_levels(0, version::TreeType::Blob,
                                                             {built.levels().begin(), built.levels().end()},
                                                             built.blob_files(), c.stats);
    KvSeparationOptions kv;
    kv.staleness_threshold = c.staleness;
    kv.age_cutoff = c.age_cutoff;
    // Only table 1 is an input, which makes any link held by table 2 a reference from outside the
    // compaction.
    auto picked = pick_blob_files_to_relocate(CompactionInput{{1}, 6, 6, 100}, v, kv);
    ASSERT_TRUE(picked.ok()) << picked.error().debug();
    std::vector<uint64_t> ids;
    for (const vlog::BlobFile& f : *picked) ids.push_back(f.id());
    EXPECT_EQ(ids, c.picked);
  }
}

// A linked blob file or an input table that the version does not hold stops the program with a
// message naming the id; it is not reported through the result.
TEST(PickBlobFilesToRelocate, ReferencesOutsideTheVersionAreBrokenInvariants) {
  testing::VersionBuilder b;
  auto in = sized(1, "a", "c", 10);
  in.linked = {link(9)};
  const version::Version v = b.build({{{in}}});
  EXPECT_EQ(stop_message([&] { (void)pick_blob_files_to_relocate(CompactionInput{{1}, 6, 6, 100}, v, {}); }),
            "Blob file 9 should exist");
  EXPECT_EQ(stop_message([&] { (void)pick_blob_files_to_relocate(CompactionInput{{5}, 6, 6, 100}, v, {}); }),
            "Table 5 should exist");
}


// The configuration of `env` with key-value separation (values of 4 bytes or more go to blob
// files; every stale candidate may be relocated) and `filter`.
Config kv_config(const WorkerEnv& env, float staleness, std::shared_ptr<CompactionFilterFactory> filter = nullptr) {
  Config c = env.base_config().compaction_filter_factory(std::move(filter));
  KvSeparationOptions kv;
  kv.file_target_size = 1 << 20;
  kv.separation_threshold = 4;
  kv.staleness_threshold = staleness;
  kv.age_cutoff = 1.0f;
  c.kv_separation_options = kv;
  return c;
}

// A tree with key-value separation: table 1 (a@9 and b@8 pointing into blob file 7) over table
// 2 (a@3 and c@2 pointing into blob file 7, c@2 linked); blob file 3 is wholly stale, blob file
// 7 half stale.
class BlobMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& f = env_.folder;
    const table::Table newer = f.table(1, {indirection("a", 9, 7, 500, 60, 100), indirection("b", 8, 7, 560, 10, 10)});
    const table::Table older =
        f.table(2, {indirection("a", 3, 7, 0, 200, 300), indirection("c", 2, 7, 200, 300, 400)});
    vlog::BlobFileMap blobs{{3, f.blob_file(3, 100, {}, true)}, {7, f.blob_file(7, 1000, {}, true)}};
    // The older run goes in first, so that the newer one lies above it and a@9 hides a@3 in the
    // merge.
    const version::Version v = version::Version(0, version::TreeType::Blob).with_new_l0_run({older}).with_new_l0_run({newer});
    // The levels are taken over into a second version because the blob files and their statistics
    // are given to from_levels. Stale bytes of 100 out of 100 and 500 out of 1000 make file 3
    // wholly stale and file 7 half stale.
    env_.install(version::Version::from_levels(1, version::TreeType::Blob, {v.levels().begin(), v.levels().end()},
                                               blobs, {{3, {4, 100, 100}}, {7, {1, 500, 500}}}));
  }
  void use_kv(float staleness, std::shared_ptr<CompactionFilterFactory> filter = nullptr) {
    env_.set_config(kv_config(env_, staleness, std::move(filter)));
  }

  WorkerEnv env_;
};

TEST_F(BlobMergeTest, CountsWhatItDropsAndRetiresWhollyStaleFiles) {
  // File 7 is only 0.5 stale, below this threshold, so the merge keeps it and just updates its
  // statistics.
  use_kv(0.9f);
  // This copy keeps a handle to blob file 3 after the new version has let it go, so that its
  // deletion mark can still be read.
  std::optional<vlog::BlobFile> stale = env_.current().blob_files().at(3);
  // The capture has to be in place before the compaction runs. The checks below go by position, so
  // a further event logged earlier in the worker shifts their indexes.
  CaptureEvents events;
  ASSERT_TRUE(do_compaction(env_.options(Choice::Merge{CompactionInput{{1, 2}, 6, 1, 1 << 20}}, 5)).ok());
  const Strings got = worker_events(events);
  EXPECT_EQ(got[2], "DEBUG No blob relocation needed");
  EXPECT_EQ(got[6],
            "TRACE Blob fragmentation diff: {\n    7: FragmentationEntry {\n        len: 1,\n        bytes: 300,\n"
            "        on_disk_bytes: 200,\n    },\n}");
  const version::Version v = env_.current();
  EXPECT_EQ(v.blob_files().size(), 1u);
  EXPECT_TRUE(v.blob_files().contains(7));
  // The merge drops a@3 with 300 bytes, 200 of them on disk. Added to the earlier {1, 500, 500},
  // this gives 2 values, 800 bytes and 700 on disk. The entry of file 3 goes together with the
  // file.
  EXPECT_EQ(v.gc_stats(), (vlog::FragmentationMap{{7, {2, 800, 700}}}));
  EXPECT_TRUE(stale->is_deleted());
  EXPECT_FALSE(v.blob_files().at(7).is_deleted());
  // Being marked deleted does not yet remove the file. It is gone from disk only after the copy
  // held here is reset and maintenance has run on the version history.
  EXPECT_TRUE(env_.folder.fs.exists("/tree/blobs/3"));
  stale.reset();
  env_.history->write()->maintenance(env_.folder.fs, "/tree", 1000).value();
  EXPECT_FALSE(env_.folder.fs.exists("/tree/blobs/3"));
}

TEST(BlobMerge, FilesChosenForRelocationLeaveTheVersion) {
  WorkerEnv env;
  auto linked = sized(1, "a", "c", 10);
  // The link alone makes blob file 7 a candidate for the input table, although none of the table's
  // items points into it.
  linked.linked = {LinkedBlobFile{7, 1, 100, 60}};
  const table::Table t = env.folder.table(linked);
  const version::Version v = version::Version(0, version::TreeType::Blob).with_new_l0_run({t});
  env.install(version::Version::from_levels(1, version::TreeType::Blob, {v.levels().begin(), v.levels().end()},
                                            {{7, env.folder.blob_file(7, 1000, {}, /*on_disk=*/true)}},
                                            {{7, {1, 500, 500}}}));
  // 500 stale bytes of 1000 give 0.5, which passes the threshold of 0.4, so file 7 is chosen for
  // relocation.
  env.set_config(kv_config(env, 0.4f));
  CaptureEvents events;
  ASSERT_TRUE(do_compaction(env.options(Choice::Merge{CompactionInput{{1}, 6, 1, 1 << 20}}, 0)).ok());
  EXPECT_EQ(worker_events(events)[2], "DEBUG Relocate blob files: [7]");
  // No merged item points into the file: nothing is copied, and it leaves with its statistics.
  EXPECT_FALSE(env.current().blob_files().contains(7));
  EXPECT_TRUE(env.current().gc_stats().empty());
  // The merged output sits in the last of the seven levels, level 6, which the compaction input
  // names as its target.
  EXPECT_EQ(version::testing::shape_of(env.current()), (version::testing::Shape{{}, {}, {}, {}, {}, {}, {{100}}}));
}

TEST(BlobMerge, UndecodableIndirectionFailsTheMerge) {
  WorkerEnv env;
  const InternalValue broken =
      InternalValue::from_components(base::as_bytes("k"), base::as_bytes("\xff"), 1, ValueType::Indirection);
  // The good item sorts before the broken one, so the merge has already taken in an item when it
  // meets the error.
  const table::Table t = env.folder.table(1, {item("a", 2, V, "v"), broken});
  env.install(version::Version(0, version::TreeType::Standard).with_new_l0_run({t}));
  const version::Version before = env.current();
  CaptureEvents events;
  const TreeResult<void> r = do_compaction(env.options(Choice::Merge{CompactionInput{{1}, 6, 1, 1 << 20}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), LsmTreeError(base::fs::IoError::unexpected_eof("could not read byte")).debug());
  EXPECT_EQ(worker_events(events).back(), "ERROR Compaction failed: " + r.error().debug());
  // A failed merge must leave the current version as it was and release its inputs. A table left
  // hidden would stay out of later compactions.
  EXPECT_TRUE(env.current().same(before));
  EXPECT_TRUE(env.hidden().empty());
}

TEST_F(BlobMergeTest, FilterBlobWriterFailure) {
  auto& fs = env_.folder.fs;
  struct Replace final : CompactionFilterFactory {
    // The factory and its filter hold the fixture's file system by reference, so the failure is
    // set on the same one that the compaction writes through.
    explicit Replace(base::fs::FaultFileSystem& fs) : fs(fs) {}
    std::string name() const override { return "replace"; }
    std::unique_ptr<CompactionFilter> make_filter(const CompactionFilterContext&) override {
      struct F final : CompactionFilter {
        explicit F(base::fs::FaultFileSystem& fs) : fs(fs) {}
        TreeResult<Verdict> filter_item(const ItemAccessor& item, const CompactionFilterContext&) override {
          // Keys arrive in order, so a and b are kept before c sets the failure. Setting it from
          // inside the filter spares the fixture's own writes and the start of the merge.
          if (!(item.key() == "c")) return Verdict::keep();
          // Every later sync fails: the first comes when the blob writer is finished.
          fs.fail_always(FsOp::SyncAll, EIO);
          // At 18 bytes the replacement is above the separation threshold of 4, so it goes to a
          // blob file. That gives the filter a blob writer which must later be finished and
          // synced.
          return Verdict::replace_value(Slice(base::as_bytes("a long replacement")));
        }
        base::fs::FaultFileSystem& fs;
      };
      return std::make_unique<F>(fs);
    }
    base::fs::FaultFileSystem& fs;
  };
  // The high threshold keeps file 7 out of relocation, so the filter's blob writer is the one
  // under test.
  use_kv(0.9f, std::make_shared<Replace>(fs));
  const version::Version before = env_.current();
  CaptureEvents events;
  const TreeResult<void> r = do_compaction(env_.options(Choice::Merge{CompactionInput{{1, 2}, 6, 1, 1 << 20}}, 0));
  ASSERT_FALSE(r.ok());
  // The logged text names the step that failed, which shows that the error came from finishing the
  // filter's blob writer and not from another sync.
  EXPECT_EQ(worker_events(events).back(), "ERROR Compaction failed while finishing filter blob writer: " + r.error().debug());
  EXPECT_TRUE(env_.current().same(before));
  EXPECT_TRUE(env_.hidden().empty());
}

}  // namespace compaction_blob_gc_test
}  // namespace tavek::tree::compaction
