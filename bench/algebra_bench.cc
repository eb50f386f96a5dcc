// Figures for the algebra's hot kernels on every model: Sparkle materialisation, bind
// of 2 and 8 operands, bundle of 3 and 16 members, and powers. Compare with
// bench/algebra_numpy.py, which runs the same kernels with numpy.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quorvane/hv/bind.h"
#include "quorvane/hv/kernels/bind.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/operators.h"

namespace {

namespace hv = quorvane::hv;
using hv::Model;

Model model_arg(const benchmark::State& state) { return static_cast<Model>(state.range(0)); }

std::vector<hv::SparseSegmented> cores(Model m, size_t count) {
  std::vector<hv::SparseSegmented> out;
  for (size_t i = 0; i < count; ++i)
    out.push_back(hv::Sparkle::from_word(m, hv::Domain::from_name("bench"), "w" + std::to_string(i)).node->core());
  return out;
}

// Building a Sparkle and computing its content: the generator draws, packing and the hash.
void BM_SparkleMaterialise(benchmark::State& state) {
  Model m = model_arg(state);
  hv::Domain d = hv::Domain::from_name("bench");
  uint64_t seed = 1;
  for (auto _ : state) {
    hv::Sparkle s = hv::Sparkle::from_seed(m, d, seed++);
    benchmark::DoNotOptimize(s.node->stable_hash());
  }
}
BENCHMARK(BM_SparkleMaterialise)->DenseRange(1, 5);

void BM_BindDirect(benchmark::State& state) {
  Model m = model_arg(state);
  auto ops = cores(m, size_t(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(hv::bind_direct(hv::Domain(), hv::Pod(), ops));
}
BENCHMARK(BM_BindDirect)->ArgsProduct({{1, 2, 3, 4, 5}, {2, 8}});

// The kernel alone: packed buffers in, a packed buffer out (no core, no hash).
void BM_BindPacked(benchmark::State& state) {
  Model m = model_arg(state);
  std::vector<base::ByteView> views;
  auto ops = cores(m, size_t(state.range(1)));
  for (const auto& c : ops) views.push_back(c.packed());
  for (auto _ : state) benchmark::DoNotOptimize(hv::bind_packed(m, views));
}
BENCHMARK(BM_BindPacked)->ArgsProduct({{1, 2, 3, 4, 5}, {2, 8}});

// The Knot's recipe: operands read one by one from their cached content.
void BM_KnotContent(benchmark::State& state) {
  Model m = model_arg(state);
  std::vector<hv::HyperBinaryKind> parts;
  for (auto& c : cores(m, size_t(state.range(1)))) parts.push_back(hv::Sparkle{hv::LazyNode::from_core(c)});
  for (auto _ : state) {
    hv::Knot k = hv::Knot::make(hv::Seed128(), parts);
    benchmark::DoNotOptimize(k.node->stable_hash());
  }
}
BENCHMARK(BM_KnotContent)->ArgsProduct({{1, 2, 3, 4, 5}, {2, 8}});

void BM_BundleCore(benchmark::State& state) {
  Model m = model_arg(state);
  std::vector<hv::HyperBinaryKind> members;
  for (auto& c : cores(m, size_t(state.range(1)))) members.push_back(std::move(c));
  hv::Seed128 seed = hv::Seed128::from_raw(7, 8);
  for (auto _ : state) benchmark::DoNotOptimize(hv::bundle_core(m, seed, members));
}
BENCHMARK(BM_BundleCore)->ArgsProduct({{1, 2, 3, 4, 5}, {3, 16}});

// What hv.bundle(seed, *members) does from Python: a Parcel of cached Sparkles and its content.
void BM_BundleContent(benchmark::State& state) {
  Model m = model_arg(state);
  std::vector<hv::HyperBinaryKind> members;
  for (size_t i = 0; i < size_t(state.range(1)); ++i) {
    members.push_back(hv::Sparkle::from_word(m, hv::Domain::from_name("bench"), "w" + std::to_string(i)));
    (void)members.back().stable_hash();
  }
  hv::Seed128 seed = hv::Seed128::from_raw(7, 8);
  for (auto _ : state) {
    hv::Parcel p = hv::bundle(seed, members);
    benchmark::DoNotOptimize(p.node->stable_hash());
  }
}
BENCHMARK(BM_BundleContent)->ArgsProduct({{1, 2, 3, 4, 5}, {3}});

// The power kernel alone, in place on a packed buffer.
void BM_PowerOffsets(benchmark::State& state) {
  Model m = model_arg(state);
  auto core = cores(m, 1)[0];
  base::Bytes buf(core.packed().begin(), core.packed().end());
  auto f = int32_t(state.range(1)), c = int32_t(state.range(2));
  for (auto _ : state) {
    hv::power_offsets(m, f, c, buf);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PowerOffsets)->ArgsProduct({{1, 2, 3, 4, 5}, {3}, {1}})->ArgsProduct({{1, 2, 3, 4, 5}, {-3}, {4}})->ArgsProduct({{1, 2, 3, 4, 5}, {5}, {7}})->ArgsProduct({{1, 2, 3, 4, 5}, {7}, {10}});

// Power by 3 (integer path), by -3/4 (power-of-two denominator), by 5/7 (a ratio whose double is
// above it: whole numbers) and by 7/10 (its double is below it: doubles).
void BM_Power(benchmark::State& state) {
  Model m = model_arg(state);
  auto c = cores(m, 1)[0];
  int64_t num = state.range(1), den = state.range(2);
  for (auto _ : state) benchmark::DoNotOptimize(c.apply_exponent(num, den));
}
BENCHMARK(BM_Power)->ArgsProduct({{1, 2, 3, 4, 5}, {3}, {1}})->ArgsProduct({{1, 2, 3, 4, 5}, {-3}, {4}})->ArgsProduct({{1, 2, 3, 4, 5}, {5}, {7}})->ArgsProduct({{1, 2, 3, 4, 5}, {7}, {10}});

}  // namespace
