/*
 * Checks what the table writer puts on disk, what it counts and how it fails, by writing entries
 * through it and reading the file back. Each writer goes through one cycle: create opens the file,
 * write takes entries in key order with the newest version first, and finish consumes the writer,
 * giving the finished table or nothing when no entry came. Most tests use an in-process file
 * system that can inject faults; the checksum test uses the real one. Many expected block counts
 * rest on the sizes of the sequential entries (16-byte keys, 100-byte values by default) and on
 * the default block size, so changing either shifts those numbers.
 */
#include "tavek/tree/table/writer.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include "base/fs/fault_file_system.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/testing/stop_testing.h"
#include "base/testing/temp_dir.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/filter.h"
#include "tavek/tree/table/meta_names.h"
#include "tavek/tree/testing/table_file.h"

namespace tavek::tree::table {
namespace table_writer_test {

using base::Bytes;
using base::fs::FaultFileSystem;
using base::fs::FsOp;
using VT = ValueType;

using Configure = std::function<void(TableWriter&)>;

// Takes a writer through its whole cycle at initial level 0. The configure hook runs before the
// first write, so anything it registers is in place when finish lays out the sections. A refused
// write is only recorded and the loop goes on, which is why tests that expect errors drive the
// writer themselves. The result is empty when there were no entries.
std::optional<FinishedTable> write_table(base::fs::FileSystem& fs, const base::fs::Path& path,
                                         const std::vector<InternalValue>& entries,
                                         const TableWriteOptions& options = {}, const Configure& configure = {},
                                         uint64_t table_id = 7) {
  auto w = TableWriter::create(fs, path, table_id, 0, options).value();
  if (configure) configure(w);
  for (const auto& e : entries) EXPECT_TRUE(w.write(e).ok());
  return std::move(w).finish().value();
}

// Key, seqno, type and value of every entry, for comparisons with readable failures.
std::vector<std::string> describe(const std::vector<InternalValue>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(fmt::format("{}:{}:{}:{}", e.user_key().chars(), e.seqno(), int(e.value_type()), e.value.chars()));
  return out;
}

// Integer properties and blob file links are stored as eight little-endian bytes; expected values
// are built here in the same form, so the comparison is of raw bytes and not of decoded numbers.
Bytes le64(uint64_t v) {
  Bytes b(8);
  base::store_le64(b.data(), v);
  return b;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each option that partitions the index or the filter adds one section, and a filter of zero bits
// drops its section altogether. The names are compared as a full ordered list, so an extra, absent
// or moved section fails the case.
TEST(TableWriter, SectionsInOrder) {
  struct Case {
    const char* name;
    std::function<void(TableWriteOptions&)> configure;
    std::vector<LinkedBlobFile> blob_files;
    std::vector<std::string> sections;
    // Expected values of the block count properties. With a partitioned index the count is that of
    // the partitions, 139 data blocks / 64 rounded up to 3, without the top-level block in "tli";
    // in the full form that single block is the one counted.
    uint64_t index_blocks;
    uint64_t filter_blocks;
  };
  const std::vector<Case> cases = {
      {"full forms", {}, {}, {"data", "tli", "filter", "table_version", "meta"}, 1, 1},
      {"partitioned index", [](TableWriteOptions& o) { o.partitioned_index = true; }, {},
       {"data", "index", "tli", "filter", "table_version", "meta"}, 3, 1},
      {"partitioned filter", [](TableWriteOptions& o) { o.partitioned_filter = true; }, {},
       {"data", "tli", "filter", "filter_tli", "table_version", "meta"}, 1, 2},
      {"both partitioned", [](TableWriteOptions& o) { o.partitioned_index = o.partitioned_filter = true; }, {},
       {"data", "index", "tli", "filter", "filter_tli", "table_version", "meta"}, 3, 2},
      {"no filter", [](TableWriteOptions& o) { o.bloom_policy = BloomConstructionPolicy::bits_per_key(0.0f); }, {},
       {"data", "tli", "table_version", "meta"}, 1, 0},
      {"linked blob files", {}, {{3, 1, 2, 3}},
       {"data", "tli", "filter", "linked_blob_files", "table_version", "meta"}, 1, 1},
  };
  // 5000 entries of 116 bytes: 36 per block, 139 blocks, so 3 index partitions of 64. At 10
  // bits per key a 4096-byte filter partition takes 3277 keys: 2 partitions.
  const auto entries = sequential_entries(5000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    TableWriteOptions options;
    // Cases that keep the defaults hold an empty std::function, and calling one throws, hence the
    // test before the call.
    if (c.configure) c.configure(options);
    // The hook is called in every case, mostly with an empty list, so these cases also show that
    // an empty list produces no "linked_blob_files" section.
    auto done = write_table(fs, "/7", entries, options, [&](TableWriter& w) { w.add_linked_blob_files(c.blob_files); });
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->table_id, 7u);
    const TableFile t = read_table_file(fs, "/7");
    EXPECT_EQ(t.section_names(), c.sections);
    // Back to back from offset 0; "file_size" is where the first index section begins.
    uint64_t at = 0;
    // Each section has to begin where the previous one ended; a gap or an overlap shows up at the
    // section right after it.
    for (const auto& s : t.sections) {
      EXPECT_EQ(s.pos, at) << s.name;
      at += s.len;
    }
    // The property covers the data section alone, not the whole file. It is therefore also the
    // offset of the second section and stays below the number of bytes on disk.
    EXPECT_EQ(t.meta_u64(meta::kFileSize), t.sections[0].len);
    EXPECT_EQ(t.sections[1].pos, t.meta_u64(meta::kFileSize));
    EXPECT_LT(t.meta_u64(meta::kFileSize), t.bytes.size());
    EXPECT_EQ(t.meta_u64(meta::kBlockCountData), 139u);
    EXPECT_EQ(t.meta_u64(meta::kBlockCountIndex), c.index_blocks);
    EXPECT_EQ(t.meta_u64(meta::kBlockCountFilter), c.filter_blocks);
    const auto version = t.section_bytes("table_version");
    // The section is a single byte holding the format version, the same 3 that the table version
    // property carries.
    EXPECT_EQ(Bytes(version.begin(), version.end()), Bytes{0x03});
    EXPECT_EQ(describe(t.entries()), describe(entries));
  }
}

// The section is a 32-bit count followed by four 64-bit integers per blob file, in field order,
// all little-endian: 4 + 2 x 32 = 68 bytes here. The links arrive in two calls, so the second must
// append to the first and not replace it.
TEST(TableWriter, LinkedBlobFilesLayout) {
  FaultFileSystem fs;
  write_table(fs, "/t", sequential_entries(3), {}, [](TableWriter& w) {
    w.add_linked_blob_files({{9, 2, 300, 150}});
    w.add_linked_blob_files({{0x0102030405060708, 1, 1u << 31, 7}});
  });
  const TableFile t = read_table_file(fs, "/t");
  const auto s = t.section_bytes("linked_blob_files");
  Bytes want = {2, 0, 0, 0};
  // The id 0x0102030405060708 has eight different bytes, so any swap of byte order is visible, and
  // 1 << 31 would show a 32-bit value being sign-extended on its way to 64 bits.
  for (uint64_t v : {9ull, 2ull, 300ull, 150ull, 0x0102030405060708ull, 1ull, 1ull << 31, 7ull}) {
    const Bytes b = le64(v);
    want.insert(want.end(), b.begin(), b.end());
  }
  EXPECT_EQ(Bytes(s.begin(), s.end()), want);
}

TEST(TableWriter, MetaPropertiesInOrderWithTheirBytes) {
  // Counting cases: b has a WeakTombstone then a Value (reclaimable) then another Value (not);
  // c a Tombstone then a Value (not reclaimable); d's WeakTombstone is followed by another
  // key's Value; g's WeakTombstone by an Indirection (not a Value).
  const std::vector<InternalValue> entries = {
      test_entry("a", "value-a", 10),
      test_entry("b", "", 9, VT::WeakTombstone), test_entry("b", "value-b8", 8), test_entry("b", "value-b7", 7),
      test_entry("c", "", 6, VT::Tombstone), test_entry("c", "value-c5", 5),
      test_entry("d", "", 4, VT::WeakTombstone),
      test_entry("e", "value-e", 3),
      test_entry("g", "", 12, VT::WeakTombstone), test_entry("g", "indirect", 11, VT::Indirection),
  };
  FaultFileSystem fs;
  // Clock readings taken before the writer exists and after it has finished bracket the creation
  // time, which can't be predicted exactly.
  const uint64_t before = base::platform::wall_clock_nanos();
  TableWriteOptions options;
  // Such a small limit gives several blocks from ten entries, so the block count and the two size
  // sums below are not trivially those of one block.
  options.data_block_size = 20;
  options.data_restart_interval = 8;
  options.index_restart_interval = 1;
  options.hash_ratio = 0.75f;
  options.data_compression = CompressionType::Lz4;
  options.index_compression = CompressionType::Lz4;
  auto w = TableWriter::create(fs, "/42", 42, 3, options).value();
  for (const auto& e : entries) ASSERT_TRUE(w.write(e).ok());
  ASSERT_TRUE(std::move(w).finish().value().has_value());
  const uint64_t after = base::platform::wall_clock_nanos();

  const TableFile t = read_table_file(fs, "/42");
  const auto handles = t.data_handles();
  // Two different sums over the same blocks: user_data adds the payload lengths before
  // compression, file_size the bytes the blocks take up on disk. With Lz4 on, mixing up the two
  // properties would show.
  uint64_t user_data = 0, file_size = 0;
  for (const auto& h : handles) {
    auto [block, size] = t.block_at(h.handle.offset.value, CompressionType::Lz4);
    EXPECT_EQ(block.header.block_type, BlockType::Data);
    user_data += block.header.uncompressed_length;
    file_size += size;
  }
  // Cut once keys and values reach 20 bytes: a b b b (27) | c c d e g (20) | g.
  ASSERT_EQ(handles.size(), 3u);

  const auto m = t.meta();
  std::vector<std::string> names;
  for (const auto& [n, v] : m) names.push_back(n);
  // Property names are compared as a list against the shared table of names, which fixes both the
  // set and its order within the block.
  EXPECT_EQ(names, std::vector<std::string>(meta::kAll.begin(), meta::kAll.end()));

  // The loop further down reads m by the positions of want, so this has to stop the test first if
  // fewer than the 29 expected properties are present.
  ASSERT_EQ(m.size(), 29u);
  const Bytes created = t.meta_value(meta::kCreatedAt).value();
  ASSERT_EQ(created.size(), 16u);
  // The creation time is a 16-byte little-endian integer of nanoseconds. The clock's value fits in
  // the low eight bytes, so the high eight must be zero.
  EXPECT_EQ(base::load_le64(created.data() + 8), 0u);
  EXPECT_GE(base::load_le64(created.data()), before);
  EXPECT_LE(base::load_le64(created.data()), after);

  // Weak tombstones count as tombstones too: those of b, d and g plus the plain one of c make 4,
  // of which 3 are weak. The ten entries have six distinct keys, a, b, c, d, e and g, and seqnos
  // from 3 to 12; the largest belongs to the last key, so the range can't be taken from the first
  // entry.
  const std::vector<std::pair<std::string_view, Bytes>> want = {
      {meta::kBlockCountData, le64(3)},
      {meta::kBlockCountFilter, le64(1)},
      {meta::kBlockCountIndex, le64(1)},
      {meta::kChecksumType, {0}},
      {meta::kCompressionData, {1}},
      {meta::kCompressionIndex, {1}},
      {meta::kCrateVersion, text("3.1.9")},
      {meta::kCreatedAt, created},
      {meta::kDataBlockHashRatio, {0x00, 0x00, 0x40, 0x3F}},  // 0.75f
      {meta::kFileSize, le64(file_size)},
      {meta::kFilterHashType, {0}},
      {meta::kIndexKeysHaveSeqno, {1}},
      {meta::kInitialLevel, {3}},
      {meta::kItemCount, le64(10)},
      {meta::kKeyMax, text("g")},
      {meta::kKeyMin, text("a")},
      {meta::kKeyCount, le64(6)},
      {meta::kPrefixTruncationData, {1}},
      {meta::kPrefixTruncationIndex, {1}},
      {meta::kRestartIntervalData, {8}},
      {meta::kRestartIntervalIndex, {1}},
      {meta::kSeqnoMax, le64(12)},
      {meta::kSeqnoMin, le64(3)},
      {meta::kTableId, le64(42)},
      {meta::kTableVersion, {3}},
      {meta::kTombstoneCount, le64(4)},
      {meta::kUserDataSize, le64(user_data)},
      {meta::kWeakTombstoneCount, le64(3)},
      {meta::kWeakTombstoneReclaimable, le64(1)},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m[i].first, want[i].first);
    EXPECT_EQ(m[i].second, want[i].second) << want[i].first;
  }

  // The META block: type Meta, never compressed, restart interval 1, no hash index.
  auto [meta_block, meta_size] = t.block_at(t.section("meta")->pos, CompressionType::None);
  EXPECT_EQ(meta_block.header.block_type, BlockType::Meta);
  // Equal stored and uncompressed lengths confirm that the Lz4 setting for data and index blocks
  // does not reach this block.
  EXPECT_EQ(meta_block.header.data_length, meta_block.header.uncompressed_length);
  // The section is exactly one block, with nothing before or after it.
  EXPECT_EQ(meta_size, t.section("meta")->len);
  auto meta_data = DataBlock::open(meta_block).value();
  EXPECT_EQ(meta_data.trailer().restart_interval, 1);
  EXPECT_EQ(meta_data.trailer().hash_index_length, 0u);
  // The data blocks do carry the hash index they were asked for.
  auto first = DataBlock::open(t.block_at(0, CompressionType::Lz4).first).value();
  EXPECT_EQ(first.trailer().restart_interval, 8);
  EXPECT_GT(first.trailer().hash_index_length, 0u);
  EXPECT_EQ(describe(t.entries()), describe(entries));
}

// Walks the data section by adding up block sizes and checks that the index agrees at each step.
// Entries of 16 + 37 = 53 bytes fill a block at the 78th (78 x 53 = 4134), so there are 13 blocks
// and the last one is only partly full.
TEST(TableWriter, DataBlockHandles) {
  FaultFileSystem fs;
  const auto entries = sequential_entries(1000, 37);
  write_table(fs, "/t", entries);
  const TableFile t = read_table_file(fs, "/t");
  const auto handles = t.data_handles();
  ASSERT_EQ(handles.size(), t.meta_u64(meta::kBlockCountData));
  uint64_t at = 0;
  size_t seen = 0;
  for (const auto& h : handles) {
    EXPECT_EQ(h.handle.offset.value, at);
    auto [block, size] = t.block_at(at, CompressionType::None);
    // A handle's size takes in the 33 header bytes as well as the stored payload, so a reader can
    // fetch the whole block with one read.
    EXPECT_EQ(h.handle.size, block.header.data_length + 33);
    EXPECT_EQ(h.handle.size, size);
    // End key and seqno of the block's last entry.
    auto data = DataBlock::open(block).value();
    auto it = data.iter();
    // The index key must be that of the last entry, since a lookup picks the first block whose end
    // key is not below the one sought. Reading from the back gets it without a scan; the count
    // below uses a fresh iterator because this one has already given up an entry.
    auto last = it.materialize(*it.next_back());
    EXPECT_EQ(h.end_key, last.user_key());
    EXPECT_EQ(h.seqno, last.seqno());
    at += size;
    auto it2 = data.iter();
    while (it2.next()) ++seen;
  }
  // The blocks have to fill the data section completely, and together hold each entry once.
  EXPECT_EQ(at, t.meta_u64(meta::kFileSize));
  EXPECT_EQ(seen, entries.size());
  EXPECT_EQ(t.meta_u64(meta::kItemCount), entries.size());
}

// The size estimate is the sum of user key and value lengths, without any encoding overhead, and
// it is compared with the limit after an entry has been added. A block can thus exceed the limit
// by up to one entry, and an entry larger than the limit still gets a block.
TEST(TableWriter, BlockCutAfterTheEntryThatReachesTheBlockSize) {
  struct Case {
    size_t value_len;  // keys are 16 bytes
    size_t n;
    uint32_t block_size;
    std::vector<size_t> per_block;
  };
  // Worked example for 984-byte values: four entries make 4000, below 4096, so the block stays
  // open; the fifth makes 5000 and closes it. Twelve entries give 5, 5 and 2, the rest being
  // written out by finish.
  const std::vector<Case> cases = {
      {4080, 3, 4096, {1, 1, 1}},  // 4096 each: one per block
      {5000, 3, 4096, {1, 1, 1}},
      {1008, 8, 4096, {4, 4}},     // the 4th brings the estimate to exactly 4096
      {1007, 9, 4096, {5, 4}},     // 4 x 1023 = 4092: the 5th cuts
      {984, 12, 4096, {5, 5, 2}},  // 5 x 1000
      {0, 7, 32, {2, 2, 2, 1}},    // keys alone count
      {100, 3, 0, {1, 1, 1}},      // block size 0: every entry spills
      {100, 3, 4u << 20, {3}},     // the largest block size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value_len << " x " << c.n << " in " << c.block_size);
    FaultFileSystem fs;
    TableWriteOptions options;
    options.data_block_size = c.block_size;
    write_table(fs, "/t", sequential_entries(c.n, c.value_len), options);
    const TableFile t = read_table_file(fs, "/t");
    std::vector<size_t> per_block;
    for (const auto& h : t.data_handles()) {
      auto data = DataBlock::open(t.block_at(h.handle.offset.value, CompressionType::None).first).value();
      auto it = data.iter();
      size_t n = 0;
      while (it.next()) ++n;
      per_block.push_back(n);
    }
    EXPECT_EQ(per_block, c.per_block);
  }
}

// Several versions of a key sit next to each other, so a key is counted when it differs from the
// one before. Counting entries instead would size the filter for 3 keys in the first case, where
// there is 1.
TEST(TableWriter, VersionsCountOnceForKeysAndTheFilter) {
  // The full filter is sized by the keys it received: one per distinct user key.
  struct Case {
    const char* name;
    std::vector<InternalValue> entries;
    uint64_t items, keys;
  };
  const std::vector<Case> cases = {
      {"three versions", {test_entry("k", "3", 3), test_entry("k", "2", 2), test_entry("k", "", 1, VT::Tombstone)}, 3, 1},
      {"two keys", {test_entry("j", "1", 9), test_entry("k", "3", 3), test_entry("k", "2", 2)}, 3, 2},
      {"distinct", {test_entry("a", "", 1), test_entry("b", "", 1), test_entry("c", "", 1), test_entry("d", "", 1)}, 4, 4},
  };
  // The two policies derive the filter's size from the key count in different ways, so both are
  // run over the same cases.
  for (auto policy : {BloomConstructionPolicy::bits_per_key(10.0f), BloomConstructionPolicy::false_positive_rate(0.01f)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " " << policy.debug());
      FaultFileSystem fs;
      TableWriteOptions options;
      options.bloom_policy = policy;
      write_table(fs, "/t", c.entries, options);
      const TableFile t = read_table_file(fs, "/t");
      EXPECT_EQ(t.meta_u64(meta::kItemCount), c.items);
      EXPECT_EQ(t.meta_u64(meta::kKeyCount), c.keys);
      // No hashes are added to this builder: the filter's length depends on the policy and the key
      // count alone, and only lengths are compared. Membership is tested on the written filter
      // below.
      const Bytes want = StandardBloomBuilder::with_policy(policy, c.keys).build();
      auto [filter, size] = t.block_at(t.section("filter")->pos, CompressionType::None);
      EXPECT_EQ(filter.header.block_type, BlockType::Filter);
      EXPECT_EQ(filter.data.size(), want.size());
      for (const auto& e : c.entries)
        EXPECT_TRUE(bloom_may_contain(filter.data, filter_key_hash(e.user_key())).value());
    }
  }
}

// create already makes the file, so finish has to delete it again when no entry was written, and
// it reports this with an empty result instead of an error. Partitioning and compression are
// switched on to show that their writers put nothing out either.
TEST(TableWriter, EmptyTableLeavesNoFile) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/t").ok());
  TableWriteOptions options;
  options.partitioned_index = options.partitioned_filter = true;
  options.data_compression = CompressionType::Lz4;
  auto w = TableWriter::create(fs, "/t/1", 1, 0, options).value();
  EXPECT_TRUE(fs.exists("/t/1"));
  EXPECT_EQ(std::move(w).finish().value(), std::nullopt);
  EXPECT_FALSE(fs.exists("/t/1"));
  EXPECT_TRUE(fs.list_dir("/t").value().empty());
}

// The checksum must cover every byte of the finished file, including what follows the data, so it
// is recomputed from the file as read back.
TEST(TableWriter, ChecksumIsTheXxh3OfTheFileAndThePathIsAbsolute) {
  TempDir dir;
  auto& fs = base::fs::posix_file_system();
  for (auto compression : {CompressionType::None, CompressionType::Lz4}) {
    // One file name per compression type, because create refuses a path that already exists.
    const auto path = dir.path() / fmt::format("{}", int(compression));
    TableWriteOptions options;
    options.data_compression = compression;
    auto w = TableWriter::create(fs, dir.path() / "." / path.filename(), 5, 0, options).value();
    // The path given contained a "." component, which must be gone from the writer's own.
    // canonical needs an existing file, and create has made it by this point.
    EXPECT_EQ(w.path(), std::filesystem::canonical(path));
    for (const auto& e : sequential_entries(3000)) ASSERT_TRUE(w.write(e).ok());
    auto done = std::move(w).finish().value().value();
    const Bytes file = base::fs::read_file(fs, path).value();
    // Independent of the engine's hashing layer: the library's one-shot XXH3-128.
    const XXH128_hash_t want = XXH3_128bits(file.data(), file.size());
    EXPECT_EQ(done.checksum.value, base::make_u128(want.high64, want.low64));
    EXPECT_EQ(done.table_id, 5u);
  }
}

// An error must come back from the call during which it happened, with its error code intact.
// Unlike an empty table, a failed one is not deleted by the writer.
TEST(TableWriter, IoErrorsAreReturnedAndLeaveThePartialFile) {
  const auto entries = sequential_entries(2000);  // about 260 KB: the 65535-byte buffer spills while writing
  struct Case {
    const char* name;
    FsOp op;
    // Number of matching calls that succeed before the failing one. Writes reach the file system
    // only when the buffer spills: about 260 KB through 65535 bytes gives at most four during the
    // entries, so letting four pass puts the failure in finish.
    uint64_t skip;
    bool fails_in_write;  // else in finish
  };
  const std::vector<Case> cases = {
      {"first buffer spill", FsOp::Write, 0, true},
      {"later buffer spill", FsOp::Write, 2, true},
      {"index section", FsOp::Write, 4, false},
      {"sync", FsOp::SyncAll, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    auto w = TableWriter::create(fs, "/t", 1, 0).value();
    // Armed after create, so that the calls made while opening the file neither fail nor use up
    // the skip count.
    fs.fail(c.op, ENOSPC, c.skip);
    bool write_failed = false;
    for (const auto& e : entries) {
      auto r = w.write(e);
      if (!r.ok()) {
        // Asserted, not expected, because the next line dereferences the pointer.
        ASSERT_NE(r.error().get<LsmTreeError::Io>(), nullptr);
        EXPECT_EQ(r.error().get<LsmTreeError::Io>()->error.code(), ENOSPC);
        write_failed = true;
        break;
      }
    }
    EXPECT_EQ(write_failed, c.fails_in_write);
    // finish is tried only when all writes were accepted; after a failed write the test abandons
    // the writer.
    if (!write_failed) {
      auto r = std::move(w).finish();
      ASSERT_FALSE(r.ok());
      ASSERT_NE(r.error().get<LsmTreeError::Io>(), nullptr);
      EXPECT_EQ(r.error().get<LsmTreeError::Io>()->error.code(), ENOSPC);
    }
    EXPECT_TRUE(fs.exists("/t"));
  }
}

// Covers the two ends of the cycle, opening the file and deleting it. The injected faults hit one
// call each, which is why "/v" can be created after the failed open of "/u".
TEST(TableWriter, CreateAndRemoveErrors) {
  FaultFileSystem fs;
  // An existing file is never replaced.
  ASSERT_TRUE(fs.open("/t", base::fs::OpenMode::CreateNew).value()->write(text("keep")).ok());
  auto exists = TableWriter::create(fs, "/t", 1, 0);
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().get<LsmTreeError::Io>()->error.code(), EEXIST);
  // The refusal must come before anything is truncated or written, so the old contents are still
  // there.
  EXPECT_EQ(base::fs::read_file(fs, "/t").value(), text("keep"));

  fs.fail(FsOp::Open, EIO);
  auto failed = TableWriter::create(fs, "/u", 1, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().get<LsmTreeError::Io>()->error.code(), EIO);

  // Removing an empty table's file can fail too.
  auto w = TableWriter::create(fs, "/v", 1, 0).value();
  fs.fail(FsOp::RemoveFile, EACCES);
  // No entry was written, so finish takes the path that deletes the file, and the failure of that
  // deletion must reach the caller.
  auto r = std::move(w).finish();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().get<LsmTreeError::Io>()->error.code(), EACCES);
}

// The limit is inclusive: 4 MiB passes and one byte more stops the program, where a bad index
// restart interval returns an error. The check comes before the file is opened, so nothing is left
// at "/u".
TEST(TableWriter, DataBlockSizeLimit) {
  FaultFileSystem fs;
  TableWriteOptions options;
  options.data_block_size = 4u << 20;
  EXPECT_EQ(stop_message([&] { (void)TableWriter::create(fs, "/t", 1, 0, options).value(); }), "<no stop>");
  options.data_block_size = (4u << 20) + 1;
  EXPECT_EQ(stop_message([&] { (void)TableWriter::create(fs, "/u", 1, 0, options); }),
            "data block size must be <= 4 MiB");
  EXPECT_FALSE(fs.exists("/u"));
}

// The reader refuses any index restart interval but 1, so the writer never produces one.
TEST(TableWriter, RefusesAnIndexRestartIntervalTheReaderRefuses) {
  // Values on both sides of 1, with 0 and 255 as the ends of the 8-bit range.
  for (uint8_t interval : {0, 2, 16, 255}) {
    SCOPED_TRACE(int(interval));
    FaultFileSystem fs;
    TableWriteOptions options;
    options.index_restart_interval = interval;
    auto w = TableWriter::create(fs, "/t", 1, 0, options);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().to_string(),
              "LsmTreeError: Io(InvalidInput { op: \"create table writer\", path: \"\", message: \"index block "
              "restart interval must be 1\" })");
    // The options are refused before the file is opened, so there is nothing for the caller to
    // clean up.
    EXPECT_FALSE(fs.exists("/t"));
  }
}

// Fixes the text and order of the writer's log events. Blocks round up: 100 / 36 gives 3 and 12000
// / 19 gives 632. The MiB figure is cut down to a whole number, so 11.6 KB reads as 0 and 2.6 MB
// as 2.
TEST(TableWriter, Events) {
  auto events = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(events);
  FaultFileSystem fs;
  // 116-byte entries: 36 per block; 216-byte entries: 19 per block, 2.6 MB in all.
  write_table(fs, "/t", sequential_entries(100), {}, {}, 7);
  write_table(fs, "/big", sequential_entries(12000, 200), {}, {}, 8);
  // The receiver is shared by the whole process; it is taken out before the checks so that later
  // tests don't log into this one's list.
  base::log::set_receiver(nullptr);
  std::vector<std::string> texts;
  // Other modules may log during the same writes, so only events with the writer's own target are
  // kept.
  for (const auto& e : events->events())
    if (e.target == "tavek_tree::table::writer") texts.push_back(fmt::format("{} {}", base::log::level_name(e.level), e.text));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "TRACE Finishing index writer",
                       "TRACE Finishing filter writer",
                       "DEBUG Written 100 items in 3 blocks into new table file #7, written 0 MiB",
                       "TRACE Finishing index writer",
                       "TRACE Finishing filter writer",
                       "DEBUG Written 12000 items in 632 blocks into new table file #8, written 2 MiB",
                   }));
}

}  // namespace table_writer_test
}  // namespace tavek::tree::table
