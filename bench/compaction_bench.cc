// Compaction figures, each next to its reference in the same run:
//  1. One leveled compaction of four overlapping level-0 tables into the last level, in MB/s of
//     input, next to a plain read and write of the same bytes (read each input file, write the
//     bytes to a new file, sync it).
//  2. A sustained random-write fill (16-byte keys, 48-byte values, each key once) with flushes
//     and compactions running beside the writer, next to RocksDB and LevelDB (bench/kv_peers.h)
//     given the same memtable size, table size, level-1 size and level-0 trigger: throughput,
//     and write amplification = bytes the process wrote to files (the kernel's wchar count) /
//     bytes inserted, both measured until the last flush and every compaction then due have
//     finished. RocksDB runs twice: with its default static level sizes ("rocksdb") and with
//     dynamic level sizes ("rocksdb-dynamic"), which, like the tree, fill the last level
//     first. The tree runs one flush thread and one compaction thread (RocksDB's default two
//     background jobs), stops the writer while two sealed memtables wait (RocksDB's default
//     memtable count) or level 0 holds 20 runs (RocksDB's slowdown trigger), and writes no
//     journal; RocksDB writes without its log; LevelDB cannot switch its log off, so its
//     figure includes the log (about one byte per byte inserted), and it cannot say when its
//     compactions are done. LevelDB's level sizes are fixed (10 MB for level 1). The tree's
//     flushes (Tree::flush under its flush lock) write one level-0 table per 64 MiB memtable.
//
//   compaction_bench [--entries=N]   fill size (default 10,000,000)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs/buffered_writer.h"
#include "base/fs/file_system.h"
#include "base/testing/temp_dir.h"
#include "kv_peers.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/compaction/leveled.h"
#include "tavek/tree/config.h"
#include "tavek/tree/tree.h"
#include "tree_store.h"

namespace {

using tavek::tree::Config;
using tavek::tree::SequenceNumberCounter;
using tavek::tree::Tree;
using Clock = std::chrono::steady_clock;

constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 48;
constexpr uint64_t kCacheBytes = 64 << 20;
constexpr uint64_t kMemtableBytes = 64 << 20;
constexpr uint64_t kTableBytes = 64 << 20;
constexpr int kL0Threshold = 4;

using bench_peers::mix;
using bench_peers::written_bytes;
const auto& key = bench_peers::random_key;
std::string value(uint64_t i) {
  std::string v = fmt::format("{:016x}", mix(i + 1));
  v.resize(kValueSize, 'v');
  return v;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The value of `r` (a tree or file result); a failure ends the run.
template <typename T, typename E>
T must(base::Result<T, E> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().debug().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// The tree's configuration for these runs: no compression at any level, like the peers.
Config tree_config(const std::filesystem::path& folder, SequenceNumberCounter seqno, SequenceNumberCounter visible) {
  return Config(folder, seqno, visible)
      .block_cache(tavek::tree::cache::Cache::with_capacity_bytes(kCacheBytes))
      .data_block_compression_policy({uint8_t(tavek::tree::CompressionType::None)});
}

uint64_t level_bytes(const tavek::tree::version::Level& level) {
  uint64_t n = 0;
  for (const auto& run : level.runs())
    for (const auto& t : run.tables()) n += t.meta().file_size;
  return n;
}

void compaction_throughput(const std::filesystem::path& dir) {
  constexpr uint64_t kPerTable = 250'000;
  SequenceNumberCounter seqno(1), visible(1);
  Tree tree = must(Tree::open(base::fs::posix_file_system(), tree_config(dir / "tree", seqno, visible)), "open");
  // Four flushes of overlapping random keys: four level-0 runs, so the next step merges them.
  for (uint64_t t = 0; t < kL0Threshold; ++t) {
    for (uint64_t i = 0; i < kPerTable; ++i) {
      const uint64_t k = t * kPerTable / 2 + i;
      tree.insert(base::as_bytes(key(k)), base::as_bytes(value(k)), seqno.next());
    }
    tree.rotate_memtable();
    must(tree.flush(tree.get_flush_lock(), seqno.get()), "flush");
  }
  const auto version = tree.current_version();
  std::vector<std::filesystem::path> inputs;
  for (const auto& run : version.level(0).runs())
    for (const auto& t : run.tables()) inputs.push_back(t.path());
  const uint64_t bytes = level_bytes(version.level(0));

  const auto started = Clock::now();
  must(tree.compact(std::make_shared<tavek::tree::compaction::LeveledCompaction>(), seqno.get()), "compact");
  const double compaction = seconds_since(started);
  if (!tree.current_version().level(0).empty()) {
    std::fprintf(stderr, "the compaction left level 0\n");
    std::exit(1);
  }

  // The reference: the same files read and their bytes written to one new file, synced.
  auto& fs = base::fs::posix_file_system();
  const auto plain_started = Clock::now();
  {
    auto out = must(base::fs::BufferedWriter::create(
                        must(fs.open(dir / "plain", base::fs::OpenMode::CreateTruncate), "create")),
                    "writer");
    std::vector<uint8_t> buf(1 << 20);
    for (const auto& path : inputs) {
      auto in = must(fs.open(path, base::fs::OpenMode::Read), "open input");
      for (uint64_t at = 0;;) {
        const size_t n = must(in->read_at(at, buf.data(), buf.size()), "read");
        if (n == 0) break;
        must(out.write(base::ByteView(buf.data(), n)), "write");
        at += n;
      }
    }
    auto file = must(out.into_file(), "flush");
    must(file->sync_all(), "sync");
  }
  const double plain = seconds_since(plain_started);
  const double mb = double(bytes) / 1e6;
  std::printf("leveled compaction of 4 level-0 tables (%.1f MB) into level 6\n", mb);
  std::printf("  %-34s %8.1f MB/s\n", "compaction", mb / compaction);
  std::printf("  %-34s %8.1f MB/s\n", "plain read and write, synced", mb / plain);
  std::printf("  compaction / plain = %.2fx the time\n", compaction / plain);
}

struct FillResult {
  double seconds = 0;
  uint64_t written = 0;
};

// The fill of the tree, with a flush thread and a compaction thread beside the writer.
FillResult fill_tree(const std::filesystem::path& folder, uint64_t entries) {
  SequenceNumberCounter seqno(1), visible(1);
  Tree tree = must(Tree::open(base::fs::posix_file_system(), tree_config(folder, seqno, visible)), "open");
  const auto strategy = std::make_shared<const tavek::tree::compaction::LeveledCompaction>(
      tavek::tree::compaction::LeveledCompaction().with_target_size(kTableBytes).with_l0_threshold(kL0Threshold));
  std::mutex mu;  // bench-only: pairs the condition variable below
  std::condition_variable changed;
  std::atomic<bool> writing{true};
  auto wake = [&] {
    std::lock_guard lock(mu);
    changed.notify_all();
  };

  const uint64_t written_before = written_bytes();
  const auto started = Clock::now();
  std::thread flusher([&] {
    for (;;) {
      const bool last = !writing.load();
      if (tree.sealed_memtable_count() > 0) {
        must(tree.flush(tree.get_flush_lock(), seqno.get()), "flush");
        wake();
      } else if (last) {
        return;
      } else {
        std::unique_lock lock(mu);
        changed.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
  });
  std::atomic<bool> flushing_done{false};
  std::thread compactor([&] {
    for (;;) {
      const uint64_t before = tree.current_version().id();
      must(tree.compact(strategy, seqno.get()), "compact");
      if (tree.current_version().id() != before) {
        wake();
      } else if (flushing_done.load()) {
        return;
      } else {
        std::unique_lock lock(mu);
        changed.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
  });

  for (uint64_t i = 0; i < entries; ++i) {
    const std::string k = key(i), v = value(i);
    const auto [item, size] = tree.insert(base::as_bytes(k), base::as_bytes(v), seqno.next());
    (void)item;
    if (size < kMemtableBytes) continue;
    // The write stall: at most two sealed memtables waiting, level 0 below 20 runs.
    for (;;) {
      if (tree.sealed_memtable_count() < 2 && tree.l0_run_count() < 20) break;
      std::unique_lock lock(mu);
      changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    tree.rotate_memtable();
    wake();
  }
  tree.rotate_memtable();
  writing.store(false);
  wake();
  flusher.join();
  flushing_done.store(true);
  wake();
  compactor.join();
  return {seconds_since(started), written_bytes() - written_before};
}

FillResult fill_peer(const std::string& name, bool dynamic, const std::filesystem::path& folder, uint64_t entries) {
  bench_peers::PeerOptions o;
  o.block_cache_bytes = kCacheBytes;
  o.write_buffer_bytes = kMemtableBytes;
  o.target_file_bytes = kTableBytes;
  o.level_base_bytes = kL0Threshold * kTableBytes;  // the tree's level-1 target
  o.level0_compaction_trigger = kL0Threshold;
  o.dynamic_level_bytes = dynamic;
  const uint64_t written_before = written_bytes();
  const auto started = Clock::now();
  {
    std::unique_ptr<bench_peers::PeerStore> store = bench_peers::open_peer(name, folder, o);
    for (uint64_t i = 0; i < entries; ++i) store->put(key(i), value(i));
    if (name == "rocksdb") store->flush();  // LevelDB's "flush" compacts everything
    store->wait_for_compactions();
  }
  return {seconds_since(started), written_bytes() - written_before};
}

void sustained_fill(const std::filesystem::path& dir, uint64_t entries) {
  const double inserted = double(entries) * double(kKeySize + kValueSize);
  std::printf("random-write fill: %llu entries (%zu-byte keys, %zu-byte values, %.0f MB), 64 MiB memtables and "
              "tables, level 1 of 256 MiB, x10 per level\n",
              (unsigned long long)entries, kKeySize, kValueSize, inserted / 1e6);
  std::vector<std::pair<std::string, FillResult>> results;
  results.emplace_back("tree", fill_tree(dir / "fill-tree", entries));
  for (const std::string& p : bench_peers::peer_names()) {
    results.emplace_back(p, fill_peer(p, false, dir / ("fill-" + p), entries));
    if (p == "rocksdb")
      results.emplace_back("rocksdb-dynamic", fill_peer(p, true, dir / "fill-rocksdb-dynamic", entries));
  }
  for (const auto& [name, r] : results)
    std::printf("  %-16s %8.0f entries/s %7.1f MB/s   write amplification %5.2f\n", name.c_str(),
                double(entries) / r.seconds, inserted / 1e6 / r.seconds, double(r.written) / inserted);
  const FillResult& tree = results[0].second;
  for (size_t i = 1; i < results.size(); ++i) {
    const FillResult& peer = results[i].second;
    std::printf("  tree / %-16s throughput %.2fx, write amplification %.2fx\n", results[i].first.c_str(),
                peer.seconds / tree.seconds, double(tree.written) / double(peer.written));
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 10'000'000;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--entries=", 10) == 0) entries = std::strtoull(argv[i] + 10, nullptr, 10);
  TempDir dir;
  compaction_throughput(dir.path());
  sustained_fill(dir.path(), entries);
  return 0;
}
