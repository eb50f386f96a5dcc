// The floors of the algebra's kernels: what a kernel costs at the least when it only moves
// its bytes, per model (1 to 5). bench/kernels.py divides each kernel's figure by its floor.
//   Floor_ReadWrite/m/k   k operand buffers read, a fresh (unzeroed) result buffer written
//   Floor_Read/m/k        k operand buffers read, nothing written (the overlap's)
//   Floor_InPlace/m       one buffer read and written back in place (the power kernel's)
//   Floor_Hash/m          XXH64 of one buffer (what an eager stable hash adds)
//   Floor_Draws/m         the 2^b / 4 generator draws of one random vector or one bundle
// The loops are the simplest ones that touch every byte; the compiler vectorises them for the
// same instruction-set path the kernels take.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/bytes.h"
#include "base/hash.h"
#include "quorvane/hv/kernels/isa.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/rng.h"

namespace {

namespace hv = quorvane::hv;
using hv::Model;

Model model_arg(const benchmark::State& state) { return static_cast<Model>(state.range(0)); }

std::vector<base::Bytes> buffers(Model m, size_t count) {
  std::mt19937_64 gen(1);
  std::vector<base::Bytes> out(count, base::Bytes(hv::offsets_total_byte(m)));
  for (auto& b : out)
    for (auto& x : b) x = uint8_t(gen());
  return out;
}

QV_KERNEL_INLINE void xor_pass_body(uint8_t* __restrict out, const uint8_t* __restrict src, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] ^= src[i];
}

QV_KERNEL_INLINE uint64_t xor_reduce_body(const uint8_t* const* in, size_t k, size_t n) {
  uint64_t acc = 0;
  for (size_t j = 0; j < k; ++j)
    for (size_t i = 0; i < n; i += 8) {
      uint64_t w;
      std::memcpy(&w, in[j] + i, 8);
      acc ^= w;
    }
  return acc;
}

QV_KERNEL_INLINE void flip_in_place_body(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(~p[i]);
}

QV_KERNEL_PATHS(void, xor_pass, (uint8_t* __restrict out, const uint8_t* __restrict src, size_t n), (out, src, n))

void xor_into(uint8_t* out, const uint8_t* const* in, size_t k, size_t n) {
  std::memcpy(out, in[0], n);
  for (size_t j = 1; j < k; ++j) xor_pass(out, in[j], n);
}
QV_KERNEL_PATHS(uint64_t, xor_reduce, (const uint8_t* const* in, size_t k, size_t n), (in, k, n))
QV_KERNEL_PATHS(void, flip_in_place, (uint8_t* p, size_t n), (p, n))

void Floor_ReadWrite(benchmark::State& state) {
  Model m = model_arg(state);
  auto ops = buffers(m, size_t(state.range(1)));
  std::vector<const uint8_t*> ptrs;
  for (auto& b : ops) ptrs.push_back(b.data());
  size_t n = hv::offsets_total_byte(m);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
    xor_into(out.get(), ptrs.data(), ptrs.size(), n);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Floor_ReadWrite)->ArgsProduct({{1, 2, 3, 4, 5}, {1, 2, 8}});

void Floor_Read(benchmark::State& state) {
  Model m = model_arg(state);
  auto ops = buffers(m, size_t(state.range(1)));
  std::vector<const uint8_t*> ptrs;
  for (auto& b : ops) ptrs.push_back(b.data());
  for (auto _ : state) benchmark::DoNotOptimize(xor_reduce(ptrs.data(), ptrs.size(), hv::offsets_total_byte(m)));
}
BENCHMARK(Floor_Read)->ArgsProduct({{1, 2, 3, 4, 5}, {2}});

void Floor_InPlace(benchmark::State& state) {
  Model m = model_arg(state);
  auto buf = buffers(m, 1)[0];
  for (auto _ : state) {
    flip_in_place(buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Floor_InPlace)->DenseRange(1, 5);

void Floor_Hash(benchmark::State& state) {
  Model m = model_arg(state);
  auto buf = buffers(m, 1)[0];
  for (auto _ : state) benchmark::DoNotOptimize(base::xxh64(buf));
}
BENCHMARK(Floor_Hash)->DenseRange(1, 5);

void Floor_Draws(benchmark::State& state) {
  Model m = model_arg(state);
  hv::Rng g(hv::default_rng_hint(), 7, 8);
  std::vector<uint64_t> draws(hv::segment_size(m) / 4);
  for (auto _ : state) {
    g.fill(draws);
    benchmark::DoNotOptimize(draws.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Floor_Draws)->DenseRange(1, 5);

}  // namespace
