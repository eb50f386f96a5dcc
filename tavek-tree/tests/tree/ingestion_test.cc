// Ingestion into a plain tree: the key order, one sequence number for the whole load, the
// tables' settings, the level-0 run it becomes, and what failures leave behind.
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "tavek/tree/ingestion.h"
#include "tavek/tree/table/meta_names.h"
#include "tavek/tree/testing/table_file.h"
#include "tavek/tree/testing/tree_fixture.h"

namespace tavek::tree {
namespace tree_ingestion_test {

using base::fs::FsOp;
using testing::flush;
using testing::kTreePath;
using testing::TreeEnv;

// CaptureEvents::of() is asked for the events under this target, and the tests compare the whole
// list, so one more or one fewer event logged there fails them.
constexpr const char* kTarget = "tavek_tree::tree::ingest";

base::ByteView b(std::string_view s) { return base::as_bytes(s); }

std::string read(const Tree& tree, std::string_view key, uint64_t seqno) { return testing::read_value(tree, key, seqno); }

// Ingests the pairs, which must be in order, and finishes.
TreeResult<void> ingest(const Tree& tree, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // An error from create or from a write returns here at once, so finish() runs only when each
  // pair was accepted.
  Ingestion ingestion = QV_TRY(Ingestion::create(tree));
  for (const auto& [k, v] : pairs) QV_TRY_VOID(ingestion.write(b(k), b(v)));
  // finish() is called on an rvalue: it ends the ingestion, and the object is not to be written to
  // afterwards.
  return std::move(ingestion).finish();
}

// The ids of the tables of each run of level 0, front run first.
std::vector<std::vector<uint64_t>> l0_runs(const Tree& tree) {
  std::vector<std::vector<uint64_t>> out;
  for (const version::Run& run : tree.current_version().level(0).runs()) {
    out.emplace_back();
    for (const table::Table& t : run.tables()) out.back().push_back(t.id());
  }
  return out;
}

// Indexes the first table of the first run without a check, so level 0 must hold a run. The tests
// call it only after an ingestion they have asserted to succeed.
const table::Table& front_table(const Tree& tree) { return tree.current_version().level(0).runs()[0].tables()[0]; }

class IngestionTest : public ::testing::Test {
 protected:
  // A second call within one test reopens the same folder, which is how the tests check what was
  // persisted. The file system and the sequence number counters belong to env_ and carry on across
  // the reopen.
  Tree open() { return env_.open().value(); }
  TreeEnv env_;
};

// The last key of each case is the one under test; the keys before it must be accepted. A prefix
// sorts before its extensions, so "a" then "ab" passes while "ab" then "a" stops, and an equal key
// stops too.
TEST_F(IngestionTest, KeysMustRiseStrictly) {
  struct Case {
    std::vector<std::string> keys;
    std::string stop;  // of the last write
  };
  const Case cases[] = {
      {{"a", "a"}, "next key in ingestion must be greater than last key"},
      {{"b", "a"}, "next key in ingestion must be greater than last key"},
      {{"ab", "a"}, "next key in ingestion must be greater than last key"},
      {{"a", "ab"}, "<no stop>"},
      {{"a", "b", "ba"}, "<no stop>"},
      {{std::string(1, '\x7f'), std::string(1, '\x80')}, "<no stop>"},  // bytes compare unsigned
      {{""}, "key may not be empty"},
      {{std::string(65536, 'k')}, "keys can be 65535 bytes in length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.back());
    // The cases share one environment, so each gets its own folder, named by its index. The
    // pointer difference yields that index only because c is a reference into the array; with a
    // copy it would be meaningless.
    Tree tree = env_.open(env_.config(kTreePath / std::to_string(&c - cases))).value();
    Ingestion ingestion = Ingestion::create(tree).value();
    // Writing the bound as i + 1 < size() leaves out the last key without subtracting from an
    // unsigned size. {"a", "b", "ba"} writes "a" and "b" here; a case with a single key writes
    // nothing.
    for (size_t i = 0; i + 1 < c.keys.size(); ++i) ASSERT_TRUE(ingestion.write(b(c.keys[i]), b("v")).ok());
    // When nothing stops, this write has really taken place, so the last key is among those read
    // back below.
    EXPECT_EQ(stop_message([&] { (void)ingestion.write(b(c.keys.back()), b("v")); }), c.stop);
    if (c.stop != "<no stop>") continue;
    ASSERT_TRUE(std::move(ingestion).finish().ok());
    for (const std::string& k : c.keys) EXPECT_EQ(read(tree, k, UINT64_MAX), "v");
  }
}

TEST_F(IngestionTest, VisibleExactlyAboveTheSequenceNumberDrawnAtFinish) {
  Tree tree = open();
  // Starting at 41 tells the drawn number apart from the 0 stored with the entries: finish() takes
  // 41 and leaves the counter at 42.
  env_.seqno.set(41);
  CaptureEvents log;
  ASSERT_TRUE(ingest(tree, {{"a", "1"}, {"b", "2"}}).ok());
  EXPECT_EQ(env_.seqno.get(), 42u);
  // One past the number drawn, so a reader that takes its snapshot from here (42) sees the entries
  // at 41.
  EXPECT_EQ(env_.visible_seqno.get(), 42u);
  EXPECT_EQ(log.of(kTarget), (std::vector<std::string>{"DEBUG Ingesting into tables in /tree/tables",
                                                       "INFO Finished ingestion writer"}));

  const table::Table& t = front_table(tree);
  // The entries are stored with sequence number 0, as the two metadata checks show; the number
  // drawn at finish is attached to the table as a whole. This is why the highest persisted number
  // below is 41 although the table's own maximum is 0.
  EXPECT_EQ(t.global_seqno(), 41u);
  EXPECT_EQ(t.meta().seqno_min, 0u);
  EXPECT_EQ(t.meta().seqno_max, 0u);
  // A new tree is at version 0, so the load of two keys was published as a single version.
  EXPECT_EQ(tree.current_version().id(), 1u);
  EXPECT_EQ(l0_runs(tree), (std::vector<std::vector<uint64_t>>{{0}}));
  EXPECT_EQ(tree.get_highest_persisted_seqno(), std::optional<uint64_t>(41));

  const std::pair<uint64_t, std::string> reads[] = {{1, "<none>"}, {41, "<none>"}, {42, "1"}, {UINT64_MAX, "1"}};
  for (const auto& [snapshot, want] : reads) EXPECT_EQ(read(tree, "a", snapshot), want) << snapshot;
  // The snapshot before the ingestion still reads the version without it.
  EXPECT_EQ(tree.get_version_for_snapshot(41).version.table_count(), 0u);

  // The global seqno is part of the persisted version.
  const Tree reopened = open();
  EXPECT_EQ(front_table(reopened).global_seqno(), 41u);
  for (const auto& [snapshot, want] : reads) EXPECT_EQ(read(reopened, "a", snapshot), want) << snapshot;
  EXPECT_EQ(read(reopened, "b", 42), "2");
}

TEST_F(IngestionTest, RunLiesBetweenOlderTablesAndNewerWrites) {
  Tree tree = open();
  tree.insert(b("a"), b("flushed"), env_.seqno.next());  // 0
  tree.insert(b("c"), b("flushed"), env_.seqno.next());  // 1
  // Sealing and flushing before the ingestion is created gives the older data table id 0 and the
  // ingested table id 1.
  tree.rotate_memtable();
  ASSERT_TRUE(flush(tree).ok());  // its version takes 2
  ASSERT_TRUE(ingest(tree, {{"a", "ingested"}, {"b", "ingested"}}).ok());  // G = 3
  tree.insert(b("b"), b("new"), env_.seqno.next());  // 4

  // The later write of "b" is still in the active memtable, so it adds no run here.
  EXPECT_EQ(l0_runs(tree), (std::vector<std::vector<uint64_t>>{{1}, {0}}));
  struct Read {
    std::string key;
    uint64_t snapshot;
    std::string want;
  };
  // Each source is probed on both sides of its number. For "a", snapshot 3 excludes G = 3 and
  // falls back to the flushed value, and 4 includes it. For "b", 4 still misses the write at 4,
  // and 5 sees it. "c" was not ingested and is found in the older run.
  const Read reads[] = {
      {"a", 3, "flushed"}, {"a", 4, "ingested"}, {"a", UINT64_MAX, "ingested"}, {"b", 3, "<none>"},
      {"b", 4, "ingested"}, {"b", 5, "new"},     {"c", UINT64_MAX, "flushed"},
  };
  for (const Read& r : reads) EXPECT_EQ(read(tree, r.key, r.snapshot), r.want) << r.key << "@" << r.snapshot;
}

TEST_F(IngestionTest, EmptyIngestionChangesNothing) {
  Tree tree = open();
  const version::Version before = tree.current_version();
  CaptureEvents log;
  Ingestion ingestion = Ingestion::create(tree).value();
  ASSERT_TRUE(std::move(ingestion).finish().ok());
  EXPECT_EQ(log.of(kTarget), (std::vector<std::string>{"DEBUG Ingesting into tables in /tree/tables",
                                                       "TRACE No data written to Ingestion, returning early"}));
  EXPECT_TRUE(tree.current_version().same(before));
  // The counter is still at its start: neither create() nor a finish() without data draws a
  // number.
  EXPECT_EQ(env_.seqno.get(), 0u);
  EXPECT_EQ(env_.visible_seqno.get(), 0u);
}

TEST_F(IngestionTest, TablesAreWrittenWithTheFirstLevelsSettings) {
  struct Case {
    bool expect_point_read_hits;
    bool filter;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.expect_point_read_hits);
    const base::fs::Path path = kTreePath / (c.expect_point_read_hits ? "hits" : "plain");
    // The policies list one value per level, starting with level 0. The two entries differ, so the
    // table shows which one was used.
    Config config = env_.config(path).data_block_compression_policy({0, 1}).data_block_size_policy({4096, 512});
    config.expect_point_read_hits = c.expect_point_read_hits;
    Tree tree = env_.open(std::move(config)).value();
    std::vector<std::pair<std::string, std::string>> pairs;
    // The zero padding keeps the generated order equal to the byte order that the ingestion
    // demands; unpadded, "key10" would sort before "key9". The 40 values alone take 4000 bytes,
    // which is about one block at 4096 bytes but eight at 512.
    for (int i = 0; i < 40; ++i) pairs.emplace_back(fmt::format("key{:03}", i), std::string(100, 'v'));
    ASSERT_TRUE(ingest(tree, pairs).ok());

    const table::Table& t = front_table(tree);
    EXPECT_EQ(t.meta().data_compression, CompressionType::Lz4);  // level 1's entry, not level 0's
    EXPECT_GE(t.meta().data_block_count, 8u);                    // 512-byte blocks
    // The filter is left out when point reads are expected to hit, and written otherwise.
    EXPECT_EQ(t.regions().filter.has_value(), c.filter);
    const TableFile file = read_table_file(env_.fs, t.path());
    // The level recorded in the table's metadata is neither the one it is installed in (0) nor the
    // one whose settings it takes (1).
    EXPECT_EQ(file.meta_u8(table::meta::kInitialLevel), 6u);
    EXPECT_EQ(file.entries().size(), 40u);
    EXPECT_EQ(read(tree, "key039", UINT64_MAX), std::string(100, 'v'));
  }
}

TEST_F(IngestionTest, IndirectionsAreCountedAsLinkedBlobFiles) {
  Tree tree = open();
  Ingestion ingestion = Ingestion::create(tree).value();
  ASSERT_TRUE(ingestion.write_indirection(b("a"), vlog::BlobIndirection{{7, 0, 200}, 300}).ok());
  ASSERT_TRUE(ingestion.write(b("b"), b("inline")).ok());
  ASSERT_TRUE(ingestion.write_indirection(b("c"), vlog::BlobIndirection{{7, 238, 50}, 80}).ok());
  // Indirections pass the same order check as plain values. The refused write leaves the ingestion
  // usable: finish() succeeds and the totals below do not include it.
  EXPECT_EQ(stop_message([&] { (void)ingestion.write_indirection(b("c"), vlog::BlobIndirection{}); }),
            "next key in ingestion must be greater than last key");
  ASSERT_TRUE(std::move(ingestion).finish().ok());

  const table::Table& t = front_table(tree);
  const auto linked = t.list_blob_file_references().value();
  ASSERT_TRUE(linked.has_value());
  // One record for blob file 7, summed over its two indirections: 300 + 80 = 380 and 200 + 50 =
  // 250. The inline value of "b" adds nothing.
  EXPECT_EQ(*linked, (std::vector<table::LinkedBlobFile>{{7, 2, 380, 250}}));
  // Reads the entry as stored, without following the indirection, so the test needs no blob file
  // 7.
  auto entry = tree.get_internal_entry(b("a"), UINT64_MAX).value();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->value_type(), ValueType::Indirection);
  EXPECT_EQ(vlog::BlobIndirection::decode(entry->value).value(), (vlog::BlobIndirection{{7, 0, 200}, 300}));
}

// Writes still in memtables, sealed or active, are flushed before the run is installed, every
// version of them kept (watermark 0), so the ingested run lies in front of them.
TEST_F(IngestionTest, MemtableWritesAreFlushedBehindTheIngestedRun) {
  Tree tree = open();
  tree.insert(b("a"), b("sealed"), env_.seqno.next());  // 0
  tree.rotate_memtable();
  tree.insert(b("a"), b("active"), env_.seqno.next());  // 1
  tree.insert(b("c"), b("active"), env_.seqno.next());  // 2
  Ingestion ingestion = Ingestion::create(tree).value();  // its table is 0
  ASSERT_TRUE(ingestion.write(b("a"), b("ingested")).ok());
  ASSERT_TRUE(ingestion.write(b("b"), b("ingested")).ok());
  ASSERT_TRUE(std::move(ingestion).finish().ok());  // the flush's version takes 3, G = 4

  // The ingestion took its table id at create(), before the flush took 1, yet its run is in front.
  // The order of runs comes from where they are installed, not from the ids.
  EXPECT_EQ(l0_runs(tree), (std::vector<std::vector<uint64_t>>{{0}, {1}}));
  EXPECT_EQ(front_table(tree).global_seqno(), 4u);
  EXPECT_EQ(tree.sealed_memtable_count(), 0u);
  EXPECT_FALSE(tree.get_highest_memtable_seqno().has_value());
  struct Read {
    std::string key;
    uint64_t snapshot;
    std::string want;
  };
  // "a" has three versions, at 0, 1 and 4. Reading "sealed" at snapshot 1 shows that the flush
  // kept the version that "active" had overwritten; snapshot 4 stops just short of the ingested
  // one.
  const Read reads[] = {
      {"a", 1, "sealed"},   {"a", 2, "active"}, {"a", 4, "active"}, {"a", 5, "ingested"},
      {"b", 4, "<none>"},   {"b", 5, "ingested"}, {"c", UINT64_MAX, "active"},
  };
  for (const Read& r : reads) EXPECT_EQ(read(tree, r.key, r.snapshot), r.want) << r.key << "@" << r.snapshot;
  // The same from the folder.
  const Tree reopened = open();
  for (const Read& r : reads) EXPECT_EQ(read(reopened, r.key, r.snapshot), r.want) << r.key << "@" << r.snapshot;
}

// A failing flush fails the finish and installs nothing; the memtables keep the writes.
TEST_F(IngestionTest, FailedFlushFailsTheFinish) {
  Tree tree = open();
  tree.insert(b("a"), b("memtable"), env_.seqno.next());
  Ingestion ingestion = Ingestion::create(tree).value();
  ASSERT_TRUE(ingestion.write(b("a"), b("ingested")).ok());
  const version::Version before = tree.current_version();
  // Set after create() and write(), so that these succeed and the failure falls within finish().
  env_.fs.fail(FsOp::Open, EIO);  // creating the flush's table file
  auto done = std::move(ingestion).finish();
  ASSERT_FALSE(done.ok());
  // get() yields a null pointer when the error is of another kind, so this must hold before the
  // next line dereferences it.
  ASSERT_NE(done.error().get<LsmTreeError::Io>(), nullptr) << done.error().debug();
  EXPECT_EQ(done.error().get<LsmTreeError::Io>()->error.code(), EIO);
  env_.fs.clear_faults();
  EXPECT_TRUE(tree.current_version().same(before));
  // finish() had already sealed the active memtable when the flush failed. It stays sealed, and
  // the read below finds its value there.
  EXPECT_EQ(tree.sealed_memtable_count(), 1u);
  EXPECT_EQ(read(tree, "a", UINT64_MAX), "memtable");
}

TEST_F(IngestionTest, FailedWriteIsRepeatedByLaterCallsAndFinish) {
  Tree tree = open();
  Ingestion ingestion = Ingestion::create(tree).value();
  // Every write spills a data block larger than the write buffer, even compressed.
  std::string value(100000, ' ');
  uint64_t x = 1;
  // A linear congruential generator, wrapping modulo 2^64, fills the value with the top byte of
  // each state. The bytes barely compress, and the fixed start makes them the same on each run.
  for (char& c : value) c = char((x = x * 6364136223846793005u + 1442695040888963407u) >> 56);
  ASSERT_TRUE(ingestion.write(b("a"), b(value)).ok());
  // The first write is already accepted, so the fault strikes an ingestion that holds data.
  env_.fs.fail(FsOp::Write, EIO);
  auto failed = ingestion.write(b("b"), b(value));
  ASSERT_FALSE(failed.ok());
  const std::string error = failed.error().debug();
  ASSERT_NE(failed.error().get<LsmTreeError::Io>(), nullptr) << error;
  EXPECT_EQ(failed.error().get<LsmTreeError::Io>()->error.code(), EIO);
  EXPECT_EQ(ingestion.write(b("c"), b(value)).error().debug(), error);
  EXPECT_EQ(std::move(ingestion).finish().error().debug(), error);
  // finish() returned the earlier error before it drew a sequence number or published a version.
  EXPECT_EQ(tree.current_version().id(), 0u);
  EXPECT_EQ(env_.seqno.get(), 0u);
}

TEST_F(IngestionTest, FailuresOfFinishInstallNothing) {
  // Finishing the table, opening it, and publishing the version.
  for (const FsOp op : {FsOp::SyncAll, FsOp::Open, FsOp::Rename}) {
    SCOPED_TRACE(int(op));
    // A fresh environment for each operation, in place of the fixture's, keeps the file count at
    // the end down to one failed and one successful ingestion.
    TreeEnv env;
    Tree tree = env.open().value();
    Ingestion ingestion = Ingestion::create(tree).value();
    ASSERT_TRUE(ingestion.write(b("a"), b("1")).ok());
    env.fs.fail(op, EIO);
    ASSERT_FALSE(std::move(ingestion).finish().ok());
    env.fs.clear_faults();
    EXPECT_EQ(tree.current_version().id(), 0u);
    EXPECT_EQ(read(tree, "a", UINT64_MAX), "<none>");
    // The next ingestion works, and a reopen leaves no orphan behind.
    ASSERT_TRUE(ingest(tree, {{"b", "2"}}).ok());
    tree = env.open().value();
    EXPECT_EQ(read(tree, "b", UINT64_MAX), "2");
    // The remaining file belongs to the second ingestion; whatever the failed one wrote is gone by
    // the time the reopen is done.
    EXPECT_EQ(env.fs.list_dir(kTreePath / "tables").value().size(), 1u);
  }
}

}  // namespace tree_ingestion_test
}  // namespace tavek::tree
