// Writing one table of 1,000,000 entries (16-byte keys, 100-byte values) with and without LZ4,
// next to a plain buffered write of the same key and value bytes in the same run, and LZ4 alone
// over those bytes in 4 KiB pieces (what compression costs in itself). Files are synced at the
// end; rates count the 116 MB of keys and values. Each round writes the plain file and then
// the table, so that both meet the disk in the same state; each figure is the fastest of its
// rounds (wall clock), and the ratio is taken between the fastest ones. Figures only.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <lz4.h>

#include "base/fs/buffered_writer.h"
#include "base/fs/file_system.h"
#include "tavek/tree/table/writer.h"
#include "write_workload.h"

namespace {

using tavek::tree::CompressionType;
using tavek::tree::InternalValue;
using tavek::tree::ValueType;
using tavek::tree::table::TableWriteOptions;
using tavek::tree::table::TableWriter;

constexpr size_t kEntries = 1'000'000;
constexpr size_t kValueLen = 100;
constexpr int kRounds = 5;

std::vector<InternalValue> make_entries() {
  std::vector<InternalValue> out;
  out.reserve(kEntries);
  const auto pairs = write_workload(kEntries, kValueLen);
  for (size_t i = 0; i < kEntries; ++i)
    out.push_back(InternalValue::from_components(base::as_bytes(pairs[i].first), base::as_bytes(pairs[i].second),
                                                 kEntries - i, ValueType::Value));
  return out;
}

}  // namespace

int main() {
  auto& fs = base::fs::posix_file_system();
  const auto dir = std::filesystem::temp_directory_path() / "qv-bench-table-write";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto entries = make_entries();
  const double mb = double(kEntries * (16 + kValueLen)) / 1e6;

  const auto plain_path = dir / "plain";
  const auto write_plain = [&] {
    auto w = base::fs::BufferedWriter::create(fs.open(plain_path, base::fs::OpenMode::CreateTruncate).value(),
                                              TableWriter::kWriteBufferSize)
                 .value();
    for (const auto& e : entries) {
      (void)w.write(e.user_key().view());
      (void)w.write(e.value.view());
    }
    (void)w.flush();
    (void)w.file().sync_all();
  };
  double plain = best_seconds(kRounds, write_plain);

  base::Bytes raw;
  raw.reserve(kEntries * (16 + kValueLen));
  for (const auto& e : entries) {
    raw.insert(raw.end(), e.user_key().view().begin(), e.user_key().view().end());
    raw.insert(raw.end(), e.value.view().begin(), e.value.view().end());
  }
  base::Bytes compressed(size_t(LZ4_compressBound(4096)));
  size_t sink = 0;
  const double lz4 = best_seconds(kRounds, [&] {
    for (size_t at = 0; at < raw.size(); at += 4096) {
      const int len = int(std::min<size_t>(4096, raw.size() - at));
      sink += size_t(LZ4_compress_default(reinterpret_cast<const char*>(raw.data() + at),
                                          reinterpret_cast<char*>(compressed.data()), len, int(compressed.size())));
    }
  });

  std::printf("table write, %zu entries (16-byte keys, %zu-byte values), %.1f MB of keys and values\n", kEntries,
              kValueLen, mb);
  std::printf("  %-30s %8.1f MB/s   (%zu bytes out)\n", "LZ4 alone, 4 KiB pieces", mb / lz4, sink / kRounds);
  for (auto compression : {CompressionType::None, CompressionType::Lz4}) {
    uint64_t file_size = 0;
    const auto path = dir / "table";
    double table = 1e300;
    for (int r = 0; r < kRounds; ++r) {
      plain = std::min(plain, best_seconds(1, write_plain));
      table = std::min(table, best_seconds(1, [&] {
                         std::filesystem::remove(path);
                         TableWriteOptions options;
                         options.data_compression = compression;
                         auto w = TableWriter::create(fs, path, 1, 0, options).value();
                         for (const auto& e : entries) (void)w.write(e);
                         (void)std::move(w).finish().value();
                         file_size = std::filesystem::file_size(path);
                       }));
    }
    // The plain write beside it: the fastest of every round so far, its own included.
    std::printf("  %-30s %8.1f MB/s   %.2fx the plain write's time (plain %.1f MB/s)   file %.1f MB\n",
                compression == CompressionType::None ? "table, no compression" : "table, LZ4", mb / table,
                table / plain, mb / plain, double(file_size) / 1e6);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
