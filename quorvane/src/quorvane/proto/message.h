// The form of a message: each message states its fields once, in one list that size counting,
// encoding, decoding and equality all walk, so the writer and the reader cannot disagree on a
// tag, a name or a wire kind.
//
// A message is a plain struct (an aggregate: `SubstrateOpt{600, 0, 7}` builds one):
//
//   struct SubstrateOpt {
//     static constexpr const char* kName = "SubstrateOpt";  // its short name in decode errors
//     int32_t gc_interval_secs = 0;
//     int32_t index_ttl_secs = 0;
//     uint32_t realm = 0;
//
//     static constexpr auto kFields = std::tuple{
//         field(1, "gc_interval_secs", &SubstrateOpt::gc_interval_secs, kind::Int32{}),
//         field(2, "index_ttl_secs", &SubstrateOpt::index_ttl_secs, kind::Int32{}),
//         field(3, "realm", &SubstrateOpt::realm, kind::Fixed32{}),
//     };
//     QV_PROTO_MESSAGE(SubstrateOpt);
//   };
//
// and one line in its .cc, which includes quorvane/proto/message_codec.h:
//
//   QV_PROTO_DEFINE(SubstrateOpt)
//
// `kFields` lists every field once: the schema's tag, the schema's field name (decode errors
// name the field "SubstrateOpt.realm"), the member that holds the field and its wire kind.
// Fields are listed in ascending tag order, which is the order they are written in. Tags the
// list leaves out are unknown fields: a decoder skips them. QV_PROTO_DEFINE refuses to compile
// a list out of order, a repeated tag, or a member whose type does not pair with its kind
// (the pairs are listed below; a new pair is one encoder and one decoder in message_codec.h).
//
// QV_PROTO_MESSAGE(M) declares the operations every message offers:
//   size_t encoded_len() const;            exact length of the encoding
//   void encode(base::Bytes& out) const;   appends the encoding; cannot fail
//   base::Bytes encode_to_vec() const;     the encoding, allocated once at its exact size
//   static Result<M> decode(ByteView in);  a top-level decode with the full nesting budget;
//                                          Error FailedPrecondition: the decode error's text
//                                          ("failed to decode Protobuf message: ...");
//                                          allocates at most Reader::kAllowancePerByte
//                                          bytes of nested messages per input byte plus
//                                          Reader::kAllowanceBase ("message needs more
//                                          memory than its size allows" beyond that)
//   bool operator==(const M&) const;       field by field
// The wire rules they follow are quorvane/proto/wire.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "base/boxed.h"
#include "base/bytes.h"
#include "base/result.h"
#include "quorvane/proto/shared_bytes.h"
#include "quorvane/proto/wire.h"

namespace quorvane::proto {

// The wire kinds of fields, named after the schema's types, and the member types each takes.
// A kind and a member type that do not pair below do not compile.
namespace kind {
struct Int32 {};    // int32 and enum: int32_t; packed repeated: std::vector<int32_t>
struct UInt32 {};   // uint32_t
struct UInt64 {};   // uint64_t; packed repeated: std::vector<uint64_t>
struct SInt32 {};   // int32_t, zig-zag on the wire
struct Bool {};     // bool
struct Fixed32 {};  // uint32_t
struct Fixed64 {};  // uint64_t
struct Double {};   // packed repeated: std::vector<double>
struct String {};   // std::string, UTF-8; repeated: std::vector<std::string>
struct Bytes {};    // SharedBytes, or base::Bytes
// A nested message M: optional as std::optional<M>, or base::Boxed<M> for a type that contains
// itself or a large and mostly absent one; repeated as std::vector<M>.
struct Message {};
}  // namespace kind

// One entry of a message's field list.
template <typename M, typename T, typename K>
struct Field {
  using Member = T;
  using Kind = K;
  uint32_t tag;
  const char* name;
  T M::*member;
  K kind;
};
template <typename M, typename T, typename K>
constexpr Field<M, T, K> field(uint32_t tag, const char* name, T M::*member, K kind) {
  return {tag, name, member, kind};
}

}  // namespace quorvane::proto

// Declares the operations of message `M` inside its struct (see above).
#define QV_PROTO_MESSAGE(M)                             \
  size_t encoded_len() const;                           \
  void encode(::base::Bytes& out) const;                \
  ::base::Bytes encode_to_vec() const;                  \
  static ::base::Result<M> decode(::base::ByteView in); \
  bool operator==(const M& other) const
