// Every single-bit flip and a set of truncations of small blob files, plain and LZ4: reopening
// gives the written properties or an error, every point read the written value or an error,
// and a scan the written keys and stored values or an error; never a stop, a crash or wrong
// data. (A record's seqno and value length lie outside its checksum, so a scan may hand them
// on changed; the point reader does not use the seqno, and a changed LZ4 length fails.)
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/vlog/blob_file_reader.h"
#include "tavek/tree/vlog/blob_file_scanner.h"
#include "tavek/tree/vlog/recovery.h"
#include "tavek/tree/vlog/testing/blob_fixture.h"

namespace tavek::tree::vlog {
namespace vlog_blob_file_corruption_test {

using base::fs::FaultFileSystem;
using testing::Record;

struct Sample {
  std::vector<Record> records = testing::sample_records();
  std::vector<ValueHandle> handles;
  std::vector<BlobScanEntry> scanned;
  FinishedBlobFile done;
  base::Bytes bytes;

  explicit Sample(CompressionType c) {
    FaultFileSystem fs;
    auto w = BlobFileWriter::create(fs, "/5", 5, 3, {c, false}).value();
    for (const auto& r : records) {
      const uint64_t offset = w.written_bytes();
      handles.push_back(
          {5, offset, w.write(base::as_bytes(r.key), r.seqno, base::as_bytes(r.value), uint32_t(r.value.size())).value()});
    }
    done = std::move(w).finish().value();
    bytes = base::fs::read_file(fs, "/5").value();
    auto scan = BlobFileScanner::create(fs, "/5", 5).value();
    while (auto e = scan.next().value()) scanned.push_back(*e);
  }
};

struct Outcome {
  int reopened = 0;
  int failed_reads = 0;
  int read_values = 0;
};

bool same_meta(const BlobFileMeta& a, const BlobFileMeta& b) {
  return a.created_at == b.created_at && a.key_min == b.key_min && a.key_max == b.key_max && a.id == b.id &&
         a.item_count == b.item_count && a.file_size == b.file_size && a.uncompressed_size == b.uncompressed_size &&
         a.compression == b.compression;
}

void check(const Sample& s, const base::Bytes& bytes, Outcome& out) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/blobs").ok());
  ASSERT_TRUE(fs.open("/blobs/5", base::fs::OpenMode::CreateNew).value()->write(bytes).ok());
  const CompressionType c = s.done.meta.compression;

  // Point reads straight from the file, with the handles the writer gave.
  {
    auto file = fs.open("/blobs/5", base::fs::OpenMode::Read).value();
    for (size_t i = 0; i < s.records.size(); ++i) {
      auto v = BlobFileReader::get(*file, c, base::as_bytes(s.records[i].key), s.handles[i]);
      if (!v.ok()) {
        (void)v.error().to_string();
        ++out.failed_reads;
        continue;
      }
      ASSERT_EQ(*v, s.records[i].value) << i;
      ++out.read_values;
    }
  }

  // Reopened as a version lists it, and read through the cache.
  const BlobFileEntry entry{5, s.done.checksum};
  auto r = recover_blob_files(fs, "/blobs", {&entry, 1}, 3, cache::DescriptorTable::create(2));
  if (r.ok()) {
    ++out.reopened;
    ASSERT_EQ(r->reopened.size(), 1u);
    ASSERT_TRUE(same_meta(r->reopened[0].meta(), s.done.meta));
    auto cache = cache::Cache::with_capacity_bytes(1 << 16);
    const BlobFile& file = r->reopened[0];
    auto lookup = [&](uint64_t id) { return id == 5 ? &file : nullptr; };
    for (size_t i = 0; i < s.records.size(); ++i) {
      auto v = get_or_read_blob(*cache, 3, lookup, "/blobs", base::as_bytes(s.records[i].key), s.handles[i]);
      if (!v.ok()) continue;
      ASSERT_TRUE(v->has_value());
      ASSERT_EQ(**v, s.records[i].value) << i;
    }
  } else {
    (void)r.error().to_string();
  }

  // A scan: the written keys and stored values in order, then the end, or an error.
  auto scan = BlobFileScanner::create(fs, "/blobs/5", 5).value();
  for (size_t i = 0;; ++i) {
    auto e = scan.next();
    if (!e.ok()) break;
    if (!e->has_value()) {
      ASSERT_EQ(i, s.scanned.size());
      break;
    }
    ASSERT_LT(i, s.scanned.size());
    ASSERT_EQ((*e)->key, s.scanned[i].key);
    ASSERT_EQ((*e)->stored_value, s.scanned[i].stored_value);
    ASSERT_EQ((*e)->offset, s.scanned[i].offset);
  }
}

TEST(BlobFileCorruption, EveryBitFlipGivesTheRightDataOrAnError) {
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    SCOPED_TRACE(debug_name(c));
    const Sample s(c);
    Outcome clean;
    check(s, s.bytes, clean);
    ASSERT_EQ(clean.reopened, 1);
    ASSERT_EQ(clean.failed_reads, 0);
    Outcome flipped;
    for (size_t pos = 0; pos < s.bytes.size(); ++pos) {
      for (int bit = 0; bit < 8; ++bit) {
        base::Bytes b = s.bytes;
        b[pos] ^= uint8_t(1 << bit);
        check(s, b, flipped);
        if (::testing::Test::HasFatalFailure()) {
          ADD_FAILURE() << "flip of bit " << bit << " at byte " << pos;
          return;
        }
      }
    }
    // Flips inside records fail their reads; flips elsewhere leave them readable.
    EXPECT_GT(flipped.failed_reads, 0);
    EXPECT_GT(flipped.read_values, 0);
    EXPECT_GT(flipped.reopened, 0);
  }
}

TEST(BlobFileCorruption, TruncationsGiveTheRightDataOrAnError) {
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    SCOPED_TRACE(debug_name(c));
    const Sample s(c);
    std::vector<size_t> lengths = {0, 1, 3, 4, 37, 38, 39, s.bytes.size() - 38, s.bytes.size() - 1};
    for (const auto& h : s.handles)
      for (int64_t d : {-1, 0, 1, 40}) lengths.push_back(size_t(int64_t(h.offset) + d < 0 ? 0 : int64_t(h.offset) + d));
    Outcome out;
    for (size_t len : lengths) {
      SCOPED_TRACE(len);
      base::Bytes b(s.bytes.begin(), s.bytes.begin() + long(std::min(len, s.bytes.size())));
      check(s, b, out);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    EXPECT_EQ(out.reopened, 0);  // every cut loses the trailer
    EXPECT_GT(out.read_values, 0);
  }
}

}  // namespace vlog_blob_file_corruption_test
}  // namespace tavek::tree::vlog
