// The Protocol Buffers wire format: the one codec behind every message of the system.
//
// Encoding is canonical, so equal messages give equal bytes: fields in ascending tag order,
// proto3 defaults left out, optional messages written whenever present (even when empty),
// repeated scalars packed. Decoding accepts any well-formed input: unknown fields are skipped
// by wire type, a repeated occurrence of an optional message merges into the first, packed
// and unpacked repeated scalars are both read. Nesting is bounded by a budget, and a failure
// reports the fields it passed through.
//
// This file holds the primitives: the reader, the two encoding sinks and one encoder and
// decoder per field type. Messages are declared in the form of quorvane/proto/message.h, and
// quorvane/proto/message_codec.h walks their fields with these primitives.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/status.h"
#include "base/stop.h"
#include "quorvane/proto/shared_bytes.h"

namespace quorvane::proto {

using base::Result;

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit".
std::string_view wire_type_name(WireType wt);

// Messages may nest at most this many levels below the top-level message.
constexpr int kRecursionLimit = 100;

// A failed decode: what went wrong and the fields the failure passed through, innermost first.
class DecodeError {
 public:
  DecodeError() = default;
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Adds the entry of an enclosing field: `message` is the short message name, `field` the
  // schema's field name.
  void push(std::string_view message, std::string_view field) { path_.emplace_back(message, field); }

  const std::string& description() const { return description_; }
  const std::vector<std::pair<std::string, std::string>>& path() const { return path_; }

  // "failed to decode Protobuf message: ", then "Message.field: " per entry, then the description.
  std::string to_string() const;
  // The record that decoders return. Error FailedPrecondition: to_string().
  base::HvError to_hv_error() const;

 private:
  std::string description_;
  std::vector<std::pair<std::string, std::string>> path_;
};

// A cursor over one whole input. A nested message or packed run is bounded by a limit inside
// that same input, never by a sub-view: a field that overruns its declared end is read from the
// bytes beyond it and the overrun is reported when the run ends, while a read past the end of
// the input fails at once. Every read fails instead of reading beyond the input. The input
// must outlive the reader.
//
// A failure is recorded as a DecodeError description, which ends the decoder's record:
// "failed to decode Protobuf message: <entries><description>". The descriptions are quoted
// below as Error FailedPrecondition: "<description>".
class Reader {
 public:
  // The storage a decode may allocate for nested messages, checked as each one is made: a
  // decode allocates at most kAllowancePerByte bytes of message storage per input byte plus
  // kAllowanceBase (besides copies of the input's own bytes), so that a message of many tiny
  // members cannot cost much more memory than it is long.
  static constexpr size_t kAllowancePerByte = 64;
  static constexpr size_t kAllowanceBase = size_t(1) << 20;

  explicit Reader(base::ByteView input)
      : pos_(input.data()),
        end_(input.data() + input.size()),
        allowance_(input.size() * kAllowancePerByte + kAllowanceBase) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const uint8_t* pos() const { return pos_; }
  const uint8_t* end() const { return end_; }
  size_t remaining() const { return size_t(end_ - pos_); }

  // Each read below consumes its value and returns true, or records the failure and returns
  // false (the position is then unspecified).

  // Error FailedPrecondition: "invalid varint" when cut short by the end of the input, or for
  // a tenth byte above 1.
  [[nodiscard]] bool read_varint(uint64_t& v) {
    if (pos_ < end_ && *pos_ < 0x80) [[likely]] {
      v = *pos_++;
      return true;
    }
    return read_varint_slow(v);
  }
  // A field key. Error FailedPrecondition: "invalid key value: K" above 2^32-1; "invalid wire
  // type value: W" for 6 and 7; "invalid tag value: 0".
  [[nodiscard]] bool read_key(uint32_t& tag, WireType& wt) {
    // Tags 1 to 15 with wire types 0 to 5 take one byte.
    if (pos_ < end_ && *pos_ < 0x80 && *pos_ >= 8 && (*pos_ & 7) <= 5) [[likely]] {
      tag = *pos_ >> 3;
      wt = WireType(*pos_ & 7);
      ++pos_;
      return true;
    }
    return read_key_slow(tag, wt);
  }
  // Little-endian fixed-width values. Error FailedPrecondition: "buffer underflow" when the
  // input has fewer bytes.
  [[nodiscard]] bool read_fixed32(uint32_t& v);
  [[nodiscard]] bool read_fixed64(uint64_t& v);
  // A varint length and that many bytes, viewed in place. Error FailedPrecondition: "buffer
  // underflow" when the length exceeds the remaining input.
  [[nodiscard]] bool read_delimited(base::ByteView& out);
  // A varint length; `limit` becomes the position where that many bytes end.
  // Error FailedPrecondition: "buffer underflow" when that lies beyond the input.
  [[nodiscard]] bool read_limit(const uint8_t*& limit) {
    uint64_t len = 0;
    if (!read_varint(len)) return false;
    if (len > remaining()) [[unlikely]]
      return fail("buffer underflow");
    limit = pos_ + len;
    return true;
  }
  // Error FailedPrecondition: "delimited length exceeded" unless the reader stands exactly at
  // `limit` (a field overran the run).
  [[nodiscard]] bool finish_limit(const uint8_t* limit);

  // Error FailedPrecondition: "invalid wire type: <actual> (expected <expected>)" when they
  // differ.
  [[nodiscard]] bool expect_wire_type(WireType actual, WireType expected);
  // Error FailedPrecondition: "recursion limit reached" when the budget is used up.
  [[nodiscard]] bool check_budget(int budget);
  // Skips the value of an unknown field by its wire type (a group through its matching end),
  // leaving no trace. Needs a budget above 0; each group level spends one.
  // Error FailedPrecondition: "unexpected end group tag" for an end without its group.
  [[nodiscard]] bool skip_field(WireType wt, uint32_t tag, int budget);

  // Counts `bytes` of storage for a nested message against the allowance. Error
  // FailedPrecondition: "message needs more memory than its size allows" once it is spent.
  [[nodiscard]] bool charge(size_t bytes) {
    if (bytes > allowance_) [[unlikely]]
      return fail("message needs more memory than its size allows");
    allowance_ -= bytes;
    return true;
  }

  // Records `description` as the failure and returns false.
  bool fail(std::string description);
  // Adds the entry (message, field) to the recorded failure when `ok` is false; returns `ok`.
  bool in_field(bool ok, const char* message, const char* field) {
    if (!ok) [[unlikely]]
      error_.push(message, field);
    return ok;
  }
  const DecodeError& error() const { return error_; }

 private:
  bool read_varint_slow(uint64_t& v);
  bool read_key_slow(uint32_t& tag, WireType& wt);

  const uint8_t* pos_;
  const uint8_t* end_;
  size_t allowance_;
  DecodeError error_;
};

// ---- Field decoders. Each checks the wire type, then reads one occurrence into its target. ----

// int32 and enum fields keep the low 32 bits of the varint, any number.
[[nodiscard]] bool merge_int32(Reader& r, WireType wt, int32_t& v);
[[nodiscard]] bool merge_uint32(Reader& r, WireType wt, uint32_t& v);
[[nodiscard]] bool merge_uint64(Reader& r, WireType wt, uint64_t& v);
[[nodiscard]] bool merge_sint32(Reader& r, WireType wt, int32_t& v);
// Any non-zero varint is true.
[[nodiscard]] bool merge_bool(Reader& r, WireType wt, bool& v);
[[nodiscard]] bool merge_fixed32(Reader& r, WireType wt, uint32_t& v);
[[nodiscard]] bool merge_fixed64(Reader& r, WireType wt, uint64_t& v);
// Replaces the text. Error FailedPrecondition: "invalid string value: data is not UTF-8
// encoded" for malformed UTF-8.
[[nodiscard]] bool merge_string(Reader& r, WireType wt, std::string& v);
// Replaces the bytes with a copy of the field's bytes.
[[nodiscard]] bool merge_bytes(Reader& r, WireType wt, SharedBytes& v);
[[nodiscard]] bool merge_bytes(Reader& r, WireType wt, base::Bytes& v);
// Repeated scalars: a packed run (wire type 2) appends elements until its length is used up;
// one unpacked element (the element's own wire type) appends one. Any other wire type fails,
// naming the element's wire type as the expected one.
[[nodiscard]] bool merge_repeated_double(Reader& r, WireType wt, std::vector<double>& v);
[[nodiscard]] bool merge_repeated_uint64(Reader& r, WireType wt, std::vector<uint64_t>& v);
[[nodiscard]] bool merge_repeated_int32(Reader& r, WireType wt, std::vector<int32_t>& v);

// ---- Field checks. Each consumes one occurrence as the decoder of its type does and fails
// wherever that decoder fails on the same bytes, keeping nothing. ----

// As merge_string.
[[nodiscard]] bool check_string(Reader& r, WireType wt);
// As merge_bytes.
[[nodiscard]] bool check_bytes(Reader& r, WireType wt);
// As merge_repeated_uint64 and merge_repeated_int32.
[[nodiscard]] bool check_repeated_varint(Reader& r, WireType wt);
// As merge_repeated_double.
[[nodiscard]] bool check_repeated_double(Reader& r, WireType wt);

// ---- Encoding. SizeCounter and Writer take the same calls, so one walk over a message's
// fields, written as a template over the sink, serves both. ----

// Adds up encoded sizes. Given a list, it also records the length of every nested message in
// the order they are met, so that a Writer given the same list writes the length prefixes
// without measuring each nested message again.
class SizeCounter {
 public:
  explicit SizeCounter(std::vector<size_t>* lengths = nullptr) : lengths_(lengths) {}
  void key(uint32_t tag, WireType wt) { varint((uint64_t(tag) << 3) | uint8_t(wt)); }
  void varint(uint64_t v) { n_ += base::varint_length(v); }
  void fixed32(uint32_t) { n_ += 4; }
  void fixed64(uint64_t) { n_ += 8; }
  void raw(base::ByteView b) { n_ += b.size(); }

  // Brackets the fields of a nested message: open_nested() before them, close_nested() after,
  // which adds the message's length prefix.
  struct Nested {
    size_t start;
    size_t slot;
  };
  [[gnu::always_inline]] Nested open_nested() {
    Nested n{n_, 0};
    if (lengths_) {
      n.slot = lengths_->size();
      lengths_->push_back(0);
    }
    return n;
  }
  [[gnu::always_inline]] void close_nested(Nested n) {
    const size_t len = n_ - n.start;
    if (lengths_) (*lengths_)[n.slot] = len;
    n_ += base::varint_length(len);
  }
  size_t size() const { return n_; }

 private:
  size_t n_ = 0;
  std::vector<size_t>* lengths_;
};

// Writes into memory that the caller sized with a SizeCounter over the same fields; it never
// checks for room. The length prefixes of nested messages come, in order, from the list that
// SizeCounter recorded. `out` and `lengths` must outlive the writer.
class Writer {
 public:
  Writer(uint8_t* out, const std::vector<size_t>& lengths) : p_(out), lengths_(lengths) {}
  void key(uint32_t tag, WireType wt) { varint((uint64_t(tag) << 3) | uint8_t(wt)); }
  void varint(uint64_t v) {
    if (v < 0x80) [[likely]]
      *p_++ = uint8_t(v);
    else
      p_ += base::encode_varint(p_, v);
  }
  void fixed32(uint32_t v) {
    base::store_le32(p_, v);
    p_ += 4;
  }
  void fixed64(uint64_t v) {
    base::store_le64(p_, v);
    p_ += 8;
  }
  void raw(base::ByteView b);
  // The length prefix of the next nested message. REQUIRES: the SizeCounter met it.
  void nested_length() { varint(lengths_[next_++]); }
  uint8_t* position() const { return p_; }

 private:
  uint8_t* p_;
  const std::vector<size_t>& lengths_;
  size_t next_ = 0;
};

inline uint32_t zigzag32(int32_t v) { return (uint32_t(v) << 1) ^ uint32_t(v >> 31); }
inline int32_t unzigzag32(uint32_t v) { return int32_t(v >> 1) ^ -int32_t(v & 1); }

// Field encoders: each writes its field in canonical form, or nothing for a proto3 default.
// int32 and enum values are sign-extended to 64 bits (ten bytes when negative).
template <typename S>
inline void put_int32(S& s, uint32_t tag, int32_t v) {
  if (v == 0) return;
  s.key(tag, WireType::Varint);
  s.varint(uint64_t(int64_t(v)));
}
template <typename S>
inline void put_uint32(S& s, uint32_t tag, uint32_t v) {
  if (v == 0) return;
  s.key(tag, WireType::Varint);
  s.varint(v);
}
template <typename S>
inline void put_uint64(S& s, uint32_t tag, uint64_t v) {
  if (v == 0) return;
  s.key(tag, WireType::Varint);
  s.varint(v);
}
template <typename S>
inline void put_sint32(S& s, uint32_t tag, int32_t v) {
  if (v == 0) return;
  s.key(tag, WireType::Varint);
  s.varint(zigzag32(v));
}
template <typename S>
inline void put_bool(S& s, uint32_t tag, bool v) {
  if (!v) return;
  s.key(tag, WireType::Varint);
  s.varint(1);
}
template <typename S>
inline void put_fixed32(S& s, uint32_t tag, uint32_t v) {
  if (v == 0) return;
  s.key(tag, WireType::ThirtyTwoBit);
  s.fixed32(v);
}
template <typename S>
inline void put_fixed64(S& s, uint32_t tag, uint64_t v) {
  if (v == 0) return;
  s.key(tag, WireType::SixtyFourBit);
  s.fixed64(v);
}
template <typename S>
inline void put_bytes(S& s, uint32_t tag, base::ByteView v) {
  if (v.empty()) return;
  s.key(tag, WireType::LengthDelimited);
  s.varint(v.size());
  s.raw(v);
}
template <typename S>
inline void put_string(S& s, uint32_t tag, std::string_view v) {
  put_bytes(s, tag, base::as_bytes(v));
}
// Packed repeated scalars: one key, the total length, the elements; nothing when empty.
template <typename S>
inline void put_packed_double(S& s, uint32_t tag, std::span<const double> v) {
  if (v.empty()) return;
  s.key(tag, WireType::LengthDelimited);
  s.varint(8 * v.size());
  for (double d : v) s.fixed64(std::bit_cast<uint64_t>(d));
}
template <typename S>
inline void put_packed_uint64(S& s, uint32_t tag, std::span<const uint64_t> v) {
  if (v.empty()) return;
  size_t len = 0;
  for (uint64_t x : v) len += base::varint_length(x);
  s.key(tag, WireType::LengthDelimited);
  s.varint(len);
  for (uint64_t x : v) s.varint(x);
}
template <typename S>
inline void put_packed_int32(S& s, uint32_t tag, std::span<const int32_t> v) {
  if (v.empty()) return;
  size_t len = 0;
  for (int32_t x : v) len += base::varint_length(uint64_t(int64_t(x)));
  s.key(tag, WireType::LengthDelimited);
  s.varint(len);
  for (int32_t x : v) s.varint(uint64_t(int64_t(x)));
}

}  // namespace quorvane::proto
