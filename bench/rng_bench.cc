// Nanoseconds per draw of each generator: single draws through next_u64 and batched draws
// through fill (one dispatch per batch).
#include <benchmark/benchmark.h>

#include <vector>

#include "quorvane/hv/rng.h"

namespace {

using quorvane::hv::Rng;
using quorvane::hv::RngHint;

void BM_NextU64(benchmark::State& state) {
  Rng g(static_cast<RngHint>(state.range(0)), 0x0123456789ABCDEF, 0xFEDCBA9876543210);
  // The generator carries its state from one iteration to the next, so seeding stays outside the
  // timed loop.
  for (auto _ : state) benchmark::DoNotOptimize(g.next_u64());
  state.SetItemsProcessed(state.iterations());
}

void BM_Fill(benchmark::State& state) {
  Rng g(static_cast<RngHint>(state.range(0)), 0x0123456789ABCDEF, 0xFEDCBA9876543210);
  std::vector<uint64_t> buf(size_t(state.range(1)));
  for (auto _ : state) {
    g.fill(buf);
    benchmark::DoNotOptimize(buf.data());
    // Makes the compiler treat the buffer as read, so the stores of fill cannot be dropped as
    // dead.
    benchmark::ClobberMemory();
  }
  // An iteration is a whole batch, so its time covers n draws; counting iterations * n items gives
  // a rate per draw, comparable with BM_NextU64.
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

// Times construction plus the first draw; `lo` advances every iteration, so no generator repeats
// the previous seed.
void BM_Seed(benchmark::State& state) {
  uint64_t lo = 0;
  for (auto _ : state) {
    Rng g(static_cast<RngHint>(state.range(0)), 42, ++lo);
    benchmark::DoNotOptimize(g.next_u64());
  }
}

void hint_args(benchmark::internal::Benchmark* b) {
  b->ArgName("hint");
  for (int h = 1; h <= 4; ++h) b->Arg(h);
}

void fill_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"hint", "n"});
  // Four hints by two batch sizes register eight runs, {1, 64} to {4, 16384}.
  for (int h = 1; h <= 4; ++h)
    for (int n : {64, 16384}) b->Args({h, n});  // draws per vector of model 1 and model 5
}

BENCHMARK(BM_NextU64)->Apply(hint_args);
BENCHMARK(BM_Fill)->Apply(fill_args);
BENCHMARK(BM_Seed)->Apply(hint_args);

}  // namespace
