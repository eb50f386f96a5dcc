// The blob tree's flush: which items go to blob files, what the tables and blob files then
// hold, the GC rule it shares with the plain flush, its failures, and the callers that must
// use it (blob ingestion, AnyTree).
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/capture_events.h"
#include "tavek/tree/any_tree.h"
#include "tavek/tree/testing/blob_tree_fixture.h"
#include "tavek/tree/testing/table_file.h"
#include "tavek/tree/vlog/blob_record.h"

namespace tavek::tree::blob_tree {
namespace blob_tree_blob_tree_flush_test {

using base::fs::FsOp;
using testing::blob_config;
using testing::blob_file_ids;
using testing::blob_flush;
using testing::blob_records;
using testing::kTreePath;
using testing::names_in;
using testing::read_value;
using testing::small_blobs;
using testing::TreeEnv;

// The result is a view into the argument's characters, not a copy. A temporary string passed to it
// therefore lasts only to the end of the full expression, which is enough for the calls here, as
// each uses the view in its own statement. Don't keep the result in a variable.
base::ByteView b(std::string_view s) { return base::as_bytes(s); }

// Every entry of the table file: its key's display form, " => ", and its value, an
// indirection in its debug form.
std::vector<std::string> table_entries(base::fs::FileSystem& fs, const table::Table& t) {
  // Entries are read back from the file itself and listed in its order, so a comparison with this
  // list also pins the sort order. Only an indirection is decoded. The other types print their raw
  // value, which is why a tombstone's line ends right after the arrow.
  std::vector<std::string> out;
  for (const InternalValue& e : read_table_file(fs, t.path()).entries()) {
    const std::string value = e.value_type() == ValueType::Indirection
                                  ? vlog::BlobIndirection::decode(e.value).value().debug()
                                  : std::string(e.value.chars());
    out.push_back(e.key.display() + " => " + value);
  }
  return out;
}

// `size` is given twice, once in the handle for the stored blob and once for the value itself. The
// two are equal only because `small_blobs` stores blobs uncompressed by default; with compression
// this helper would build the wrong text.
std::string indirection(uint64_t file, uint64_t offset, uint32_t size) {
  return vlog::BlobIndirection{{file, offset, size}, size}.debug();
}

// gtest builds a new fixture for each test, so sequence numbers and file ids start from 0 in each,
// and the expectations below spell them out as literals. Calling `open` again within a test
// reopens the same folder in `env_`.
class BlobTreeFlushTest : public ::testing::Test {
 protected:
  BlobTree open(KvSeparationOptions kv = small_blobs()) {
    return BlobTree::open(env_.fs, blob_config(env_, kv)).value();
  }
  TreeEnv env_;
};

// One flush of six items covers both sides of the threshold, an empty value and both kinds of
// tombstone. It is then checked from each angle: version, table entries, blob records, links, log
// and reads.
TEST_F(BlobTreeFlushTest, ValuesFromTheThresholdOnGoToBlobFiles) {
  BlobTree tree = open(small_blobs(16));
  const Tree& index = tree.index();
  index.insert(b("a"), b(std::string(15, 'a')), env_.seqno.next());    // 0
  index.insert(b("b"), b(std::string(16, 'b')), env_.seqno.next());    // 1
  index.insert(b("c"), b(std::string(1000, 'c')), env_.seqno.next());  // 2
  index.insert(b("d"), b(""), env_.seqno.next());                      // 3
  index.remove(b("e"), env_.seqno.next());                             // 4
  index.remove_weak(b("f"), env_.seqno.next());                        // 5
  // The size is taken from the sealed memtable before the flush releases it, because the flush is
  // expected to return this very number.
  const uint64_t size = index.rotate_memtable()->size();

  // Capturing starts only after the inserts and the rotation, so the exact event lists below hold
  // the flush's events alone.
  CaptureEvents log;
  EXPECT_EQ(blob_flush(tree).value(), std::optional<uint64_t>(size));

  const version::Version v = index.current_version();
  EXPECT_EQ(blob_file_ids(v), (std::vector<uint64_t>{0}));
  EXPECT_EQ(index.sealed_memtable_count(), 0u);
  ASSERT_EQ(v.level(0).run_count(), 1u);
  // `t` refers into `v`, so `v` must stay alive as long as `t` is used.
  const table::Table& t = v.level(0).runs()[0].tables()[0];
  // Where c's record starts: b's record comes first at offset 0 and takes a header, 1 byte of key
  // and 16 bytes of value.
  const uint64_t c_offset = vlog::BlobRecordHeader::kSize + 1 + 16;
  // The threshold is inclusive: 15 bytes stay in the table (V), 16 go to the blob file (Vb). The
  // tombstones of e and f are written out too, although no older value lies beneath them.
  EXPECT_EQ(table_entries(env_.fs, t), (std::vector<std::string>{
                                           "Slice([97]):0:V => " + std::string(15, 'a'),
                                           "Slice([98]):1:Vb => " + indirection(0, 0, 16),
                                           "Slice([99]):2:Vb => " + indirection(0, c_offset, 1000),
                                           "Slice([100]):3:V => ",
                                           "Slice([101]):4:T => ",
                                           "Slice([102]):5:W => ",
                                       }));
  // The records carry the items' keys and sequence numbers.
  EXPECT_EQ(blob_records(env_.fs, kTreePath / "blobs" / "0"),
            (std::vector<std::string>{"b:1:" + std::string(16, 'b'), "c:2:" + std::string(1000, 'c')}));
  // File 0 is linked with 2 blobs of 16 + 1000 = 1016 bytes. Headers and keys are not counted, and
  // both byte counts agree because nothing is compressed.
  EXPECT_EQ(t.list_blob_file_references().value(),
            std::optional(std::vector<table::LinkedBlobFile>{{0, 2, 1016, 1016}}));

  std::vector<std::string> events = log.of("tavek_tree::blob_tree");
  // This must be an ASSERT, since `events[3]` is read next. The last event is matched by its
  // prefix only and then popped, so that the rest can be compared exactly.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[3].starts_with("DEBUG Flushed memtable(s) in ")) << events[3];
  events.pop_back();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "DEBUG Flushing memtable(s) and performing key-value separation, "
                        "data_block_restart_interval=16, index_block_restart_interval=1, data_block_size=4096, "
                        "data_block_compression=None, index_block_compression=None",
                        "DEBUG => to table(s) in \"/tree/tables\"",
                        "DEBUG => to blob file(s) at \"/tree/blobs\"",
                    }));
  EXPECT_EQ(log.of("tavek_tree::abstract_tree"),
            (std::vector<std::string>{"DEBUG Flushing sealed memtables [0] to table(s)"}));
  // The order is part of the check: the new table and blob file are registered before the sealed
  // memtable is released.
  EXPECT_EQ(log.of("tavek_tree::tree"),
            (std::vector<std::string>{"TRACE Registering 1 tables, 1 blob files",
                                      "TRACE releasing sealed memtable #0"}));

  // An empty value (d) must read differently from a deleted key (e, f). The same list is checked
  // again on a reopened tree, which no longer has the memtables and must answer from the files.
  const std::pair<std::string, std::string> reads[] = {
      {"a", std::string(15, 'a')}, {"b", std::string(16, 'b')}, {"c", std::string(1000, 'c')},
      {"d", ""},                   {"e", "<none>"},             {"f", "<none>"},
  };
  for (const auto& [key, want] : reads) EXPECT_EQ(read_value(tree, key), want) << key;
  const BlobTree reopened = open(small_blobs(16));
  for (const auto& [key, want] : reads) EXPECT_EQ(read_value(reopened, key), want) << key;
  // The counter resumes just above the highest listed id, 0, so the next blob file cannot collide
  // with an existing one.
  EXPECT_EQ(reopened.index().inner().blob_file_id_counter.get(), 1u);
}

// Both values lie below the threshold, the second by a single byte. The flush must still write its
// table, but leave neither a blob file in the folder nor a link to one.
TEST_F(BlobTreeFlushTest, ShortValuesOnlyAddNoBlobFile) {
  BlobTree tree = open(small_blobs(16));
  tree.index().insert(b("a"), b("short"), env_.seqno.next());
  tree.index().insert(b("b"), b(std::string(15, 'b')), env_.seqno.next());
  tree.index().rotate_memtable();
  ASSERT_TRUE(blob_flush(tree).value().has_value());
  const version::Version v = tree.index().current_version();
  EXPECT_TRUE(v.blob_files().empty());
  EXPECT_EQ(v.level(0).run_count(), 1u);
  EXPECT_TRUE(names_in(env_.fs, kTreePath / "blobs").empty());  // its unused file went
  // A table without indirections reports no link list at all, rather than an empty one.
  EXPECT_EQ(v.level(0).runs()[0].tables()[0].list_blob_file_references().value(), std::nullopt);
  EXPECT_EQ(read_value(tree, "b"), std::string(15, 'b'));
}

// The value is long enough to be separated, but its memtable is never rotated, so the flush has no
// input. It must return nullopt without touching the file system or installing a version.
TEST_F(BlobTreeFlushTest, NothingSealedWritesNothing) {
  BlobTree tree = open();
  tree.index().insert(b("a"), b(std::string(40, 'a')), env_.seqno.next());  // still active
  const version::Version before = tree.index().current_version();
  const FsOp ops[] = {FsOp::Open, FsOp::Write, FsOp::TempFile, FsOp::Rename, FsOp::CreateDir};
  std::vector<uint64_t> calls;
  // Opening the tree has already made some of these calls, so the counts before and after the
  // flush are compared instead of expecting zero.
  for (const FsOp op : ops) calls.push_back(env_.fs.calls(op));
  CaptureEvents log;
  EXPECT_EQ(blob_flush(tree).value(), std::nullopt);
  for (size_t i = 0; i < std::size(ops); ++i) EXPECT_EQ(env_.fs.calls(ops[i]), calls[i]) << i;
  EXPECT_TRUE(tree.index().current_version().same(before));
  EXPECT_EQ(log.of("tavek_tree::abstract_tree"), std::vector<std::string>{});
}

// The flush keeps what snapshots at the watermark or above may read, as the plain flush does;
// a dropped version's value is not written to a blob file at all.
TEST_F(BlobTreeFlushTest, GcWatermarkDecidesWhichVersionsAreWritten) {
  struct Case {
    uint64_t watermark;
    std::vector<std::string> records;
  };
  const std::string old_value(20, 'o'), new_value(20, 'n');
  // The old version has sequence number 3 and is shadowed by the one at 8. With watermark 5 it
  // lies below (3 < 5) and is dropped; with watermark 3 it is not below and stays, as it does with
  // 0.
  const Case cases[] = {
      {5, {"k:8:" + new_value}},
      {3, {"k:8:" + new_value, "k:3:" + old_value}},
      {0, {"k:8:" + new_value, "k:3:" + old_value}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watermark);
    TreeEnv env;
    // The inserts below pass their sequence numbers by hand. The counter is moved past the
    // highest, 8, so that any number drawn from it later is newer than both.
    env.seqno.set(9);
    BlobTree tree = BlobTree::open(env.fs, blob_config(env)).value();
    tree.index().insert(b("k"), b(old_value), 3);
    // Rotating between the writes puts the versions into two sealed memtables, so the flush has to
    // merge them to see that one shadows the other.
    tree.index().rotate_memtable();
    tree.index().insert(b("k"), b(new_value), 8);
    tree.index().rotate_memtable();
    ASSERT_TRUE(blob_flush(tree, c.watermark).ok());
    EXPECT_EQ(blob_records(env.fs, kTreePath / "blobs" / "0"), c.records);
    // Read from the folder (older SuperVersions in memory still hold the memtables).
    tree = BlobTree::open(env.fs, blob_config(env)).value();
    EXPECT_EQ(read_value(tree, "k"), new_value);
    // A snapshot at 4 sees the version at 3 but not the one at 8, so it finds the old value only
    // if the flush kept it.
    EXPECT_EQ(read_value(tree, "k", 4), c.records.size() == 2 ? old_value : "<none>");
  }
}

TEST_F(BlobTreeFlushTest, BlobFilesRotateAtTheirTargetSize) {
  // A single 300-byte value already exceeds the target of 40, so each file is full after its first
  // record.
  BlobTree tree = open(small_blobs(16, 40));  // one record a file
  for (int i = 0; i < 3; ++i)
    tree.index().insert(b(fmt::format("k{}", i)), b(std::string(300, char('a' + i))), env_.seqno.next());
  tree.index().insert(b("short"), b("s"), env_.seqno.next());
  tree.index().rotate_memtable();
  ASSERT_TRUE(blob_flush(tree).ok());
  const version::Version v = tree.index().current_version();
  // There are exactly three ids: neither the last rotation nor the short value, which stays in the
  // table, adds a fourth file to the version.
  EXPECT_EQ(blob_file_ids(v), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(blob_records(env_.fs, kTreePath / "blobs" / "2"),
            std::vector<std::string>{"k2:2:" + std::string(300, 'c')});
  EXPECT_EQ(v.level(0).runs()[0].tables()[0].list_blob_file_references().value(),
            std::optional(std::vector<table::LinkedBlobFile>{{0, 1, 300, 300}, {1, 1, 300, 300}, {2, 1, 300, 300}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_value(tree, fmt::format("k{}", i)), std::string(300, char('a' + i)));
}

// A failed flush registers nothing: the version and the sealed memtables stay, reads go on from
// the memtables, and a later flush succeeds; the reopen removes what the failed one wrote.
TEST_F(BlobTreeFlushTest, FailedFlushRegistersNothingAndCanBeRepeated) {
  // `op` is the operation that fails, and `skip` is how many such calls succeed first, counted
  // from the moment the fault is set.
  struct Case {
    FsOp op;
    uint64_t skip;
    const char* what;
  };
  // The skip counts encode the flush's order of calls: it opens the table, then the blob file,
  // then the written table for reading, and syncs the blob file before the table that points into
  // it. Adding or moving an open or a sync in the flush shifts which step each case hits.
  const Case cases[] = {
      {FsOp::Open, 0, "creating the table"},     {FsOp::Open, 1, "creating the blob file"},
      {FsOp::SyncAll, 0, "finishing the blob file"}, {FsOp::SyncAll, 1, "finishing the table"},
      {FsOp::Open, 2, "opening the written table"}, {FsOp::Rename, 0, "publishing the version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreeEnv env;
    BlobTree tree = BlobTree::open(env.fs, blob_config(env)).value();
    tree.index().insert(b("long"), b(std::string(100, 'l')), env.seqno.next());
    tree.index().insert(b("short"), b("s"), env.seqno.next());
    tree.index().rotate_memtable();
    const version::Version before = tree.index().current_version();
    env.fs.fail(c.op, EIO, c.skip);
    auto failed = blob_flush(tree);
    // The fault is cleared before anything else runs, so that the reads and the repeated flush
    // below meet a working file system.
    env.fs.clear_faults();
    ASSERT_FALSE(failed.ok());
    ASSERT_NE(failed.error().get<LsmTreeError::Io>(), nullptr) << failed.error().debug();
    EXPECT_EQ(failed.error().get<LsmTreeError::Io>()->error.code(), EIO);
    EXPECT_TRUE(tree.index().current_version().same(before));
    EXPECT_EQ(tree.index().sealed_memtable_count(), 1u);
    EXPECT_EQ(read_value(tree, "long"), std::string(100, 'l'));

    ASSERT_TRUE(blob_flush(tree).value().has_value());
    const version::Version v = tree.index().current_version();
    ASSERT_EQ(v.level(0).run_count(), 1u);
    // The ids are taken from the version instead of being written as literals, because the failed
    // attempt may already have used some up.
    const std::string table_id = std::to_string(v.level(0).runs()[0].tables()[0].id());
    const std::string blob_id = std::to_string(blob_file_ids(v).at(0));
    // Reopening cleans the folder, so the two listings must then show just the files of the
    // successful flush.
    tree = BlobTree::open(env.fs, blob_config(env)).value();
    EXPECT_EQ(names_in(env.fs, kTreePath / "tables"), std::vector<std::string>{table_id});
    EXPECT_EQ(names_in(env.fs, kTreePath / "blobs"), std::vector<std::string>{blob_id});
    EXPECT_EQ(read_value(tree, "long"), std::string(100, 'l'));
    EXPECT_EQ(read_value(tree, "short"), "s");
  }
}

// A blob ingestion flushes what the memtables hold with the blob tree's flush, so long values
// written before it keep their separation.
TEST_F(BlobTreeFlushTest, BlobIngestionFlushesWithSeparation) {
  BlobTree tree = open(small_blobs(16));
  // The memtable is left active on purpose: the ingestion itself has to seal and flush it.
  tree.index().insert(b("m"), b(std::string(50, 'm')), env_.seqno.next());
  ASSERT_TRUE(testing::blob_ingest(tree, {{"n", std::string(60, 'n')}}).ok());
  // The ingestion's blob file took id 0 when it started, the flush's 1 at finish.
  const version::Version v = tree.index().current_version();
  EXPECT_EQ(blob_file_ids(v), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(blob_records(env_.fs, kTreePath / "blobs" / "1"),
            std::vector<std::string>{"m:0:" + std::string(50, 'm')});
  // Reading the value back would succeed for an inline value too, so the stored entry's type is
  // checked to show that it was separated.
  EXPECT_EQ(tree.index().get_internal_entry(b("m"), UINT64_MAX).value()->value_type(), ValueType::Indirection);
  EXPECT_EQ(read_value(tree, "m"), std::string(50, 'm'));
  EXPECT_EQ(read_value(tree, "n"), std::string(60, 'n'));
}

// The same 100-byte value is flushed through AnyTree for both kinds. It must stay inline in the
// plain tree and become an indirection in the blob tree, where it is over the default threshold of
// 16.
TEST_F(BlobTreeFlushTest, AnyTreeFlushKeepsTheKindsWay) {
  struct Case {
    bool blob;
    ValueType stored;
  };
  for (const Case c : {Case{false, ValueType::Value}, Case{true, ValueType::Indirection}}) {
    SCOPED_TRACE(c.blob);
    TreeEnv env;
    AnyTree tree = (c.blob ? blob_config(env) : env.config()).open_any(env.fs).value();
    tree.tree().insert(b("k"), b(std::string(100, 'v')), env.seqno.next());
    tree.tree().rotate_memtable();
    {
      // The flush takes the lock as an argument, so the caller must hold it for the whole call.
      // The inner block releases it before the checks that follow.
      const Tree::FlushLock lock = tree.tree().get_flush_lock();
      ASSERT_TRUE(tree.flush(lock, 0).value().has_value());
    }
    EXPECT_EQ(tree.tree().sealed_memtable_count(), 0u);
    EXPECT_EQ(tree.tree().get_internal_entry(b("k"), UINT64_MAX).value()->value_type(), c.stored);
    EXPECT_EQ(read_value(tree, "k"), std::string(100, 'v'));
  }
}

}  // namespace blob_tree_blob_tree_flush_test
}  // namespace tavek::tree::blob_tree
