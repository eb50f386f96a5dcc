/*
 * Pins the byte format of single journal records in both directions. Encoded records are compared
 * with literal hex, decoded ones are encoded again, and damaged or impossible ones must give an
 * exact error. The decoder looks at one record at a time, so whether records form a valid batch
 * plays no part here. It can also feed a running checksum with the bytes it reads, which is what
 * ties a batch's items to its End.
 */
#include "tavek/journal/marker.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/stop_testing.h"
#include "base/testing/text_testing.h"
#include "tavek/journal/testing/journal_testing.h"
#include "tavek/tree/lz4.h"

namespace tavek::journal {
namespace journal_marker_test {

using testing::cat;

// An Item record with every field as given, for records the encoder would never make.
base::Bytes raw_item(uint8_t value_type, uint8_t compression, uint64_t keyspace_id, std::string_view key,
                     uint32_t vlen, uint32_t slen, base::ByteView stored) {
  // Tag 2 marks an Item. The header is 21 bytes: tag, value type, compression, 8 of keyspace id, 2
  // of key length, 4 of vlen and 4 of slen. Key and stored value follow. The lengths vlen and slen
  // are written as given and need not match what is stored.
  base::Bytes out = {2, value_type, compression};
  base::append_le64(out, keyspace_id);
  out.push_back(uint8_t(key.size()));
  out.push_back(uint8_t(key.size() >> 8));
  base::append_le32(out, vlen);
  base::append_le32(out, slen);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), stored.begin(), stored.end());
  return out;
}

// The input must not be empty.
base::Bytes cut_last(base::Bytes b) {
  b.pop_back();
  return b;
}

// The same compressor the encoder uses, so a block made here can be compared with an encoded
// record.
base::Bytes lz4(std::string_view s) {
  base::Bytes out;
  tree::lz4_compress(base::as_bytes(s), out);
  return out;
}

// Collects log events for as long as it lives; the destructor removes the receiver even when an
// ASSERT leaves the test early. It sets no receiver rather than the previous one, so two of these
// must not be nested.
struct Captured {
  std::shared_ptr<base::log::CapturingReceiver> receiver = std::make_shared<base::log::CapturingReceiver>();
  Captured() { base::log::set_receiver(receiver); }
  ~Captured() { base::log::set_receiver(nullptr); }
  std::vector<std::string> texts(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& e : receiver->events())
      if (e.target == target) out.push_back(e.text);
    return out;
  }
};

TEST(JournalMarker, KnownEncodings) {
  // The encoders append to the buffer, hence the clear before each new record.
  base::Bytes out;
  encode_journal_marker(JournalMarker::Start{1, 7}, out);
  EXPECT_EQ(out, hex("01 01000000 0700000000000000"));
  out.clear();
  encode_journal_marker(JournalMarker::End{0}, out);
  EXPECT_EQ(out, hex("03 0000000000000000 54564b03"));
  out.clear();
  // Eight different bytes show the order: integers are stored lowest byte first.
  encode_journal_marker(JournalMarker::Clear{0x0102030405060708}, out);
  EXPECT_EQ(out, hex("04 0807060504030201"));
  out.clear();
  encode_journal_item(out, 1, base::as_bytes("ab"), {}, 0, false);
  // 21 bytes of header and 2 of key; an empty value adds nothing.
  ASSERT_EQ(out.size(), 23u);
  EXPECT_EQ(out, hex("02 00 00 0100000000000000 0200 00000000 00000000 6162"));
  // A tombstone of keyspace 9: value type byte 1, the rest as before.
  out.clear();
  encode_journal_item(out, 9, base::as_bytes("k"), {}, 1, false);
  EXPECT_EQ(out, hex("02 01 00 0900000000000000 0100 00000000 00000000 6b"));
  // Compressed: byte 1, vlen the value's length, slen the block's.
  out.clear();
  const std::string value(100, 'x');
  encode_journal_item(out, 1, base::as_bytes("k"), base::as_bytes(value), 0, true);
  const base::Bytes block = lz4(value);
  base::Bytes slen;
  base::append_le32(slen, uint32_t(block.size()));
  // The block and its length come from the compressor, so this fixes the layout around the block
  // and not how well it compresses. 100 is 0x64 in the vlen field.
  EXPECT_EQ(out, cat({hex("02 00 01 0100000000000000 0100 64000000"), slen, hex("6b"), block}));
}

TEST(JournalMarker, EncoderRefusesLengthsTheRecordCannotHold) {
  base::Bytes out;
  // The key length has two bytes, so 65535 is the most it can say; 65536 would be stored as 0.
  const std::string key(65536, 'k');
  EXPECT_EQ(stop_message([&] { encode_journal_item(out, 1, base::as_bytes(key), {}, 0, false); }),
            "keys can be 65535 bytes in length");
  const std::string longest(65535, 'k');
  encode_journal_item(out, 1, base::as_bytes(longest), {}, 0, false);
  // The buffer was not cleared after the refused key, so this size also shows that the refusal
  // wrote nothing.
  EXPECT_EQ(out.size(), 21u + 65535u);
}

TEST(JournalMarker, DecodeGivesBackTheSameBytes) {
  const std::string big(5000, 'z');
  const std::vector<base::Bytes> records = {
      hex("01 01000000 0700000000000000"),
      hex("03 efcdab8967452301 54564b03"),
      hex("04 2a00000000000000"),
      testing::item(3, "key", "value"),
      testing::item(3, "key", "", 1),
      testing::item(7, "k", big, 0, true),
      testing::item(7, "k", "", 0, true),
  };
  for (const auto& r : records) {
    base::fs::ByteReader in(r);
    auto m = decode_journal_marker(in);
    ASSERT_TRUE(m.ok()) << m.error().debug();
    EXPECT_EQ(in.position(), r.size());  // nothing consumed beyond the record
    // Compressed values are unpacked by the decoder and packed again here, so equality depends on
    // the compressor giving the same block for the same value.
    base::Bytes again;
    encode_journal_marker(*m, again);
    EXPECT_EQ(again, r);
  }
  // Index 5 is the compressed 5000-byte value: the decoded item gives the plain bytes but still
  // remembers that it was compressed.
  base::fs::ByteReader in(records[5]);
  auto m = decode_journal_marker(in).value();
  const auto* it = m.get<JournalMarker::Item>();
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->compression, tree::CompressionType::Lz4);
  EXPECT_EQ(it->keyspace_id, 7u);
  EXPECT_EQ(it->value.chars(), big);
}

TEST(JournalMarker, DecodeErrors) {
  const base::Bytes hello = lz4("hello world");
  // The decoder reports empty input as a short read too; taking that as a normal end is left to
  // the reader above it.
  const std::string kEof = "Io(UnexpectedEof { path: \"<bytes>\", message: \"failed to fill whole buffer\" })";
  struct Case {
    const char* name;
    base::Bytes bytes;
    std::string error;
  };
  // Each trailer byte is damaged in turn, so a check of only some of them would fail. "hello
  // world" has 11 bytes and is declared as 12 and as 10. In the LZ4 blocks, f0 announces a literal
  // length that continues in further bytes, and ff ff ff never ends it; 40 announces 4 literals
  // where 3 follow.
  const Case cases[] = {
      {"zero tag (preallocated tail)", hex("00 00 00"), "InvalidTag((\"JournalMarkerTag\", 0))"},
      {"tag 5", hex("05"), "InvalidTag((\"JournalMarkerTag\", 5))"},
      {"tag 255", hex("ff"), "InvalidTag((\"JournalMarkerTag\", 255))"},
      {"end at a record boundary", {}, kEof},
      {"end inside a Start", hex("01 01000000 07"), kEof},
      {"end inside an End's trailer", hex("03 0000000000000000 5456"), kEof},
      {"end inside an Item's key", cut_last(raw_item(0, 0, 1, "abc", 0, 0, {})), kEof},
      {"end inside a Clear", hex("04 2a00"), kEof},
      {"trailer byte 0", hex("03 0000000000000000 55564b03"), "InvalidTrailer"},
      {"trailer byte 1", hex("03 0000000000000000 54574b03"), "InvalidTrailer"},
      {"trailer byte 2", hex("03 0000000000000000 54564c03"), "InvalidTrailer"},
      {"trailer byte 3", hex("03 0000000000000000 54564b02"), "InvalidTrailer"},
      {"zeroed trailer", hex("03 0000000000000000 00000000"), "InvalidTrailer"},
      {"value type 3", raw_item(3, 0, 1, "k", 0, 0, {}), "Storage(InvalidTag((\"ValueType\", 3)))"},
      {"value type 5", raw_item(5, 0, 1, "k", 0, 0, {}), "Storage(InvalidTag((\"ValueType\", 5)))"},
      {"compression 2", raw_item(0, 2, 1, "k", 0, 0, {}), "Storage(InvalidTag((\"CompressionType\", 2)))"},
      // Lengths beyond the input: a short read, with nothing allocated for them.
      {"huge stored length", raw_item(0, 0, 1, "k", 0xffffffff, 0xffffffff, hex("616263")), kEof},
      {"huge key length", cat({hex("02 00 00 0100000000000000 ffff 00000000 00000000"), hex("6b")}), kEof},
      {"block shorter than declared", raw_item(0, 1, 1, "k", 12, uint32_t(hello.size()), hello), "Decompress(Lz4)"},
      {"block longer than declared", raw_item(0, 1, 1, "k", 10, uint32_t(hello.size()), hello), "Decompress(Lz4)"},
      {"invalid LZ4 block", raw_item(0, 1, 1, "k", 100, 4, hex("f0ffffff")), "Decompress(Lz4)"},
      {"declared length beyond any expansion", raw_item(0, 1, 1, "k", 0xffffffff, 4, hex("40616263")),
       "Decompress(Lz4)"},
  };
  for (const auto& c : cases) {
    base::fs::ByteReader in(c.bytes);
    auto m = decode_journal_marker(in);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().debug(), c.error) << c.name;
  }
}

// All these cases return the same Decompress(Lz4), so the log is what tells them apart. With 12
// declared the block unpacks but gives only 11 bytes; with 10 the output does not fit and
// unpacking itself fails.
TEST(JournalMarker, DecompressionFailuresSayWhy) {
  const base::Bytes hello = lz4("hello world");
  struct Case {
    base::Bytes bytes;
    const char* message_start;
  };
  const Case cases[] = {
      {raw_item(0, 1, 1, "k", 12, uint32_t(hello.size()), hello), "Decompressed size does not match expected value size"},
      {raw_item(0, 1, 1, "k", 10, uint32_t(hello.size()), hello), "LZ4 decompression failed: "},
      {raw_item(0, 1, 1, "k", 0xffffffff, 4, hex("40616263")), "LZ4 decompression failed: "},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so that the count of one message below belongs to this case alone.
    Captured log;
    base::fs::ByteReader in(c.bytes);
    ASSERT_FALSE(decode_journal_marker(in).ok());
    const auto texts = log.texts("tavek::journal::entry");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind(c.message_start, 0), 0u) << texts[0];
  }
}

TEST(JournalMarker, UncompressedValueIsTheStoredBytesWhateverVlenSays) {
  // Without compression slen alone decides how much is read: 3 bytes, though vlen says 99.
  const base::Bytes r = raw_item(0, 0, 4, "k", 99, 3, base::as_bytes("abc"));
  base::fs::ByteReader in(r);
  auto m = decode_journal_marker(in).value();
  EXPECT_EQ(m.get<JournalMarker::Item>()->value.chars(), "abc");
}

TEST(JournalMarker, ChecksumSeesItemAndClearBytesAsRead) {
  // A valid block that this compressor would not make (32 bytes as plain literals): it
  // decodes, and the checksum covers the bytes in the file, not a re-encoding.
  const std::string value(32, 'a');
  // The first byte announces 15 literals plus the next byte's 17, which makes 32.
  base::Bytes literal_block = {0xf0, 32 - 15};
  literal_block.insert(literal_block.end(), value.begin(), value.end());
  // If the compressor ever made this same block, the test could no longer tell the bytes read from
  // a re-encoding.
  ASSERT_NE(literal_block, lz4(value));
  const base::Bytes item = raw_item(0, 1, 2, "key", 32, uint32_t(literal_block.size()), literal_block);
  const base::Bytes clear = hex("04 0500000000000000");
  const base::Bytes stream = cat({hex("01 02000000 0100000000000000"), item, clear});

  base::fs::ByteReader in(stream);
  base::Xxh3_64Stream sum;
  // The sum is passed in for the Start as well, yet the digest covers just the item and the clear.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(decode_journal_marker(in, &sum).ok());
  EXPECT_EQ(sum.digest(), base::xxh3_64(cat({item, clear})));
}

}  // namespace journal_marker_test
}  // namespace tavek::journal
