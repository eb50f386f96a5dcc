// The hypervector messages of package quorvane.api.v1: one hypervector of any kind
// (`HyperBinaryProto`) with its payloads and the seed and power messages it nests, the metadata
// of a learner pool and the process-wide settings.
//
// Messages are plain records: scalars as values (enum fields as int32 numbers, kept whether
// the enum defines them or not), strings as owned text, optional messages as values that may
// be absent, repeated fields as owned lists. The byte fields are shared immutable buffers, so
// copying a message shares them. Which fields a hypervector sets is the conversion's business;
// these types only know fields and bytes (wire rules: quorvane/proto/wire.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "quorvane/proto/boxed.h"
#include "quorvane/proto/shared_bytes.h"
#include "quorvane/proto/wire.h"

namespace quorvane::proto {

// `HyperBinaryProto.Hint`: the kind of hypervector a message carries.
enum class Hint : int32_t {
  SPARKLE = 0,
  SPARSE_SEGMENTED = 1,
  LEARNER = 2,
  SET = 3,
  SEQUENCE = 4,
  OCTOPUS = 5,
  KNOT = 6,
  PARCEL = 7,
  CYCLONE = 8,
  DART = 9,
};
inline int32_t hint_code(Hint h) { return static_cast<int32_t>(h); }
// "Sparkle", "SparseSegmented", ... "Dart" for 0 to 9; nothing for any other number.
std::optional<std::string_view> hint_text_name(int32_t hint);

// Every message below offers
//   size_t encoded_len() const;           exact length of the encoding
//   void encode(base::Bytes& out) const;  appends the encoding; cannot fail
//   base::Bytes encode_to_vec() const;    the encoding, allocated once at its exact size
//   static Result<M> decode(ByteView);    a top-level decode with the full nesting budget;
//                                         failures are FailedPrecondition with the decode text
// and the codec hooks write_to and merge_field (quorvane/proto/wire.h).

// Namespace half of a seed.
struct Domain {
  static constexpr const char* kName = "Domain";
  int32_t prefix = 0;  // a `DomainPrefix.E` number
  std::string name;
  uint64_t id = 0;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<Domain> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const Domain&) const = default;
};

// Slot half of a seed.
struct Pod {
  static constexpr const char* kName = "Pod";
  std::string word;
  int32_t prewired = 0;  // a `Prewired.E` number
  uint64_t seed = 0;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<Pod> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const Pod&) const = default;
};

// A power exponent.
struct Exponent {
  static constexpr const char* kName = "Exponent";
  int32_t numerator = 0;  // sint32 on the wire
  int32_t denominator_ls = 0;
  int32_t denominator = 0;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<Exponent> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const Exponent&) const = default;
};

struct HyperBinaryProto;

struct SetPayload {
  static constexpr const char* kName = "SetPayload";
  std::vector<HyperBinaryProto> members;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<SetPayload> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const SetPayload&) const;
};

struct KnotPayload {
  static constexpr const char* kName = "KnotPayload";
  std::vector<HyperBinaryProto> parts;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<KnotPayload> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const KnotPayload&) const;
};

struct CyclonePayload {
  static constexpr const char* kName = "CyclonePayload";
  int32_t period = 0;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<CyclonePayload> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const CyclonePayload&) const = default;
};

struct ParcelPayload {
  static constexpr const char* kName = "ParcelPayload";
  std::vector<HyperBinaryProto> parts;
  std::vector<double> weights;  // packed

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<ParcelPayload> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const ParcelPayload&) const;
};

// Keys and values pair up by position.
struct OctopusPayload {
  static constexpr const char* kName = "OctopusPayload";
  std::vector<Pod> keys;
  std::vector<HyperBinaryProto> values;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<OctopusPayload> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const OctopusPayload&) const;
};

struct SequencePayload {
  static constexpr const char* kName = "SequencePayload";
  std::vector<HyperBinaryProto> members;
  int32_t start = 0;  // sint32 on the wire

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<SequencePayload> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const SequencePayload&) const;
};

// Tail and head are held on the heap: the type contains itself.
struct DartPayload {
  static constexpr const char* kName = "DartPayload";
  Boxed<HyperBinaryProto> tail;
  Boxed<HyperBinaryProto> head;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<DartPayload> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const DartPayload&) const;
};

// The state of a learner.
struct LearnerPayload {
  static constexpr const char* kName = "LearnerPayload";
  SharedBytes rng_state;
  int32_t rng_hint = 0;  // an `RngHint` number
  uint64_t age = 0;
  SharedBytes buffer;  // packed offsets of the working buffer
  uint64_t hash = 0;   // a varint on the wire, unlike `stable_hash`
  std::vector<HyperBinaryProto> deferred_data;
  std::vector<uint64_t> deferred_weights;  // packed

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<LearnerPayload> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const LearnerPayload&) const;
};

// One hypervector of any kind. The payloads are separate optional fields, not alternatives:
// a decoder keeps whatever payloads the input holds. They live on the heap, so that the many
// payload-less messages (members of composites among them) stay small.
struct HyperBinaryProto {
  static constexpr const char* kName = "HyperBinaryProto";
  int32_t hint = 0;   // a `Hint` number
  int32_t model = 0;  // a `Model` number
  std::optional<Domain> domain;
  std::optional<Pod> pod;
  std::optional<Exponent> exponent;
  SharedBytes offsets;
  uint64_t stable_hash = 0;
  Boxed<LearnerPayload> learner;
  Boxed<SetPayload> set;
  Boxed<SequencePayload> sequence;
  Boxed<OctopusPayload> octopus;
  Boxed<KnotPayload> knot;
  Boxed<ParcelPayload> parcel;
  Boxed<CyclonePayload> cyclone;
  Boxed<DartPayload> dart;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<HyperBinaryProto> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const HyperBinaryProto&) const = default;
};

// The metadata of a learner pool.
struct LearnerPoolProto {
  static constexpr const char* kName = "LearnerPoolProto";
  int32_t model = 0;     // a `Model` number
  int32_t rng_hint = 0;  // an `RngHint` number
  std::optional<Domain> member_domain;
  uint32_t total = 0;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<LearnerPoolProto> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const LearnerPoolProto&) const = default;
};

// The process-wide settings.
struct GlobalEnv {
  static constexpr const char* kName = "GlobalEnv";
  int32_t rng_hint = 0;  // the default `RngHint` number

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<GlobalEnv> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const GlobalEnv&) const = default;
};

}  // namespace quorvane::proto
