/*
 * Checks the byte helpers, the xxHash wrappers and the Result and Stop error types against fixed
 * expected values. Varint cases go through encoding, length and decoding, and bad input must leave
 * the caller's view as it was. Streaming hashes are compared with their one-shot forms, since how
 * the input is cut must not change a digest.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/result.h"

namespace base {
namespace bytes_test {

TEST(Varint, RoundTripsBoundaries) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  // 300 shows the format: its low seven bits, 0x2C, gain the continuation bit and become 0xAC,
  // then 300 >> 7 gives 0x02.
  for (const auto& c : cases) {
    Bytes out;
    append_varint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(varint_length(c.value), c.bytes.size());
    ByteView in(out);
    auto v = read_varint(in);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.value);
    // read_varint moves the view past what it consumed, so an empty view means no byte was left
    // behind.
    EXPECT_TRUE(in.empty());
  }
}

TEST(Varint, RejectsTruncatedAndOverlong) {
  // Nine bytes carry 63 bits, so the tenth may add only one more: 0x01 is the largest it can hold,
  // and 0x02 overflows.
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x80},
      {0xFF, 0xFF},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},  // past 64 bits
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00},
  };
  for (const auto& b : bad) {
    ByteView in(b);
    EXPECT_FALSE(read_varint(in).has_value());
    EXPECT_EQ(in.size(), b.size());
  }
}

TEST(Endian, LoadsAndStores) {
  uint8_t b[8];
  store_be64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[7], 8);
  EXPECT_EQ(load_be64(b), 0x0102030405060708ull);
  EXPECT_EQ(load_le64(b), 0x0807060504030201ull);
  // Only b[0] to b[3] change, to D4 C3 B2 A1, which the big-endian loads then read in that order.
  store_le32(b, 0xA1B2C3D4);
  EXPECT_EQ(b[0], 0xD4);
  EXPECT_EQ(load_be32(b), 0xD4C3B2A1u);
  EXPECT_EQ(load_be16(b), 0xD4C3);
}

TEST(Hash, KnownAnswers) {
  // Published XXH64 value of the empty input with seed 0.
  EXPECT_EQ(xxh64(std::string_view("")), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh3_64(ByteView()), 0x2D06800538D394C2ull);
  Xxh64Stream s;
  s.update(as_bytes("ab"));
  s.update(as_bytes("c"));
  EXPECT_EQ(s.digest(), xxh64(std::string_view("abc")));
}

TEST(Hash, Xxh3_64StreamMatchesOneShotAcrossPieces) {
  Xxh3_64Stream s;
  EXPECT_EQ(s.digest(), 0x2D06800538D394C2ull);  // nothing fed: the digest of no bytes
  // Pieces that cross the algorithm's 240-byte and stripe boundaries.
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  for (size_t cut : {size_t(0), size_t(1), size_t(240), size_t(241), size_t(999)}) {
    // reset() makes the stream usable again after the previous digest().
    s.reset();
    s.update(ByteView(data).first(cut));
    s.update(ByteView(data).subspan(cut));
    EXPECT_EQ(s.digest(), xxh3_64(data)) << cut;
  }
}

Result<int, std::string> half(int v) {
  if (v % 2) return err(std::string("odd"));
  return v / 2;
}
Result<int, std::string> quarter(int v) {
  // QV_TRY returns the error from quarter itself. For 6, the first half gives 3 and the second
  // fails with "odd".
  int h = QV_TRY(half(v));
  return QV_TRY(half(h));
}

TEST(Result, PropagatesFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_THROW((void)quarter(6).value(), Stop);
}

TEST(Stop, CarriesOperands) {
  try {
    QV_CHECK_EQ(1, 2, "model mismatch");
    FAIL();
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), "model mismatch");
    ASSERT_TRUE(s.operands().has_value());
    EXPECT_EQ(s.operands()->first, "1");
    EXPECT_EQ(s.operands()->second, "2");
    EXPECT_STREQ(s.what(), "model mismatch\n  left: 1\n right: 2");
  }
}

}  // namespace bytes_test
}  // namespace base
