/*
 * Produces random numbers by running the ChaCha20 block function over a 16-word state of
 * constants, key, counter and stream. next_u64 hands out a 64-byte block eight bytes at a time and
 * calls refill when it is used up; refill computes the next block and steps the counter. The
 * static block function computes one block without a generator.
 */
#include "base/chacha_rng.h"

#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "base/platform.h"

namespace base {
namespace {

// "expand 32-byte k"
constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline void quarter_round(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b], x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d], x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b], x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d], x[b] = std::rotl(x[b] ^ x[c], 7);
}

std::array<uint32_t, 16> initial_state(const ChaChaRng::Key& key, uint64_t counter, uint64_t stream) {
  std::array<uint32_t, 16> s;
  for (int i = 0; i < 4; ++i) s[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key.data() + 4 * i);
  s[12] = uint32_t(counter), s[13] = uint32_t(counter >> 32);
  s[14] = uint32_t(stream), s[15] = uint32_t(stream >> 32);
  return s;
}

void keystream_block(const std::array<uint32_t, 16>& input, std::array<uint8_t, 64>& out) {
  std::array<uint32_t, 16> x = input;
  // Each pass mixes the four columns, then the four diagonals, so 10 passes make 20 rounds.
  for (int round = 0; round < 10; ++round) {
    quarter_round(x, 0, 4, 8, 12), quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14), quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15), quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13), quarter_round(x, 3, 4, 9, 14);
  }
  // Without adding the input back, the rounds could be run backwards from the output to the key.
  for (int i = 0; i < 16; ++i) store_le32(out.data() + 4 * i, x[i] + input[i]);
}

}  // namespace

ChaChaRng::ChaChaRng(const Key& key, uint64_t stream) : input_(initial_state(key, 0, stream)) {}

ChaChaRng ChaChaRng::from_os_random() {
  Key key;
  platform::os_random(key.data(), key.size());
  return ChaChaRng(key, 0);
}

std::array<uint8_t, 64> ChaChaRng::block(const Key& key, uint64_t counter, uint64_t stream) {
  std::array<uint8_t, 64> out;
  keystream_block(initial_state(key, counter, stream), out);
  return out;
}

void ChaChaRng::refill() {
  keystream_block(input_, block_);
  if (++input_[12] == 0) ++input_[13];
  used_ = 0;
}

uint64_t ChaChaRng::next_u64() {
  // used_ starts at 64, so the first call computes block 0.
  if (used_ + 8 > block_.size()) refill();
  uint64_t v = load_le64(block_.data() + used_);
  used_ += 8;
  return v;
}

}  // namespace base
