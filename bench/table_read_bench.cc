// Random point reads from a 1M-entry table (16-byte keys, 100-byte values, 4 KiB blocks, no
// compression; index and filter pinned) with a warm block cache, hits and misses, next to a
// point read in one cached data block alone, in the same run; the ratios are printed after the
// table, with the number of data blocks the misses loaded. Then a full scan with Table::range
// in each direction next to the same scan written by hand over the block index and the block
// loader. Figures only.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include "base/fs/file_system.h"
#include "base/log.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/filter.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/table/table_range.h"
#include "tavek/tree/table/writer.h"

namespace {

using namespace tavek::tree;
using namespace tavek::tree::table;

constexpr size_t kEntries = 1'000'000;
constexpr size_t kLookups = 1024;  // lookups per iteration, in a shuffled order

// Key i is "key:" and 12 digits of 2i, so the odd numbers between are misses.
std::string key_of(size_t i, size_t step = 2) {
  char key[32];
  std::snprintf(key, sizeof key, "key:%012zu", i * step);
  return key;
}

struct Fixture {
  std::filesystem::path dir;
  std::optional<Table> table;
  std::vector<std::string> hits, misses;
  std::vector<uint64_t> hit_hashes, miss_hashes;
  std::optional<DataBlock> block;  // one data block of the table, for the reference
  std::vector<std::string> block_keys;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    auto& fs = base::fs::posix_file_system();
    auto w = TableWriter::create(fs, dir / "1", 1, 0).value();
    const std::string value(100, 'v');
    for (size_t i = 0; i < kEntries; ++i)
      (void)w.write(InternalValue::from_components(base::as_bytes(key_of(i)), base::as_bytes(value), 1, ValueType::Value))
          .value();
    auto done = std::move(w).finish().value();
    TableOpenOptions o;
    o.cache = cache::Cache::with_capacity_bytes(512u << 20);
    o.checksum = done->checksum;
    o.pin_index = true;
    o.pin_filter = true;
    table = Table::recover(fs, dir / "1", o).value();

    std::mt19937_64 rng(7);
    for (size_t i = 0; i < kLookups; ++i) {
      hits.push_back(key_of(rng() % kEntries));
      misses.push_back(key_of(rng() % kEntries, 2) + "x");
    }
    for (const auto& k : hits) hit_hashes.push_back(filter_key_hash(base::as_bytes(k)));
    for (const auto& k : misses) miss_hashes.push_back(filter_key_hash(base::as_bytes(k)));
    // Warm: every data block in the cache.
    for (size_t i = 0; i < kEntries; i += 16) {
      auto k = key_of(i);
      (void)table->get(base::as_bytes(k), UINT64_MAX, filter_key_hash(base::as_bytes(k))).value();
    }
    auto it = table->block_index().iter();
    auto h = it.next().value().value();
    block = DataBlock::open(load_block(table->read_context(), h.handle, BlockType::Data, CompressionType::None).value())
                .value();
    std::vector<std::string> in_block;
    auto items = table->range(Bound<Slice>::unbounded(), Bound<Slice>::included(h.end_key));
    while (auto v = items.next().value()) in_block.emplace_back(v->user_key().chars());
    for (size_t i = 0; i < kLookups; ++i) block_keys.push_back(in_block[rng() % in_block.size()]);
  }
  ~Fixture() {
    table.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

void lookups(benchmark::State& state, const std::vector<std::string>& keys, const std::vector<uint64_t>& hashes) {
  const Table& t = *fx().table;
  for (auto _ : state)
    for (size_t i = 0; i < keys.size(); ++i)
      benchmark::DoNotOptimize(t.get(base::as_bytes(keys[i]), UINT64_MAX, hashes[i]));
  state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
}
void BM_TableGetHit(benchmark::State& state) { lookups(state, fx().hits, fx().hit_hashes); }
void BM_TableGetMiss(benchmark::State& state) { lookups(state, fx().misses, fx().miss_hashes); }

void BM_CachedBlockPointRead(benchmark::State& state) {
  const auto& f = fx();
  for (auto _ : state)
    for (const auto& k : f.block_keys) benchmark::DoNotOptimize(f.block->point_read(base::as_bytes(k), UINT64_MAX));
  state.SetItemsProcessed(int64_t(state.iterations() * kLookups));
}

void range_scan(benchmark::State& state, bool back) {
  const Table& t = *fx().table;
  size_t n = 0;
  for (auto _ : state) {
    auto range = t.range(Bound<Slice>::unbounded(), Bound<Slice>::unbounded());
    n = 0;
    for (;;) {
      auto step = back ? range.next_back() : range.next();
      const auto& item = step.value();
      if (!item) break;
      benchmark::DoNotOptimize(*item);
      ++n;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * n));
}

// The reference: the same scan written by hand over the block index and the block loader.
void hand_scan(benchmark::State& state, bool back) {
  const Table& t = *fx().table;
  size_t n = 0;
  for (auto _ : state) {
    auto it = t.block_index().iter();
    n = 0;
    while (auto h = (back ? it.next_back() : it.next()).value()) {
      auto data = DataBlock::open(load_block(t.read_context(), h->handle, BlockType::Data, CompressionType::None).value())
                      .value();
      auto items = data.iter();
      while (auto p = back ? items.next_back() : items.next()) {
        benchmark::DoNotOptimize(items.materialize(*p));
        ++n;
      }
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * n));
}

// Data blocks loaded (from the cache or the file) while the misses are looked up once.
size_t data_loads_for_misses() {
  const auto& f = fx();
  auto events = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(events);
  for (size_t i = 0; i < f.misses.size(); ++i)
    (void)f.table->get(base::as_bytes(f.misses[i]), UINT64_MAX, f.miss_hashes[i]);
  base::log::set_receiver(nullptr);
  size_t n = 0;
  for (const auto& e : events->events()) n += e.text.rfind("load Data block", 0) == 0;
  return n;
}


}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("CachedBlockPointRead", BM_CachedBlockPointRead);
  benchmark::RegisterBenchmark("TableGetHit", BM_TableGetHit);
  benchmark::RegisterBenchmark("TableGetMiss", BM_TableGetMiss);
  benchmark::RegisterBenchmark("HandScan/forward", [](benchmark::State& s) { hand_scan(s, false); });
  benchmark::RegisterBenchmark("TableRangeScan/forward", [](benchmark::State& s) { range_scan(s, false); });
  benchmark::RegisterBenchmark("HandScan/backward", [](benchmark::State& s) { hand_scan(s, true); });
  benchmark::RegisterBenchmark("TableRangeScan/backward", [](benchmark::State& s) { range_scan(s, true); });
  benchmark::Initialize(&argc, argv);
  const auto& f = fx();
  std::printf("%zu entries in %llu data blocks, %zu lookups per iteration\n", kEntries,
              (unsigned long long)f.table->meta().data_block_count, kLookups);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("TableGetHit", "CachedBlockPointRead");
  reporter.ratio("TableGetMiss", "CachedBlockPointRead");
  reporter.ratio("TableRangeScan/forward", "HandScan/forward");
  reporter.ratio("TableRangeScan/backward", "HandScan/backward");
  std::printf("misses: %zu data block loads for %zu lookups\n", data_loads_for_misses(), f.misses.size());
  benchmark::Shutdown();
  return 0;
}
