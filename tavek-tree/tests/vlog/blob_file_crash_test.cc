// Power cuts at every file-system call of writing blob files: each call in turn fails and the
// power goes at once; the folder is then recovered as the version would list it (the files a
// successful finish returned, else none). Recovery must succeed, reopen exactly the listed
// files with every value readable, and report everything else as an orphan.
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/vlog/blob_file_multi_writer.h"
#include "tavek/tree/vlog/blob_file_reader.h"
#include "tavek/tree/vlog/recovery.h"

namespace tavek::tree::vlog {
namespace vlog_blob_file_crash_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;

struct Written {
  bool ok = false;
  std::vector<BlobFileEntry> entries;  // what the version would list
  std::vector<std::pair<std::string, ValueHandle>> handles;
};

std::string value_of(int i) { return fmt::format("value {} ", i) + std::string(size_t(i * 7), char('a' + i)); }

// Three files of about 100 bytes of records, with LZ4 on the odd runs.
Written write_files(FaultFileSystem& fs, CompressionType c) {
  Written out;
  BlobWriterOptions o;
  o.target_size = 100;
  o.mode.compression = c;
  auto w = BlobFileMultiWriter::create(fs, SequenceNumberCounter(1), "/tree/blobs", 3, cache::DescriptorTable::create(8), o);
  if (!w.ok()) return out;
  for (int i = 0; i < 6; ++i) {
    const std::string key = fmt::format("key{}", i);
    auto h = w->write(base::as_bytes(key), uint64_t(i), base::as_bytes(value_of(i)));
    if (!h.ok()) return out;
    out.handles.push_back({key, *h});
  }
  auto files = std::move(*w).finish();
  if (!files.ok()) return out;
  for (const auto& f : *files) out.entries.push_back({f.id(), f.checksum()});
  out.ok = true;
  return out;
}

void prepare(FaultFileSystem& fs) {
  ASSERT_TRUE(fs.create_dir_all("/tree/blobs").ok());
  ASSERT_TRUE(fs.sync_dir("/").ok());
  ASSERT_TRUE(fs.sync_dir("/tree").ok());
}

void recover_and_compare(FaultFileSystem& fs, const Written& w) {
  fs.clear_faults();
  fs.power_cut();
  auto r = recover_blob_files(fs, "/tree/blobs", w.entries, 3, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->reopened.size(), w.entries.size());
  for (const auto& e : w.entries) {
    bool found = false;
    for (const auto& f : r->reopened) found |= f.id() == e.id && f.checksum() == e.checksum;
    ASSERT_TRUE(found) << e.id;
  }
  auto cache = cache::Cache::with_capacity_bytes(1 << 16);
  auto lookup = [&](uint64_t id) -> const BlobFile* {
    for (const auto& f : r->reopened)
      if (f.id() == id) return &f;
    return nullptr;
  };
  if (w.ok) {
    for (size_t i = 0; i < w.handles.size(); ++i) {
      auto v = get_or_read_blob(*cache, 3, lookup, "/tree/blobs", base::as_bytes(w.handles[i].first),
                                w.handles[i].second);
      ASSERT_TRUE(v.ok()) << v.error().to_string();
      ASSERT_TRUE(v->has_value());
      ASSERT_EQ(**v, value_of(int(i)));
    }
  }
  // The tree removes the orphans: then the folder holds the listed files alone.
  for (const auto& path : r->orphaned) ASSERT_TRUE(fs.remove_file(path).ok());
  ASSERT_EQ(fs.list_dir("/tree/blobs").value().size(), w.entries.size());
}

TEST(BlobFileCrash, PowerCutAtEveryCall) {
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    SCOPED_TRACE(debug_name(c));
    // A clean run: how often each call happens, and the cut after success.
    std::array<uint64_t, base::fs::kFsOpCount> calls{};
    {
      FaultFileSystem fs;
      prepare(fs);
      std::array<uint64_t, base::fs::kFsOpCount> before{};
      for (size_t op = 0; op < calls.size(); ++op) before[op] = fs.calls(FsOp(op));
      const Written w = write_files(fs, c);
      ASSERT_TRUE(w.ok);
      ASSERT_EQ(w.entries.size(), 3u);
      for (size_t op = 0; op < calls.size(); ++op) calls[op] = fs.calls(FsOp(op)) - before[op];
      recover_and_compare(fs, w);
    }
    int cuts = 0;
    for (size_t op = 0; op < calls.size(); ++op) {
      for (uint64_t skip = 0; skip < calls[op]; ++skip) {
        SCOPED_TRACE(fmt::format("call {} of op {}", skip, op));
        FaultFileSystem fs;
        prepare(fs);
        fs.fail(FsOp(op), EIO, skip);
        const Written w = write_files(fs, c);
        recover_and_compare(fs, w);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ++cuts;
      }
    }
    EXPECT_GT(cuts, 20);
  }
}

}  // namespace vlog_blob_file_crash_test
}  // namespace tavek::tree::vlog
