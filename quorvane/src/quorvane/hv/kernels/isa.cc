/*
 * Probes the processor once, keeps the answer in a function-local static, and lowers it to an
 * atomic cap on each query.
 */
#include "quorvane/hv/kernels/isa.h"

#include <atomic>

namespace quorvane::hv {

namespace {

KernelIsa detect() {
  __builtin_cpu_init();
  // All four must be present: a processor with AVX-512F but no VBMI drops to the AVX2 check.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vbmi"))
    return KernelIsa::kAvx512;
  if (__builtin_cpu_supports("avx2")) return KernelIsa::kAvx2;
  return KernelIsa::kPortable;
}

std::atomic<uint8_t> g_cap{uint8_t(KernelIsa::kAvx512)};

}  // namespace

KernelIsa detected_kernel_isa() {
  static const KernelIsa isa = detect();
  return isa;
}

KernelIsa kernel_isa() {
  uint8_t cap = g_cap.load(std::memory_order_relaxed);
  uint8_t have = uint8_t(detected_kernel_isa());
  // Minimum by enum value, narrowest first: detected 2 with cap 1 gives 1, while detected 1 with
  // cap 2 stays 1.
  return KernelIsa(have < cap ? have : cap);
}

namespace detail {
void cap_kernel_isa(KernelIsa cap) { g_cap.store(uint8_t(cap), std::memory_order_relaxed); }
}  // namespace detail

}  // namespace quorvane::hv
