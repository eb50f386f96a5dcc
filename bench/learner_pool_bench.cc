// Figures for the learner pool on every model, with 300 members: the posting-index query beside
// its reference (a scan that compares the address with every member identity), and the pool's
// `bundle` and `count` that run on top of it. The index's memory per pool is reported as the
// counter index_MiB of BM_IndexQuery, and the cost of building a pool by BM_PoolInit. Then the
// pool the NLP trainer builds for each language on every call (model 1, 65,536 members): its
// build, a query, and the same query as a scan of every member identity.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvane/hv/kernels/overlap.h"
#include "quorvane/hv/learner_pool.h"
#include "quorvane/hv/sparkle.h"

namespace {

namespace hv = quorvane::hv;
using hv::Model;

constexpr uint32_t kMembers = 300;
constexpr int32_t kPhilox = 3;

Model model_arg(const benchmark::State& state) { return static_cast<Model>(state.range(0)); }

hv::SparseSegmented addr(Model m, uint64_t i) {
  return hv::Sparkle::from_seed(m, hv::Domain::from_name("addr"), i).node->core();
}
hv::HyperBinaryKind datum(Model m, uint64_t i) {
  return hv::Sparkle::from_seed(m, hv::Domain::from_name("data"), i).node->core();
}

std::vector<hv::SparseSegmented> addresses(Model m, size_t n) {
  std::vector<hv::SparseSegmented> out;
  for (size_t i = 0; i < n; ++i) out.push_back(addr(m, i));
  return out;
}

// An initialised pool whose sparse runs are laid out already (by one query).
hv::LearnerPool fresh_pool(Model m) {
  hv::LearnerPool pool = hv::LearnerPool::make(m, hv::Domain::from_name("pool"), kPhilox, kMembers);
  pool.init();
  (void)pool.access_circle(addr(m, 0));
  return pool;
}

// One query of the posting index: every member's overlap with the address.
void BM_IndexQuery(benchmark::State& state) {
  Model m = model_arg(state);
  hv::LearnerPool pool = fresh_pool(m);
  hv::PostingIndex& index = const_cast<hv::PostingIndex&>(*pool.index());
  auto addrs = addresses(m, 64);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(index.max_overlap(addrs[i++ % addrs.size()]));
  state.counters["index_MiB"] = double(index.memory_bytes()) / (1 << 20);
}
BENCHMARK(BM_IndexQuery)->DenseRange(1, 5)->Unit(benchmark::kMicrosecond);

// Building a pool: 300 member identities computed and indexed, the sparse runs laid out.
void BM_PoolInit(benchmark::State& state) {
  Model m = model_arg(state);
  for (auto _ : state) {
    hv::LearnerPool pool = fresh_pool(m);
    benchmark::DoNotOptimize(pool.initialized());
  }
}
BENCHMARK(BM_PoolInit)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);

// The member identities of `pool`, computed as cores.
std::vector<hv::SparseSegmented> member_identities(const hv::LearnerPool& pool, uint32_t members) {
  std::vector<hv::SparseSegmented> identities;
  for (uint32_t id = 0; id < members; ++id) {
    const hv::Learner& l = *pool.member(id);
    identities.push_back(hv::Sparkle::from_domain_pod(pool.model(), l.domain(), l.pod()).node->core());
  }
  return identities;
}

// A scan query: every identity compared with the next of 64 addresses.
void scan_queries(benchmark::State& state, Model m, const std::vector<hv::SparseSegmented>& identities) {
  auto addrs = addresses(m, 64);
  size_t i = 0;
  for (auto _ : state) {
    const hv::SparseSegmented& a = addrs[i++ % addrs.size()];
    uint32_t max = 0;
    for (const auto& ident : identities) max = std::max(max, hv::overlap_offsets(m, ident.packed(), a.packed()));
    benchmark::DoNotOptimize(max);
  }
}

// The reference: the same overlaps by comparing the address with each member identity.
void BM_ScanQuery(benchmark::State& state) {
  Model m = model_arg(state);
  scan_queries(state, m, member_identities(fresh_pool(m), kMembers));
}
BENCHMARK(BM_ScanQuery)->DenseRange(1, 5)->Unit(benchmark::kMicrosecond);

// A write of a fresh datum under one of 64 addresses; the pool is renewed (untimed) before it
// could fill up.
void BM_PoolBundle(benchmark::State& state) {
  Model m = model_arg(state);
  auto addrs = addresses(m, 64);
  std::vector<hv::HyperBinaryKind> data;
  for (uint64_t i = 0; i < 256; ++i) data.push_back(datum(m, i));
  hv::LearnerPool pool = fresh_pool(m);
  size_t i = 0;
  for (auto _ : state) {
    if (i == kMembers) {
      state.PauseTiming();
      pool = fresh_pool(m);
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(pool.bundle(data[i % data.size()], addrs[i % addrs.size()]).ok());
    ++i;
  }
}
BENCHMARK(BM_PoolBundle)->DenseRange(1, 5)->Unit(benchmark::kMicrosecond);

// A count over the access circle of an address that has seen writes.
void BM_PoolCount(benchmark::State& state) {
  Model m = model_arg(state);
  auto addrs = addresses(m, 64);
  hv::LearnerPool pool = fresh_pool(m);
  std::vector<hv::HyperBinaryKind> data;
  for (uint64_t i = 0; i < kMembers; ++i) data.push_back(datum(m, i));
  for (uint64_t i = 0; i < kMembers; ++i) (void)pool.bundle(data[i], addrs[i % addrs.size()]);
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % addrs.size();
    benchmark::DoNotOptimize(pool.count(addrs[k], data[k]));
  }
}
BENCHMARK(BM_PoolCount)->DenseRange(1, 5)->Unit(benchmark::kMicrosecond);

// The trainer's pool: model 1, 65,536 members.
constexpr uint32_t kTrainerMembers = 65536;

hv::LearnerPool trainer_pool() {
  hv::LearnerPool pool = hv::LearnerPool::make(Model::MODEL_64K_8BIT, hv::Domain::from_name("pool"), kPhilox, kTrainerMembers);
  pool.init();
  return pool;
}

void BM_TrainerPoolInit(benchmark::State& state) {
  for (auto _ : state) {
    hv::LearnerPool pool = trainer_pool();
    benchmark::DoNotOptimize(pool.initialized());
  }
}
BENCHMARK(BM_TrainerPoolInit)->Unit(benchmark::kMillisecond);

// One pool write as the trainer makes it: the index query under a fresh address and the descent
// to the first member that takes the datum.
void BM_TrainerPoolBundle(benchmark::State& state) {
  const Model m = Model::MODEL_64K_8BIT;
  hv::LearnerPool pool = trainer_pool();
  auto addrs = addresses(m, 1024);
  std::vector<hv::HyperBinaryKind> data;
  for (uint64_t i = 0; i < 64; ++i) data.push_back(datum(m, i));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.bundle(data[i % data.size()], addrs[i % addrs.size()]).ok());
    ++i;
  }
}
BENCHMARK(BM_TrainerPoolBundle)->Unit(benchmark::kMicrosecond);

// The reference: every member identity compared with the address.
void BM_TrainerScanQuery(benchmark::State& state) {
  scan_queries(state, Model::MODEL_64K_8BIT, member_identities(trainer_pool(), kTrainerMembers));
}
BENCHMARK(BM_TrainerScanQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
