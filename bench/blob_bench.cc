// Blob files. Writing: records of 16-byte keys and 1 KiB and 8 KiB values through the blob
// multi-writer (64 MiB files, synced, the folder synced at finish), plain and LZ4, next to a
// plain buffered write (8 KiB buffer, synced) of the same key and value bytes in the same run;
// each figure the best of a few rounds (wall clock). Reading: a point read of a blob held in
// the block cache next to a memcpy of a value of the same length. Blob tree: a flush that
// separates 1 KiB values into blob files next to the plain tree's flush of the same memtable
// and to the plain write; a merge that relocates the live half of the blob files next to the
// same merge without relocation. Figures only.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fs/file_system.h"
#include "ratio_reporter.h"
#include "tavek/tree/any_tree.h"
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

constexpr size_t kTreeBytes = 64 << 20;
constexpr size_t kTreeValueLen = 1024;

KvSeparationOptions separation(float staleness) {
  KvSeparationOptions kv;
  kv.file_target_size = 64 << 20;
  kv.separation_threshold = 512;
  kv.staleness_threshold = staleness;
  kv.age_cutoff = 1.0f;
  return kv;
}

// A fresh tree in `path` (a blob tree with `kv`), its memtable filled with `entries` and
// sealed.
AnyTree filled_tree(base::fs::FileSystem& fs, const std::filesystem::path& path, std::optional<KvSeparationOptions> kv,
                    const std::vector<std::pair<std::string, std::string>>& entries, SequenceNumberCounter& seqno) {
  std::filesystem::remove_all(path);
  Config config(path, seqno, SequenceNumberCounter(0));
  config.kv_separation_options = kv;
  AnyTree tree = std::move(config).open_any(fs).value();
  for (const auto& [key, value] : entries) tree.tree().insert(base::as_bytes(key), base::as_bytes(value), seqno.next());
  tree.tree().rotate_memtable();
  return tree;
}

void flush(const AnyTree& tree, uint64_t watermark) {
  const Tree::FlushLock lock = tree.tree().get_flush_lock();
  (void)tree.flush(lock, watermark).value();
}

void blob_tree_figures(base::fs::FileSystem& fs, const std::filesystem::path& dir) {
  const auto entries = write_workload(kTreeBytes / (16 + kTreeValueLen), kTreeValueLen);
  const double mb = double(entries.size() * (16 + kTreeValueLen)) / 1e6;
  const double plain = best_seconds(kRounds, [&] { plain_buffered_write(fs, dir / "plain", entries, 8192); });
  std::printf("blob tree flush of one sealed memtable, %zu entries (16-byte keys, %zu-byte values), %.1f MB\n",
              entries.size(), kTreeValueLen, mb);
  std::printf("  %-44s %8.1f MB/s\n", "plain buffered write", mb / plain);
  for (const bool blob : {false, true}) {
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
      SequenceNumberCounter seqno(0);
      const AnyTree tree =
          filled_tree(fs, dir / "tree", blob ? std::optional(separation(0.5f)) : std::nullopt, entries, seqno);
      best = std::min(best, best_seconds(1, [&] { flush(tree, 0); }));
    }
    std::printf("  %-44s %8.1f MB/s   %.2fx the plain write's time\n",
                blob ? "BlobTree::flush (values to blob files)" : "Tree::flush (values in tables)", mb / best,
                best / plain);
  }

  // Half the keys overwritten with short values and merged once: half of every blob file is
  // stale. The measured merge then relocates the other half (staleness threshold 0.5), or,
  // with a threshold no file reaches, leaves the blob files as they are.
  std::vector<std::pair<std::string, std::string>> live;
  for (size_t i = 1; i < entries.size(); i += 2) live.push_back(entries[i]);
  const double live_mb = double(live.size() * (16 + kTreeValueLen)) / 1e6;
  const double plain_live = best_seconds(kRounds, [&] { plain_buffered_write(fs, dir / "plain", live, 8192); });
  std::printf("merge of the tree after half its keys were overwritten, %.1f MB of live keys and blobs\n", live_mb);
  std::printf("  %-44s %8.1f MB/s\n", "plain buffered write of them", live_mb / plain_live);
  for (const float staleness : {1.5f, 0.5f}) {
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
      SequenceNumberCounter seqno(0);
      const AnyTree tree = filled_tree(fs, dir / "tree", separation(staleness), entries, seqno);
      flush(tree, 0);
      for (size_t i = 0; i < entries.size(); i += 2)
        tree.tree().insert(base::as_bytes(entries[i].first), base::as_bytes("x"), seqno.next());
      tree.tree().rotate_memtable();
      flush(tree, 0);
      (void)tree.tree().major_compact(64 << 20, seqno.get()).value();
      best = std::min(best, best_seconds(1, [&] { (void)tree.tree().major_compact(64 << 20, seqno.get()).value(); }));
    }
    std::printf("  %-44s %8.1f MB/s   %.2fx the plain write's time\n",
                staleness > 1.0f ? "merge, blob files left in place" : "merge relocating the live blobs",
                live_mb / best, best / plain_live);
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
  blob_tree_figures(fs, dir);
  std::filesystem::remove_all(dir);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("BM_CachedBlobRead/1024", "BM_MemcpyValue/1024");
  reporter.ratio("BM_CachedBlobRead/8192", "BM_MemcpyValue/8192");
  return 0;
}
