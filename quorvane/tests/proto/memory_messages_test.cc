/*
 * Checks the wire form of Chunk, MemoryOpt, SubstrateOpt and Any against bytes written in hex, and
 * that two narrower reads of a chunk agree with its full decode. The first half encodes built
 * values, compares bytes and lengths, decodes them back and pins error texts. The second half
 * builds a corpus in seed_cases() from the encoder and from ld and cat. agrees_with_decode() runs
 * the three reads on one input with Chunk::decode as the reference, first on whole cases, then on
 * cut and altered ones. The last test searches for the storage allowance's edge, where the check
 * can refuse what the decode accepts.
 */
#include "quorvane/proto/memory_messages.h"

#include <gtest/gtest.h>

#include "base/testing/text_testing.h"
#include "quorvane/proto/message_codec.h"

#include <string>
#include <vector>

namespace quorvane::proto {
namespace proto_memory_messages_test {

std::string h(const base::Bytes& b) { return base::to_hex(b); }
const std::string kPrefix = "failed to decode Protobuf message: ";

// The smallest set: its payload is present but has no members, so it still costs the two bytes 6a
// 00 (tag 13, length 0). Together with hint 3 and model 1 it encodes as 08 03 10 01 6a 00.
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
    // Read by field: 12 06 opens the code with six bytes, 1a 01 61 is the note "a" under tag 3,
    // and 30 01 and 38 01 are the flags under tags 6 and 7. Fields come out in tag order, whatever
    // the order of the assignments above.
    cases.push_back({"code, note and both flags", c, "1206080310016a00 1a0161 3001 3801"});
  }
  {
    Chunk c;
    c.code.emplace();
    // An optional message that is present but empty is written as a key and a zero length, whereas
    // an absent one writes nothing. Dropping the two bytes would make the decoded chunk compare
    // unequal to this one.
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
    // Passing the expected text through hex and back removes the blanks that group its fields, so
    // both sides are plain digits and a mismatch prints readably.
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
  // Tag 6 carries 2, and tag 7 carries 128 as the two bytes 80 01. The low seven bits of 128 are
  // all zero, so a reader that looked at the first byte's payload or the lowest bit would take the
  // flag for false. Encoding again gives 1 for both, so these bytes do not survive a round trip
  // unchanged.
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
  // Skipped fields are not kept for writing back: of the whole input just the note's three bytes
  // return.
  EXPECT_EQ(h(c->encode_to_vec()), "1a0161");
}

TEST(Chunk, DecodeErrorTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Inside a nested message the path runs from the innermost field outwards, as each enclosing
  // field adds its name behind the ones already there. For 12 05 1a 03 12 01 ff the bad byte lies
  // in Domain.name, inside the domain, inside the code, and the text lists them in that order. Tag
  // 0 fails while the key itself is read, before a field is known, so its text has no path.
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
  // Each round makes the message built so far the single member of a fresh set, so the first one
  // ends up innermost. That one is a default message and not a set. Each set adds two levels, one
  // for the payload and one for the member: 49 sets put the innermost at 1 + 2 * 49 = 99.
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
  // The failure passes a member field and a set field for each of the 50 sets on its way out, and
  // the code field last, so the pair repeats 50 times ahead of Chunk.code.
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
  // The seeds are fixed 64-bit values, lowest byte first, so 0xCAFE starts with fe ca and is
  // padded to eight bytes. The nested message holds 600 as the varint d8 04: 0x58 + 4 * 128 = 88 +
  // 512. Its two zero members are left out, which makes its length 3.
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
  // A negative int32 is widened to 64 bits before it is written as a varint, so -1 takes ten bytes
  // after the key.
  negative.model = -1;
  EXPECT_EQ(h(negative.encode_to_vec()), "10ffffffffffffffffff01");
}

TEST(SubstrateOpt, CanonicalBytes) {
  EXPECT_EQ(h(SubstrateOpt{0, 0, 1}.encode_to_vec()), "1d01000000");
  EXPECT_EQ(h(SubstrateOpt{-1, 0, 0}.encode_to_vec()), "08ffffffffffffffffff01");
  // 86400 is the varint 80 a3 05: 0 + 35 * 128 + 5 * 16384. The third member is fixed 32-bit (key
  // 1d), so its largest value still takes four bytes, where a varint would need five.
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
  // Two kinds of shortage are told apart. In 2a 03 1d 01 00 the input itself ends two bytes into a
  // four-byte value, which is a buffer underflow. In 2a 01 08 01 the nested message claims one
  // byte, just the key 08, and reading its value runs past that claimed end although the input has
  // the byte; that is an exceeded length, reported for the enclosing field.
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
  // The first occurrence sets the first member to 5 and the second sets the last to 7. Replacing
  // the message instead of merging into it would lose the 5.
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
  // 0a is the key of the type URL and 21 its length: the URL has 33 characters, which is 0x21.
  EXPECT_EQ(h(a.encode_to_vec()).substr(0, 4), "0a21");
}

// ---- The seed fields of a chunk's code, read without the rest ----

// `key`, then the length of `body`, then `body`: one length-delimited field.
base::Bytes ld(std::string_view key, const base::Bytes& body) {
  base::Bytes out = hex(key);
  size_t n = body.size();
  // Writes the length as a varint, seven bits at a time with the lowest first; the cast drops the
  // bits above the byte. A length of 300 gives 0xAC, then 300 >> 7 = 2 ends it. The loop leaves n
  // below 0x80, so the push after it writes the last byte, also for an empty body.
  for (; n >= 0x80; n >>= 7) out.push_back(uint8_t(n | 0x80));
  out.push_back(uint8_t(n));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
base::Bytes ld(std::string_view key, std::string_view body) { return ld(key, hex(body)); }
base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const base::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Whether decode_chunk_code_seed and check_fields<Chunk> agree with Chunk::decode on `in`: the
// same success with the same seed fields, or the same error.
testing::AssertionResult agrees_with_decode(base::ByteView in) {
  const Result<Chunk> whole = Chunk::decode(in);
  const Result<ChunkCodeSeed> seed = decode_chunk_code_seed(in);
  // The check needs its own reader, because it moves through the input and leaves its error there
  // instead of returning it.
  Reader r(in);
  const bool checked = check_fields<Chunk>(r, r.end(), kRecursionLimit);
  auto fail = [&]() -> testing::AssertionResult { return testing::AssertionFailure() << "input " << base::to_hex(in) << ": "; };
  if (!whole.ok()) {
    if (seed.ok()) return fail() << "seed fields read from bytes that do not decode: " << whole.error().message;
    if (seed.error().message != whole.error().message)
      return fail() << seed.error().message << " != " << whole.error().message;
    if (checked) return fail() << "checked bytes that do not decode";
    if (r.error().to_string() != whole.error().message)
      return fail() << "check: " << r.error().to_string() << " != " << whole.error().message;
    return testing::AssertionSuccess();
  }
  if (!seed.ok()) return fail() << "refused: " << seed.error().message;
  // A refusal by the check counts as a disagreement here. Close to the storage allowance the check
  // may rightly refuse bytes that decode, so inputs of that kind need the separate test at the end
  // and not this helper.
  if (!checked) return fail() << "check refused: " << r.error().to_string();
  if (seed->has_code != whole->code.has_value()) return fail() << "has_code differs";
  if (whole->code && (seed->domain != whole->code->domain || seed->pod != whole->code->pod))
    return fail() << "seed fields differ";
  return testing::AssertionSuccess();
}

// Chunk messages of every shape the decoder reads: seed fields of every form, every payload,
// occurrences that merge, unknown fields, and errors inside fields the seed does not need.
struct SeedCase {
  std::string what;
  base::Bytes bytes;
  // The expected outcome is stated by hand and compared with Chunk::decode. Without it a malformed
  // case that began to decode, or a good one that stopped, would still pass as long as the readers
  // agreed.
  bool decodes;
};
std::vector<SeedCase> seed_cases() {
  std::vector<SeedCase> cases;
  // Takes the code by const reference and copies it into the chunk, so the statements below can go
  // on changing one `sparkle` from case to case. The flag is set so that a field follows the code,
  // the note and the extra.
  auto encoded = [&](std::string what, const HyperBinaryProto& code, std::string note = "",
                     std::optional<Any> extra = std::nullopt, bool decodes = true) {
    Chunk c;
    c.code = code;
    c.note = std::move(note);
    c.extra = std::move(extra);
    c.enable_semantic_indexing = true;
    cases.push_back({std::move(what), c.encode_to_vec(), decodes});
  };
  HyperBinaryProto sparkle;
  sparkle.model = 1;
  sparkle.domain = Domain{0, "fruits", 0};
  sparkle.pod = Pod{"apple", 0, 0};
  encoded("names", sparkle, "a note", Any{"/t", {1, 2}});
  sparkle.domain = Domain{2, "fruits", 99};
  sparkle.pod = Pod{"ignored", 3, 5};
  encoded("prefixed domain, prewired pod", sparkle);
  sparkle.domain = Domain{0, "", 0x1234567800000000};
  sparkle.pod = Pod{"", 0, 42};
  encoded("raw id and seed", sparkle);
  sparkle.domain.reset();
  encoded("no domain", sparkle);
  sparkle.pod.reset();
  sparkle.domain = Domain{9, "", 0};
  encoded("undeclared prefix, no pod", sparkle);
  HyperBinaryProto core;
  core.hint = hint_code(Hint::SPARSE_SEGMENTED);
  core.model = 1;
  core.domain = Domain{0, "d", 0};
  core.pod = Pod{"p", 0, 0};
  core.exponent = Exponent{-3, 2, 0};
  core.offsets = SharedBytes(base::Bytes(8, 0x5A));
  core.stable_hash = 0xDEADBEEF;
  encoded("core", core, "é");
  HyperBinaryProto learner = core;
  learner.hint = hint_code(Hint::LEARNER);
  learner.learner.emplace();
  learner.learner->rng_state = SharedBytes(base::Bytes{1, 2, 3});
  learner.learner->age = 7;
  learner.learner->deferred_data = {core, sparkle};
  learner.learner->deferred_weights = {1, 300, 1u << 20};
  encoded("learner", learner);
  // Fills several payloads of one message at once. They are separate optional fields here, so none
  // clears another, and one input leads the readers through all of these payload types, including
  // a learner nested in a knot.
  HyperBinaryProto composite = sparkle;
  composite.set.emplace().members = {core, sparkle};
  composite.sequence.emplace().members = {core};
  composite.sequence->start = -4;
  composite.octopus.emplace().keys = {Pod{"k", 0, 0}, Pod{"", 2, 0}};
  composite.octopus->values = {sparkle, core};
  composite.knot.emplace().parts = {learner};
  composite.parcel.emplace().parts = {core, core};
  composite.parcel->weights = {0.25, 0.75};
  composite.cyclone.emplace().period = 12;
  composite.dart.emplace().tail.emplace(core);
  composite.dart->head.emplace(composite.set->members[1]);
  encoded("every payload", composite);

  auto add = [&](std::string what, base::Bytes bytes) { cases.push_back({std::move(what), std::move(bytes), true}); };
  auto bad = [&](std::string what, base::Bytes bytes) { cases.push_back({std::move(what), std::move(bytes), false}); };
  add("no code", hex("1a0161 3001"));
  add("empty code", hex("1200"));
  add("nothing", {});
  // Four code fields, each with a part of the seed: the domain's first member 2, its name "a", the
  // pod's second member 3, and the domain's last member 7. A reader that kept just the first or
  // the last occurrence would differ from the decode.
  add("code occurrences merge", cat({ld("12", "1a02 0802"), ld("12", "1a03 120161"), ld("12", "2202 1003"),
                                     ld("12", "1a09 19 0700000000000000")}));
  // Here the repeats lie within one code. The later string replaces the earlier, so the name ends
  // as "b" and the pod's word as "y".
  add("seed fields repeated within one code", ld("12", "1a03 120161 1a03 120162 2203 0a0178 2203 0a0179"));
  // The domain stands behind unknown varint, fixed32, fixed64, length-delimited and group fields,
  // so it is found only if each of those is skipped by its exact length. The key a2 06 is 34 + 6 *
  // 128 = 802, tag 100 with a length; a3 01 and a4 01 are an empty group of tag 20.
  add("unknown fields at both levels",
      cat({hex("0807 0a0100 2d01020304 2b 0801 2c 41 0102030405060708"),
           ld("12", "4805 5d01020304 5901020304050607 08 a206 0100 5b 0801 5c 1a03 120161 a301 a401")}));
  // Wrong wire types, in the seed fields and in the fields read only to be checked.
  bad("code as varint", hex("1001"));
  bad("domain as varint", ld("12", "1801"));
  bad("pod as fixed32", ld("12", "2501020304"));
  bad("domain name as varint", ld("12", "1a02 1001"));
  bad("pod seed as varint", ld("12", "2202 1801"));
  bad("note as varint", hex("1801"));
  bad("extra as fixed64", hex("21 0102030405060708"));
  bad("flag as length-delimited", hex("3200"));
  bad("hint as length-delimited", ld("12", "0a00"));
  bad("offsets as varint", ld("12", "3001"));
  bad("stable hash as varint", ld("12", "3801"));
  bad("learner as varint", ld("12", "6001"));
  bad("exponent numerator as length-delimited", ld("12", "2a02 0a00"));
  bad("set member's pod as varint", ld("12", ld("6a", ld("0a", "2001"))));
  bad("parcel weights as varint", ld("12", ld("8a01", "1001")));
  bad("deferred weights as fixed32", ld("12", ld("62", "4501020304")));
  // Malformed bytes inside the fields read only to be checked.
  bad("note not UTF-8", hex("1a0180"));
  bad("extra's type URL not UTF-8", hex("2203 0a01ff"));
  bad("octopus key's word not UTF-8", ld("12", ld("7a", ld("0a", "0a01ff"))));
  // A packed run must hold a whole number of fixed-width elements, and 7 bytes do not divide into
  // widths of 4 or 8.
  bad("parcel weights of 7 bytes", ld("12", ld("8a01", "1207 01020304050607")));
  bad("deferred weights cut inside", ld("12", ld("62", "4201 80")));
  // The set has a length of 2, filled by the member's key and its length of 5, so no byte is left
  // in the set for the member.
  bad("set member overruns its set", ld("12", cat({hex("6a02"), hex("0a05")})));
  bad("group ended by another tag", ld("12", "5b 64"));
  bad("end group alone", ld("12", "5c"));
  bad("tag 0 in a member", ld("12", ld("6a", "00")));
  bad("wire type 7", ld("12", "0f"));
  bad("key beyond 32 bits", hex("8080808080 01"));
  HyperBinaryProto deep = sparkle;
  for (int i = 0; i < 50; ++i) {
    HyperBinaryProto outer = empty_set();
    outer.set->members.push_back(std::move(deep));
    deep = std::move(outer);
  }
  deep.domain = Domain{0, "deep", 0};
  encoded("sets nested beyond the recursion limit", deep, "", std::nullopt, false);
  // Takes one layer off, leaving 49 sets, the deepest nesting that decodes. The member is owned by
  // `deep`, so it is moved out first; assigning it straight to `deep` could destroy the source
  // during the assignment. The layer that is now outermost came from empty_set() and has no
  // domain, so one is set again for the seed to carry.
  HyperBinaryProto inner = std::move(deep.set->members[0]);
  deep = std::move(inner);
  deep.domain = Domain{0, "deep", 0};
  encoded("sets nested to the recursion limit", deep);
  return cases;
}

TEST(ChunkCodeSeed, AgreesWithTheDecode) {
  for (const SeedCase& c : seed_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Chunk::decode(c.bytes).ok(), c.decodes);
    EXPECT_TRUE(agrees_with_decode(c.bytes));
  }
}

TEST(ChunkCodeSeed, ReadsTheSeedFieldsAsTheDecodeMergesThem) {
  // The note lies between two code fields, so reading cannot stop after the first code. The domain
  // is put together from two occurrences and the pod from two fields inside the third.
  Result<ChunkCodeSeed> merged = decode_chunk_code_seed(cat(
      {ld("12", "1a02 0802"), hex("1a0161"), ld("12", "1a03 120161 0801"), ld("12", "2202 1003 2203 0a0178")}));
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_TRUE(merged->has_code);
  EXPECT_EQ(merged->domain, (Domain{2, "a", 0}));
  EXPECT_EQ(merged->pod, (Pod{"x", 3, 0}));
  Result<ChunkCodeSeed> bare = decode_chunk_code_seed(hex("1200"));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->has_code);
  EXPECT_FALSE(bare->domain.has_value());
  EXPECT_FALSE(bare->pod.has_value());
  Result<ChunkCodeSeed> none = decode_chunk_code_seed(hex("1a0161"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_code);
  // The bad string belongs to an octopus key, which the seed does not use. It must still be
  // refused, with the full path the decode would give.
  Result<ChunkCodeSeed> bad = decode_chunk_code_seed(ld("12", ld("7a", ld("0a", "0a01ff"))));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, base::StatusCode::FailedPrecondition);
  EXPECT_EQ(bad.error().message, kPrefix + "Pod.word: OctopusPayload.keys: HyperBinaryProto.octopus: Chunk.code: "
                                           "invalid string value: data is not UTF-8 encoded");
}

TEST(ChunkCodeSeed, AgreesWithTheDecodeOnEveryCutAndChangedByte) {
  // Values that tend to change the structure: 0x00 is an invalid key or a zero length, 0x7f the
  // largest one-byte varint, and 0x80 and 0xff make a varint run on into the next byte.
  const uint8_t kValues[] = {0x00, 0x01, 0x07, 0x7f, 0x80, 0xff};
  for (const SeedCase& c : seed_cases()) {
    if (!c.decodes) continue;
    SCOPED_TRACE(c.what);
    const base::Bytes& bytes = c.bytes;
    for (size_t n = 0; n < bytes.size(); ++n)
      ASSERT_TRUE(agrees_with_decode(base::ByteView(bytes.data(), n)));
    for (size_t i = 0; i < bytes.size(); ++i) {
      // A fresh copy for each position keeps the other bytes as they were. Each byte is tried with
      // six set values and eight single-bit flips, 14 inputs in all; whether such an input still
      // decodes is left open, and agreement is what counts.
      base::Bytes changed = bytes;
      for (uint8_t v : kValues) {
        changed[i] = v;
        ASSERT_TRUE(agrees_with_decode(changed));
      }
      for (int bit = 0; bit < 8; ++bit) {
        changed[i] = bytes[i] ^ uint8_t(1 << bit);
        ASSERT_TRUE(agrees_with_decode(changed));
      }
    }
  }
}

TEST(ChunkCodeSeed, NearTheStorageAllowanceTheDecodeDecides) {
  // A set of many empty members fills the allowance; a boxed payload given twice is charged
  // once by the decode and twice by the check. Where the second charge is the one that
  // exceeds the allowance, the seed fields still come as the decode gives them.
  auto chunk = [](size_t members, size_t note) {
    base::Bytes set;
    // Each member is the two bytes 0a 00, a key and a length of zero, so the input stays small
    // while the decoded storage grows with the count.
    for (size_t i = 0; i < members; ++i) set.insert(set.end(), {0x0a, 0x00});
    return cat({ld("12", cat({hex("1a03 120161"), ld("6a", set), hex("6200 6200")})), ld("1a", std::string(2 * note, '6'))});
  };
  size_t low = 1, high = 20000;  // decodes with `low` members, not with `high`
  ASSERT_TRUE(Chunk::decode(chunk(low, 0)).ok());
  ASSERT_FALSE(Chunk::decode(chunk(high, 0)).ok());
  // Halves the gap while keeping the rule that `low` decodes and `high` does not. It ends with
  // high == low + 1, so `low` is the largest count found to decode with an empty note.
  while (high - low > 1) {
    const size_t mid = (low + high) / 2;
    (Chunk::decode(chunk(mid, 0)).ok() ? low : high) = mid;
  }
  int decided = 0;
  // Tries five member counts with eight note lengths each, 40 inputs just around the edge. `low`
  // has to be at least 4, or the unsigned subtraction would wrap and the loop would not run at
  // all.
  for (size_t members = low - 4; members <= low; ++members) {
    for (size_t note = 0; note < 8; ++note) {
      const base::Bytes in = chunk(members, note);
      Reader r(in);
      // Keeps just the inputs that decode although the check refuses them. For these the seed has
      // to come out despite the refusal.
      if (!Chunk::decode(in).ok() || check_fields<Chunk>(r, r.end(), kRecursionLimit)) continue;
      ++decided;
      Result<ChunkCodeSeed> seed = decode_chunk_code_seed(in);
      ASSERT_TRUE(seed.ok()) << seed.error().message;
      EXPECT_TRUE(seed->has_code);
      EXPECT_EQ(seed->domain, (Domain{0, "a", 0}));
      EXPECT_FALSE(seed->pod.has_value());
    }
  }
  // Without this the test would pass emptily if no input fell between the two ways of charging.
  EXPECT_GT(decided, 0);
  // Beyond the allowance, the decode's own error.
  EXPECT_TRUE(agrees_with_decode(chunk(high, 0)));
}

}  // namespace proto_memory_messages_test
}  // namespace quorvane::proto
