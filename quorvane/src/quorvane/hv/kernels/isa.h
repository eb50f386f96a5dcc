// Which instruction-set path the algebra's kernels run: chosen once per process from what the
// processor offers, by a plain check and a branch per call (no ifunc resolvers, so the
// kernels load in every kind of instrumented binary too). Every path gives bit-identical
// results; tests and figures may cap the choice to compare the paths.
#pragma once

#include <cstdint>

// Function attributes that compile one function for a wider path. A kernel compiled with them
// runs only after kernel_isa() has answered that path or a wider one.
#define QV_TARGET_AVX2 __attribute__((target("avx2")))
#if defined(__clang__)
#define QV_TARGET_AVX512 \
  __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi"), min_vector_width(512)))
#else
#define QV_TARGET_AVX512 \
  __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi,prefer-vector-width=512")))
#endif

// Defines `name` params for each path (name_portable, name_avx2, name_avx512) from one
// always-inline loop body `name##_body`, which the compiler vectorises for each path's
// registers, and `name` itself, which runs the path kernel_isa() answers.
#define QV_KERNEL_PATHS(ret, name, params, args)                         \
  ret name##_portable params { return name##_body args; }                \
  QV_TARGET_AVX2 ret name##_avx2 params { return name##_body args; }     \
  QV_TARGET_AVX512 ret name##_avx512 params { return name##_body args; } \
  ret name params {                                                      \
    switch (::quorvane::hv::kernel_isa()) {                              \
      case ::quorvane::hv::KernelIsa::kAvx512: return name##_avx512 args; \
      case ::quorvane::hv::KernelIsa::kAvx2: return name##_avx2 args;     \
      default: return name##_portable args;                              \
    }                                                                    \
  }
#define QV_KERNEL_INLINE [[gnu::always_inline]] inline

namespace quorvane::hv {

// Widest last; a path requires everything the ones before it use.
enum class KernelIsa : uint8_t {
  kPortable = 0,  // baseline x86-64 (SSE2)
  kAvx2 = 1,      // AVX2
  kAvx512 = 2,    // AVX-512 F, BW, VL and VBMI (byte permutes and multishift)
};

// The widest path this processor runs, checked once per process.
KernelIsa detected_kernel_isa();

// The path the kernels take now: the detected one, lowered to the cap.
KernelIsa kernel_isa();

namespace detail {
// For tests and figures: no kernel takes a path wider than `cap` from now on (process-wide;
// kAvx512 lifts the cap). Set it before the kernels run, not while other threads run them.
void cap_kernel_isa(KernelIsa cap);
}  // namespace detail

}  // namespace quorvane::hv
