/*
 * Pins down the Protobuf wire codec from both ends, using two local message types whose field
 * tables drive encoding and decoding. Most tests pass hex strings through the small decode, encode
 * and error_of helpers and compare exact bytes, field values or complete error texts, so a change
 * in canonical form or wording shows up at once. The encoding cases are also decoded again and
 * compared with the starting value. Later tests build deeply nested input to measure the recursion
 * budget, then cut a valid message at each length to exercise truncated reads.
 */
#include "quorvane/proto/wire.h"

#include <gtest/gtest.h>

#include "quorvane/proto/message_codec.h"

#include "base/testing/text_testing.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvane::proto {
namespace proto_wire_test {

// The expected strings in these tests are lowercase hex without spaces, so comparisons against
// this result must use that form. Spaces appear only in strings given to decode, where they group
// bytes for the reader.
std::string hex_of(const base::Bytes& b) { return base::to_hex(b); }

// A message with one field of every kind the codec supports.
struct Inner {
  // Forms the first half of an error path entry, as in "Inner.s", so renaming it changes the
  // expected texts.
  static constexpr const char* kName = "Inner";
  int32_t v = 0;
  std::string s;

  // Each entry ties a tag and the name used in error paths to a member and its wire kind. The
  // table has to follow the members, because a static member's initializer can only name what is
  // already declared.
  static constexpr auto kFields = std::tuple{
      field(1, "v", &Inner::v, kind::Int32{}),
      field(2, "s", &Inner::s, kind::String{}),
  };
  QV_PROTO_MESSAGE(Inner);
};
QV_PROTO_DEFINE(Inner)

struct Probe {
  static constexpr const char* kName = "Probe";
  // Negative values are sign-extended to 64 bits before the varint is written, so -1 costs ten
  // value bytes here.
  int32_t i32 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  // Zig-zag coded, unlike i32, so -1 becomes 1 and fits in a single value byte.
  int32_t s32 = 0;
  bool flag = false;
  // Four little-endian bytes whatever the value, so 1 is written as 01000000 after the key.
  uint32_t f32 = 0;
  uint64_t f64 = 0;
  std::string text;
  SharedBytes blob;
  // Repeated scalars are encoded as one packed run, a single key and byte length followed by the
  // elements, but are accepted unpacked as well.
  std::vector<double> doubles;
  std::vector<uint64_t> counts;
  std::vector<int32_t> ints;
  // Boxed because a struct cannot contain itself by value. Presence is separate from content: an
  // engaged but empty child encodes as 6a00, an absent one as nothing.
  base::Boxed<Probe> child;
  std::vector<Probe> list;
  std::optional<Inner> inner;

  // A key is tag * 8 + wire type, so tag 1 as a varint is 08 and tag 15 as a length-delimited
  // field is 15 * 8 + 2 = 122, or 7a. Tags up to 15 keep the key to one byte, which is why the hex
  // in these tests can be read by its first byte. Renumbering a field invalidates the literals
  // that use it.
  static constexpr auto kFields = std::tuple{
      field(1, "i32", &Probe::i32, kind::Int32{}),
      field(2, "u32", &Probe::u32, kind::UInt32{}),
      field(3, "u64", &Probe::u64, kind::UInt64{}),
      field(4, "s32", &Probe::s32, kind::SInt32{}),
      field(5, "flag", &Probe::flag, kind::Bool{}),
      field(6, "f32", &Probe::f32, kind::Fixed32{}),
      field(7, "f64", &Probe::f64, kind::Fixed64{}),
      field(8, "text", &Probe::text, kind::String{}),
      field(9, "blob", &Probe::blob, kind::Bytes{}),
      field(10, "doubles", &Probe::doubles, kind::Double{}),
      field(11, "counts", &Probe::counts, kind::UInt64{}),
      field(12, "ints", &Probe::ints, kind::Int32{}),
      field(13, "child", &Probe::child, kind::Message{}),
      field(14, "list", &Probe::list, kind::Message{}),
      field(15, "inner", &Probe::inner, kind::Message{}),
  };
  QV_PROTO_MESSAGE(Probe);
};
QV_PROTO_DEFINE(Probe)

Result<Probe> decode(std::string_view h) { return decode_message<Probe>(hex(h)); }
// Goes through the vector-returning encoder; the variant that writes into a caller's buffer has
// its own test.
std::string encode(const Probe& p) { return hex_of(encode_message_to_vec(p)); }
// Returns a marker instead of reading an error that does not exist when the input unexpectedly
// decodes, so the caller's comparison fails with a readable text. The status code is checked here
// once on behalf of the whole error table.
std::string error_of(std::string_view h) {
  Result<Probe> r = decode(h);
  if (r.ok()) return "(decoded)";
  EXPECT_EQ(r.error().code, base::StatusCode::FailedPrecondition);
  return r.error().message;
}
const std::string kPrefix = "failed to decode Protobuf message: ";

// These names are visible to callers, since they appear inside the "invalid wire type" messages.
TEST(WireTypeName, AllSix) {
  EXPECT_EQ(wire_type_name(WireType::Varint), "Varint");
  EXPECT_EQ(wire_type_name(WireType::SixtyFourBit), "SixtyFourBit");
  EXPECT_EQ(wire_type_name(WireType::LengthDelimited), "LengthDelimited");
  EXPECT_EQ(wire_type_name(WireType::StartGroup), "StartGroup");
  EXPECT_EQ(wire_type_name(WireType::EndGroup), "EndGroup");
  EXPECT_EQ(wire_type_name(WireType::ThirtyTwoBit), "ThirtyTwoBit");
}

// Non-negative n maps to 2n and negative n to -2n - 1, so -2 gives 3. The two extreme inputs land
// on the top two uint32 values, which catches a shift or negation that overflows.
TEST(ZigZag, MapsSignedToUnsigned) {
  const std::pair<int32_t, uint32_t> cases[] = {
      {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {INT32_MAX, 0xFFFFFFFE}, {INT32_MIN, 0xFFFFFFFF}};
  for (auto [s, u] : cases) {
    EXPECT_EQ(zigzag32(s), u) << s;
    EXPECT_EQ(unzigzag32(u), s) << u;
  }
}

TEST(Encode, ScalarsCanonical) {
  struct Case {
    Probe p;
    std::string bytes;
  };
  // Starts from a default Probe each time, so a case's bytes come only from the field its setter
  // touches. This relies on default scalars and empty containers being omitted, which the first
  // case confirms.
  auto with = [](auto set) {
    Probe p;
    set(p);
    return p;
  };
  // Varints carry seven bits per byte, lowest group first: 128 becomes 80 01 and 65536 becomes 80
  // 80 04. Zero is dropped as a lone scalar but kept as a packed element, so counts {1, 300, 0}
  // has the four-byte payload 01 ac 02 00.
  const Case cases[] = {
      {Probe{}, ""},
      {with([](Probe& p) { p.i32 = 1; }), "0801"},
      {with([](Probe& p) { p.i32 = -1; }), "08ffffffffffffffffff01"},
      {with([](Probe& p) { p.i32 = INT32_MIN; }), "0880808080f8ffffffff01"},
      {with([](Probe& p) { p.i32 = INT32_MAX; }), "08ffffffff07"},
      {with([](Probe& p) { p.u32 = UINT32_MAX; }), "10ffffffff0f"},
      {with([](Probe& p) { p.u32 = 65536; }), "10808004"},
      {with([](Probe& p) { p.u64 = UINT64_MAX; }), "18ffffffffffffffffff01"},
      {with([](Probe& p) { p.u64 = 127; }), "187f"},
      {with([](Probe& p) { p.u64 = 128; }), "188001"},
      {with([](Probe& p) { p.s32 = -1; }), "2001"},
      {with([](Probe& p) { p.s32 = -2; }), "2003"},
      {with([](Probe& p) { p.s32 = INT32_MIN; }), "20ffffffff0f"},
      {with([](Probe& p) { p.flag = true; }), "2801"},
      {with([](Probe& p) { p.f32 = 1; }), "3501000000"},
      {with([](Probe& p) { p.f64 = 0xCAFE; }), "39feca000000000000"},
      {with([](Probe& p) { p.text = "a"; }), "420161"},
      {with([](Probe& p) { p.blob = SharedBytes(base::Bytes{0, 1}); }), "4a020001"},
      {with([](Probe& p) { p.doubles = {0.5, 0.5}; }), "5210000000000000e03f000000000000e03f"},
      {with([](Probe& p) { p.counts = {1, 300, 0}; }), "5a0401ac0200"},
      {with([](Probe& p) { p.ints = {1, 2, -1}; }), "620c0102ffffffffffffffffff01"},
      {with([](Probe& p) { p.child.emplace(); }), "6a00"},
      {with([](Probe& p) { p.list.resize(2); }), "72007200"},
      {with([](Probe& p) { p.inner.emplace(); }), "7a00"},
      {with([](Probe& p) { p.inner = Inner{7, "x"}; }), "7a0508071201" "78"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.p), c.bytes);
    // Two hex digits per byte. The predicted length must agree with the bytes written, because
    // nested messages are prefixed with their length.
    EXPECT_EQ(c.p.encoded_len() * 2, c.bytes.size());
    Result<Probe> back = decode(c.bytes);
    // Stops the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << c.bytes << ": " << back.error().message;
    EXPECT_TRUE(*back == c.p) << c.bytes;
  }
}

// Assignments are deliberately out of tag order. Lengths add up from the inside: u64 = 300 takes
// three bytes (18 ac 02), the inner child adds a key and a length to make five, and the outer one
// records 05. The empty string in inner is omitted.
TEST(Encode, FieldsInTagOrderAndNestedLengths) {
  Probe p;
  p.inner = Inner{1, ""};
  p.i32 = 5;
  p.child.emplace().child.emplace().u64 = 300;
  // i32, then child { child { u64 } }, then inner.
  EXPECT_EQ(encode(p), "0805" "6a05" "6a03" "18ac02" "7a020801");
}

TEST(Encode, AppendsToExistingBuffer) {
  Probe p;
  p.i32 = 1;
  base::Bytes out = {0xAA};
  // The byte already in the buffer must survive, so encoding appends and does not clear or
  // overwrite.
  encode_message(p, out);
  EXPECT_EQ(hex_of(out), "aa0801");
}

TEST(Encode, LongFieldsGetMultiByteLengths) {
  Probe p;
  p.text.assign(200, 'z');
  base::Bytes out = encode_message_to_vec(p);
  // One key byte, two length bytes and the text. 200 is 1 * 128 + 72, so the length is written as
  // 72 with the continuation bit set (c8), then 01.
  ASSERT_EQ(out.size(), 1 + 2 + 200u);
  EXPECT_EQ(out[0], 0x42);
  EXPECT_EQ(out[1], 0xC8);
  EXPECT_EQ(out[2], 0x01);
}

TEST(Decode, VarintEdges) {
  struct Case {
    std::string bytes;
    uint64_t u64;
  };
  const Case cases[] = {
      {"1800", 0},
      {"187f", 127},
      {"188001", 128},
      {"18ffffffffffffffffff01", UINT64_MAX},
      {"18ffffffffffffffff7f", INT64_MAX},
  };
  for (const auto& c : cases) {
    Result<Probe> p = decode(c.bytes);
    ASSERT_TRUE(p.ok()) << c.bytes;
    EXPECT_EQ(p->u64, c.u64);
  }
  // Non-minimal forms are accepted (ten bytes at most, the tenth 0 or 1).
  Result<Probe> padded = decode("18 80 80 80 80 80 80 80 80 80 00");
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(padded->u64, 0u);
  // The key is 24, that is tag 3 as a varint, stretched to four bytes by empty continuation
  // groups. It must still select u64.
  Result<Probe> padded_key = decode("98 80 80 00 05");
  ASSERT_TRUE(padded_key.ok());
  EXPECT_EQ(padded_key->u64, 5u);
}

TEST(Decode, Int32KeepsLow32Bits) {
  EXPECT_EQ(decode("08 85 80 80 80 10")->i32, 5);            // 2^32 + 5
  EXPECT_EQ(decode("08 ff ff ff ff 0f")->i32, -1);           // 2^32 - 1
  EXPECT_EQ(decode("08ffffffffffffffffff01")->i32, -1);      // sign-extended -1
  EXPECT_EQ(decode("10 80 80 80 80 10")->u32, 0u);           // 2^32 in a uint32
  EXPECT_EQ(decode("10 80 80 04")->u32, 65536u);
  EXPECT_EQ(decode("20 ff ff ff ff 1f")->s32, INT32_MIN);    // zig-zag of the low 32 bits
  EXPECT_EQ(decode("28 02")->flag, true);                    // any non-zero varint
  // This varint is 2^63, whose low 32 bits are all zero. A bool therefore has to test the full
  // 64-bit value; truncating first, as the 32-bit fields do, would give false.
  EXPECT_EQ(decode("28 80 80 80 80 80 80 80 80 80 01")->flag, true);
  EXPECT_EQ(decode("28 01 28 00")->flag, false);             // the later occurrence wins
}

TEST(Decode, LaterScalarReplacesEarlier) {
  // The last blob occurrence has length zero and must still replace the earlier byte. An explicit
  // empty value is not treated as absent.
  Result<Probe> p = decode("0801 0802 4201 61 4201 62 4a01 01 4a00");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->i32, 2);
  EXPECT_EQ(p->text, "b");
  EXPECT_TRUE(p->blob.empty());
}

TEST(Decode, PackedAndUnpackedRepeatedScalars) {
  // Three elements as one packed run, unpacked, and as a run followed by an element.
  for (std::string_view h : {"5a03010203", "580158025803", "5a0201025803"}) {
    Result<Probe> p = decode(h);
    ASSERT_TRUE(p.ok()) << h;
    EXPECT_EQ(p->counts, (std::vector<uint64_t>{1, 2, 3})) << h;
  }
  for (std::string_view h : {"620301027f", "6001 6002 607f", "62020102 607f"}) {
    Result<Probe> p = decode(h);
    ASSERT_TRUE(p.ok()) << h;
    EXPECT_EQ(p->ints, (std::vector<int32_t>{1, 2, 127})) << h;
  }
  Result<Probe> d = decode("51 000000000000e03f 51 000000000000f03f 5208 0000000000000040");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->doubles, (std::vector<double>{0.5, 1.0, 2.0}));
  // A run of length zero is valid and adds no elements, so nothing is left to encode afterwards.
  Result<Probe> empty = decode("5200 5a00");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->doubles.empty());
  EXPECT_EQ(encode(*empty), "");
}

TEST(Decode, DoublesKeepTheirBits) {
  Probe p;
  p.doubles = {-0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
               std::bit_cast<double>(uint64_t(0x7FF8000000000123))};
  Result<Probe> back = decode(encode(p));
  ASSERT_TRUE(back.ok());
  // Compares encodings because a NaN never equals itself, which would make a Probe comparison fail
  // even with identical bits.
  EXPECT_EQ(encode(*back), encode(p));
  // -0.0 == 0.0 holds, so only the sign bit can reveal a lost sign.
  EXPECT_TRUE(std::signbit(back->doubles[0]));
}

TEST(Decode, OptionalMessageOccurrencesMerge) {
  // inner {v: 1, s: "a"} then inner {s: "b"}: s replaced, v survives.
  Result<Probe> p = decode("7a05 0801 120161 7a03 120162");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->inner.has_value());
  EXPECT_EQ(p->inner->v, 1);
  EXPECT_EQ(p->inner->s, "b");
  // Boxed fields and lists inside them merge the same way.
  Result<Probe> q = decode("6a02 5801 6a04 5802 0805");
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(q->child.has_value());
  // The second occurrence continues filling the existing child, so its repeated field grows
  // instead of starting over.
  EXPECT_EQ(q->child->counts, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(q->child->i32, 5);
}

TEST(Decode, RepeatedMessageOccurrencesAppend) {
  Result<Probe> p = decode("7202 0801 7200 7202 0803");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->list.size(), 3u);
  EXPECT_EQ(p->list[0].i32, 1);
  // The empty occurrence creates a default element of its own. Had it merged into the previous
  // one, as singular messages do, the list would be shorter.
  EXPECT_EQ(p->list[1].i32, 0);
  EXPECT_EQ(p->list[2].i32, 3);
}

TEST(Decode, SkipsUnknownFieldsOfEveryWireType) {
  // Each entry starts with a tag Probe does not define. The longer group also contains tag 1 with
  // value 1, which must be skipped with the group and not stored in i32.
  const std::string_view unknown[] = {
      "f801 96 01",                      // varint, tag 31
      "f901 0102030405060708",           // fixed64
      "fa01 03 616263",                  // length-delimited
      "fd01 01020304",                   // fixed32
      "fb01 fc01",                       // empty group
      "fb01 0801 1a0161 f30b f40b fc01", // group holding fields and a nested group (tag 190)
      "80 80 80 80 08 00",               // tag 2^28, varint, non-minimal key
  };
  for (std::string_view u : unknown) {
    // Known fields on both sides prove that the skip consumed exactly the unknown bytes: one too
    // few or too many would garble the 10 01 that follows.
    std::string h = "0807" + std::string(u) + "1001";
    Result<Probe> p = decode(h);
    ASSERT_TRUE(p.ok()) << h << ": " << p.error().message;
    EXPECT_EQ(p->i32, 7) << h;
    EXPECT_EQ(p->u32, 1u) << h;
    // Unknown fields are dropped, not carried through to the next encoding.
    EXPECT_EQ(encode(*p), "08071001") << h;
  }
}

TEST(Decode, EmptyInputIsTheDefaultMessage) {
  Result<Probe> p = decode("");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(*p == Probe{});
}

TEST(DecodeError, Texts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Underflow means the input itself ran out; exceeding a delimited length means a read succeeded
  // but crossed the enclosing boundary. In 52 04, one double needs eight bytes and the input has
  // them, yet the run claims four, so the length is exceeded. In 52 0c, the run claims twelve, and
  // the second double finds only four bytes left, so it underflows. Boundary errors are noticed
  // after the element, hence they name the enclosing field. For repeated scalars, a wrong wire
  // type is reported against the element's type.
  const Case cases[] = {
      // Keys: no entry of their own.
      {"00", "invalid tag value: 0"},
      {"02", "invalid tag value: 0"},
      {"07", "invalid wire type value: 7"},  // the wire type is checked before the tag
      {"0e", "invalid wire type value: 6"},
      {"0f", "invalid wire type value: 7"},
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"ff ff ff ff ff ff ff ff ff 01", "invalid key value: 18446744073709551615"},
      {"80", "invalid varint"},
      {"0801 ff", "invalid varint"},
      {"80 80 80 80 80 80 80 80 80 80 01", "invalid varint"},  // runs past ten bytes
      {"80 80 80 80 80 80 80 80 80 02", "invalid varint"},     // tenth byte above 1
      // Values of known fields carry the field's entry.
      {"08", "Probe.i32: invalid varint"},
      {"18 80 80 80 80 80 80 80 80 80 02", "Probe.u64: invalid varint"},
      {"0a 00", "Probe.i32: invalid wire type: LengthDelimited (expected Varint)"},
      {"09 0000000000000000", "Probe.i32: invalid wire type: SixtyFourBit (expected Varint)"},
      {"0b 0c", "Probe.i32: invalid wire type: StartGroup (expected Varint)"},
      {"0c", "Probe.i32: invalid wire type: EndGroup (expected Varint)"},
      {"0d 00000000", "Probe.i32: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"30 01", "Probe.f32: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"38 01", "Probe.f64: invalid wire type: Varint (expected SixtyFourBit)"},
      {"68 01", "Probe.child: invalid wire type: Varint (expected LengthDelimited)"},
      {"70 01", "Probe.list: invalid wire type: Varint (expected LengthDelimited)"},
      {"40 01", "Probe.text: invalid wire type: Varint (expected LengthDelimited)"},
      {"50 01", "Probe.doubles: invalid wire type: Varint (expected SixtyFourBit)"},
      {"5d 00000000", "Probe.counts: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"35 010203", "Probe.f32: buffer underflow"},
      {"39 01020304050607", "Probe.f64: buffer underflow"},
      {"42 02 61", "Probe.text: buffer underflow"},
      {"4a 05 0102", "Probe.blob: buffer underflow"},
      {"42 ffffffffffffffffff01", "Probe.text: buffer underflow"},
      {"42 01 ff", "Probe.text: invalid string value: data is not UTF-8 encoded"},
      {"42 02 c0 80", "Probe.text: invalid string value: data is not UTF-8 encoded"},
      {"42 03 ed a0 80", "Probe.text: invalid string value: data is not UTF-8 encoded"},
      // Packed runs.
      {"52 0c 000000000000e03f 00000000", "Probe.doubles: buffer underflow"},
      {"52 04 00000000 0801 0801 0801", "Probe.doubles: delimited length exceeded"},
      {"5a 01 ac02", "Probe.counts: delimited length exceeded"},
      {"5a 02 01 ff", "Probe.counts: invalid varint"},
      {"5a 05 01", "Probe.counts: buffer underflow"},
      // Nested messages: the failing field first, then each enclosing field outwards.
      {"7a 02 1201 61", "Probe.inner: delimited length exceeded"},  // s overruns into the input beyond
      {"7a 01 08 01", "Probe.inner: delimited length exceeded"},    // v overruns
      {"7a 05 12 03 61", "Probe.inner: buffer underflow"},
      {"7a 04 12 02 c0 af", "Inner.s: Probe.inner: invalid string value: data is not UTF-8 encoded"},
      {"6a 04 6a 02 08 80", "Probe.i32: Probe.child: Probe.child: invalid varint"},
      {"6a 02 00 00", "Probe.child: invalid tag value: 0"},
      {"72 00 72 02 0a 00", "Probe.i32: Probe.list: invalid wire type: LengthDelimited (expected Varint)"},
      // Unknown fields: no entry for the unknown field itself.
      {"fc01", "unexpected end group tag"},
      {"fb01 f401", "unexpected end group tag"},  // the group of tag 31 ended by tag 30
      {"fb01 0801", "invalid varint"},            // the input ends inside the group
      {"f901 01", "buffer underflow"},
      {"fd01 01", "buffer underflow"},
      {"fa01 05 01", "buffer underflow"},
      {"7a 02 fc 01", "Probe.inner: unexpected end group tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), kPrefix + c.text) << c.bytes;
}

TEST(DecodeError, PathAndDescriptionAreKeptApart) {
  const base::Bytes input = hex("7a 04 12 02 c0 af");
  Reader r(input);
  Probe p;
  // On failure merge_fields returns false and leaves the details in the reader, where the
  // structured error can be inspected before it is flattened to text.
  ASSERT_FALSE(merge_fields(r, p, r.end(), kRecursionLimit));
  EXPECT_EQ(r.error().description(), "invalid string value: data is not UTF-8 encoded");
  ASSERT_EQ(r.error().path().size(), 2u);
  // The path runs from the failing field outwards, as each enclosing level adds its entry after
  // the inner one has failed.
  EXPECT_EQ(r.error().path()[0], (std::pair<std::string, std::string>{"Inner", "s"}));
  EXPECT_EQ(r.error().path()[1], (std::pair<std::string, std::string>{"Probe", "inner"}));

  DecodeError e("expected type URL: \"/a\" (got: \"/b\")");
  // Entries are free text joined with a dot, so push also serves errors that do not come from a
  // message field.
  e.push("unexpected type URL", "type_url");
  EXPECT_EQ(e.to_string(), kPrefix + "unexpected type URL.type_url: expected type URL: \"/a\" (got: \"/b\")");
  EXPECT_EQ(e.to_hv_error().code, base::StatusCode::FailedPrecondition);
}

// `levels` Probes nested through `child` below the top-level one, the innermost holding `tail`.
base::Bytes nested_children(int levels, const base::Bytes& tail) {
  base::Bytes body = tail;
  for (int i = 0; i < levels; ++i) {
    base::Bytes outer = {0x6A};
    // The length needs a real varint: starting from a two-byte tail, the body reaches 128 bytes
    // after 63 wraps, and from then on each length takes two bytes.
    base::append_varint(outer, body.size());
    outer.insert(outer.end(), body.begin(), body.end());
    body = std::move(outer);
  }
  return body;
}

TEST(NestingBudget, HundredLevelsBelowTheTopDecode) {
  Result<Probe> p = decode_message<Probe>(nested_children(100, hex("0801")));
  ASSERT_TRUE(p.ok()) << p.error().message;
  const Probe* q = &*p;
  // Follows child once per level and ends on the Probe that holds the tail.
  for (int i = 0; i < 100; ++i) q = &*q->child;
  EXPECT_EQ(q->i32, 1);
  EXPECT_EQ(encode_message_to_vec(*p), nested_children(100, hex("0801")));
}

TEST(NestingBudget, OneMoreLevelFails) {
  std::string path;
  for (int i = 0; i < 101; ++i) path += "Probe.child: ";
  // The innermost child is empty, so depth alone causes the failure, not anything inside it.
  Result<Probe> p = decode_message<Probe>(nested_children(101, {}));
  ASSERT_FALSE(p.ok());
  // The failure is met at the 101st child field, inside 100 enclosing ones.
  std::string want = kPrefix;
  for (int i = 0; i < 101; ++i) want += "Probe.child: ";
  EXPECT_EQ(p.error().message, want + "recursion limit reached");
}

TEST(NestingBudget, UnknownFieldsNeedBudgetToo) {
  // At 99 levels below the top an unknown field is skipped; at 100 it fails.
  EXPECT_TRUE(decode_message<Probe>(nested_children(99, hex("f80101"))).ok());
  // The tail is tag 31 with value 1. Entering 100 children has spent the budget, so nothing
  // remains for the skip. The path lists those 100 children and gives the unknown field no entry.
  Result<Probe> p = decode_message<Probe>(nested_children(100, hex("f80101")));
  ASSERT_FALSE(p.ok());
  std::string want = kPrefix;
  for (int i = 0; i < 100; ++i) want += "Probe.child: ";
  EXPECT_EQ(p.error().message, want + "recursion limit reached");
  // Each group level spends one: groups nested 100 deep at the top fail, 99 deep pass.
  auto groups = [](int n) {
    base::Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(0xFB), b.push_back(0x01);
    for (int i = 0; i < n; ++i) b.push_back(0xFC), b.push_back(0x01);
    return b;
  };
  EXPECT_TRUE(decode_message<Probe>(groups(100)).ok());
  Result<Probe> deep = decode_message<Probe>(groups(101));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, kPrefix + "recursion limit reached");
  // A smaller starting budget is honoured.
  EXPECT_TRUE(decode_message<Probe>(nested_children(3, {}), 3).ok());
  // The second argument sets the budget: three nested children use up a budget of 3, and the
  // fourth is rejected.
  EXPECT_FALSE(decode_message<Probe>(nested_children(4, {}), 3).ok());
}

TEST(Decode, NeverReadsPastTheInput) {
  // Every prefix of a rich message either decodes or fails; none reads beyond its end (the
  // sanitizer build checks the reads).
  Probe p;
  p.i32 = -5;
  p.text = "\xE2\x9C\xA8 sparkle";
  p.doubles = {1.5, -2.0};
  p.counts = {1, 1u << 20, UINT64_MAX};
  p.child.emplace().inner = Inner{3, "deep"};
  p.list.resize(2);
  p.list[1].f64 = 42;
  p.f32 = 7;
  const base::Bytes full = encode_message_to_vec(p);
  for (size_t n = 0; n < full.size(); ++n) {
    // Copying the prefix into its own buffer puts the cut at the real end of the storage. Passing
    // a view into the full message would hide an overrun, since valid bytes would follow.
    base::Bytes cut(full.begin(), full.begin() + n);
    Result<Probe> r = decode_message<Probe>(cut);
    if (r.ok()) {
      // A prefix that ends between top-level fields is a complete message. The source bytes are
      // canonical, so such a prefix must encode back to itself.
      EXPECT_EQ(encode_message_to_vec(*r), cut) << n;
    }
  }
  // The loop stops one byte short of the full message, so the uncut input is checked here.
  Result<Probe> whole = decode_message<Probe>(full);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(*whole == p);
}

}  // namespace proto_wire_test
}  // namespace quorvane::proto
