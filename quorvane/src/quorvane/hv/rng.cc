/*
 * Seeds, advances, saves and restores four random generators that share one word array, `s_`,
 * whose layout depends on `hint_`. The xoshiro, xoroshiro and PCG streams step their state draw by
 * draw, while a Philox word depends only on the key and its index, so whole blocks can be computed
 * in groups. The constructor or `from_state_bytes` sets the state, draws move it on, and
 * `state_bytes` writes just the words needed to resume the stream. The process-wide default
 * generator is chosen from the environment on first use.
 */
#include "quorvane/hv/rng.h"

#include <cstring>

#include "base/platform.h"
#include "base/stop.h"

namespace quorvane::hv {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// SplitMix64, used only to spread the seed words over the xoshiro/xoroshiro states.
uint64_t splitmix64(uint64_t& x) {
  x += kGolden;
  uint64_t z = x;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr uint64_t kPhiloxM0 = 0xD2E7470EE14C6C93ull;
constexpr uint64_t kPhiloxM1 = 0xCA5A826395121157ull;
constexpr uint64_t kPhiloxW0 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kPhiloxW1 = 0xBB67AE8584CAA73Bull;
// Marks the cached block as absent. A block number is a 64-bit output index shifted right by 2, so
// at most 2^62 - 1, and can never equal this value.
constexpr uint64_t kNoBlock = ~uint64_t{0};

constexpr std::string_view kPcgTag = "pcg:";

// Four Philox4x64-10 blocks, block i from counter (counter[i], 0, 0, 0) and key (key0[i],
// key1[i]), written one after another to out[0..16). Four independent multiply chains per
// round keep the multiplier busy.
void philox_x4(const uint64_t counter[4], const uint64_t key0[4], const uint64_t key1[4], uint64_t* out) {
  uint64_t c0[4], c1[4] = {}, c2[4] = {}, c3[4] = {}, k0[4], k1[4];
  for (int i = 0; i < 4; ++i) {
    c0[i] = counter[i];
    k0[i] = key0[i];
    k1[i] = key1[i];
  }
#pragma GCC unroll 10
  for (int round = 0; round < 10; ++round) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      // The first round uses the key as given; the bump comes before each of the other nine, so
      // ten rounds see ten different round keys.
      if (round > 0) {
        k0[i] += kPhiloxW0;
        k1[i] += kPhiloxW1;
      }
      const base::u128 p0 = base::u128(kPhiloxM0) * c0[i];
      const base::u128 p1 = base::u128(kPhiloxM1) * c2[i];
      // Both new words are computed from the old c1 and c3, so they must be finished before the
      // low halves overwrite those two below.
      const uint64_t n0 = base::u128_hi(p1) ^ c1[i] ^ k0[i];
      const uint64_t n2 = base::u128_hi(p0) ^ c3[i] ^ k1[i];
      c1[i] = base::u128_lo(p1);
      c3[i] = base::u128_lo(p0);
      c0[i] = n0;
      c2[i] = n2;
    }
  }
  for (int i = 0; i < 4; ++i) {
    out[4 * i] = c0[i];
    out[4 * i + 1] = c1[i];
    out[4 * i + 2] = c2[i];
    out[4 * i + 3] = c3[i];
  }
}

// The 16 words of the four blocks that hold output indices n..n+15 (n a multiple of 4), key
// (k0, k1).
void philox4x64_10_x4(uint64_t n, uint64_t k0, uint64_t k1, uint64_t* out) {
  uint64_t counter[4], key0[4], key1[4];
  for (int i = 0; i < 4; ++i) {
    // For n = 20 the counters are 5, 6, 7 and 8. The shift drops the low two bits, so an n that is
    // not a multiple of 4 would silently start at an earlier word.
    counter[i] = (n + 4 * uint64_t(i)) >> 2;
    key0[i] = k0;
    key1[i] = k1;
  }
  philox_x4(counter, key0, key1, out);
}

}  // namespace

// The accepted codes are the ones `from_state_bytes` switches on, so the numbering of the two must
// stay in step.
std::optional<RngHint> rng_hint_from_i32(int32_t code) {
  if (code < 1 || code > 4) return std::nullopt;
  return static_cast<RngHint>(code);
}

std::optional<std::string_view> rng_hint_text_name(RngHint h) {
  switch (h) {
    case RngHint::Unknown: return "Unknown";
    case RngHint::Xoshiro256pp: return "Xoshiro256pp";
    case RngHint::PcgDxsm: return "PcgDxsm";
    case RngHint::Philox4x64: return "Philox4x64";
    case RngHint::Xoroshiro128pp: return "Xoroshiro128pp";
  }
  return std::nullopt;
}

// Computes one block, and must agree word for word with `philox_x4`, because `fill` mixes both
// within one stream. The braced list is built whole before it is assigned to c, so it reads the
// old c[1] and c[3].
std::array<uint64_t, 4> philox4x64_10(std::array<uint64_t, 4> c, std::array<uint64_t, 2> k) {
#pragma GCC unroll 10
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      k[0] += kPhiloxW0;
      k[1] += kPhiloxW1;
    }
    const base::u128 p0 = base::u128(kPhiloxM0) * c[0];
    const base::u128 p1 = base::u128(kPhiloxM1) * c[2];
    c = {base::u128_hi(p1) ^ c[1] ^ k[0], base::u128_lo(p1), base::u128_hi(p0) ^ c[3] ^ k[1], base::u128_lo(p0)};
  }
  return c;
}

// Computes the same block number under four different keys. The words out[4 * i] to out[4 * i + 3]
// equal that block of the Philox stream seeded with (high[i], low[i]).
void philox_blocks4(uint64_t block, const uint64_t high[4], const uint64_t low[4], uint64_t out[16]) {
  const uint64_t counter[4] = {block, block, block, block};
  philox_x4(counter, high, low, out);
}

Rng::Rng(RngHint hint, uint64_t seed_high, uint64_t seed_low) : hint_(hint) {
  // Only the two generators expanded through `splitmix64` use this mix; each call advances x, so
  // successive state words differ in origin. PCG and Philox keep both seed words unmixed.
  uint64_t x = seed_high ^ (seed_low * kGolden);
  switch (hint) {
    case RngHint::Xoshiro256pp:
      for (int i = 0; i < 4; ++i) s_[i] = splitmix64(x);
      break;
    case RngHint::Xoroshiro128pp:
      s_[0] = splitmix64(x);
      s_[1] = splitmix64(x);
      break;
    case RngHint::PcgDxsm:
      s_[0] = seed_high;
      s_[1] = seed_low;
      break;
    case RngHint::Philox4x64:
      // Philox layout: words 0 to 3 cache a block, 4 and 5 hold the key, 6 is the index of the
      // next output word, and 7 is the number of the cached block.
      s_[4] = seed_high;
      s_[5] = seed_low;
      s_[6] = 0;
      s_[7] = kNoBlock;
      break;
    default:
      base::stop("unknown RNG hint");
  }
}

void Rng::philox_compute_block(uint64_t block) {
  const auto out = philox4x64_10({block, 0, 0, 0}, {s_[4], s_[5]});
  // Copies 32 bytes, which fills words 0 to 3 and leaves the key and the output index untouched.
  std::memcpy(s_, out.data(), sizeof(out));
  s_[7] = block;
}

void Rng::fill(std::span<uint64_t> out) {
  // One dispatch per call instead of one per draw.
  switch (hint_) {
    case RngHint::Philox4x64: {
      size_t i = 0;
      // Finish the current block word by word, then run whole groups of four blocks straight
      // into the output; the cached block stays a genuine block of this key, so the next
      // single draw recomputes only when its block differs.
      while (i < out.size() && (s_[6] & 3) != 0) out[i++] = next_philox();
      // With index 6 and 40 words wanted, two single draws reach index 8, two groups of 16 follow,
      // and six single draws finish.
      for (; out.size() - i >= 16; i += 16) {
        philox4x64_10_x4(s_[6], s_[4], s_[5], out.data() + i);
        s_[6] += 16;
      }
      while (i < out.size()) out[i++] = next_philox();
      break;
    }
    case RngHint::Xoshiro256pp:
      for (auto& v : out) v = next_xoshiro();
      break;
    case RngHint::PcgDxsm:
      for (auto& v : out) v = next_pcg();
      break;
    case RngHint::Xoroshiro128pp:
      for (auto& v : out) v = next_xoroshiro();
      break;
    default:
      __builtin_unreachable();
  }
}

base::Bytes Rng::state_bytes() const {
  base::Bytes out;
  auto put = [&out](const uint64_t* words, size_t n) {
    out.reserve(8 * n);
    for (size_t i = 0; i < n; ++i) base::append_be64(out, words[i]);
  };
  switch (hint_) {
    case RngHint::Xoshiro256pp: put(s_, 4); break;
    case RngHint::PcgDxsm: put(s_, 2); break;
    // Saves key and output index but not the cached block, which follows from them. The index also
    // keeps the position inside a block.
    case RngHint::Philox4x64: put(s_ + 4, 3); break;
    case RngHint::Xoroshiro128pp: put(s_, 2); break;
    default: __builtin_unreachable();
  }
  return out;
}

std::optional<Rng> Rng::from_state_bytes(int32_t hint, base::ByteView bytes) {
  // Does no length check of its own, so each caller must first confirm that `bytes` holds 8 * n
  // bytes.
  auto words = [&bytes](Rng& r, size_t first, size_t n) {
    for (size_t i = 0; i < n; ++i) r.s_[first + i] = base::load_be64(bytes.data() + 8 * i);
  };
  auto pcg = [&](base::ByteView b) -> std::optional<Rng> {
    // The tag is optional: 20 bytes must start with it, and 20 bytes without it fail the size
    // check below. `state_bytes` writes the untagged form.
    if (b.size() == 20 && base::as_chars(b.first(4)) == kPcgTag) b = b.subspan(4);
    if (b.size() != 16) return std::nullopt;
    Rng r;
    r.hint_ = RngHint::PcgDxsm;
    r.s_[0] = base::load_be64(b.data());
    r.s_[1] = base::load_be64(b.data() + 8);
    return r;
  };
  auto xoshiro = [&]() -> std::optional<Rng> {
    if (bytes.size() != 32) return std::nullopt;
    Rng r;
    r.hint_ = RngHint::Xoshiro256pp;
    words(r, 0, 4);
    return r;
  };
  auto philox = [&]() -> std::optional<Rng> {
    if (bytes.size() != 24) return std::nullopt;
    Rng r;
    r.hint_ = RngHint::Philox4x64;
    words(r, 4, 3);  // the block is recomputed from the counter at the next draw
    r.s_[7] = kNoBlock;
    return r;
  };
  auto xoroshiro = [&]() -> std::optional<Rng> {
    if (bytes.size() != 16) return std::nullopt;
    Rng r;
    r.hint_ = RngHint::Xoroshiro128pp;
    words(r, 0, 2);
    return r;
  };
  switch (hint) {
    case 1: return xoshiro();
    case 2: return pcg(bytes);
    case 3: return philox();
    case 4: return xoroshiro();
    // Reached for every hint outside 1 to 4. A xoroshiro state therefore comes back only under
    // hint 4, since its 16 bytes would be read as PCG here.
    default:
      // Without a hint the length decides; 16 bytes always mean PcgDxsm.
      if (bytes.size() == 16 || bytes.size() == 20) return pcg(bytes);
      if (bytes.size() == 24) return philox();
      if (bytes.size() == 32) return xoshiro();
      return std::nullopt;
  }
}

bool operator==(const Rng& a, const Rng& b) {
  if (a.hint_ != b.hint_) return false;
  switch (a.hint_) {
    case RngHint::Xoshiro256pp: return std::memcmp(a.s_, b.s_, 4 * 8) == 0;
    case RngHint::PcgDxsm:
    case RngHint::Xoroshiro128pp: return std::memcmp(a.s_, b.s_, 2 * 8) == 0;
    // Leaves out the cached block and its number, so a generator just restored equals the one it
    // was saved from.
    case RngHint::Philox4x64: return std::memcmp(a.s_ + 4, b.s_ + 4, 3 * 8) == 0;
    default: return true;
  }
}

// Matching is exact and case-sensitive; an unset variable and an unrecognised value such as "PCG"
// both give Philox4x64.
RngHint rng_hint_from_env_value(std::optional<std::string_view> value) {
  if (value) {
    if (*value == "xoshiro++") return RngHint::Xoshiro256pp;
    if (*value == "pcg") return RngHint::PcgDxsm;
    if (*value == "xoroshiro++") return RngHint::Xoroshiro128pp;
  }
  return RngHint::Philox4x64;
}

// Changing the variable after the first call has no effect on the running process.
const GlobalEnv& global_env() {
  // Built once, thread-safely, on first use; read without locks afterwards.
  static const GlobalEnv env = [] {
    const auto value = base::platform::env_var(kRngEnvVar);
    GlobalEnv e;
    e.default_rng_hint = value ? rng_hint_from_env_value(std::string_view(*value)) : rng_hint_from_env_value({});
    return e;
  }();
  return env;
}

RngHint default_rng_hint() { return global_env().default_rng_hint; }

// Nanoseconds since the epoch: 2 seconds and 5 nanoseconds give 2000000005. Two calls that read
// the same clock value return the same seed.
uint64_t curr_time_as_seed() {
  auto now = base::platform::wall_clock_since_epoch();
  if (!now) base::stop("wall clock reads before the Unix epoch");
  // Wrapping 64-bit arithmetic, as unsigned arithmetic is.
  return now->seconds * 1000000000u + now->nanos;
}

}  // namespace quorvane::hv
