/*
 * Pins the wire format of the hv messages byte by byte, in both directions. Messages are built in
 * memory, encoded and compared with hand-written hex, then decoded again and compared as values;
 * broken input must give an exact error text. Further tests cover how repeated occurrences merge,
 * the limits on nesting and memory, and which parts a copy shares with its source. with_hint,
 * nested_sets and repeated_members supply much of the input, and the tests keep no state between
 * them.
 */
#include "quorvane/proto/hv_messages.h"

#include <gtest/gtest.h>

#include "base/testing/text_testing.h"

#include <string>

namespace quorvane::proto {
namespace proto_hv_messages_test {

std::string h(const base::Bytes& b) { return base::to_hex(b); }
const std::string kPrefix = "failed to decode Protobuf message: ";

// SPARKLE has code 0, and a zero field is left out of the bytes, so with_hint(Hint::SPARKLE, 1)
// encodes as just 10 01.
HyperBinaryProto with_hint(Hint hint, int32_t model) {
  HyperBinaryProto m;
  m.hint = hint_code(hint);
  m.model = model;
  return m;
}

TEST(HyperBinaryProto, DefaultIsEmpty) {
  HyperBinaryProto m;
  EXPECT_EQ(m.encoded_len(), 0u);
  EXPECT_TRUE(m.encode_to_vec().empty());
  Result<HyperBinaryProto> back = HyperBinaryProto::decode({});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

TEST(HyperBinaryProto, CanonicalBytes) {
  struct Case {
    const char* what;
    HyperBinaryProto m;
    std::string bytes;
  };
  std::vector<Case> cases;
  {
    HyperBinaryProto m = with_hint(Hint::SET, 1);
    // Presence counts, not content: the empty set still writes key 6a and length 00. Otherwise the
    // decoded message would lack the payload and differ from m.
    m.set.emplace();
    cases.push_back({"empty set payload is still written", m, "080310016a00"});
  }
  {
    HyperBinaryProto m;
    m.cyclone.emplace();
    cases.push_back({"cyclone period 0", m, "920100"});
    // The case pushed above holds its own copy of m, so changing the period here leaves it alone.
    m.cyclone->period = 5;
    cases.push_back({"cyclone period 5", m, "9201020805"});
  }
  {
    HyperBinaryProto m;
    // The numerator is zigzag encoded, which maps -1 to 1 and so to the single byte 01; the zero
    // in the middle is left out.
    m.exponent = Exponent{-1, 0, 1};
    cases.push_back({"exponent -1/1", m, "2a0408011801"});
  }
  {
    HyperBinaryProto m;
    m.sequence.emplace().start = -2;
    cases.push_back({"sequence start -2", m, "72022003"});
  }
  {
    HyperBinaryProto m;
    // hint is a plain varint, not zigzag, so a negative value is sign-extended to 64 bits: nine
    // bytes ff, then 01.
    m.hint = -1;
    cases.push_back({"negative hint takes ten bytes", m, "08ffffffffffffffffff01"});
  }
  {
    HyperBinaryProto m;
    ParcelPayload& p = m.parcel.emplace();
    // One key 12 and one length, hex 10 for 16 bytes, cover both doubles, each stored as 8 bytes
    // with the lowest first.
    p.weights = {0.5, 0.5};
    cases.push_back({"parcel weights packed", m, "8a01121210000000000000e03f000000000000e03f"});
  }
  {
    HyperBinaryProto m;
    // Field 16 gives key 16 * 8 + 2 = 130, too large for seven bits, hence 82 01.
    m.knot.emplace();
    cases.push_back({"knot key takes two bytes", m, "820100"});
    m.knot.reset();
    m.dart.emplace();
    cases.push_back({"dart key takes two bytes", m, "9a0100"});
    m.dart->tail.emplace();
    cases.push_back({"dart with empty tail", m, "9a01020a00"});
    m.dart->head.emplace(with_hint(Hint::SPARKLE, 2));
    cases.push_back({"dart with tail and head", m, "9a01060a0012021002"});
  }
  {
    HyperBinaryProto m;
    m.hint = 10;  // not a defined hint: kept as it is
    cases.push_back({"undefined hint", m, "080a"});
  }
  {
    HyperBinaryProto m = with_hint(Hint::SPARSE_SEGMENTED, 1);
    // The id is a fixed64 with the lowest byte first, so it appears as 08 07 and so on down to 01.
    // The three fields take 2 + 3 + 9 = 14 bytes, hence length 0e.
    m.domain = Domain{2, "d", 0x0102030405060708};
    m.pod = Pod{"w", 11, 1};
    m.offsets = SharedBytes(base::Bytes{0xAB, 0xCD});
    m.stable_hash = 0xFFFFFFFFFFFFFFFF;
    cases.push_back({"every scalar field",
                     m,
                     "08011001"
                     "1a0e08021201641908070605040302 01"
                     "220e0a0177100b19 0100000000000000"
                     "3202abcd"
                     "39ffffffffffffffff"});
  }
  {
    HyperBinaryProto m = with_hint(Hint::OCTOPUS, 1);
    OctopusPayload& o = m.octopus.emplace();
    o.keys.push_back(Pod{"k", 0, 0});
    // A default Pod in a list still costs 0a 00; leaving it out would change the number of keys.
    o.keys.push_back(Pod{});
    o.values.push_back(with_hint(Hint::SPARKLE, 1));
    cases.push_back({"octopus keys then values", m, "08051001 7a0b 0a03 0a016b 0a00 12021001"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(h(c.m.encode_to_vec()), h(hex(c.bytes))) << c.what;
    EXPECT_EQ(c.m.encoded_len(), hex(c.bytes).size()) << c.what;
    Result<HyperBinaryProto> back = HyperBinaryProto::decode(hex(c.bytes));
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error().message;
    EXPECT_EQ(*back, c.m) << c.what;
  }
}

TEST(HyperBinaryProto, LearnerPayloadBytes) {
  HyperBinaryProto m = with_hint(Hint::LEARNER, 1);
  LearnerPayload& l = m.learner.emplace();
  l.rng_state = SharedBytes(base::Bytes{1, 2});
  l.rng_hint = 3;
  // 300 is 2 * 128 + 44, so it takes two bytes: ac, which is 44 with the continuation bit, and 02.
  l.age = 300;
  l.buffer = SharedBytes(base::Bytes{9});
  l.hash = 0xFFFFFFFFFFFFFFFF;  // a varint, not fixed64
  l.deferred_data.push_back(with_hint(Hint::SPARKLE, 1));
  l.deferred_weights = {1, 128};
  const std::string want =
      "08021001"
      "6220"
      "0a020102"
      "1003"
      "18ac02"
      "220109"
      "28ffffffffffffffffff01"
      "3a021001"
      "4203018001";
  EXPECT_EQ(h(m.encode_to_vec()), h(hex(want)));
  Result<HyperBinaryProto> back = HyperBinaryProto::decode(hex(want));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
  // Unpacked weights and the unused tag 6 decode to the same message.
  const std::string unpacked =
      "08021001"
      "6222"
      "0a020102 1003 18ac02 220109 28ffffffffffffffffff01 3a021001 3000 4001 408001";
  // Here each weight has a key 40 of its own instead of one run under key 42, and 30 00 is the
  // skipped field. The payload length is therefore hex 22 instead of 20.
  Result<HyperBinaryProto> alt = HyperBinaryProto::decode(hex(unpacked));
  ASSERT_TRUE(alt.ok()) << alt.error().message;
  EXPECT_EQ(*alt, m);
}

TEST(HyperBinaryProto, WeightsUnpackedDecodeLikePacked) {
  // Key 12 opens a packed run, key 11 a single 8-byte value. Both payloads come to 18 bytes: 2 +
  // 16 and 9 + 9.
  Result<HyperBinaryProto> packed = HyperBinaryProto::decode(hex("8a01121210000000000000e03f000000000000e03f"));
  Result<HyperBinaryProto> unpacked =
      HyperBinaryProto::decode(hex("8a01 12 11 000000000000e03f 11 000000000000e03f"));
  ASSERT_TRUE(packed.ok());
  ASSERT_TRUE(unpacked.ok());
  EXPECT_EQ(*packed, *unpacked);
  EXPECT_EQ(unpacked->parcel->weights, (std::vector<double>{0.5, 0.5}));
}

TEST(HyperBinaryProto, PackedWeightsOfBadLengthFail) {
  // Ten bytes: the second element is cut by the end of the input.
  Result<HyperBinaryProto> a = HyperBinaryProto::decode(hex("8a01 0c 12 0a 000000000000e03f 0000"));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().code, base::StatusCode::FailedPrecondition);
  // The first element takes 8 of the ten bytes; the second finds 2 left in the whole input, which
  // is an underflow.
  EXPECT_EQ(a.error().message, kPrefix + "ParcelPayload.weights: HyperBinaryProto.parcel: buffer underflow");
  // Four bytes followed by more input: the element overruns the run.
  Result<HyperBinaryProto> b = HyperBinaryProto::decode(hex("8a01 06 12 04 00000000 0801 0801"));
  ASSERT_FALSE(b.ok());
  // Here 8 bytes can be read, as 0801 0801 follow, but the read ends 4 bytes past the run, so the
  // error is a different one.
  EXPECT_EQ(b.error().message,
            kPrefix + "ParcelPayload.weights: HyperBinaryProto.parcel: delimited length exceeded");
}

TEST(HyperBinaryProto, DomainOccurrencesMerge) {
  // domain {name "a", id 7}, then domain {name "b"}.
  Result<HyperBinaryProto> m = HyperBinaryProto::decode(hex("1a0c 120161 190700000000000000 1a03 120162"));
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->domain.has_value());
  EXPECT_EQ(m->domain->name, "b");
  // The second occurrence carries no id, so the 7 of the first stays, while its name replaces the
  // old one.
  EXPECT_EQ(m->domain->id, 7u);
}

TEST(HyperBinaryProto, PayloadListsAppendAcrossOccurrences) {
  // Two occurrences of `set`, each with one member: one payload with two members.
  Result<HyperBinaryProto> m = HyperBinaryProto::decode(hex("6a04 0a020801 6a04 0a020802"));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->set->members.size(), 2u);
  EXPECT_EQ(m->set->members[0].hint, 1);
  EXPECT_EQ(m->set->members[1].hint, 2);
}

TEST(HyperBinaryProto, UnusedTagsAreSkipped) {
  // Tags 8 to 11 of HyperBinaryProto, 2 and 3 of SequencePayload.
  Result<HyperBinaryProto> m =
      HyperBinaryProto::decode(hex("0803 4001 4901000000000000 00 5201ff 5d01000000 7206 1001 1a00 2003"));
  ASSERT_TRUE(m.ok()) << m.error().message;
  // The skipped fields come in four wire types: varint, 8 bytes, length-delimited and 4 bytes.
  // They are dropped, not kept, so encoding again yields only hint 3 and start -2.
  EXPECT_EQ(h(m->encode_to_vec()), "080372022003");
}

TEST(HyperBinaryProto, DecodeErrorTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Field names run from the innermost outwards. Two kinds of cut are told apart: in 6a 02 0a 03
  // 0801 the member claims 3 bytes and the input has 2 left, an underflow; in 6a 04 0a 02 08 80 01
  // the varint runs past its member into a byte that exists, so a length is exceeded. An end-group
  // key gives a wire type error on a known field (0c, field 1) but its own text on an unused one
  // (44, field 8).
  const Case cases[] = {
      {"00", "invalid tag value: 0"},
      {"1a 00 18 01", "HyperBinaryProto.domain: invalid wire type: Varint (expected LengthDelimited)"},
      {"18 01", "HyperBinaryProto.domain: invalid wire type: Varint (expected LengthDelimited)"},
      {"7a 05 0a 03 0a 01 ff", "Pod.word: OctopusPayload.keys: HyperBinaryProto.octopus: "
                               "invalid string value: data is not UTF-8 encoded"},
      {"1a 03 12 01 c3", "Domain.name: HyperBinaryProto.domain: invalid string value: data is not UTF-8 encoded"},
      {"22 04 19 00 00 00", "Pod.seed: HyperBinaryProto.pod: buffer underflow"},
      {"2a 02 08 80", "Exponent.numerator: HyperBinaryProto.exponent: invalid varint"},
      {"6a 02 0a 03 0801", "SetPayload.members: HyperBinaryProto.set: buffer underflow"},
      {"6a 04 0a 02 08 80 01", "SetPayload.members: HyperBinaryProto.set: delimited length exceeded"},
      {"6a 03 0a 01 08", "HyperBinaryProto.hint: SetPayload.members: HyperBinaryProto.set: invalid varint"},
      {"9a01 04 0a 02 38 01", "HyperBinaryProto.stable_hash: DartPayload.tail: HyperBinaryProto.dart: "
                              "invalid wire type: Varint (expected SixtyFourBit)"},
      {"9201 02 0a 00", "CyclonePayload.period: HyperBinaryProto.cyclone: "
                        "invalid wire type: LengthDelimited (expected Varint)"},
      {"62 02 45 00", "LearnerPayload.deferred_weights: HyperBinaryProto.learner: "
                      "invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"32 02 00", "HyperBinaryProto.offsets: buffer underflow"},
      {"39 00", "HyperBinaryProto.stable_hash: buffer underflow"},
      {"0c", "HyperBinaryProto.hint: invalid wire type: EndGroup (expected Varint)"},
      {"44", "unexpected end group tag"},
  };
  for (const Case& c : cases) {
    Result<HyperBinaryProto> m = HyperBinaryProto::decode(hex(c.bytes));
    ASSERT_FALSE(m.ok()) << c.bytes;
    EXPECT_EQ(m.error().code, base::StatusCode::FailedPrecondition);
    EXPECT_EQ(m.error().message, kPrefix + c.text) << c.bytes;
  }
}

// A HyperBinaryProto whose set holds one member holding a set ... `sets` times.
HyperBinaryProto nested_sets(int sets) {
  HyperBinaryProto m = with_hint(Hint::SPARKLE, 1);
  for (int i = 0; i < sets; ++i) {
    HyperBinaryProto outer = with_hint(Hint::SET, 1);
    // Each pass wraps the message so far one set deeper. Moving avoids copying the whole chain at
    // each level, and m gets a new value on the next line before it is used again.
    outer.set.emplace().members.push_back(std::move(m));
    m = std::move(outer);
  }
  return m;
}

TEST(HyperBinaryProto, SetsNestAtMostAHundredLevels) {
  // 50 sets: the innermost member lies 100 levels below the top-level message.
  base::Bytes ok_bytes = nested_sets(50).encode_to_vec();
  Result<HyperBinaryProto> ok = HyperBinaryProto::decode(ok_bytes);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->encode_to_vec(), ok_bytes);
  EXPECT_EQ(*ok, nested_sets(50));

  // 51 sets: the 51st payload would lie 101 levels below.
  Result<HyperBinaryProto> deep = HyperBinaryProto::decode(nested_sets(51).encode_to_vec());
  ASSERT_FALSE(deep.ok());
  // The payload that went too deep is named first, then one member and set pair for each of the 50
  // sets around it.
  std::string want = kPrefix + "HyperBinaryProto.set: ";
  for (int i = 0; i < 50; ++i) want += "SetPayload.members: HyperBinaryProto.set: ";
  EXPECT_EQ(deep.error().message, want + "recursion limit reached");
}

// hint `hint`, then `count` copies of `element` in the payload field whose key is `payload_key`.
base::Bytes repeated_members(uint8_t hint, base::Bytes payload_key, base::ByteView element, size_t count) {
  // The hint is written as one raw byte, so it has to stay below 0x80 to be a complete varint.
  base::Bytes out = {0x08, hint};
  out.insert(out.end(), payload_key.begin(), payload_key.end());
  size_t n = element.size() * count;
  // Writes the payload length as a varint, seven bits at a time from the low end, with the cast
  // dropping the higher bits. 8000 gives c0 and then 3e, since 8000 = 62 * 128 + 64.
  for (; n >= 0x80; n >>= 7) out.push_back(uint8_t(n | 0x80));
  out.push_back(uint8_t(n));
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), element.begin(), element.end());
  return out;
}

TEST(HyperBinaryProto, StorageIsBoundedByTheInputLength) {
  const base::Bytes empty_member = {0x0a, 0x00};             // members: {}
  const base::Bytes model5_part = {0x0a, 0x02, 0x10, 0x05};  // parts: {model: 5}
  struct Case {
    const char* what;
    base::Bytes input;
    size_t members;  // 0: over the allowance
  };
  // Two bytes of input can make a whole HyperBinaryProto in memory, so storage is limited by input
  // length: 16000 parts pass at four bytes each, while 20000 members at two bytes each do not.
  const Case cases[] = {
      {"a 64 KB parcel of four-byte parts", repeated_members(7, {0x8a, 0x01}, model5_part, 16000), 16000},
      {"a few thousand empty members fit the fixed allowance", repeated_members(3, {0x6a}, empty_member, 4000), 4000},
      {"twenty thousand empty members do not", repeated_members(3, {0x6a}, empty_member, 20000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<HyperBinaryProto> m = HyperBinaryProto::decode(c.input);
    if (c.members == 0) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().code, base::StatusCode::FailedPrecondition);
      EXPECT_EQ(m.error().message,
                kPrefix + "SetPayload.members: HyperBinaryProto.set: message needs more memory than its size allows");
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->set ? m->set->members.size() : m->parcel->parts.size(), c.members);
    EXPECT_EQ(m->encode_to_vec(), c.input);
  }
}

TEST(HyperBinaryProto, CopiesShareByteFields) {
  HyperBinaryProto m = with_hint(Hint::SPARSE_SEGMENTED, 5);
  m.offsets = SharedBytes(base::Bytes(131072, 0x5A));
  HyperBinaryProto copy = m;
  // Equal pointers show that a copy shares the 128 KB buffer rather than duplicating it.
  EXPECT_EQ(copy.offsets.data(), m.offsets.data());
  EXPECT_EQ(copy, m);
  Result<HyperBinaryProto> back = HyperBinaryProto::decode(m.encode_to_vec());
  ASSERT_TRUE(back.ok());
  EXPECT_NE(back->offsets.data(), m.offsets.data());  // decoding copies out of the input
  EXPECT_EQ(back->offsets, m.offsets);
  EXPECT_EQ(m.encoded_len(), 4u + 1 + 3 + 131072);  // hint, model, offsets key, 3-byte length
}

TEST(HyperBinaryProto, DartCopiesAreDeep) {
  HyperBinaryProto m;
  m.dart.emplace().tail.emplace(with_hint(Hint::SET, 1));
  HyperBinaryProto copy = m;
  // Unlike byte fields, nested messages are copied in full, so this change must not reach m.
  copy.dart->tail->hint = 4;
  EXPECT_EQ(m.dart->tail->hint, 3);
  EXPECT_NE(copy, m);
}

TEST(HyperBinaryProto, PayloadsLiveOnTheHeap) {
  // Every member of a composite is a whole HyperBinaryProto, and an empty one costs two input
  // bytes: the payloads, absent in most messages, must not be held inline.
  EXPECT_LE(sizeof(HyperBinaryProto), 256u);
  HyperBinaryProto m;
  // The payload fields act like std::optional: they take a value, nullopt and reset, and once
  // cleared the message equals a default one.
  m.set = SetPayload{};
  m.cyclone = CyclonePayload{5};
  EXPECT_EQ(h(m.encode_to_vec()), "6a009201020805");
  m.set = std::nullopt;
  m.cyclone.reset();
  EXPECT_FALSE(m.set.has_value());
  EXPECT_FALSE(m.cyclone);
  EXPECT_EQ(m, HyperBinaryProto{});
  // Payload copies are deep, like those of any optional field.
  m.knot.emplace().parts.push_back(with_hint(Hint::SET, 1));
  HyperBinaryProto copy = m;
  copy.knot->parts[0].hint = 4;
  EXPECT_EQ(m.knot->parts[0].hint, 3);
}

TEST(LearnerPoolProto, Bytes) {
  LearnerPoolProto p;
  p.total = 65536;
  EXPECT_EQ(h(p.encode_to_vec()), "20808004");
  p.model = 2;
  p.rng_hint = 1;
  p.member_domain = Domain{};
  EXPECT_EQ(h(p.encode_to_vec()), "080210011a0020808004");
  Result<LearnerPoolProto> back = LearnerPoolProto::decode(p.encode_to_vec());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  // A total above 2^32 - 1 keeps its low 32 bits.
  Result<LearnerPoolProto> big = LearnerPoolProto::decode(hex("20 85 80 80 80 10"));
  // The five bytes hold 5 + 16 * 2^28 = 2^32 + 5, of which 5 is left.
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->total, 5u);
  Result<LearnerPoolProto> bad = LearnerPoolProto::decode(hex("1a 02 12 05"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, kPrefix + "Domain.name: LearnerPoolProto.member_domain: buffer underflow");
}

TEST(GlobalEnv, Bytes) {
  EXPECT_EQ(h(GlobalEnv{}.encode_to_vec()), "");
  EXPECT_EQ(h(GlobalEnv{3}.encode_to_vec()), "0803");
  EXPECT_EQ(h(GlobalEnv{-1}.encode_to_vec()), "08ffffffffffffffffff01");
}

TEST(Hint, TextNames) {
  const char* names[] = {"Sparkle", "SparseSegmented", "Learner", "Set",     "Sequence",
                         "Octopus", "Knot",            "Parcel",  "Cyclone", "Dart"};
  // The position in names is the hint's number, so reordering the list would break the match;
  // numbers outside 0 to 9 must yield nullopt.
  for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(hint_text_name(i), names[i]);
  EXPECT_FALSE(hint_text_name(10).has_value());
  EXPECT_FALSE(hint_text_name(-1).has_value());
}

TEST(HyperBinaryProto, EncodeAppends) {
  base::Bytes out = {0x01, 0x02};
  // encode writes after what out already holds and clears nothing, so one buffer can collect
  // several pieces.
  with_hint(Hint::SET, 1).encode(out);
  EXPECT_EQ(h(out), "010208031001");
}

}  // namespace proto_hv_messages_test
}  // namespace quorvane::proto
