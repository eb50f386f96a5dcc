/*
 * Checks the ChaCha block function against published vectors, then checks that the generator's
 * draws are that same keystream. The block tests come first in the reasoning: the draw test takes
 * its expected values from ChaChaRng::block.
 */
#include "base/chacha_rng.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace base {
namespace chacha_rng_test {

std::string hex(const std::array<uint8_t, 64>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += digits[c >> 4], s += digits[c & 15];
  return s;
}

// Byte i is first + i * step, cut to 8 bits: (0, 1) gives 00 01 02 and so on, (0, 0) the all-zero
// key.
ChaChaRng::Key key_of(uint8_t first, uint8_t step) {
  ChaChaRng::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(first + i * step);
  return k;
}

// RFC 8439 section 2.3.2 and appendix A.1: the 32-bit block counter and 96-bit nonce of the RFC
// are words 12 to 15, which here are the low and high halves of the counter and the stream.
TEST(ChaChaRng, BlockFunctionKnownAnswers) {
  // The counter's low half, 1, is the RFC block counter; its high half, 0x09000000, is the first
  // nonce word, and the stream supplies the other two.
  EXPECT_EQ(hex(ChaChaRng::block(key_of(0, 1), 0x0900000000000001ull, 0x4a000000)),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
  EXPECT_EQ(hex(ChaChaRng::block(key_of(0, 0), 0, 0)),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  EXPECT_EQ(hex(ChaChaRng::block(key_of(0, 0), 1, 0)),
            "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
            "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f");
}

TEST(ChaChaRng, DrawsTheKeystreamEightBytesAtATime) {
  ChaChaRng::Key key = key_of(7, 3);
  ChaChaRng rng(key, 5);
  // Three blocks make the generator cross a block boundary twice, so its counter must step.
  for (uint64_t b = 0; b < 3; ++b) {
    std::array<uint8_t, 64> block = ChaChaRng::block(key, b, 5);
    for (size_t i = 0; i < 64; i += 8) {
      uint64_t expected = 0;
      // Each draw takes its eight bytes little-endian, whatever the host's byte order.
      for (size_t k = 0; k < 8; ++k) expected |= uint64_t(block[i + k]) << (8 * k);
      EXPECT_EQ(rng.next_u64(), expected) << "block " << b << " offset " << i;
    }
  }
}

TEST(ChaChaRng, StreamsAndOsKeysDiffer) {
  ChaChaRng a(key_of(1, 1), 0), b(key_of(1, 1), 1);
  EXPECT_NE(a.next_u64(), b.next_u64());
  std::set<uint64_t> firsts;
  for (int i = 0; i < 8; ++i) firsts.insert(ChaChaRng::from_os_random().next_u64());
  EXPECT_EQ(firsts.size(), 8u);
}

}  // namespace chacha_rng_test
}  // namespace base
