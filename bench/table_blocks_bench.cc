// A point read inside one 4 KiB data block next to std::lower_bound over the same keys held in
// a vector of strings, and a bloom filter probe next to one XXH3-64 hash of the same key, all
// in the same run; the ratios are printed after the table. Figures only.
// The filter holds 10,000 keys at 10 bits per key (k = 6); "present" probes walk all six bits.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include "base/hash.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/filter.h"

namespace {

using namespace tavek::tree;
using namespace tavek::tree::table;

constexpr size_t kLookups = 1024;  // lookups per iteration, in a shuffled order

struct Fixture {
  std::vector<std::string> keys;
  std::vector<std::string> order;  // lookup needles
  std::vector<std::string> absent;
  DataBlock plain = make(0.0f);
  DataBlock hashed = make(0.75f);
  base::Bytes filter;

  // Keys and values sized like a table's rows; items are added until the payload reaches 4 KiB.
  DataBlock make(float ratio) {
    std::vector<InternalValue> items;
    base::Bytes payload;
    for (size_t i = 0;; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "user:%08zu", i * 7919);
      items.push_back(InternalValue::from_components(base::as_bytes(std::string_view(key)),
                                                     base::as_bytes(std::string(20, 'v')), 100, ValueType::Value));
      payload.clear();
      (void)DataBlock::encode_into(payload, items, 16, ratio);
      if (payload.size() >= 4096) break;
    }
    if (keys.empty())
      for (const auto& v : items) keys.emplace_back(v.user_key().chars());
    Block b;
    b.data = Slice(base::ByteView(payload));
    return DataBlock::open(std::move(b)).value();
  }

  Fixture() {
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < kLookups; ++i) order.push_back(keys[rng() % keys.size()]);
    for (size_t i = 0; i < kLookups; ++i) absent.push_back("absent:" + std::to_string(rng()));
    auto bloom = StandardBloomBuilder::with_policy(BloomConstructionPolicy::bits_per_key(10.0f), 10000);
    for (size_t i = 0; i < 10000; ++i)
      bloom.set_with_hash(filter_key_hash(base::as_bytes(i < kLookups ? order[i] : "fill" + std::to_string(i))));
    filter = bloom.build();
  }
};

const Fixture& fx() {
  static const Fixture f;
  return f;
}

void BM_VectorLowerBound(benchmark::State& state) {
  const auto& f = fx();
  for (auto _ : state)
    for (const auto& k : f.order) {
      auto it = std::lower_bound(f.keys.begin(), f.keys.end(), k);
      benchmark::DoNotOptimize(it != f.keys.end() && *it == k);
    }
  state.SetItemsProcessed(int64_t(state.iterations() * kLookups));
}

void point_read(benchmark::State& state, const DataBlock& block) {
  const auto& f = fx();
  for (auto _ : state)
    for (const auto& k : f.order) benchmark::DoNotOptimize(block.point_read(base::as_bytes(k), kMaxSeqno));
  state.SetItemsProcessed(int64_t(state.iterations() * kLookups));
}
void BM_PointReadBinaryIndex(benchmark::State& state) { point_read(state, fx().plain); }
void BM_PointReadHashIndex(benchmark::State& state) { point_read(state, fx().hashed); }

void BM_Xxh3Key(benchmark::State& state) {
  const auto& f = fx();
  for (auto _ : state)
    for (const auto& k : f.order) benchmark::DoNotOptimize(base::xxh3_64(base::as_bytes(k)));
  state.SetItemsProcessed(int64_t(state.iterations() * kLookups));
}

// The probe a point read makes for a hash it already holds: the bit walk on a filter whose
// reader the table keeps, or the header checks as well when the reader is opened per probe.
void probe(benchmark::State& state, const std::vector<std::string>& needles, bool open_each) {
  const auto& f = fx();
  std::vector<uint64_t> hashes;
  for (const auto& k : needles) hashes.push_back(filter_key_hash(base::as_bytes(k)));
  const auto reader = BloomFilterReader::open(f.filter).value();
  for (auto _ : state)
    for (uint64_t h : hashes)
      benchmark::DoNotOptimize(open_each ? bloom_may_contain(f.filter, h).value() : reader.may_contain(h));
  state.SetItemsProcessed(int64_t(state.iterations() * kLookups));
}
void BM_BloomProbePresent(benchmark::State& state) { probe(state, fx().order, false); }
void BM_BloomProbeAbsent(benchmark::State& state) { probe(state, fx().absent, false); }
void BM_BloomOpenProbePresent(benchmark::State& state) { probe(state, fx().order, true); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("VectorLowerBound", BM_VectorLowerBound);
  benchmark::RegisterBenchmark("PointReadBinaryIndex", BM_PointReadBinaryIndex);
  benchmark::RegisterBenchmark("PointReadHashIndex", BM_PointReadHashIndex);
  benchmark::RegisterBenchmark("Xxh3Key", BM_Xxh3Key);
  benchmark::RegisterBenchmark("BloomProbePresent", BM_BloomProbePresent);
  benchmark::RegisterBenchmark("BloomProbeAbsent", BM_BloomProbeAbsent);
  benchmark::RegisterBenchmark("BloomOpenProbePresent", BM_BloomOpenProbePresent);
  benchmark::Initialize(&argc, argv);
  std::printf("%zu keys in a %zu-byte data block (restart interval 16), %zu lookups per iteration\n",
              fx().keys.size(), fx().plain.block().data.size(), kLookups);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("PointReadBinaryIndex", "VectorLowerBound");
  reporter.ratio("PointReadHashIndex", "VectorLowerBound");
  reporter.ratio("BloomProbePresent", "Xxh3Key");
  reporter.ratio("BloomProbeAbsent", "Xxh3Key");
  reporter.ratio("BloomOpenProbePresent", "Xxh3Key");
  benchmark::Shutdown();
  return 0;
}
