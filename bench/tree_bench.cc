// The tree's writes and point reads next to RocksDB and LevelDB doing the same work on the
// same keys (bench/kv_peers.h): inserts into a fresh store, and point reads of present keys
// while they sit in the memtable, once they are in tables of one level, and of absent keys
// (which the bloom filters answer). 16-byte keys in random order, 100-byte values, every
// store in its own temporary folder on the real file system, the same block cache size and
// bloom filter bits per key; the tree writes no journal (that is the database's), RocksDB has
// its write-ahead log off.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/testing/temp_dir.h"
#include "kv_peers.h"
#include "ratio_reporter.h"
#include "tree_store.h"

namespace {

constexpr size_t kStoredKeys = 200'000;
constexpr size_t kInserts = 500'000;
constexpr size_t kValueSize = 100;
constexpr uint64_t kCacheBytes = 64 << 20;

using bench_peers::mix;
using bench_peers::random_key;
const std::string& value() {
  static const std::string v(kValueSize, 'v');
  return v;
}

TempDir& temp() {
  static TempDir dir;
  return dir;
}

// A fresh store of `engine` ("tree" or a peer's name) in a folder of its own.
std::unique_ptr<bench_peers::PeerStore> open_store(const std::string& engine) {
  static int opened = 0;
  return bench_peers::open_store(engine, temp().path() / fmt::format("{}-{}", engine, opened++), kCacheBytes);
}

// The filled stores, closed by main before the program exits: a peer's library releases
// state of its own at exit that closing a store still uses.
std::map<std::pair<std::string, bool>, std::unique_ptr<bench_peers::PeerStore>>& stores() {
  static std::map<std::pair<std::string, bool>, std::unique_ptr<bench_peers::PeerStore>> all;
  return all;
}

// A store of `engine` holding keys 0 .. kStoredKeys-1, in its memtable or (flushed) in tables.
bench_peers::PeerStore& filled(const std::string& engine, bool flushed) {
  auto& s = stores()[{engine, flushed}];
  if (!s) {
    s = open_store(engine);
    for (uint64_t i = 0; i < kStoredKeys; ++i) s->put(random_key(i), value());
    if (flushed) s->flush();
  }
  return *s;
}

void insert(benchmark::State& state, const std::string& engine) {
  std::vector<std::string> keys;
  keys.reserve(kInserts);
  for (uint64_t i = 0; i < kInserts; ++i) keys.push_back(random_key(i));
  std::unique_ptr<bench_peers::PeerStore> store = open_store(engine);
  size_t i = 0;
  for (auto _ : state) store->put(keys[i++ % kInserts], value());
}

// Point reads of stored keys (or, with `miss`, of keys never stored), in random order.
void point_read(benchmark::State& state, const std::string& engine, bool flushed, bool miss) {
  bench_peers::PeerStore& store = filled(engine, flushed);
  std::vector<std::string> keys;
  for (uint64_t i = 0; i < 4096; ++i) keys.push_back(random_key(miss ? kStoredKeys + mix(i) % kStoredKeys : mix(i) % kStoredKeys));
  size_t i = 0, found = 0;
  std::string scratch;
  for (auto _ : state) found += store.get(keys[i++ & 4095], &scratch);
  if (found != (miss ? 0 : size_t(state.iterations()))) state.SkipWithError("wrong answers");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> engines = bench_peers::engine_names();
  const std::pair<const char*, std::function<void(benchmark::State&, const std::string&)>> cases[] = {
      {"Insert", [](benchmark::State& s, const std::string& e) { insert(s, e); }},
      {"GetMemtableHit", [](benchmark::State& s, const std::string& e) { point_read(s, e, false, false); }},
      {"GetTableHit", [](benchmark::State& s, const std::string& e) { point_read(s, e, true, false); }},
      {"GetMiss", [](benchmark::State& s, const std::string& e) { point_read(s, e, true, true); }},
  };
  for (const auto& [name, fn] : cases)
    for (const std::string& e : engines) {
      auto* b = benchmark::RegisterBenchmark((std::string(name) + "/" + e).c_str(),
                                             [fn = fn, e](benchmark::State& s) { fn(s, e); });
      if (std::string(name) == "Insert") b->Iterations(kInserts);
    }
  benchmark::Initialize(&argc, argv);
  std::printf("%zu stored keys (16 bytes, values %zu bytes), %zu inserts into a fresh store\n", kStoredKeys,
              kValueSize, kInserts);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  stores().clear();
  for (const auto& [name, fn] : cases) {
    // Google Benchmark names a run of fixed iterations with them.
    const std::string suffix = std::string(name) == "Insert" ? fmt::format("/iterations:{}", kInserts) : "";
    for (const std::string& p : bench_peers::peer_names())
      reporter.ratio((std::string(name) + "/tree" + suffix).c_str(), (std::string(name) + "/" + p + suffix).c_str());
  }
  benchmark::Shutdown();
  return 0;
}
