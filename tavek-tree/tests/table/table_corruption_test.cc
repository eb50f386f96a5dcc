// Every single-bit flip, swaps of equal-sized blocks and a set of truncations of small tables:
// each open and read gives either the right data or an LsmTreeError, never a stop, a crash or
// wrong data; with the whole-file checksum verified, no damaged table opens at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "tavek/tree/table/meta_names.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/table/table_range.h"
#include "tavek/tree/table/testing/table_fixture.h"
#include "tavek/tree/testing/table_file.h"

namespace tavek::tree::table {
namespace table_table_corruption_test {

using base::fs::FaultFileSystem;
using testing::entry;
using tavek::tree::read_table_file;
using tavek::tree::TableFile;

std::vector<InternalValue> sample_entries() {
  std::vector<InternalValue> out;
  for (int i = 0; i < 24; ++i) {
    std::string key = "key" + std::to_string(100 + i);
    if (i % 5 == 0) out.push_back(entry(key, "new" + key, uint64_t(200 + i)));
    out.push_back(i % 7 == 3 ? entry(key, "", uint64_t(100 + i), ValueType::Tombstone)
                             : entry(key, "value-of-" + key, uint64_t(100 + i)));
  }
  return out;
}

std::string text(const InternalValue& v) {
  return std::string(v.user_key().chars()) + "@" + std::to_string(v.seqno()) + ":" +
         std::to_string(int(v.key.value_type)) + "=" + std::string(v.value.chars());
}

// The newest version of each key below `seqno`, as the table must answer.
std::optional<std::string> expected(const std::vector<InternalValue>& entries, std::string_view key, uint64_t seqno) {
  for (const auto& e : entries)
    if (e.user_key() == key && e.seqno() < seqno) return text(e);
  return std::nullopt;
}

// Opens the bytes as a table and reads everything; counts what failed. Any wrong answer is a
// test failure.
struct Outcome {
  int opened = 0;
  int failed_reads = 0;
};

// With `verified`, the table is opened with the writer's checksum verified, and its linked
// blob files (a section without a checksum of its own) must read back exactly.
void read_all(const base::Bytes& bytes, const std::vector<InternalValue>& entries, bool pin, Outcome& out,
              std::optional<Checksum> verified = std::nullopt) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.open("/1", base::fs::OpenMode::CreateNew).value()->write(bytes).ok());
  TableOpenOptions o;
  o.cache = cache::Cache::with_capacity_bytes(1 << 20);
  o.pin_index = pin;
  o.pin_filter = pin;
  o.verify_checksum = verified.has_value();
  o.checksum = verified.value_or(Checksum{});
  auto t = Table::recover(fs, "/1", o);
  if (!t.ok()) {
    (void)t.error().to_string();
    return;
  }
  ++out.opened;
  if (verified) {
    auto linked = t->list_blob_file_references();
    ASSERT_TRUE(linked.ok()) << linked.error().to_string();
    ASSERT_EQ(*linked, (std::vector<LinkedBlobFile>{{7, 3, 300, 120}}));
  }
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(std::string(e.user_key().chars()));
  keys.insert(keys.end(), {"", "key", "key1000", "zzz"});
  for (uint64_t seqno : {UINT64_MAX, uint64_t(203)}) {
    for (const auto& k : keys) {
      auto r = t->get(base::as_bytes(k), seqno, filter_key_hash(base::as_bytes(k)));
      if (!r.ok()) {
        ++out.failed_reads;
        continue;
      }
      auto want = expected(entries, k, seqno);
      ASSERT_EQ(r->has_value(), want.has_value()) << k;
      if (want) {
        ASSERT_EQ(text(**r), *want);
      }
    }
  }
  // A full scan, forward then backward, gives every entry in order or stops at an error,
  // with items that hold their bytes and with items lent from the blocks.
  for (int pass = 0; pass < 4; ++pass) {
    const bool back = pass % 2 == 1;
    std::vector<std::string> seen;
    auto range = t->range(Bound<Slice>::unbounded(), Bound<Slice>::unbounded());
    if (pass >= 2) range.borrow_items();
    bool failed = false;
    for (;;) {
      auto item = back ? range.next_back() : range.next();
      if (!item.ok()) {
        failed = true;
        break;
      }
      if (!*item) break;
      seen.push_back(text(**item));
    }
    if (failed) {
      ++out.failed_reads;
      continue;
    }
    if (back) std::reverse(seen.begin(), seen.end());
    std::vector<std::string> want;
    for (const auto& e : entries) want.push_back(text(e));
    ASSERT_EQ(seen, want);
  }
}

struct Layout {
  const char* name;
  bool partitioned;  // index and filter
  CompressionType compression;
  bool pin;
};

const Layout kLayouts[] = {
    {"full index, full filter", false, CompressionType::None, true},
    {"volatile index, full filter read on demand", false, CompressionType::None, false},
    {"partitioned index and filter, LZ4", true, CompressionType::Lz4, false},
};

// Written by the table writer in blocks of about 80 bytes of keys and values.
base::Bytes write_sample(const Layout& l, const std::vector<InternalValue>& entries, Checksum* sum = nullptr) {
  FaultFileSystem fs;
  testing::WriterSetup w;
  w.block_size = 80;
  w.partitioned_index = w.partitioned_filter = l.partitioned;
  w.compression = l.compression;
  w.linked_blob_files = {{7, 3, 300, 120}};
  const Checksum written = testing::write_table(fs, "/1", entries, w);
  if (sum) *sum = written;
  return base::fs::read_file(fs, "/1").value();
}

// Opened with the writer's checksum verified, a table with any flipped bit is refused at once,
// the linked blob files and the table version (which no block checksum covers) included.
TEST(TableCorruption, EveryBitFlipGivesTheRightDataOrAnError) {
  const auto entries = sample_entries();
  for (const bool verified : {false, true}) {
    for (const Layout& l : kLayouts) {
      SCOPED_TRACE(std::string(l.name) + (verified ? ", verified" : ""));
      Checksum sum;
      const base::Bytes good = write_sample(l, entries, &sum);
      const auto check = verified ? std::optional(sum) : std::nullopt;
      Outcome clean;
      read_all(good, entries, l.pin, clean, check);
      ASSERT_EQ(clean.opened, 1);
      ASSERT_EQ(clean.failed_reads, 0);
      Outcome flipped;
      for (size_t pos = 0; pos < good.size(); ++pos) {
        base::Bytes bad = good;
        bad[pos] ^= uint8_t(1u << (pos % 8));
        SCOPED_TRACE(pos);
        read_all(bad, entries, l.pin, flipped, check);
        if (::testing::Test::HasFatalFailure()) return;
      }
      if (verified) {
        EXPECT_EQ(flipped.opened, 0);
        continue;
      }
      // Most flips are caught when the table opens or when the damaged block is read.
      EXPECT_LT(flipped.opened, int(good.size()));
      EXPECT_GT(flipped.failed_reads, 0);
    }
  }
}

// Blocks of equal size exchanged in the file (each still a valid block, its own checksum
// intact): every read gives the right data or an error, and the swapped blocks are refused
// when reached. Data blocks in every layout, index partitions in the partitioned one.
TEST(TableCorruption, SwappedBlocksAreRefused) {
  const auto entries = testing::numbered_entries(60, 12);  // 16-byte entries, 5 a block
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    FaultFileSystem fs;
    testing::WriterSetup w;
    w.block_size = 80;
    w.partitioned_index = w.partitioned_filter = l.partitioned;
    w.compression = l.compression;
    testing::write_table(fs, "/1", entries, w);
    const TableFile file = read_table_file(fs, "/1");
    const base::Bytes good = file.bytes;
    std::vector<std::vector<BlockHandle>> groups = {{}};
    for (const auto& h : file.data_handles()) groups[0].push_back(h.handle);
    if (file.section("index")) {
      groups.emplace_back();
      const auto compression = CompressionType(file.meta_u8(meta::kCompressionIndex));
      for (const auto& p : file.index_at(file.section("tli")->pos, compression)) groups[1].push_back(p.handle);
    }
    int swaps = 0;
    for (const auto& handles : groups) {
      for (size_t i = 0; i + 1 < handles.size(); ++i) {
        const BlockHandle a = handles[i], b = handles[i + 1];
        if (a.size != b.size) continue;
        base::Bytes bad = good;
        std::copy_n(good.begin() + std::ptrdiff_t(a.offset.value), a.size, bad.begin() + std::ptrdiff_t(b.offset.value));
        std::copy_n(good.begin() + std::ptrdiff_t(b.offset.value), b.size, bad.begin() + std::ptrdiff_t(a.offset.value));
        SCOPED_TRACE(a.debug());
        Outcome out;
        read_all(bad, entries, l.pin, out);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(out.opened, 1);
        EXPECT_GT(out.failed_reads, 0);
        ++swaps;
      }
    }
    EXPECT_GE(swaps, 5);
  }
}

TEST(TableCorruption, TruncatedFilesGiveTheRightDataOrAnError) {
  const auto entries = sample_entries();
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const base::Bytes good = write_sample(l, entries);
    Outcome out;
    for (size_t len : {size_t(0), size_t(1), size_t(37), size_t(38), size_t(100), good.size() / 2, good.size() - 100,
                       good.size() - 39, good.size() - 38, good.size() - 37, good.size() - 1}) {
      SCOPED_TRACE(len);
      read_all(base::Bytes(good.begin(), good.begin() + std::ptrdiff_t(len)), entries, l.pin, out);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(out.opened, 0);
  }
}

}  // namespace table_table_corruption_test
}  // namespace tavek::tree::table
