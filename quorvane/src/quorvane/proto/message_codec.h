// The walks over a message's field list (quorvane/proto/message.h) that count, write, decode,
// check and compare it with the primitives of quorvane/proto/wire.h. Included by the .cc that defines a
// message's operations (QV_PROTO_DEFINE) and by code that drives the codec directly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/stop.h"
#include "quorvane/proto/message.h"
#include "quorvane/proto/wire.h"

namespace quorvane::proto {

// Adds the encoding of every field of `m` to the sink (SizeCounter or Writer).
template <typename S, typename M>
inline void put_fields(S& s, const M& m);

// Decodes fields into `m` until the reader reaches `limit`; `budget` is the nesting budget of
// m's own level. On failure the error is recorded in the reader, with an entry for each field
// it passed through.
template <typename M>
[[nodiscard]] bool merge_fields(Reader& r, M& m, const uint8_t* limit, int budget);

// Reads the fields of an M until `limit` as merge_fields decodes them and fails wherever it
// would fail, keeping none. It charges the allowance for a boxed message at each of its
// occurrences, where merge_fields charges the first only, so it may also refuse an input that
// decodes, but never accepts one that does not.
template <typename M>
[[nodiscard]] bool check_fields(Reader& r, const uint8_t* limit, int budget);

// ---- Nested messages ----

// A present message is always written, also when it encodes to nothing. Inlined into the
// walk of the enclosing message, which then makes one call per nested message: its walk.
template <typename M>
[[gnu::always_inline]] inline void put_message(SizeCounter& c, uint32_t tag, const M& m) {
  c.key(tag, WireType::LengthDelimited);
  SizeCounter::Nested n = c.open_nested();
  put_fields(c, m);
  c.close_nested(n);
}
template <typename M>
[[gnu::always_inline]] inline void put_message(Writer& w, uint32_t tag, const M& m) {
  w.key(tag, WireType::LengthDelimited);
  w.nested_length();
  put_fields(w, m);
}

// One occurrence of a nested message field: its wire type, the budget and its length checked,
// then `fields(limit, budget - 1)` reads its fields, which must end at its limit.
template <typename Fields>
[[nodiscard]] [[gnu::always_inline]] inline bool read_message(Reader& r, WireType wt, int budget, Fields&& fields) {
  const uint8_t* limit = nullptr;
  if (!r.expect_wire_type(wt, WireType::LengthDelimited) || !r.check_budget(budget) || !r.read_limit(limit))
    return false;
  return fields(limit, budget - 1) && r.finish_limit(limit);
}

// One occurrence of a nested message field, merged into `m`; the nested fields are decoded
// with one budget less.
template <typename M>
[[nodiscard]] bool merge_message(Reader& r, WireType wt, M& m, int budget) {
  return read_message(r, wt, budget, [&](const uint8_t* limit, int inner) { return merge_fields(r, m, limit, inner); });
}

// One occurrence of a nested message field, checked (check_fields) and kept nowhere.
template <typename M>
[[nodiscard]] bool check_message(Reader& r, WireType wt, int budget) {
  return read_message(r, wt, budget, [&](const uint8_t* limit, int inner) { return check_fields<M>(r, limit, inner); });
}

// ---- One field of each kind: put_field writes it (nothing for a proto3 default), merge_field
// reads one occurrence of it. ----

template <typename S>
inline void put_field(S& s, uint32_t tag, int32_t v, kind::Int32) { put_int32(s, tag, v); }
template <typename S>
inline void put_field(S& s, uint32_t tag, const std::vector<int32_t>& v, kind::Int32) { put_packed_int32(s, tag, v); }
template <typename S>
inline void put_field(S& s, uint32_t tag, uint32_t v, kind::UInt32) { put_uint32(s, tag, v); }
template <typename S>
inline void put_field(S& s, uint32_t tag, uint64_t v, kind::UInt64) { put_uint64(s, tag, v); }
template <typename S>
inline void put_field(S& s, uint32_t tag, const std::vector<uint64_t>& v, kind::UInt64) { put_packed_uint64(s, tag, v); }
template <typename S>
inline void put_field(S& s, uint32_t tag, int32_t v, kind::SInt32) { put_sint32(s, tag, v); }
template <typename S>
inline void put_field(S& s, uint32_t tag, bool v, kind::Bool) { put_bool(s, tag, v); }
template <typename S>
inline void put_field(S& s, uint32_t tag, uint32_t v, kind::Fixed32) { put_fixed32(s, tag, v); }
template <typename S>
inline void put_field(S& s, uint32_t tag, uint64_t v, kind::Fixed64) { put_fixed64(s, tag, v); }
template <typename S>
inline void put_field(S& s, uint32_t tag, const std::vector<double>& v, kind::Double) { put_packed_double(s, tag, v); }
template <typename S>
inline void put_field(S& s, uint32_t tag, const std::string& v, kind::String) { put_string(s, tag, v); }
// A repeated string writes every element, the empty one included.
template <typename S>
inline void put_field(S& s, uint32_t tag, const std::vector<std::string>& list, kind::String) {
  for (const std::string& v : list) {
    s.key(tag, WireType::LengthDelimited);
    s.varint(v.size());
    s.raw(base::as_bytes(v));
  }
}
template <typename S>
inline void put_field(S& s, uint32_t tag, const SharedBytes& v, kind::Bytes) { put_bytes(s, tag, v.view()); }
template <typename S>
inline void put_field(S& s, uint32_t tag, const base::Bytes& v, kind::Bytes) { put_bytes(s, tag, v); }
template <typename S, typename M>
inline void put_field(S& s, uint32_t tag, const std::optional<M>& v, kind::Message) {
  if (v) put_message(s, tag, *v);
}
template <typename S, typename M>
inline void put_field(S& s, uint32_t tag, const base::Boxed<M>& v, kind::Message) {
  if (v) put_message(s, tag, *v);
}
template <typename S, typename M>
inline void put_field(S& s, uint32_t tag, const std::vector<M>& list, kind::Message) {
  for (const M& m : list) put_message(s, tag, m);
}

// The decoders take the member by reference, so a member whose type does not pair with its
// kind fails to compile here.
inline bool merge_field(Reader& r, WireType wt, int32_t& v, int, kind::Int32) { return merge_int32(r, wt, v); }
inline bool merge_field(Reader& r, WireType wt, std::vector<int32_t>& v, int, kind::Int32) {
  return merge_repeated_int32(r, wt, v);
}
inline bool merge_field(Reader& r, WireType wt, uint32_t& v, int, kind::UInt32) { return merge_uint32(r, wt, v); }
inline bool merge_field(Reader& r, WireType wt, uint64_t& v, int, kind::UInt64) { return merge_uint64(r, wt, v); }
inline bool merge_field(Reader& r, WireType wt, std::vector<uint64_t>& v, int, kind::UInt64) {
  return merge_repeated_uint64(r, wt, v);
}
inline bool merge_field(Reader& r, WireType wt, int32_t& v, int, kind::SInt32) { return merge_sint32(r, wt, v); }
inline bool merge_field(Reader& r, WireType wt, bool& v, int, kind::Bool) { return merge_bool(r, wt, v); }
inline bool merge_field(Reader& r, WireType wt, uint32_t& v, int, kind::Fixed32) { return merge_fixed32(r, wt, v); }
inline bool merge_field(Reader& r, WireType wt, uint64_t& v, int, kind::Fixed64) { return merge_fixed64(r, wt, v); }
inline bool merge_field(Reader& r, WireType wt, std::vector<double>& v, int, kind::Double) {
  return merge_repeated_double(r, wt, v);
}
inline bool merge_field(Reader& r, WireType wt, std::string& v, int, kind::String) { return merge_string(r, wt, v); }
// Each occurrence of a repeated string appends one element.
inline bool merge_field(Reader& r, WireType wt, std::vector<std::string>& list, int, kind::String) {
  return merge_string(r, wt, list.emplace_back());
}
inline bool merge_field(Reader& r, WireType wt, SharedBytes& v, int, kind::Bytes) { return merge_bytes(r, wt, v); }
inline bool merge_field(Reader& r, WireType wt, base::Bytes& v, int, kind::Bytes) { return merge_bytes(r, wt, v); }
// An optional message: the first occurrence creates it, every occurrence merges into it.
template <typename M>
bool merge_field(Reader& r, WireType wt, std::optional<M>& f, int budget, kind::Message) {
  if (!f) f.emplace();
  return merge_message(r, wt, *f, budget);
}
template <typename M>
bool merge_field(Reader& r, WireType wt, base::Boxed<M>& f, int budget, kind::Message) {
  if (!f && !r.charge(sizeof(M))) [[unlikely]]
    return false;
  return merge_message(r, wt, f.get_or_emplace(), budget);
}
// A repeated message: each occurrence appends one new element, charged before it is made.
template <typename M>
bool merge_field(Reader& r, WireType wt, std::vector<M>& list, int budget, kind::Message) {
  if (!r.charge(sizeof(M))) [[unlikely]]
    return false;
  return merge_message(r, wt, list.emplace_back(), budget);
}

// check_field reads one occurrence of a field as merge_field does and keeps nothing; the member
// type, given as std::type_identity<T>, picks the check as it picks the decoder.
template <typename T, typename K>
  requires std::is_arithmetic_v<T>
bool check_field(Reader& r, WireType wt, int budget, std::type_identity<T>, K kind) {
  T ignored{};
  return merge_field(r, wt, ignored, budget, kind);
}
inline bool check_field(Reader& r, WireType wt, int, std::type_identity<std::vector<int32_t>>, kind::Int32) {
  return check_repeated_varint(r, wt);
}
inline bool check_field(Reader& r, WireType wt, int, std::type_identity<std::vector<uint64_t>>, kind::UInt64) {
  return check_repeated_varint(r, wt);
}
inline bool check_field(Reader& r, WireType wt, int, std::type_identity<std::vector<double>>, kind::Double) {
  return check_repeated_double(r, wt);
}
inline bool check_field(Reader& r, WireType wt, int, std::type_identity<std::string>, kind::String) {
  return check_string(r, wt);
}
inline bool check_field(Reader& r, WireType wt, int, std::type_identity<std::vector<std::string>>, kind::String) {
  return check_string(r, wt);
}
inline bool check_field(Reader& r, WireType wt, int, std::type_identity<SharedBytes>, kind::Bytes) {
  return check_bytes(r, wt);
}
inline bool check_field(Reader& r, WireType wt, int, std::type_identity<base::Bytes>, kind::Bytes) {
  return check_bytes(r, wt);
}
template <typename M>
bool check_field(Reader& r, WireType wt, int budget, std::type_identity<std::optional<M>>, kind::Message) {
  return check_message<M>(r, wt, budget);
}
template <typename M>
bool check_field(Reader& r, WireType wt, int budget, std::type_identity<base::Boxed<M>>, kind::Message) {
  if (!r.charge(sizeof(M))) [[unlikely]]
    return false;
  return check_message<M>(r, wt, budget);
}
template <typename M>
bool check_field(Reader& r, WireType wt, int budget, std::type_identity<std::vector<M>>, kind::Message) {
  if (!r.charge(sizeof(M))) [[unlikely]]
    return false;
  return check_message<M>(r, wt, budget);
}

// Whether a field's member type pairs with its kind: there is an encoder and a decoder for it.
template <typename F>
constexpr bool pairs_with_kind = requires(SizeCounter& s, Reader& r, WireType wt, typename F::Member& v) {
  put_field(s, uint32_t(1), std::as_const(v), typename F::Kind{});
  merge_field(r, wt, v, 0, typename F::Kind{});
};
template <typename M>
constexpr bool members_pair_with_kinds() {
  return std::apply([](const auto&... f) { return (pairs_with_kind<std::remove_cvref_t<decltype(f)>> && ...); },
                    M::kFields);
}

// ---- The walks ----

// Never inlined into the walk of an enclosing message, so that each walk stays small enough
// for its per-field calls to be inlined.
template <typename S, typename M>
[[gnu::noinline]] void put_fields(S& s, const M& m) {
  std::apply([&](const auto&... f) { (put_field(s, f.tag, m.*f.member, f.kind), ...); }, M::kFields);
}

// One occurrence of the field `tag`, whose key has been read: decoded into its member, with
// the entry "M.field" added on failure; skipped by its wire type when `M` lists no such tag.
template <typename M>
[[nodiscard]] bool merge_one(Reader& r, M& m, uint32_t tag, WireType wt, int budget) {
  bool ok = true;
  auto merge_if_tag = [&](const auto& f) {
    if (f.tag != tag) return false;
    ok = r.in_field(merge_field(r, wt, m.*f.member, budget, f.kind), M::kName, f.name);
    return true;
  };
  // The first field with the tag ends the search, so the tests read as one switch.
  const bool known = std::apply([&](const auto&... f) { return (merge_if_tag(f) || ...); }, M::kFields);
  return known ? ok : r.skip_field(wt, tag, budget);
}

template <typename M>
bool merge_fields(Reader& r, M& m, const uint8_t* limit, int budget) {
  while (r.pos() < limit) {
    uint32_t tag = 0;
    WireType wt = WireType::Varint;
    if (!r.read_key(tag, wt) || !merge_one(r, m, tag, wt, budget)) [[unlikely]]
      return false;
  }
  return true;
}

// One occurrence of the field `tag` of M, whose key has been read: checked as merge_one would
// decode it (with its entry "M.field" on failure) and kept nowhere.
template <typename M>
[[nodiscard]] bool check_one(Reader& r, uint32_t tag, WireType wt, int budget) {
  bool ok = true;
  auto check_if_tag = [&](const auto& f) {
    if (f.tag != tag) return false;
    using Member = typename std::remove_cvref_t<decltype(f)>::Member;
    ok = r.in_field(check_field(r, wt, budget, std::type_identity<Member>{}, f.kind), M::kName, f.name);
    return true;
  };
  const bool known = std::apply([&](const auto&... f) { return (check_if_tag(f) || ...); }, M::kFields);
  return known ? ok : r.skip_field(wt, tag, budget);
}

// Reads the fields of an M until `limit` as merge_fields does, keeping only those that `take`
// decodes: each occurrence goes first to `take(tag, wt, budget)`, which returns whether it
// decoded it, or std::nullopt for a field it leaves, which is then checked (check_one).
template <typename M, typename Take>
[[nodiscard]] bool merge_some_fields(Reader& r, const uint8_t* limit, int budget, Take&& take) {
  while (r.pos() < limit) {
    uint32_t tag = 0;
    WireType wt = WireType::Varint;
    if (!r.read_key(tag, wt)) [[unlikely]]
      return false;
    const std::optional<bool> taken = take(tag, wt, budget);
    if (!(taken ? *taken : check_one<M>(r, tag, wt, budget))) [[unlikely]]
      return false;
  }
  return true;
}

template <typename M>
bool check_fields(Reader& r, const uint8_t* limit, int budget) {
  return merge_some_fields<M>(r, limit, budget, [](uint32_t, WireType, int) { return std::optional<bool>(); });
}

// The tag of M's field whose member is `member` (0 when M lists none).
template <typename M, typename T>
constexpr uint32_t tag_of(T M::*member) {
  uint32_t tag = 0;
  auto match = [&](const auto& f) {
    if constexpr (std::is_same_v<decltype(f.member), T M::*>) {
      if (f.member == member) tag = f.tag;
    }
  };
  std::apply([&](const auto&... f) { (match(f), ...); }, M::kFields);
  return tag;
}

// Every field equal (lists element by element, optional messages both absent or both equal).
template <typename M>
bool fields_equal(const M& a, const M& b) {
  return std::apply([&](const auto&... f) { return ((a.*f.member == b.*f.member) && ...); }, M::kFields);
}

// Whether `M` lists its fields in strictly ascending order of valid tags (1 to 2^29 - 1).
template <typename M>
constexpr bool tags_ascending() {
  uint32_t last = 0;
  auto next = [&](uint32_t tag) {
    const bool ascending = tag > last && tag < (uint32_t(1) << 29);
    last = tag;
    return ascending;
  };
  return std::apply([&](const auto&... f) { return (next(f.tag) && ...); }, M::kFields);
}

// ---- Whole messages ----

// The exact encoded size of `m`.
template <typename M>
size_t measure(const M& m) {
  SizeCounter c;
  put_fields(c, m);
  return c.size();
}

// Appends the encoding of `m` to `out` (growing it by exactly measure(m) bytes). Each nested
// message is measured once. Stops: "encoded length mismatch" should the writer not end where
// the count did (a broken invariant).
template <typename M>
void encode_message(const M& m, base::Bytes& out) {
  std::vector<size_t> lengths;
  SizeCounter c(&lengths);
  put_fields(c, m);
  const size_t start = out.size();
  out.resize(start + c.size());
  Writer w(out.data() + start, lengths);
  put_fields(w, m);
  QV_CHECK(w.position() == out.data() + out.size(), "encoded length mismatch");
}
// The encoding of `m` in a vector allocated once at its exact size.
template <typename M>
base::Bytes encode_message_to_vec(const M& m) {
  base::Bytes out;
  encode_message(m, out);
  return out;
}

// Decodes a whole input as a top-level M. On failure nothing of the partly decoded message
// survives. Error FailedPrecondition: the decode error's text.
template <typename M>
base::Result<M> decode_message(base::ByteView input, int budget = kRecursionLimit) {
  M m;
  Reader r(input);
  if (!merge_fields(r, m, r.end(), budget)) [[unlikely]]
    return base::err(r.error().to_hv_error());
  return m;
}

}  // namespace quorvane::proto

// Defines the operations that QV_PROTO_MESSAGE(M) declared, in the namespace of `M` (unused
// ones draw no warning: a message local to one file need not use them all).
#define QV_PROTO_DEFINE(M)                                                                                            \
  static_assert(::quorvane::proto::tags_ascending<M>(), #M ": list each field once, in ascending tag order");         \
  static_assert(::quorvane::proto::members_pair_with_kinds<M>(), #M ": a member's type does not pair with its kind"); \
  [[maybe_unused]] size_t M::encoded_len() const { return ::quorvane::proto::measure(*this); }                        \
  [[maybe_unused]] void M::encode(::base::Bytes& out) const { ::quorvane::proto::encode_message(*this, out); }        \
  [[maybe_unused]] ::base::Bytes M::encode_to_vec() const { return ::quorvane::proto::encode_message_to_vec(*this); } \
  [[maybe_unused]] ::base::Result<M> M::decode(::base::ByteView in) {                                                 \
    return ::quorvane::proto::decode_message<M>(in);                                                                  \
  }                                                                                                                   \
  bool M::operator==(const M& other) const { return ::quorvane::proto::fields_equal(*this, other); }
