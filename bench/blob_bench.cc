// Blob files. Writing: records of 16-byte keys and 1 KiB and 8 KiB values through the blob
// multi-writer (64 MiB files, synced, the folder synced at finish), plain and LZ4, next to a
// plain buffered write (8 KiB buffer, synced) of the same key and value bytes in the same run;
// each figure the best of a few rounds (wall clock). Reading: a point read of a blob held in
// the block cache next to a memcpy of a value of the same length. Figures only.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fs/file_system.h"
#include "ratio_reporter.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/vlog/blob_file_multi_writer.h"
#include "tavek/tree/vlog/blob_file_reader.h"
#include "write_workload.h"

namespace {

using namespace tavek::tree;
using namespace tavek::tree::vlog;

constexpr int kRounds = 3;
constexpr size_t kTotalBytes = 128 << 20;

void write_figures(base::fs::FileSystem& fs, const std::filesystem::path& dir) {
  for (size_t value_len : {size_t(1024), size_t(8192)}) {
    const auto entries = write_workload(kTotalBytes / (16 + value_len), value_len);
    const double mb = double(entries.size() * (16 + value_len)) / 1e6;
    const auto plain_path = dir / "plain";
    const double plain =
        best_seconds(kRounds, [&] { plain_buffered_write(fs, plain_path, entries, BlobFileWriter::kWriteBufferSize); });
    std::printf("blob write, %zu records (16-byte keys, %zu-byte values), %.1f MB of keys and values\n",
                entries.size(), value_len, mb);
    std::printf("  %-30s %8.1f MB/s\n", "plain buffered write", mb / plain);
    for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
      const auto blobs = dir / "blobs";
      uint64_t files = 0;
      const double blob = best_seconds(kRounds, [&] {
        std::filesystem::remove_all(blobs);
        std::filesystem::create_directories(blobs);
        BlobWriterOptions o;
        o.mode.compression = c;
        auto w = BlobFileMultiWriter::create(fs, SequenceNumberCounter(0), blobs, 1, nullptr, o).value();
        for (const auto& [key, value] : entries) (void)w.write(base::as_bytes(key), 1, base::as_bytes(value)).value();
        files = std::move(w).finish().value().size();
      });
      std::printf("  %-30s %8.1f MB/s   %.2fx the plain write's time   (%llu files)\n",
                  c == CompressionType::None ? "blob files, no compression" : "blob files, LZ4", mb / blob,
                  blob / plain, static_cast<unsigned long long>(files));
    }
  }
}

// 10,000 blobs of one length, all of them in the cache.
struct CachedBlobs {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "qv-bench-blob-read";
  std::shared_ptr<cache::Cache> cache = cache::Cache::with_capacity_bytes(256 << 20);
  std::vector<BlobFile> files;
  std::vector<std::pair<std::string, ValueHandle>> handles;

  explicit CachedBlobs(size_t value_len) {
    auto& fs = base::fs::posix_file_system();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto w = BlobFileMultiWriter::create(fs, SequenceNumberCounter(0), dir, 1, nullptr).value();
    const std::string value(value_len, 'v');
    for (int i = 0; i < 10000; ++i) {
      std::string key = fmt::format("user{:012}", i);
      handles.push_back({key, w.write(base::as_bytes(key), 1, base::as_bytes(value)).value()});
    }
    files = std::move(w).finish().value();
    for (const auto& [key, h] : handles) (void)read(key, h);
  }
  ~CachedBlobs() { std::filesystem::remove_all(dir); }
  Slice read(const std::string& key, const ValueHandle& h) {
    auto lookup = [&](uint64_t id) -> const BlobFile* {
      for (const auto& f : files)
        if (f.id() == id) return &f;
      return nullptr;
    };
    return *get_or_read_blob(*cache, 1, lookup, dir, base::as_bytes(key), h).value();
  }
};

void BM_CachedBlobRead(benchmark::State& state) {
  CachedBlobs blobs(size_t(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const auto& [key, h] = blobs.handles[i++ % blobs.handles.size()];
    Slice v = blobs.read(key, h);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_CachedBlobRead)->Arg(1024)->Arg(8192);

void BM_MemcpyValue(benchmark::State& state) {
  const std::vector<uint8_t> from(size_t(state.range(0)), 'v');
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyValue)->Arg(1024)->Arg(8192);

}  // namespace

int main(int argc, char** argv) {
  auto& fs = base::fs::posix_file_system();
  const auto dir = std::filesystem::temp_directory_path() / "qv-bench-blob-write";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_figures(fs, dir);
  std::filesystem::remove_all(dir);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("BM_CachedBlobRead/1024", "BM_MemcpyValue/1024");
  reporter.ratio("BM_CachedBlobRead/8192", "BM_MemcpyValue/8192");
  return 0;
}
