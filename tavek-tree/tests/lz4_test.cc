/*
 * Checks that LZ4 blocks survive a round trip and that decompression rejects lengths that do not
 * fit. The block does not carry its original length as far as these calls show: the caller passes
 * it to lz4_decompress_exact, or offers a buffer to lz4_decompress_into and gets the size back.
 */
#include "tavek/tree/lz4.h"

#include <string>

#include <gtest/gtest.h>

namespace tavek::tree {
namespace lz4_test {

TEST(Lz4, RoundTrips) {
  for (std::string input : {std::string(), std::string("x"), std::string(5000, 'a'), std::string("abcdefgh") + "12"}) {
    base::Bytes stored;
    lz4_compress(base::as_bytes(input), stored);
    auto back = lz4_decompress_exact(stored, input.size());
    ASSERT_TRUE(back.ok()) << input.size();
    EXPECT_EQ(back->chars(), input);
  }
}

TEST(Lz4, RefusesWrongAndImpossibleLengths) {
  const LsmTreeError refused(LsmTreeError::Decompress{CompressionType::Lz4});
  base::Bytes stored;
  lz4_compress(base::as_bytes(std::string(1000, 'z')), stored);
  ASSERT_LT(stored.size(), 30u);
  // The length must match exactly: one byte less or more than the real 1000 is refused, and so is
  // 0.
  for (uint64_t len : {uint64_t(999), uint64_t(1001), uint64_t(0)}) {
    auto r = lz4_decompress_exact(stored, len);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error(), refused);
  }
  // Beyond what the stored bytes can expand to: refused before anything is allocated.
  for (uint64_t len : {uint64_t(stored.size()) * 255 + 17, uint64_t(UINT32_MAX)}) {
    // For 20 stored bytes, the first length would be 20 * 255 + 17 = 5117.
    auto r = lz4_decompress_exact(stored, len);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error(), refused);
  }
  EXPECT_FALSE(lz4_decompress_exact({}, 0).ok());  // not even the one token byte
  const uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(lz4_decompress_exact(garbage, 100).ok());
}

TEST(Lz4, DecompressIntoTellsAShortBlockFromABrokenOne) {
  base::Bytes stored;
  lz4_compress(base::as_bytes(std::string("hello world")), stored);
  // Room for one byte more than the 11 stored still yields 11, while one byte less yields nullopt,
  // the same answer as for a broken block.
  base::Bytes exact(11), roomy(12), tight(10);
  EXPECT_EQ(lz4_decompress_into(stored, exact), std::optional<size_t>(11));
  EXPECT_EQ(std::string(exact.begin(), exact.end()), "hello world");
  EXPECT_EQ(lz4_decompress_into(stored, roomy), std::optional<size_t>(11));  // fewer than room for
  EXPECT_EQ(lz4_decompress_into(stored, tight), std::nullopt);               // more than room for
  const uint8_t garbage[] = {0xf0, 0xff, 0xff, 0xff};
  EXPECT_EQ(lz4_decompress_into(garbage, roomy), std::nullopt);
  // The empty input: one token byte, nothing out.
  lz4_compress({}, stored);
  // The buffer still held the previous block, so this also shows that lz4_compress replaces its
  // content and does not append.
  EXPECT_EQ(stored, base::Bytes{0});
  EXPECT_EQ(lz4_decompress_into(stored, std::span<uint8_t>()), std::optional<size_t>(0));
}

}  // namespace lz4_test
}  // namespace tavek::tree
