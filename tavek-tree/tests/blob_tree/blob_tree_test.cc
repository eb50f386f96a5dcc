// The blob tree: opening (the blob folder and the next blob file id), point reads that resolve
// indirections, value resolution and its failures, and blob ingestion.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "tavek/tree/any_ingestion.h"
#include "tavek/tree/any_tree.h"
#include "tavek/tree/testing/blob_tree_fixture.h"
#include "tavek/tree/vlog/blob_record.h"

namespace tavek::tree::blob_tree {
namespace blob_tree_blob_tree_test {

using base::fs::FsOp;
using testing::blob_config;
using testing::blob_file_ids;
using testing::blob_ingest;
using testing::kTreePath;
using testing::names_in;
using testing::Pairs;
using testing::read_value;
using testing::small_blobs;
using testing::TreeEnv;

// The result only points at the bytes of s. A temporary such as b(std::string(100, 'b')) lives to
// the end of the full expression, so the view must not be kept past the call it is passed to.
base::ByteView b(std::string_view s) { return base::as_bytes(s); }

// The value type of the newest entry of `key` in the index tree.
std::string stored_type(const BlobTree& tree, std::string_view key) {
  // Asks the index tree rather than the blob tree, so an indirection shows up as such instead of
  // being resolved to its value. UINT64_MAX as the seqno selects the newest entry.
  auto e = tree.index().get_internal_entry(b(key), UINT64_MAX).value();
  return e ? std::string(debug_name(e->value_type())) : "<none>";
}

class BlobTreeTest : public ::testing::Test {
 protected:
  // Each call opens the same folder in env_.fs, so a second call within a test is a reopen and
  // sees what earlier trees left there. The options may differ from those the files were written
  // with.
  BlobTree open(KvSeparationOptions kv = small_blobs()) {
    return BlobTree::open(env_.fs, blob_config(env_, kv)).value();
  }
  TreeEnv env_;
};

TEST_F(BlobTreeTest, NewTreeHasAnEmptyBlobFolderAndStartsIdsAtZero) {
  BlobTree tree = open();
  EXPECT_EQ(names_in(env_.fs, kTreePath), (std::vector<std::string>{"blobs", "current", "tables", "v0"}));
  EXPECT_TRUE(names_in(env_.fs, kTreePath / "blobs").empty());
  EXPECT_EQ(tree.blob_folder(), kTreePath / "blobs");
  EXPECT_EQ(tree.index().inner().blob_file_id_counter.get(), 0u);
  EXPECT_EQ(tree.index().current_version().tree_type(), version::TreeType::Blob);
  // Opening again is harmless: the folder exists already.
  BlobTree again = open();
  EXPECT_EQ(again.index().inner().blob_file_id_counter.get(), 0u);
}

TEST_F(BlobTreeTest, BlobFileIdsContinueAfterTheLargestListed) {
  {
    BlobTree tree = open();
    // Setting the counter before each ingestion makes its blob file take that id. The gap between
    // 3 and 7 tells the largest id apart from the number of files: counting two files would lead
    // to 2, not 8.
    for (const uint64_t id : {3, 7}) {
      tree.index().inner().blob_file_id_counter.set(id);
      ASSERT_TRUE(blob_ingest(tree, {{fmt::format("k{}", id), std::string(20, 'v')}}).ok());
    }
    EXPECT_EQ(blob_file_ids(tree.index().current_version()), (std::vector<uint64_t>{3, 7}));
  }
  // A file of a higher id that no version lists is an orphan: it goes, and does not count.
  testing::put_file(env_.fs, kTreePath / "blobs" / "20", b("stray"));
  BlobTree tree = open();
  // The largest listed id is 7, so the next is 7 + 1 = 8. Had the stray file counted, it would be
  // 21.
  EXPECT_EQ(tree.index().inner().blob_file_id_counter.get(), 8u);
  EXPECT_EQ(names_in(env_.fs, kTreePath / "blobs"), (std::vector<std::string>{"3", "7"}));
  EXPECT_EQ(read_value(tree, "k7"), std::string(20, 'v'));
  ASSERT_TRUE(blob_ingest(tree, {{"k8", std::string(20, 'w')}}).ok());
  EXPECT_EQ(blob_file_ids(tree.index().current_version()), (std::vector<uint64_t>{3, 7, 8}));
}

TEST_F(BlobTreeTest, ValuesFromTheSeparationThresholdOnLiveInBlobFiles) {
  BlobTree tree = open(small_blobs(16));
  // The lengths sit around the threshold of 16: 15 stays inline, 16 is already separated, so the
  // bound is inclusive. The empty value is the smallest inline case.
  const Pairs pairs = {{"a", std::string(15, 'a')}, {"b", std::string(16, 'b')}, {"c", std::string(1000, 'c')},
                       {"d", ""}};
  ASSERT_TRUE(blob_ingest(tree, pairs).ok());
  const std::pair<std::string, std::string> types[] = {
      {"a", "Value"}, {"b", "Indirection"}, {"c", "Indirection"}, {"d", "Value"}};
  for (const auto& [key, type] : types) EXPECT_EQ(stored_type(tree, key), type) << key;
  for (const auto& [key, value] : pairs) EXPECT_EQ(read_value(tree, key), value) << key;

  const version::Version v = tree.index().current_version();
  ASSERT_EQ(blob_file_ids(v), (std::vector<uint64_t>{0}));
  const vlog::BlobFileMeta& meta = v.blob_files().at(0).meta();
  // Only b and c went to the blob file. The size sums their value bytes, 16 + 1000 = 1016, without
  // record headers or keys.
  EXPECT_EQ(meta.item_count, 2u);
  EXPECT_EQ(meta.uncompressed_size, 1016u);
  // The indirection points at the record: offset, stored length and value length.
  auto c = tree.index().get_internal_entry(b("c"), UINT64_MAX).value();
  // The record of b comes first and takes its header, one key byte and 16 value bytes, so c starts
  // right after it. Without compression the stored length equals the value length, 1000.
  EXPECT_EQ(vlog::BlobIndirection::decode(c->value).value(),
            (vlog::BlobIndirection{{0, vlog::BlobRecordHeader::kSize + 1 + 16, 1000}, 1000}));
  // The table itself records what it references in blob file 0: two blobs, with both byte totals
  // at 1016 because nothing was compressed.
  const table::Table& t = v.level(0).runs()[0].tables()[0];
  EXPECT_EQ(t.list_blob_file_references().value(),
            std::optional(std::vector<table::LinkedBlobFile>{{0, 2, 1016, 1016}}));
}

TEST_F(BlobTreeTest, BlobFilesRotateAtTheirTargetSizeAndMayBeCompressed) {
  // The target of 40 bytes is reached by each record even after compression, so five values end up
  // in files 0 to 4.
  BlobTree tree = open(small_blobs(16, 40, CompressionType::Lz4));  // one record a file
  Pairs pairs;
  for (int i = 0; i < 5; ++i) pairs.emplace_back(fmt::format("k{}", i), std::string(200, char('a' + i)));
  ASSERT_TRUE(blob_ingest(tree, pairs).ok());
  const version::Version v = tree.index().current_version();
  EXPECT_EQ(blob_file_ids(v), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(v.blob_files().at(2).meta().compression, CompressionType::Lz4);
  // The bound covers the whole file, header and key included. A value stored uncompressed would
  // alone take 200 bytes, so this holds only if the run of equal letters was really compressed.
  EXPECT_LT(v.blob_files().at(2).meta().file_size, 200u);
  for (const auto& [key, value] : pairs) EXPECT_EQ(read_value(tree, key), value) << key;
  // Read back from the files, not the cache, after a reopen.
  BlobTree reopened = open();
  // The reopened tree uses the default options, which do not compress, while the files hold Lz4
  // data. The reads come out right only if decoding follows the file's own compression and not the
  // current options.
  for (const auto& [key, value] : pairs) EXPECT_EQ(read_value(reopened, key), value) << key;
}

TEST_F(BlobTreeTest, TombstoneReadsAbsentWithoutTouchingBlobFiles) {
  BlobTree tree = open();
  ASSERT_TRUE(blob_ingest(tree, {{"k", std::string(64, 'v')}}).ok());  // at seqno 0
  tree.index().remove(b("k"), env_.seqno.next());                     // 1
  // The counts are taken after the setup, so a difference below can come only from the lookup of
  // the deleted key.
  const uint64_t reads = env_.fs.calls(FsOp::Read);
  const uint64_t opens = env_.fs.calls(FsOp::Open);
  EXPECT_EQ(read_value(tree, "k"), "<none>");
  EXPECT_EQ(env_.fs.calls(FsOp::Read), reads);
  EXPECT_EQ(env_.fs.calls(FsOp::Open), opens);
  // The snapshot before the deletion still reads the blob.
  EXPECT_EQ(read_value(tree, "k", 1), std::string(64, 'v'));
  // A snapshot sees entries with a seqno strictly below it: 1 sees the value written at 0 but not
  // the tombstone at 1, and 0 sees neither.
  EXPECT_EQ(read_value(tree, "k", 0), "<none>");
}

TEST_F(BlobTreeTest, ResolveValue) {
  BlobTree tree = open();
  ASSERT_TRUE(blob_ingest(tree, {{"k", std::string(64, 'v')}}).ok());
  const version::Version v = tree.index().current_version();
  // Hands resolve_value a built item, so the stored bytes and the type can be combined freely. The
  // item's seqno of 5 is not the one the blob was ingested at, and resolution succeeds regardless.
  auto resolve = [&](ValueType type, base::Bytes value) {
    auto r = tree.resolve_value(v, InternalValue::from_components(b("k"), value, 5, type));
    return r.ok() ? std::string(r->chars()) : "error: " + r.error().debug();
  };
  const base::Bytes plain{'x', 'y'};
  EXPECT_EQ(resolve(ValueType::Value, plain), "xy");
  // Blob file 0, offset 0, 64 stored bytes and a value of 64 bytes: the only record of the
  // ingestion above.
  const base::Bytes good = vlog::BlobIndirection{{0, 0, 64}, 64}.encode();
  EXPECT_EQ(resolve(ValueType::Indirection, good), std::string(64, 'v'));
  // Ends inside the size's varint.
  base::Bytes truncated = good;
  // The last byte is the size 64, 0x40. With the top bit set it becomes 0xC0, which announces a
  // further varint byte that is not there.
  truncated.back() |= 0x80;
  EXPECT_EQ(resolve(ValueType::Indirection, truncated),
            "error: Io(UnexpectedEof { path: \"\", message: \"could not read byte\" })");
  // A handle whose record lies elsewhere in the file fails its checks.
  EXPECT_EQ(resolve(ValueType::Indirection, vlog::BlobIndirection{{0, 1, 64}, 64}.encode()),
            "error: InvalidHeader(\"Blob\")");
  // The version lists no blob file 9: a damaged folder, refused with an error record.
  CaptureEvents log;
  EXPECT_EQ(resolve(ValueType::Indirection, vlog::BlobIndirection{{9, 0, 5}, 5}.encode()), "error: Unrecoverable");
  // The key is logged as its byte values, so "k" appears as [107].
  EXPECT_EQ(log.of("tavek_tree::blob_tree"),
            (std::vector<std::string>{fmt::format(
                "ERROR value handle (Slice([107]) => ValueHandle {{ blob_file_id: 9, offset: 0, on_disk_size: 5 }}) "
                "did not match any blob - this is a bug; version={}",
                v.id())}));

  // resolve_item: an error item passes through; a good one becomes key and user value.
  auto passed = tree.resolve_item(LsmTreeError(LsmTreeError::InvalidTrailer{}), v);
  EXPECT_EQ(passed.error().debug(), "InvalidTrailer");
  auto item = tree.resolve_item(InternalValue::from_components(b("k"), good, 5, ValueType::Indirection), v).value();
  EXPECT_EQ(item.first.chars(), "k");
  EXPECT_EQ(item.second.chars(), std::string(64, 'v'));
}

TEST_F(BlobTreeTest, DamagedBlobIsAChecksumMismatch) {
  {
    // The inner scope closes this tree before the file is altered, so the read further down comes
    // from a newly opened tree and meets the changed bytes.
    BlobTree tree = open();
    ASSERT_TRUE(blob_ingest(tree, {{"k", std::string(64, 'v')}}).ok());
  }
  const base::fs::Path path = kTreePath / "blobs" / "0";
  base::Bytes bytes = base::fs::read_file(env_.fs, path).value();
  // The offset skips the header and the one-byte key and lands inside the 64-byte value. Flipping
  // one bit turns 'v' into 'w' and leaves header and lengths intact, so the checksum is what must
  // catch it.
  bytes[vlog::BlobRecordHeader::kSize + 1 + 10] ^= 1;  // a byte of the stored value
  testing::put_file(env_.fs, path, bytes);
  CaptureEvents log;
  BlobTree tree = open();  // the version's checksum of the file is not checked at open
  const std::string got = read_value(tree, "k");
  EXPECT_TRUE(got.starts_with("error: ChecksumMismatch")) << got;
  ASSERT_EQ(log.of("tavek_tree::vlog::blob_file::reader").size(), 1u);
}

TEST_F(BlobTreeTest, FailingToCreateTheBlobFolderFailsTheOpen) {
  env_.fs.fail(FsOp::CreateDir, ENOSPC, /*skip=*/2);  // the tree folder and "tables" first
  auto opened = BlobTree::open(env_.fs, blob_config(env_));
  ASSERT_FALSE(opened.ok());
  // The file system's error code has to reach the caller unchanged.
  EXPECT_EQ(opened.error().get<LsmTreeError::Io>()->error.code(), ENOSPC);
}

TEST_F(BlobTreeTest, IngestionOfBothKindsThroughAnyIngestion) {
  struct Case {
    bool blob;
    std::vector<std::string> types;
  };
  // Both kinds get the same two values. The 5-byte one stays inline in either; the 100-byte one
  // becomes an indirection only in the blob tree.
  for (const Case& c : {Case{false, {"Value", "Value"}}, Case{true, {"Value", "Indirection"}}}) {
    SCOPED_TRACE(c.blob);
    TreeEnv env;
    Config config = c.blob ? blob_config(env) : env.config();
    AnyTree tree = std::move(config).open_any(env.fs).value();
    EXPECT_EQ(tree.is_blob_tree(), c.blob);
    // Makes the seqno drawn by the ingestion predictable: it is 10, so the entries are hidden from
    // a snapshot at 10 and visible at 11.
    env.seqno.set(10);
    AnyIngestion ingestion = AnyIngestion::create(tree).value();
    ASSERT_TRUE(ingestion.write(b("a"), b("short")).ok());
    ASSERT_TRUE(ingestion.write(b("b"), b(std::string(100, 'b'))).ok());
    // Keys must rise strictly, so repeating the last key stops the program instead of returning an
    // error. The refused write leaves no trace: finishing still succeeds and "b" keeps its first
    // value.
    EXPECT_EQ(stop_message([&] { (void)ingestion.write(b("b"), b("again")); }),
              "next key in ingestion must be greater than last key");
    ASSERT_TRUE(std::move(ingestion).finish().ok());
    for (size_t i = 0; i < 2; ++i) {
      const std::string key(1, char('a' + i));
      auto e = tree.tree().get_internal_entry(b(key), UINT64_MAX).value();
      EXPECT_EQ(debug_name(e->value_type()), c.types[i]);
    }
    // The user value either way, visible from the seqno above the drawn one.
    EXPECT_EQ(read_value(tree, "b"), std::string(100, 'b'));
    EXPECT_EQ(read_value(tree, "b", 10), "<none>");
    EXPECT_EQ(read_value(tree, "a", 11), "short");
  }
}

TEST_F(BlobTreeTest, EmptyBlobIngestionStillInstallsAVersion) {
  BlobTree tree = open();
  CaptureEvents log;
  ASSERT_TRUE(blob_ingest(tree, {}).ok());
  const version::Version v = tree.index().current_version();
  // The new tree starts at version 0, and the ingestion installs version 1 although it adds
  // neither a run nor a blob file.
  EXPECT_EQ(v.id(), 1u);
  EXPECT_EQ(v.level(0).run_count(), 0u);
  EXPECT_TRUE(v.blob_files().empty());
  // A seqno is drawn even when there is nothing to write, which moves the counter from 0 to 1.
  EXPECT_EQ(env_.seqno.get(), 1u);
  // Its empty table and blob files are gone.
  EXPECT_TRUE(names_in(env_.fs, kTreePath / "blobs").empty());
  EXPECT_TRUE(names_in(env_.fs, kTreePath / "tables").empty());
  EXPECT_EQ(log.of("tavek_tree::tree::ingest"),
            (std::vector<std::string>{"DEBUG Ingesting into tables in /tree/tables"}));
}

TEST_F(BlobTreeTest, AFolderOpensOnlyAsItsOwnKind) {
  struct Case {
    bool created_blob;
    const char* error;
  };
  const Case cases[] = {
      {true, "ERROR Tried to open a StandardTree, but the existing tree is of type BlobTree. This indicates a "
             "misconfiguration or corruption."},
      {false, "ERROR Tried to open a BlobTree, but the existing tree is of type StandardTree. This indicates a "
              "misconfiguration or corruption."},
  };
  for (const Case& c : cases) {
    TreeEnv env;
    // The tree returned here is a temporary, destroyed at the end of the statement, so the folder
    // is closed again before it is opened as the other kind.
    ASSERT_TRUE((c.created_blob ? blob_config(env) : env.config()).open_any(env.fs).ok());
    CaptureEvents log;
    auto reopened = (c.created_blob ? env.config() : blob_config(env)).open_any(env.fs);
    ASSERT_FALSE(reopened.ok());
    // Both mismatches return the same bare error. Which kind was expected and which was found
    // appears only in the log record.
    EXPECT_EQ(reopened.error().debug(), "Unrecoverable");
    EXPECT_EQ(log.of("tavek_tree::tree").back(), c.error);
  }
}

}  // namespace blob_tree_blob_tree_test
}  // namespace tavek::tree::blob_tree
