/*
 * Turns wire-format bytes into field values, one field occurrence at a time. The caller reads a
 * key, then hands its wire type to a merge or check function, which tests the type before
 * consuming the value through the Reader. A failure is stored in the Reader by fail() and travels
 * outward as false, so decoding must stop at the first false. For string, bytes and repeated
 * fields, merging and checking run through the same helpers, which keeps them failing on the same
 * bytes.
 */
#include "quorvane/proto/wire.h"

#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"

namespace quorvane::proto {

std::string_view wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a value that is none of the enumerators, which a cast can produce.
  return "Unknown";
}

std::string DecodeError::to_string() const {
  std::string s = "failed to decode Protobuf message: ";
  // Entries print in the order they were pushed, innermost first: with (Inner, x) then (Outer, y)
  // and "invalid varint", the text ends in "Inner.x: Outer.y: invalid varint".
  for (const auto& [message, field] : path_) {
    s += message;
    s += '.';
    s += field;
    s += ": ";
  }
  s += description_;
  return s;
}

base::HvError DecodeError::to_hv_error() const { return base::HvError::failed_precondition(to_string()); }

bool Reader::fail(std::string description) {
  // This replaces the whole error, path included, so in_field() must add its entries after this
  // call, while the false passes outward.
  error_ = DecodeError(std::move(description));
  return false;
}

bool Reader::read_varint_slow(uint64_t& v) {
  // The read advances this local view, and pos_ follows it only on success; v is likewise left
  // alone on failure.
  base::ByteView in(pos_, end_);
  std::optional<uint64_t> got = base::read_varint(in);
  if (!got) return fail("invalid varint");
  v = *got;
  pos_ = in.data();
  return true;
}

bool Reader::read_key_slow(uint32_t& tag, WireType& wt) {
  uint64_t key = 0;
  if (!read_varint(key)) return false;
  // The bound leaves at most 29 bits for the tag once the three wire type bits are shifted out.
  // Key 10, for example, splits into wire type 2 and tag 1.
  if (key > UINT32_MAX) [[unlikely]]
    return fail(fmt::format("invalid key value: {}", key));
  const uint32_t w = uint32_t(key & 7);
  // Tested before the tag, so key 7 is reported as wire type 7 although its tag is 0 as well. It
  // also guarantees that the cast to WireType below yields an enumerator.
  if (w > 5) [[unlikely]]
    return fail(fmt::format("invalid wire type value: {}", w));
  tag = uint32_t(key >> 3);
  if (tag == 0) [[unlikely]]
    return fail("invalid tag value: 0");
  wt = WireType(w);
  return true;
}

bool Reader::read_fixed32(uint32_t& v) {
  if (remaining() < 4) [[unlikely]]
    return fail("buffer underflow");
  v = base::load_le32(pos_);
  pos_ += 4;
  return true;
}

bool Reader::read_fixed64(uint64_t& v) {
  if (remaining() < 8) [[unlikely]]
    return fail("buffer underflow");
  v = base::load_le64(pos_);
  pos_ += 8;
  return true;
}

bool Reader::read_delimited(base::ByteView& out) {
  const uint8_t* limit = nullptr;
  if (!read_limit(limit)) return false;
  // read_limit has already placed limit inside the input. The view points into the input itself,
  // so a caller that keeps the bytes must copy them.
  out = base::ByteView(pos_, limit);
  pos_ = limit;
  return true;
}

bool Reader::finish_limit(const uint8_t* limit) {
  if (pos_ != limit) [[unlikely]]
    return fail("delimited length exceeded");
  return true;
}

bool Reader::expect_wire_type(WireType actual, WireType expected) {
  if (actual != expected) [[unlikely]]
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
  return true;
}

bool Reader::check_budget(int budget) {
  if (budget <= 0) [[unlikely]]
    return fail("recursion limit reached");
  return true;
}

bool Reader::skip_field(WireType wt, uint32_t tag, int budget) {
  // Checked for every wire type, so a scalar inside a group needs budget too: at budget 1 an empty
  // group is skipped, while a group holding any field fails.
  if (!check_budget(budget)) return false;
  switch (wt) {
    case WireType::Varint: {
      uint64_t ignored = 0;
      return read_varint(ignored);
    }
    case WireType::SixtyFourBit: {
      uint64_t ignored = 0;
      return read_fixed64(ignored);
    }
    case WireType::ThirtyTwoBit: {
      uint32_t ignored = 0;
      return read_fixed32(ignored);
    }
    case WireType::LengthDelimited: {
      base::ByteView ignored;
      return read_delimited(ignored);
    }
    case WireType::StartGroup:
      for (;;) {
        uint32_t inner_tag = 0;
        WireType inner_wt = WireType::Varint;
        if (!read_key(inner_tag, inner_wt)) return false;
        if (inner_wt == WireType::EndGroup) {
          // A group has no length prefix; only an end key with the group's own tag closes it.
          // Inner groups consume their own end keys in the recursive call, so an end key seen here
          // must belong to this level.
          if (inner_tag != tag) return fail("unexpected end group tag");
          return true;
        }
        if (!skip_field(inner_wt, inner_tag, budget - 1)) return false;
      }
    case WireType::EndGroup:
      return fail("unexpected end group tag");
  }
  return fail("unexpected end group tag");  // unreachable: read_key admits wire types 0 to 5 only
}

void Writer::raw(base::ByteView b) {
  // An empty view may carry a null pointer, as an empty SharedBytes does, and memcpy must not be
  // given one even for zero bytes.
  if (b.empty()) return;
  std::memcpy(p_, b.data(), b.size());
  p_ += b.size();
}

bool merge_int32(Reader& r, WireType wt, int32_t& v) {
  uint64_t x = 0;
  if (!r.expect_wire_type(wt, WireType::Varint) || !r.read_varint(x)) return false;
  // A negative int32 arrives sign-extended to 64 bits: -1 comes as 2^64-1, whose low 32 bits are
  // 0xFFFFFFFF, which is -1 again. Higher bits are dropped without an error, so 2^32+5 reads as 5.
  v = int32_t(uint32_t(x));
  return true;
}

bool merge_uint32(Reader& r, WireType wt, uint32_t& v) {
  uint64_t x = 0;
  if (!r.expect_wire_type(wt, WireType::Varint) || !r.read_varint(x)) return false;
  v = uint32_t(x);
  return true;
}

bool merge_uint64(Reader& r, WireType wt, uint64_t& v) {
  return r.expect_wire_type(wt, WireType::Varint) && r.read_varint(v);
}

bool merge_sint32(Reader& r, WireType wt, int32_t& v) {
  uint64_t x = 0;
  if (!r.expect_wire_type(wt, WireType::Varint) || !r.read_varint(x)) return false;
  // Zigzag alternates signs, so 1 gives -1, 2 gives 1 and 3 gives -2.
  v = unzigzag32(uint32_t(x));
  return true;
}

bool merge_bool(Reader& r, WireType wt, bool& v) {
  uint64_t x = 0;
  if (!r.expect_wire_type(wt, WireType::Varint) || !r.read_varint(x)) return false;
  // All 64 bits are compared; narrowing first would turn 2^32 into false.
  v = x != 0;
  return true;
}

bool merge_fixed32(Reader& r, WireType wt, uint32_t& v) {
  return r.expect_wire_type(wt, WireType::ThirtyTwoBit) && r.read_fixed32(v);
}

bool merge_fixed64(Reader& r, WireType wt, uint64_t& v) {
  return r.expect_wire_type(wt, WireType::SixtyFourBit) && r.read_fixed64(v);
}

namespace {

// A string field's bytes, in place, once they are known to be UTF-8.
bool read_string(Reader& r, WireType wt, base::ByteView& b) {
  if (!r.expect_wire_type(wt, WireType::LengthDelimited) || !r.read_delimited(b)) return false;
  // Validation comes before the caller's assignment, so merge_string leaves its target unchanged
  // when the text is malformed.
  if (!base::is_valid_utf8(b)) [[unlikely]]
    return r.fail("invalid string value: data is not UTF-8 encoded");
  return true;
}

bool read_bytes(Reader& r, WireType wt, base::ByteView& b) {
  return r.expect_wire_type(wt, WireType::LengthDelimited) && r.read_delimited(b);
}

}  // namespace

bool merge_string(Reader& r, WireType wt, std::string& v) {
  base::ByteView b;
  if (!read_string(r, wt, b)) return false;
  v.assign(base::as_chars(b));
  return true;
}

bool merge_bytes(Reader& r, WireType wt, SharedBytes& v) {
  base::ByteView b;
  if (!read_bytes(r, wt, b)) return false;
  // The copy detaches the value from the input, which b merely points into.
  v = SharedBytes::copy_of(b);
  return true;
}

bool merge_bytes(Reader& r, WireType wt, base::Bytes& v) {
  base::ByteView b;
  if (!read_bytes(r, wt, b)) return false;
  v.assign(b.begin(), b.end());
  return true;
}

namespace {

// Reads one packed run of varint elements until `limit`, handing each to `each`.
template <typename Each>
bool read_packed_varints(Reader& r, Each each) {
  const uint8_t* limit = nullptr;
  if (!r.read_limit(limit)) return false;
  // The limit is tested only between elements, so the last one may run past it, and finish_limit
  // reports that. A run of length 1 holding 0x80 followed by 0x01 outside it reads 128, then
  // fails. Elements already handed over, that one included, stay with the receiver. A run of
  // length 0 succeeds with no elements.
  while (r.pos() < limit) {
    uint64_t x = 0;
    if (!r.read_varint(x)) return false;
    each(x);
  }
  return r.finish_limit(limit);
}

// One occurrence of a repeated varint field, packed or not, each element handed to `each`.
template <typename Each>
bool read_repeated_varint(Reader& r, WireType wt, Each each) {
  // The packed form is taken out first, so the check below names Varint as the expected type for
  // anything else.
  if (wt == WireType::LengthDelimited) return read_packed_varints(r, each);
  uint64_t x = 0;
  if (!r.expect_wire_type(wt, WireType::Varint) || !r.read_varint(x)) return false;
  each(x);
  return true;
}

// One occurrence of a repeated double field: `run(data, n)` gets its n little-endian elements.
template <typename Run>
bool read_repeated_double(Reader& r, WireType wt, Run run) {
  if (wt != WireType::LengthDelimited) {
    uint64_t x = 0;
    if (!r.expect_wire_type(wt, WireType::SixtyFourBit) || !r.read_fixed64(x)) return false;
    // The read has moved past the element, so its bytes start 8 back. The run callback decodes
    // from those bytes, as it does for a packed run, and x goes unused.
    run(r.pos() - 8, size_t(1));
    return true;
  }
  base::ByteView packed;
  if (!r.read_delimited(packed)) return false;
  const size_t whole = packed.size() / 8;
  if (packed.size() % 8 != 0) {
    // The partial last element is read on into the input beyond the run, as any element
    // would be: the run then overruns its length, unless the input ends first.
    const uint8_t* partial = packed.data() + 8 * whole;
    // For a run of 20 bytes, whole is 2 and the partial element starts at offset 16, so at least 4
    // more input bytes must follow the run for the second message. The run callback is not called,
    // so no element of a failed run is appended, unlike with varints.
    return r.fail(r.end() - partial < 8 ? "buffer underflow" : "delimited length exceeded");
  }
  run(packed.data(), whole);
  return true;
}

}  // namespace

bool merge_repeated_double(Reader& r, WireType wt, std::vector<double>& v) {
  return read_repeated_double(r, wt, [&](const uint8_t* data, size_t n) {
    // The length was checked against the input, so this allocation is bounded by it.
    const size_t first = v.size();
    // Earlier occurrences are kept: with 2 elements present and 3 arriving, first is 2 and slots 2
    // to 4 are filled.
    v.resize(first + n);
    for (size_t i = 0; i < n; ++i) v[first + i] = std::bit_cast<double>(base::load_le64(data + 8 * i));
  });
}

bool merge_repeated_uint64(Reader& r, WireType wt, std::vector<uint64_t>& v) {
  return read_repeated_varint(r, wt, [&](uint64_t x) { v.push_back(x); });
}

bool merge_repeated_int32(Reader& r, WireType wt, std::vector<int32_t>& v) {
  // Each element is narrowed to its low 32 bits, as in merge_int32.
  return read_repeated_varint(r, wt, [&](uint64_t x) { v.push_back(int32_t(uint32_t(x))); });
}

bool check_string(Reader& r, WireType wt) {
  base::ByteView ignored;
  return read_string(r, wt, ignored);
}

bool check_bytes(Reader& r, WireType wt) {
  base::ByteView ignored;
  return read_bytes(r, wt, ignored);
}

bool check_repeated_varint(Reader& r, WireType wt) {
  // One check serves both varint element types, because narrowing to int32 cannot fail.
  return read_repeated_varint(r, wt, [](uint64_t) {});
}

bool check_repeated_double(Reader& r, WireType wt) {
  return read_repeated_double(r, wt, [](const uint8_t*, size_t) {});
}

}  // namespace quorvane::proto
