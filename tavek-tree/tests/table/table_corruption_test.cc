// Every single-bit flip and a set of truncations of small tables: each open and read gives
// either the right data or an LsmTreeError, never a stop, a crash or wrong data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "table_fixture.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/table/table_range.h"

namespace tavek::tree::table {
namespace {

using base::fs::FaultFileSystem;
using testing::entry;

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

void read_all(const base::Bytes& bytes, const std::vector<InternalValue>& entries, bool pin, Outcome& out) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.open("/1", base::fs::OpenMode::CreateNew).value()->write(bytes).ok());
  TableOpenOptions o;
  o.cache = cache::Cache::with_capacity_bytes(1 << 20);
  o.pin_index = pin;
  o.pin_filter = pin;
  auto t = Table::recover(fs, "/1", o);
  if (!t.ok()) {
    (void)t.error().to_string();
    return;
  }
  ++out.opened;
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
  // A full scan, forward then backward, gives every entry in order or stops at an error.
  for (bool back : {false, true}) {
    std::vector<std::string> seen;
    auto range = t->range(Bound<Slice>::unbounded(), Bound<Slice>::unbounded());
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
base::Bytes write_sample(const Layout& l, const std::vector<InternalValue>& entries) {
  FaultFileSystem fs;
  testing::WriterSetup w;
  w.block_size = 80;
  w.partitioned_index = w.partitioned_filter = l.partitioned;
  w.compression = l.compression;
  w.linked_blob_files = {{7, 3, 300, 120}};
  testing::write_table(fs, "/1", entries, w);
  return base::fs::read_file(fs, "/1").value();
}

TEST(TableCorruption, EveryBitFlipGivesTheRightDataOrAnError) {
  const auto entries = sample_entries();
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const base::Bytes good = write_sample(l, entries);
    Outcome clean;
    read_all(good, entries, l.pin, clean);
    ASSERT_EQ(clean.opened, 1);
    ASSERT_EQ(clean.failed_reads, 0);
    Outcome flipped;
    for (size_t pos = 0; pos < good.size(); ++pos) {
      base::Bytes bad = good;
      bad[pos] ^= uint8_t(1u << (pos % 8));
      SCOPED_TRACE(pos);
      read_all(bad, entries, l.pin, flipped);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Most flips are caught when the table opens or when the damaged block is read.
    EXPECT_LT(flipped.opened, int(good.size()));
    EXPECT_GT(flipped.failed_reads, 0);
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

}  // namespace
}  // namespace tavek::tree::table
