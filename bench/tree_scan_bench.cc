// The tree's range and prefix reads next to RocksDB and LevelDB reading the same data
// (bench/kv_peers.h), and its flush next to a plain buffered write of the same bytes.
//  - ScanAll: one forward range read over 1,000,000 entries (16-byte keys inserted in random
//    order, 100-byte values) once they are in table files.
//  - Prefix/N: a read of one 6-byte prefix of a store of N keys (6-byte prefix, 8-byte id,
//    8-byte value; about 100 keys under each prefix, as the embedded store's index cells lie),
//    N = 100,000 and 1,000,000, in table files, random prefixes. The tree reads the range
//    prefix_to_range gives; the peers seek to the prefix and stop at the first key without it.
//  - ScanAll/tree-snapshot and Prefix<N>/tree-snapshot: the same reads at a snapshot (a
//    sequence-number bound), as the embedded store's index scans read.
//  - Flush: a sealed memtable of 1,000,000 entries written as level-0 tables, synced and
//    registered, in MB/s of key and value bytes, next to a plain buffered write of those bytes
//    synced at the end; each round writes the plain file right before the flush, so both meet
//    the same disk, and each figure is the fastest of its rounds. Once with the memtable
//    filled in random key order, once in key order: the walk over a memtable filled at random
//    visits its entries in no memory order, which the second figure leaves out.
// Every read is repeated (kRepetitions) and its fastest repetition is the one compared.
// Every store lives in its own temporary folder on the real file system with the same block
// cache size, large enough to hold what is scanned; the tree writes no journal (that is the
// database's), RocksDB has its write-ahead log off. Figures only.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fs/file_system.h"
#include "base/testing/temp_dir.h"
#include "kv_peers.h"
#include "ratio_reporter.h"
#include "tavek/tree/table/writer.h"
#include "tree_store.h"
#include "write_workload.h"

namespace {

using bench_peers::mix;
using bench_peers::PeerStore;

constexpr size_t kScanEntries = 1'000'000;
constexpr size_t kValueSize = 100;
constexpr size_t kKeysPerPrefix = 100;
constexpr uint64_t kCacheBytes = 256 << 20;
constexpr int kRepetitions = 7;
constexpr int kFlushRounds = 5;

TempDir& temp() {
  static TempDir dir;
  return dir;
}

std::unique_ptr<PeerStore> open_store(const std::string& engine) {
  static int opened = 0;
  return bench_peers::open_store(engine, temp().path() / fmt::format("{}-{}", engine, opened++), kCacheBytes);
}

// A 6-byte prefix: "ix" and a big-endian bucket.
std::string prefix_of(uint32_t bucket) {
  std::string p = "ix";
  for (int s = 24; s >= 0; s -= 8) p.push_back(char(uint8_t(bucket >> s)));
  return p;
}
// Key `id` of a prefix store of `keys` keys: the prefix of a mixed bucket and the big-endian id.
std::string prefixed_key(uint64_t id, uint64_t keys) {
  std::string k = prefix_of(uint32_t(mix(id) % (keys / kKeysPerPrefix)));
  for (int s = 56; s >= 0; s -= 8) k.push_back(char(uint8_t(id >> s)));
  return k;
}

// The filled stores, closed by main before the program exits: a peer's library releases
// state of its own at exit that closing a store still uses.
std::map<std::pair<std::string, uint64_t>, std::unique_ptr<PeerStore>>& stores() {
  static std::map<std::pair<std::string, uint64_t>, std::unique_ptr<PeerStore>> all;
  return all;
}

// A store of `engine` holding the scan data set (keys == 0) or a prefix store of `keys` keys,
// flushed into table files; made once.
PeerStore& filled(const std::string& engine, uint64_t keys) {
  auto& s = stores()[{engine, keys}];
  if (!s) {
    s = open_store(engine);
    const std::string value(kValueSize, 'v');
    if (keys == 0)
      for (uint64_t i = 0; i < kScanEntries; ++i) s->put(bench_peers::random_key(i), value);
    else
      for (uint64_t i = 0; i < keys; ++i) s->put(prefixed_key(i, keys), std::string_view(value).substr(0, 8));
    s->flush();
  }
  return *s;
}

// The tree's store, for its reads at a snapshot. REQUIRES: `store` is the tree's.
bench_peers::TreeStore& tree_store(PeerStore& store) { return static_cast<bench_peers::TreeStore&>(store); }

void scan_all(benchmark::State& state, const std::string& engine, bool at_snapshot = false) {
  PeerStore& store = filled(engine, 0);
  size_t bytes = 0, n = 0;
  for (auto _ : state) n = at_snapshot ? tree_store(store).scan_at_snapshot("", &bytes) : store.scan("", &bytes);
  if (n != kScanEntries) state.SkipWithError("wrong count");
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void prefix_scan(benchmark::State& state, const std::string& engine, uint64_t keys, bool at_snapshot = false) {
  PeerStore& store = filled(engine, keys);
  const uint64_t buckets = keys / kKeysPerPrefix;
  std::vector<std::string> prefixes;
  for (uint64_t i = 0; i < 4096; ++i) prefixes.push_back(prefix_of(uint32_t(mix(i + 77) % buckets)));
  size_t bytes = 0, found = 0, i = 0;
  for (auto _ : state)
    found += at_snapshot ? tree_store(store).scan_prefix_at_snapshot(prefixes[i++ & 4095], &bytes)
                         : store.scan_prefix(prefixes[i++ & 4095], &bytes);
  if (found == 0) state.SkipWithError("no keys found");
  state.counters["keys/scan"] = double(found) / double(state.iterations());
}

// Tree::flush of a sealed memtable, next to a plain write of the same bytes.
void flush_figures() {
  const auto pairs = write_workload(kScanEntries, kValueSize);
  const double mb = double(kScanEntries * (16 + kValueSize)) / 1e6;
  std::printf("flush of one sealed memtable of %zu entries (16-byte keys, %zu-byte values), %.1f MB of keys and values;\n"
              "fastest of %d rounds, each a plain write and then a flush\n",
              kScanEntries, kValueSize, mb, kFlushRounds);
  std::vector<size_t> shuffled(kScanEntries);
  std::iota(shuffled.begin(), shuffled.end(), size_t(0));
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(42));
  for (const bool random_order : {true, false}) {
    double plain = 1e300, flush = 1e300;
    for (int r = 0; r < kFlushRounds; ++r) {
      std::unique_ptr<PeerStore> store = open_store("tree");
      for (size_t i = 0; i < kScanEntries; ++i) {
        const auto& [k, v] = pairs[random_order ? shuffled[i] : i];
        store->put(k, v);
      }
      plain = std::min(plain, best_seconds(1, [&] {
                         plain_buffered_write(base::fs::posix_file_system(), temp().path() / "plain", pairs,
                                              tavek::tree::table::TableWriter::kWriteBufferSize);
                       }));
      flush = std::min(flush, best_seconds(1, [&] { store->flush(); }));
    }
    std::printf("  %-44s %8.1f MB/s\n", "plain buffered write, synced", mb / plain);
    std::printf("  %-44s %8.1f MB/s   flush / plain write time = %.2fx (target: under 2x)\n",
                random_order ? "Tree::flush, memtable filled in random order" : "Tree::flush, memtable filled in key order",
                mb / flush, flush / plain);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> engines = bench_peers::engine_names();
  std::vector<std::string> groups{"ScanAll"};
  for (const std::string& e : engines)
    min_of_repetitions(
        benchmark::RegisterBenchmark(("ScanAll/" + e).c_str(), [e](benchmark::State& s) { scan_all(s, e); }),
        kRepetitions)
        ->Unit(benchmark::kMillisecond);
  min_of_repetitions(benchmark::RegisterBenchmark("ScanAll/tree-snapshot",
                                                  [](benchmark::State& s) { scan_all(s, "tree", true); }),
                     kRepetitions)
      ->Unit(benchmark::kMillisecond);
  for (uint64_t keys : {uint64_t(100'000), uint64_t(1'000'000)}) {
    groups.push_back(fmt::format("Prefix{}", keys));
    for (const std::string& e : engines)
      min_of_repetitions(benchmark::RegisterBenchmark(fmt::format("{}/{}", groups.back(), e).c_str(),
                                                      [e, keys](benchmark::State& s) { prefix_scan(s, e, keys); }),
                         kRepetitions);
    min_of_repetitions(benchmark::RegisterBenchmark(fmt::format("{}/tree-snapshot", groups.back()).c_str(),
                                                    [keys](benchmark::State& s) { prefix_scan(s, "tree", keys, true); }),
                       kRepetitions);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  stores().clear();
  std::printf("fastest of %d repetitions each; target: tree at most 1.00x LevelDB\n", kRepetitions);
  for (const std::string& group : groups)
    for (const std::string& p : bench_peers::peer_names()) {
      reporter.ratio((group + "/tree").c_str(), (group + "/" + p).c_str());
      reporter.ratio((group + "/tree-snapshot").c_str(), (group + "/" + p).c_str());
    }
  flush_figures();
  benchmark::Shutdown();
  return 0;
}
