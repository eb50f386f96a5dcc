/*
 * Pins the bytes of the store's bootstrap record and of the key it is kept under, since a change
 * to either would leave existing stores unreadable. Options are encoded and decoded in both
 * directions, undecodable input must come back as an Internal error carrying the decoder's text,
 * and model numbers are checked separately from decoding.
 */
#include "quorvane/memory/tavek/bootstrap.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/hash.h"
#include "base/testing/text_testing.h"
#include "quorvane/memory/tavek/routing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_bootstrap_test {

using proto::MemoryOpt;
using proto::SubstrateOpt;

TEST(Bootstrap, KeyIsTheEighteenFixedBytesOutsideEveryItemAndIndexPrefix) {
  EXPECT_EQ(base::xxh64(std::string_view("MEMORY.OPT")), kBootstrapHash);
  const base::Bytes key = bootstrap_key();
  // Two leading bytes, then the same eight bytes twice: 2 + 8 + 8 = 18.
  EXPECT_EQ(key, hex("49 4E 68 F0 D5 21 B0 76 71 53 68 F0 D5 21 B0 76 71 53"));
  // The key routes to Items although it starts with none of the item prefixes, so a scan by such a
  // prefix does not meet it.
  EXPECT_EQ(route_keyspace(key), KeyspaceKind::Items);
  for (const char* item_prefix : {"8m", "Am", "Cm"}) EXPECT_NE(std::string(key.begin(), key.begin() + 2), item_prefix);
}

// The record's bytes, written out by hand from the proto3 rules: ascending tags, zero and
// empty fields left out, substrate_opt written whenever present (0x2A 0x00 when all zero), a
// negative int32 as a ten-byte varint.
TEST(Bootstrap, RecordBytes) {
  struct Case {
    const char* name;
    MemoryOpt options;
    const char* bytes;
  };
  // In the first record 600 is the varint D8 04, as 600 = 4 * 128 + 88. In the third, 2A 1B
  // announces 27 bytes: two negative varints of 1 + 10 each and a fixed32 of 1 + 4.
  const Case cases[] = {
      {"python store", MemoryOpt{"/tmp/s", 1, 0, 0, SubstrateOpt{600, 0, 0}},
       "0A 06 2F 74 6D 70 2F 73  10 01  2A 03 08 D8 04"},
      {"lisp store", seeded_options(Model::MODEL_64K_8BIT, 0xCAFE, 0xBEEF, 0, 0, 0),
       "10 01  19 FE CA 00 00 00 00 00 00  21 EF BE 00 00 00 00 00 00  2A 00"},
      {"negative intervals and a realm", seeded_options(Model::MODEL_16M_12BIT, 0, 1, 7, -5, -1),
       "10 03  21 01 00 00 00 00 00 00 00  2A 1B 08 FF FF FF FF FF FF FF FF FF 01 10 FB FF FF FF FF FF FF FF FF 01"
       " 1D 07 00 00 00"},
      {"model 0, no options", MemoryOpt{"n", 0, 0, 0, std::nullopt}, "0A 01 6E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.options.encode_to_vec(), hex(c.bytes));
    auto back = decode_bootstrap(hex(c.bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.options);
  }
}

TEST(Bootstrap, SeededOptionsHaveAnEmptyName) {
  // Distinct arguments expose a swap: the last three land in SubstrateOpt in reverse order.
  const MemoryOpt o = seeded_options(Model::MODEL_1M_10BIT, 1, 2, 3, 4, 5);
  EXPECT_EQ(o, (MemoryOpt{"", 2, 1, 2, SubstrateOpt{5, 4, 3}}));
}

TEST(Bootstrap, UndecodableRecordIsAnInternalErrorWithTheDecoderText) {
  struct Case {
    const char* bytes;
    const char* message;
  };
  // Three inputs promise more bytes than follow, such as 0A 05 with one byte left; 07 has 7 in its
  // low three bits, which is no wire type.
  const Case cases[] = {
      {"0A 05 61", "decode bootstrap MemoryOpt: failed to decode Protobuf message: MemoryOpt.name: buffer underflow"},
      {"2A 02 08", "decode bootstrap MemoryOpt: failed to decode Protobuf message: MemoryOpt.substrate_opt: "
                   "buffer underflow"},
      {"19 01", "decode bootstrap MemoryOpt: failed to decode Protobuf message: MemoryOpt.seed1: buffer underflow"},
      {"07", "decode bootstrap MemoryOpt: failed to decode Protobuf message: invalid wire type value: 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = decode_bootstrap(hex(c.bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, hv::StatusCode::Internal);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Bootstrap, ModelValuesZeroToFiveAreKnown) {
  for (int32_t m = 0; m <= 5; ++m) {
    auto r = check_model_value(m);
    ASSERT_TRUE(r.ok()) << m;
    EXPECT_EQ(hv::model_code(*r), m);
  }
  // 6 is the first value past the known range.
  for (int32_t m : {6, -1, INT32_MIN, INT32_MAX}) {
    auto r = check_model_value(m);
    ASSERT_FALSE(r.ok()) << m;
    EXPECT_EQ(r.error().code, hv::StatusCode::Internal);
    EXPECT_EQ(r.error().message, "unknown model value: " + std::to_string(m));
  }
}

}  // namespace memory_tavek_bootstrap_test
}  // namespace quorvane::memory::tavek
