#include "quorvane/proto/memory_messages.h"

#include <gtest/gtest.h>

#include "base/testing/text_testing.h"

#include <string>

namespace quorvane::proto {
namespace proto_memory_messages_test {

std::string h(const base::Bytes& b) { return base::to_hex(b); }
const std::string kPrefix = "failed to decode Protobuf message: ";

HyperBinaryProto empty_set() {
  HyperBinaryProto m;
  m.hint = hint_code(Hint::SET);
  m.model = 1;
  m.set.emplace();
  return m;
}

TEST(Chunk, CanonicalBytes) {
  struct Case {
    const char* what;
    Chunk c;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", Chunk{}, ""});
  {
    Chunk c;
    c.code = empty_set();
    c.note = "a";
    c.enable_semantic_indexing = true;
    c.disable_id_indexing = true;
    cases.push_back({"code, note and both flags", c, "1206080310016a00 1a0161 3001 3801"});
  }
  {
    Chunk c;
    c.code.emplace();
    cases.push_back({"present empty code", c, "1200"});
  }
  {
    Chunk c;
    c.extra = Any{"/x", {0x01}};
    cases.push_back({"extra", c, "2207 0a022f78 120101"});
    c.extra = Any{};
    cases.push_back({"present empty extra", c, "2200"});
  }
  {
    Chunk c;
    c.disable_id_indexing = true;
    cases.push_back({"one flag", c, "3801"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(h(c.c.encode_to_vec()), h(hex(c.bytes))) << c.what;
    EXPECT_EQ(c.c.encoded_len(), hex(c.bytes).size()) << c.what;
    Result<Chunk> back = Chunk::decode(hex(c.bytes));
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error().message;
    EXPECT_EQ(*back, c.c) << c.what;
  }
}

TEST(Chunk, ZeroBytesDecodeToAChunkWithoutCode) {
  Result<Chunk> c = Chunk::decode({});
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->code.has_value());
  EXPECT_FALSE(c->extra.has_value());
  EXPECT_EQ(c->note, "");
}

TEST(Chunk, FlagsAcceptAnyNonZeroVarint) {
  Result<Chunk> c = Chunk::decode(hex("3002 38 80 01"));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->enable_semantic_indexing);
  EXPECT_TRUE(c->disable_id_indexing);
  EXPECT_EQ(h(c->encode_to_vec()), "30013801");
}

TEST(Chunk, UnusedTagsAreSkipped) {
  // Tag 1 (varint and length-delimited) and tag 5 (fixed32 and a group) around a note.
  Result<Chunk> c = Chunk::decode(hex("0807 0a0100 1a0161 2d01020304 2b 0801 2c"));
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(h(c->encode_to_vec()), "1a0161");
}

TEST(Chunk, DecodeErrorTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"32 01 01", "Chunk.enable_semantic_indexing: invalid wire type: LengthDelimited (expected Varint)"},
      {"3a 00", "Chunk.disable_id_indexing: invalid wire type: LengthDelimited (expected Varint)"},
      {"12 05 1a 03 12 01 ff",
       "Domain.name: HyperBinaryProto.domain: Chunk.code: invalid string value: data is not UTF-8 encoded"},
      {"1a 01 80", "Chunk.note: invalid string value: data is not UTF-8 encoded"},
      {"22 03 0a 01 ff", "Any.type_url: Chunk.extra: invalid string value: data is not UTF-8 encoded"},
      {"22 02 12 04", "Any.value: Chunk.extra: buffer underflow"},
      {"22 02 08 01", "Any.type_url: Chunk.extra: invalid wire type: Varint (expected LengthDelimited)"},
      {"12 01", "Chunk.code: buffer underflow"},
      {"10 01", "Chunk.code: invalid wire type: Varint (expected LengthDelimited)"},
      {"00", "invalid tag value: 0"},
  };
  for (const Case& c : cases) {
    Result<Chunk> m = Chunk::decode(hex(c.bytes));
    ASSERT_FALSE(m.ok()) << c.bytes;
    EXPECT_EQ(m.error().code, base::StatusCode::FailedPrecondition);
    EXPECT_EQ(m.error().message, kPrefix + c.text) << c.bytes;
  }
}

// A chunk whose code holds `sets` nested sets.
base::Bytes chunk_with_nested_sets(int sets) {
  HyperBinaryProto m;
  for (int i = 0; i < sets; ++i) {
    HyperBinaryProto outer = empty_set();
    outer.set->members.push_back(std::move(m));
    m = std::move(outer);
  }
  Chunk c;
  c.code = std::move(m);
  return c.encode_to_vec();
}

TEST(Chunk, CodeIsDecodedOneLevelDown) {
  // The code lies one level below the chunk: with 49 sets the innermost member lies 99 levels
  // below the chunk; with 50 it would lie 101 levels below.
  EXPECT_TRUE(Chunk::decode(chunk_with_nested_sets(49)).ok());
  Result<Chunk> deep = Chunk::decode(chunk_with_nested_sets(50));
  ASSERT_FALSE(deep.ok());
  std::string want = kPrefix;
  for (int i = 0; i < 50; ++i) want += "SetPayload.members: HyperBinaryProto.set: ";
  EXPECT_EQ(deep.error().message, want + "Chunk.code: recursion limit reached");
}

TEST(MemoryOpt, CanonicalBytes) {
  MemoryOpt o;
  o.name = "s";
  o.model = 2;
  o.seed1 = 0xCAFE;
  o.seed2 = 0xBEEF;
  o.substrate_opt = SubstrateOpt{600, 0, 0};
  const std::string want = "0a0173 1002 19feca000000000000 21efbe000000000000 2a0308d804";
  EXPECT_EQ(h(o.encode_to_vec()), h(hex(want)));
  EXPECT_EQ(o.encoded_len(), hex(want).size());
  Result<MemoryOpt> back = MemoryOpt::decode(hex(want));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, o);

  MemoryOpt empty_opt;
  empty_opt.substrate_opt.emplace();
  EXPECT_EQ(h(empty_opt.encode_to_vec()), "2a00");
  EXPECT_EQ(h(MemoryOpt{}.encode_to_vec()), "");
  MemoryOpt negative;
  negative.model = -1;
  EXPECT_EQ(h(negative.encode_to_vec()), "10ffffffffffffffffff01");
}

TEST(SubstrateOpt, CanonicalBytes) {
  EXPECT_EQ(h(SubstrateOpt{0, 0, 1}.encode_to_vec()), "1d01000000");
  EXPECT_EQ(h(SubstrateOpt{-1, 0, 0}.encode_to_vec()), "08ffffffffffffffffff01");
  EXPECT_EQ(h(SubstrateOpt{0, 86400, 0xFFFFFFFF}.encode_to_vec()), "1080a3051dffffffff");
  Result<SubstrateOpt> back = SubstrateOpt::decode(hex("08ffffffffffffffffff01 1080a305 1dffffffff"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (SubstrateOpt{-1, 86400, 0xFFFFFFFF}));
}

TEST(MemoryOpt, DecodeErrorTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"2a 03 1d 01 00", "SubstrateOpt.realm: MemoryOpt.substrate_opt: buffer underflow"},
      {"2a 02 18 01", "SubstrateOpt.realm: MemoryOpt.substrate_opt: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"19 fe ca", "MemoryOpt.seed1: buffer underflow"},
      {"0a 02 c3 28", "MemoryOpt.name: invalid string value: data is not UTF-8 encoded"},
      {"12 00", "MemoryOpt.model: invalid wire type: LengthDelimited (expected Varint)"},
      {"2a 01 08 01", "MemoryOpt.substrate_opt: delimited length exceeded"},
  };
  for (const Case& c : cases) {
    Result<MemoryOpt> m = MemoryOpt::decode(hex(c.bytes));
    ASSERT_FALSE(m.ok()) << c.bytes;
    EXPECT_EQ(m.error().code, base::StatusCode::FailedPrecondition);
    EXPECT_EQ(m.error().message, kPrefix + c.text) << c.bytes;
  }
}

TEST(MemoryOpt, SubstrateOptOccurrencesMerge) {
  Result<MemoryOpt> m = MemoryOpt::decode(hex("2a02 0805 2a05 1d07000000"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m->substrate_opt, (SubstrateOpt{5, 0, 7}));
}

TEST(Any, Bytes) {
  EXPECT_EQ(h(Any{}.encode_to_vec()), "");
  Any a{"/quorvane.api.v1.LearnerPoolProto", {0x20, 0x01}};
  Result<Any> back = Any::decode(a.encode_to_vec());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);
  EXPECT_EQ(h(a.encode_to_vec()).substr(0, 4), "0a21");
}

}  // namespace proto_memory_messages_test
}  // namespace quorvane::proto
