// The seeded pseudo-random generators of the algebra.
//
// Every random choice (a named vector's offsets, a bundle's segment choice, a learner's
// replacements, a pool's member seeds) comes from an `Rng` seeded with two 64-bit words,
// normally a `Domain` id (high) and a `Pod` seed (low). Four algorithms sit behind the one
// type; each is fixed to the bit, so equal hints and seeds give equal sequences everywhere.
// A generator is a small copyable value (no heap); a draw needs exclusive access.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace quorvane::hv {

// Which algorithm a generator runs (also the Python constants RNG_XOSHIRO_256PP ...).
enum class RngHint : int32_t {
  Unknown = 0,         // never builds a generator
  Xoshiro256pp = 1,    // xoshiro256++ seeded by SplitMix64
  PcgDxsm = 2,         // 128-bit LCG, DXSM output taken after each step
  Philox4x64 = 3,      // Philox4x64-10, counter-based
  Xoroshiro128pp = 4,  // xoroshiro128++ seeded by SplitMix64
};

inline int32_t rng_hint_code(RngHint h) { return static_cast<int32_t>(h); }
// Hints 1..4; nothing for anything else, 0 included.
std::optional<RngHint> rng_hint_from_i32(int32_t code);
// "Unknown", "Xoshiro256pp", "PcgDxsm", "Philox4x64", "Xoroshiro128pp"; nothing otherwise.
std::optional<std::string_view> rng_hint_text_name(RngHint h);

// One Philox4x64-10 block: ten rounds of the published Random123 definition.
std::array<uint64_t, 4> philox4x64_10(std::array<uint64_t, 4> counter, std::array<uint64_t, 2> key);

// Philox4x64 is counter-based: draw n of Rng(Philox4x64, high, low) is word n % 4 of block n / 4,
// so any block of a stream can be had without the draws before it. Block `block` of the streams
// of four seeds at once: word j of the stream of (high[i], low[i]) into out[4 * i + j].
void philox_blocks4(uint64_t block, const uint64_t high[4], const uint64_t low[4], uint64_t out[16]);

class Rng {
 public:
  // A generator of `hint` seeded with the two words. Stops: "unknown RNG hint" unless the hint
  // is 1..4.
  Rng(RngHint hint, uint64_t seed_high, uint64_t seed_low);

  RngHint hint() const { return hint_; }

  // The next 64-bit output; advances the state. Never allocates.
  inline uint64_t next_u64();
  // Fills `out` with the next out.size() outputs, exactly as that many next_u64 calls would.
  void fill(std::span<uint64_t> out);

  // The serialised state, every word big-endian: Xoshiro256pp 32 bytes (s0..s3), PcgDxsm 16
  // (the 128-bit state, high word first), Philox4x64 24 (k0, k1, output index), Xoroshiro128pp
  // 16 (s0, s1).
  base::Bytes state_bytes() const;
  // Rebuilds a generator from state_bytes. Hints 1..4 accept only their own length (PcgDxsm
  // also "pcg:" followed by 16 bytes); any other hint value picks the kind by length (16 or
  // "pcg:"+16 PcgDxsm, 24 Philox4x64, 32 Xoshiro256pp). Nothing when the bytes do not fit.
  // A restored generator continues exactly where the saved one stood.
  static std::optional<Rng> from_state_bytes(int32_t hint, base::ByteView bytes);

  // Same algorithm and same future outputs (a cached Philox block is not compared).
  friend bool operator==(const Rng& a, const Rng& b);

 private:
  Rng() = default;
  uint64_t next_xoshiro();
  uint64_t next_pcg();
  uint64_t next_xoroshiro();
  inline uint64_t next_philox();
  void philox_compute_block(uint64_t block);

  // Word layout per kind:
  //   Xoshiro256pp   s_[0..3] = s0..s3
  //   PcgDxsm        s_[0] = state high word, s_[1] = state low word
  //   Philox4x64     s_[0..3] = output block, s_[4] = k0, s_[5] = k1, s_[6] = output index n,
  //                  s_[7] = cached block number (all ones: none)
  //   Xoroshiro128pp s_[0..1] = s0, s1
  RngHint hint_ = RngHint::Unknown;
  uint64_t s_[8] = {};
};

// The process-wide environment: computed once on first use, never changed afterwards.
struct GlobalEnv {
  RngHint default_rng_hint = RngHint::Philox4x64;
};

// The default hint from QUORVANE_RNG, read once per process (thread-safe); never Unknown.
RngHint default_rng_hint();
const GlobalEnv& global_env();
// The rule behind default_rng_hint, for a given variable value (nothing = unset): exactly
// "xoshiro++" -> Xoshiro256pp, "pcg" -> PcgDxsm, "xoroshiro++" -> Xoroshiro128pp, anything
// else Philox4x64. Case-sensitive, nothing trimmed.
RngHint rng_hint_from_env_value(std::optional<std::string_view> value);
// The name of the variable.
inline constexpr const char* kRngEnvVar = "QUORVANE_RNG";

// Wall-clock time as a seed: seconds since the Unix epoch * 10^9 + sub-second nanoseconds,
// wrapping. Stops: "wall clock reads before the Unix epoch".
uint64_t curr_time_as_seed();

// ---- inline hot path ----

inline uint64_t Rng::next_philox() {
  const uint64_t n = s_[6];
  const uint64_t block = n >> 2;
  if (block != s_[7]) [[unlikely]]
    philox_compute_block(block);
  s_[6] = n + 1;
  return s_[n & 3];
}

inline uint64_t Rng::next_u64() {
  switch (hint_) {
    case RngHint::Philox4x64:
      return next_philox();
    case RngHint::Xoshiro256pp:
      return next_xoshiro();
    case RngHint::PcgDxsm:
      return next_pcg();
    case RngHint::Xoroshiro128pp:
      return next_xoroshiro();
    default:
      __builtin_unreachable();  // the constructors admit only hints 1..4
  }
}

inline uint64_t Rng::next_xoshiro() {
  uint64_t* s = s_;
  const uint64_t result = std::rotl(s[0] + s[3], 23) + s[0];
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = std::rotl(s[3], 45);
  return result;
}

inline uint64_t Rng::next_xoroshiro() {
  uint64_t s0 = s_[0];
  uint64_t s1 = s_[1];
  const uint64_t result = std::rotl(s0 + s1, 17) + s0;
  s1 ^= s0;
  s_[0] = std::rotl(s0, 49) ^ s1 ^ (s1 << 21);
  s_[1] = std::rotl(s1, 28);
  return result;
}

inline uint64_t Rng::next_pcg() {
  constexpr base::u128 kMul = (base::u128(0x2360ED051FC65DA4ull) << 64) | 0x4385DF649FCCF645ull;
  constexpr base::u128 kInc = (base::u128(0x5851F42D4C957F2Dull) << 64) | 0x14057B7EF767814Full;
  const base::u128 state = base::make_u128(s_[0], s_[1]) * kMul + kInc;
  uint64_t hi = base::u128_hi(state);
  const uint64_t lo = base::u128_lo(state);
  s_[0] = hi;
  s_[1] = lo;
  hi ^= hi >> 32;
  hi *= 0xDA942042E4DD58B5ull;
  hi ^= hi >> 48;
  hi *= (lo | 1);
  return hi;
}

}  // namespace quorvane::hv
