// Figures for the similarity inner loop and the learner update, per model.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/learner.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/kernels/overlap.h"
#include "quorvane/hv/similarity.h"
#include "quorvane/hv/sparkle.h"

namespace {

using quorvane::hv::Model;
namespace hv = quorvane::hv;

base::Bytes random_packed(Model m, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint32_t> v(hv::segment_size(m));
  for (auto& o : v) o = gen() & hv::segment_mask(m);
  return hv::pack_all(m, v);
}

Model model_arg(const benchmark::State& state) { return static_cast<Model>(state.range(0)); }

void BM_OverlapOffsets(benchmark::State& state) {
  Model m = model_arg(state);
  auto a = random_packed(m, 1), b = random_packed(m, 2);
  for (auto _ : state) benchmark::DoNotOptimize(hv::overlap_offsets(m, a, b));
  state.SetItemsProcessed(int64_t(state.iterations()) * hv::segment_size(m));
}
BENCHMARK(BM_OverlapOffsets)->DenseRange(1, 5);

void BM_OverlapOffsetsPortable(benchmark::State& state) {
  Model m = model_arg(state);
  auto a = random_packed(m, 1), b = random_packed(m, 2);
  for (auto _ : state) benchmark::DoNotOptimize(hv::detail::overlap_offsets_portable(m, a, b));
  state.SetItemsProcessed(int64_t(state.iterations()) * hv::segment_size(m));
}
BENCHMARK(BM_OverlapOffsetsPortable)->DenseRange(1, 5);

// The whole measure on two cores: model check, hash shortcuts, then the kernel.
void BM_OverlapCores(benchmark::State& state) {
  Model m = model_arg(state);
  auto a = hv::SparseSegmented::from_packed(m, {}, {}, random_packed(m, 1));
  auto b = hv::SparseSegmented::from_packed(m, {}, {}, random_packed(m, 2));
  for (auto _ : state) benchmark::DoNotOptimize(hv::overlap(a, b));
  state.SetItemsProcessed(int64_t(state.iterations()) * hv::segment_size(m));
}
BENCHMARK(BM_OverlapCores)->DenseRange(1, 5);

// Two computed Sparkles: their published content is read in place.
void BM_OverlapSparkles(benchmark::State& state) {
  Model m = model_arg(state);
  hv::HyperBinaryKind a = hv::Sparkle::from_word(m, hv::Domain::from_name("bench"), "a");
  hv::HyperBinaryKind b = hv::Sparkle::from_word(m, hv::Domain::from_name("bench"), "b");
  (void)a.stable_hash();
  (void)b.stable_hash();
  for (auto _ : state) benchmark::DoNotOptimize(hv::overlap(a, b));
  state.SetItemsProcessed(int64_t(state.iterations()) * hv::segment_size(m));
}
BENCHMARK(BM_OverlapSparkles)->DenseRange(1, 5);

// One observation of weight 1 into a Learner in offsets mode (the steady state of a learner).
void BM_LearnerUpdateOffsets(benchmark::State& state) {
  Model m = model_arg(state);
  hv::Learner l = hv::Learner::make(m, hv::Seed128(hv::Domain::from_name("bench"), hv::Pod()), -1);
  for (uint32_t i = 0; i <= hv::learner_capacity(m); ++i)
    (void)l.bundle(hv::SparseSegmented::from_packed(m, {}, {}, random_packed(m, 10 + i)));
  auto obs = hv::SparseSegmented::from_packed(m, {}, {}, random_packed(m, 3));
  for (auto _ : state) {
    // Keep the share of overwritten segments steady (one in sixteen) whatever the age.
    benchmark::DoNotOptimize(l.bundle_multiple(obs, l.age() / 15 + 1).ok());
  }
}
BENCHMARK(BM_LearnerUpdateOffsets)->DenseRange(1, 5);

// One observation merged into an equal entry in list mode (lazy equality only).
void BM_LearnerUpdateList(benchmark::State& state) {
  Model m = model_arg(state);
  hv::Learner l = hv::Learner::make(m, hv::Seed128(hv::Domain::from_name("bench"), hv::Pod()), -1);
  hv::HyperBinaryKind obs = hv::Sparkle::from_word(m, hv::Domain::from_name("bench"), "seen");
  (void)l.bundle(obs);
  for (auto _ : state) benchmark::DoNotOptimize(l.bundle(obs).ok());
}
BENCHMARK(BM_LearnerUpdateList)->DenseRange(1, 5);

}  // namespace
