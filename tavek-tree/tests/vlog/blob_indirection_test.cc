/*
 * Pins the byte form of a blob indirection by encoding and decoding known values against fixed
 * hex, then feeding decode damaged input. Four varints are written as offset, blob file id,
 * on_disk_size and size, although the struct is initialized with the blob file id first. Input
 * that ends early and input too wide for its field must fail with different I/O errors.
 */
#include "tavek/tree/vlog/blob_indirection.h"

#include <gtest/gtest.h>

#include "base/testing/text_testing.h"

namespace tavek::tree::vlog {
namespace vlog_blob_indirection_test {

// A varint holds seven bits per byte, low bits first, with the top bit set while more follow: 300
// is 0x12c, so 0x2c becomes ac and the remaining 2 becomes 02.
TEST(BlobIndirection, EncodesFourVarintsOffsetFirst) {
  struct Case {
    BlobIndirection value;
    const char* hex;
  } cases[] = {
      {{{1, 0, 300}, 300}, "00 01 ac 02 ac 02"},
      {{{0, 0, 0}, 0}, "00 00 00 00"},
      {{{7, 128, 1}, 127}, "80 01 07 01 7f"},
      {{{UINT64_MAX, UINT64_MAX, UINT32_MAX}, UINT32_MAX},
       "ff ff ff ff ff ff ff ff ff 01 ff ff ff ff ff ff ff ff ff 01 ff ff ff ff 0f ff ff ff ff 0f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(c.value.encode(), hex(c.hex));
    auto back = BlobIndirection::decode(hex(c.hex));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c.value);
  }
}

TEST(BlobIndirection, DecodeIgnoresTrailingBytes) {
  auto v = BlobIndirection::decode(hex("00 01 ac 02 ac 02 ff ff 99"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (BlobIndirection{{1, 0, 300}, 300}));
}

TEST(BlobIndirection, EveryTruncationCouldNotReadByte) {
  const base::Bytes full = hex("00 01 ac 02 ac 02");
  // Lengths 3 and 5 cut inside a two-byte varint, the others between fields; both must give the
  // same error.
  for (size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    auto v = BlobIndirection::decode(base::ByteView(full).first(len));
    ASSERT_FALSE(v.ok());
    const auto* io = v.error().get<LsmTreeError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_TRUE(io->error.is_unexpected_eof());
    EXPECT_EQ(io->error.message(), "could not read byte");
  }
}

// Nine bytes hold 63 bits, so the tenth may add only 01. Four bytes hold 28, so the fifth may
// reach 0f at most. The last case is refused for its length, though its value is zero.
TEST(BlobIndirection, RefusesVarintsWiderThanTheirField) {
  const char* cases[] = {
      "ff ff ff ff ff ff ff ff ff 02 00 00 00",        // offset above 64 bits
      "00 ff ff ff ff ff ff ff ff ff 7f 00 00",        // blob file id above 64 bits
      "00 00 ff ff ff ff 1f 00",                       // on_disk_size of 2^33 - 1
      "00 00 00 80 80 80 80 10",                       // size of 2^32
      "00 00 80 80 80 80 80 00 00",                    // on_disk_size in six bytes
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto v = BlobIndirection::decode(hex(c));
    ASSERT_FALSE(v.ok());
    const auto* io = v.error().get<LsmTreeError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind(), base::fs::IoErrorKind::InvalidInput);
  }
}

TEST(BlobIndirection, DebugForms) {
  const BlobIndirection b{{1, 0, 300}, 300};
  EXPECT_EQ(b.vhandle.debug(), "ValueHandle { blob_file_id: 1, offset: 0, on_disk_size: 300 }");
  EXPECT_EQ(b.debug(),
            "BlobIndirection { vhandle: ValueHandle { blob_file_id: 1, offset: 0, on_disk_size: 300 }, size: 300 }");
}

}  // namespace vlog_blob_indirection_test
}  // namespace tavek::tree::vlog
