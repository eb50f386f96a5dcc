// Memtable insert, point read and full scan (1M entries, 16-byte keys, 100-byte values) next
// to an absl::btree_map of the same keys and values guarded by one mutex, single-threaded and
// with 4 readers beside 1 writer; and the block cache's hit path with 1, 2 and 8 threads next
// to an absl::flat_hash_map guarded by one mutex. Each ratio is reference time / our time
// (above 1: ours is faster), both measured in this run; each figure is the best of a few
// alternating rounds, so that a busy machine disturbs both sides alike. Figures only.
#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tavek/tree/cache/cache.h"
#include "tavek/tree/memtable/memtable.h"

namespace {

using tavek::tree::InternalKey;
using tavek::tree::InternalValue;
using tavek::tree::Slice;
using tavek::tree::ValueType;
using tavek::tree::cache::Cache;
using tavek::tree::memtable::Memtable;

constexpr size_t kEntries = 1'000'000;
// Must stay a multiple of 8, because make_entries fills the key buffer in 8-byte steps: 16 takes
// two random words, while 20 would let the third copy run past the end.
constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 100;
constexpr int kReaders = 4;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same seed gives the same keys, so runs are comparable. Entry i gets sequence number
// first_seqno + i; a second batch that starts where the first one ended therefore shares no
// sequence number with it.
std::vector<InternalValue> make_entries(size_t n, uint64_t seed, uint64_t first_seqno) {
  std::mt19937_64 rng(seed);
  std::vector<InternalValue> out;
  out.reserve(n);
  uint8_t key[kKeySize];
  uint8_t value[kValueSize];
  for (size_t i = 0; i < n; ++i) {
    for (size_t b = 0; b < kKeySize; b += 8) {
      uint64_t r = rng();
      std::memcpy(key + b, &r, 8);
    }
    // The fill letter cycles through the alphabet, so entry 27 holds 'b' throughout. No value is
    // empty, which lets the scans count entries by testing for a nonzero size.
    std::memset(value, int('a' + i % 26), kValueSize);
    out.push_back(InternalValue::from_components(base::ByteView(key, kKeySize), base::ByteView(value, kValueSize),
                                                 first_seqno + i, ValueType::Value));
  }
  return out;
}

// The reference: the same keys and values in a B-tree behind one mutex.
struct LockedBtree {
  std::mutex mu;
  absl::btree_map<InternalKey, Slice> map;

  void insert(const InternalValue& v) {
    std::lock_guard lock(mu);
    map.insert_or_assign(v.key, v.value);
  }
  // seqno is an exclusive bound: the search starts at seqno - 1, so UINT64_MAX admits entries up
  // to UINT64_MAX - 1. It must be at least 1, since 0 would wrap around to the largest number.
  // Taking the first match as the visible version relies on InternalKey sorting versions of one
  // key newest first.
  std::optional<InternalValue> get(const Slice& key, uint64_t seqno) {
    std::lock_guard lock(mu);
    auto it = map.lower_bound(InternalKey(key, seqno - 1, ValueType::Value));
    // lower_bound may stop at the next larger user key when the wanted one is absent, so the key
    // has to be compared as well as the end.
    if (it == map.end() || it->first.user_key != key) return std::nullopt;
    return InternalValue(it->first, it->second);
  }
  size_t scan() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& [k, v] : map) {
      // Builds a whole entry for each step, as a reader of the memtable's iterator receives one,
      // instead of timing a bare walk over the nodes.
      InternalValue copy(k, v);
      n += copy.value.size() != 0;
    }
    return n;
  }
};

// Seconds for a whole pass, not per entry; main scales them when printing.
struct Figures {
  double insert, get, scan;
};

Figures single_thread_memtable(const std::vector<InternalValue>& entries, const std::vector<size_t>& probes) {
  auto m = std::make_shared<Memtable>(0);
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& e : entries) m->insert(e);
  const double insert = seconds_since(t0);
  size_t found = 0;
  t0 = std::chrono::steady_clock::now();
  // Probes are indexes into entries already inserted, so each read has to hit and found must end
  // equal to the number of probes.
  for (size_t i : probes) found += m->get(entries[i].user_key(), UINT64_MAX).has_value();
  const double get = seconds_since(t0);
  size_t n = 0;
  t0 = std::chrono::steady_clock::now();
  auto r = m->iter();
  while (auto v = r.next()) n += v->value.size() != 0;
  const double scan = seconds_since(t0);
  // Checking the counts also keeps the results of the timed loops in use. A mismatch is only
  // reported on stderr; the figures are still returned.
  if (found != probes.size() || n != entries.size()) std::fprintf(stderr, "memtable lost entries\n");
  return {insert, get, scan};
}

// Keeps the same steps, order and probes as the memtable run, so that the two sets of figures can
// be divided by each other.
Figures single_thread_btree(const std::vector<InternalValue>& entries, const std::vector<size_t>& probes) {
  LockedBtree b;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& e : entries) b.insert(e);
  const double insert = seconds_since(t0);
  size_t found = 0;
  t0 = std::chrono::steady_clock::now();
  for (size_t i : probes) found += b.get(entries[i].user_key(), UINT64_MAX).has_value();
  const double get = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  const size_t n = b.scan();
  const double scan = seconds_since(t0);
  if (found != probes.size() || n != entries.size()) std::fprintf(stderr, "btree lost entries\n");
  return {insert, get, scan};
}

// 1 writer inserts `fresh` while 4 readers point-read `base` entries until it is done. Result
// (writer seconds, reads per second over all readers).
template <typename Insert, typename Get>
std::pair<double, double> mixed(const std::vector<InternalValue>& base, const std::vector<InternalValue>& fresh,
                                Insert insert, Get get) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  // Holds back the writer's clock until all readers are running; otherwise the first inserts would
  // be timed without any competition.
  std::atomic<int> ready{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      // Seeds 99 to 102 give each reader its own probe sequence, and the same four sequences serve
      // both containers.
      std::mt19937_64 rng(uint64_t(r) + 99);
      uint64_t n = 0;
      ready.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
        // Looks at the stop flag once per 64 reads to keep its cost out of the figure; a reader
        // may thus finish up to 64 reads after the flag is set.
        for (int k = 0; k < 64; ++k) n += get(base[rng() % base.size()].user_key()) ? 1 : 0;
      }
      // Each reader counts locally and adds its total once, so the readers don't contend for a
      // shared counter while being measured.
      reads.fetch_add(n);
    });
  while (ready.load() < kReaders) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& e : fresh) insert(e);
  const double writer = seconds_since(t0);
  stop.store(true);
  // The totals are published only as the readers exit, so the joins must come before reads is
  // loaded. The elapsed time is taken after them too, to cover the last batches.
  for (auto& t : readers) t.join();
  const double elapsed = seconds_since(t0);
  return {writer, double(reads.load()) / elapsed};
}

// Both figures must be times in the same unit, lower being better: 50 against a reference of 100
// prints ratio 2.00. A throughput has to be inverted first.
void row(const char* what, double ours, double reference, const char* unit) {
  std::printf("%-44s %10.1f %10.1f  %s   ratio %.2f\n", what, ours, reference, unit, reference / ours);
}

void cache_hits() {
  constexpr size_t kBlocks = 4096;
  constexpr uint64_t kHitsPerThread = 2'000'000;
  auto cache = Cache::with_capacity_bytes(64 << 20);
  std::mutex mu;
  absl::flat_hash_map<uint64_t, tavek::tree::table::Block> locked;
  for (uint64_t i = 0; i < kBlocks; ++i) {
    tavek::tree::table::Block b;
    b.header.uncompressed_length = 4096;
    b.data = Slice(std::string(4096, char('a' + i % 26)));
    // Block i is spread over 64 groups of 64 offsets: i = 130 becomes group 2, offset 8192. The
    // lookup below must use the same mapping to hit. The block data totals 16 MiB against a
    // capacity of 64 MiB.
    cache->insert_block(1, i / 64, (i % 64) * 4096, b);
    locked.emplace(i, b);
  }
  for (int threads : {1, 2, 8}) {
    auto run = [&](auto hit) {
      std::vector<std::thread> ts;
      auto t0 = std::chrono::steady_clock::now();
      for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
          uint64_t x = uint64_t(t) * 7919 + 1, n = 0;
          for (uint64_t k = 0; k < kHitsPerThread; ++k) {
            // A linear congruential step, cheap enough not to drown the lookup. Its low bits
            // repeat with short periods, hence the shift that picks the index from the high ones.
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            n += hit((x >> 33) % kBlocks);
          }
          if (n != kHitsPerThread) std::fprintf(stderr, "missed\n");
        });
      for (auto& th : ts) th.join();
      // Wall time over the hits of all threads together: 8 threads make 16 million hits, so 0.8 s
      // gives 50 ns. Perfect scaling would halve the figure when threads double.
      return seconds_since(t0) * 1e9 / double(kHitsPerThread * uint64_t(threads));
    };
    double ours = 1e9, reference = 1e9;
    for (int round = 0; round < 3; ++round) {
      ours = std::min(ours, run([&](uint64_t i) { return cache->get_block(1, i / 64, (i % 64) * 4096).has_value(); }));
      reference = std::min(reference, run([&](uint64_t i) {
        std::lock_guard lock(mu);
        auto it = locked.find(i);
        if (it == locked.end()) return false;
        // Copied while the lock is held, so the reference also pays for handing out a block and
        // not just for finding it.
        tavek::tree::table::Block copy = it->second;
        return copy.data.size() != 0;
      }));
    }
    char what[64];
    std::snprintf(what, sizeof what, "cache hit, %d thread%s", threads, threads == 1 ? "" : "s");
    row(what, ours, reference, "ns/hit (all threads)");
  }
}

}  // namespace

int main() {
  std::printf("%-44s %10s %10s\n", "", "ours", "reference");
  const auto entries = make_entries(kEntries, 1, 0);
  std::vector<size_t> probes(kEntries);
  std::mt19937_64 rng(7);
  for (auto& p : probes) p = rng() % kEntries;

  Figures m{1e9, 1e9, 1e9}, b{1e9, 1e9, 1e9};
  // Takes the minimum of each field separately, so the printed insert and scan times may come from
  // different rounds.
  auto keep_best = [](Figures& best, const Figures& f) {
    best = {std::min(best.insert, f.insert), std::min(best.get, f.get), std::min(best.scan, f.scan)};
  };
  for (int round = 0; round < 2; ++round) {
    keep_best(m, single_thread_memtable(entries, probes));
    keep_best(b, single_thread_btree(entries, probes));
  }
  // Turns seconds per pass into nanoseconds per operation: with a million entries the factor is
  // 1000, so 0.25 s becomes 250 ns. It fits the reads too, as there are as many probes as entries.
  const double per = 1e9 / double(kEntries);
  row("memtable insert, 1 thread", m.insert * per, b.insert * per, "ns/entry");
  row("memtable point read, 1 thread", m.get * per, b.get * per, "ns/read");
  row("memtable full scan, 1 thread", m.scan * per, b.scan * per, "ns/entry");

  // 4 readers beside 1 writer: the writer adds 1M entries to a memtable that holds 1M.
  const auto fresh = make_entries(kEntries, 2, kEntries);
  {
    // Both containers are filled before any clock starts, so the readers have entries to find from
    // their first probe.
    auto mt = std::make_shared<Memtable>(0);
    for (const auto& e : entries) mt->insert(e);
    LockedBtree bt;
    for (const auto& e : entries) bt.insert(e);
    auto [mw, mr] = mixed(entries, fresh, [&](const InternalValue& e) { mt->insert(e); },
                          [&](const Slice& k) { return mt->get(k, UINT64_MAX).has_value(); });
    auto [bw, br] = mixed(entries, fresh, [&](const InternalValue& e) { bt.insert(e); },
                          [&](const Slice& k) { return bt.get(k, UINT64_MAX).has_value(); });
    row("memtable insert, beside 4 readers", mw * per, bw * per, "ns/entry");
    // Inverts reads per second into time per read over all readers: 4 million reads per second
    // become 250 ns.
    row("memtable point read, 4 readers + 1 writer", 1e9 / mr, 1e9 / br, "ns/read (all readers)");
  }
  cache_hits();
  return 0;
}
