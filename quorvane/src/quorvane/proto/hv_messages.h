// The hypervector messages of package quorvane.api.v1: one hypervector of any kind
// (`HyperBinaryProto`) with its payloads and the seed and power messages it nests, the metadata
// of a learner pool and the process-wide settings.
//
// Messages are plain records: scalars as values (enum fields as int32 numbers, kept whether
// the enum defines them or not), strings as owned text, optional messages as values that may
// be absent, repeated fields as owned lists. The byte fields are shared immutable buffers, so
// copying a message shares them. Which fields a hypervector sets is the conversion's business;
// these types only know fields and bytes (the form: quorvane/proto/message.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/boxed.h"
#include "base/bytes.h"
#include "quorvane/proto/any.h"
#include "quorvane/proto/shared_bytes.h"
#include "quorvane/proto/message.h"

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

// Every message below is declared in the form of quorvane/proto/message.h and offers its
// operations (encoded_len, encode, encode_to_vec, decode, ==).

// Namespace half of a seed.
struct Domain {
  static constexpr const char* kName = "Domain";
  int32_t prefix = 0;  // a `DomainPrefix.E` number
  std::string name;
  uint64_t id = 0;

  static constexpr auto kFields = std::tuple{
      field(1, "prefix", &Domain::prefix, kind::Int32{}),
      field(2, "name", &Domain::name, kind::String{}),
      field(3, "id", &Domain::id, kind::Fixed64{}),
  };
  QV_PROTO_MESSAGE(Domain);
};

// Slot half of a seed.
struct Pod {
  static constexpr const char* kName = "Pod";
  std::string word;
  int32_t prewired = 0;  // a `Prewired.E` number
  uint64_t seed = 0;

  static constexpr auto kFields = std::tuple{
      field(1, "word", &Pod::word, kind::String{}),
      field(2, "prewired", &Pod::prewired, kind::Int32{}),
      field(3, "seed", &Pod::seed, kind::Fixed64{}),
  };
  QV_PROTO_MESSAGE(Pod);
};

// A power exponent.
struct Exponent {
  static constexpr const char* kName = "Exponent";
  int32_t numerator = 0;
  int32_t denominator_ls = 0;
  int32_t denominator = 0;

  static constexpr auto kFields = std::tuple{
      field(1, "numerator", &Exponent::numerator, kind::SInt32{}),
      field(2, "denominator_ls", &Exponent::denominator_ls, kind::Int32{}),
      field(3, "denominator", &Exponent::denominator, kind::Int32{}),
  };
  QV_PROTO_MESSAGE(Exponent);
};

struct HyperBinaryProto;

struct SetPayload {
  static constexpr const char* kName = "SetPayload";
  std::vector<HyperBinaryProto> members;

  static constexpr auto kFields = std::tuple{
      field(1, "members", &SetPayload::members, kind::Message{}),
  };
  QV_PROTO_MESSAGE(SetPayload);
};

struct KnotPayload {
  static constexpr const char* kName = "KnotPayload";
  std::vector<HyperBinaryProto> parts;

  static constexpr auto kFields = std::tuple{
      field(1, "parts", &KnotPayload::parts, kind::Message{}),
  };
  QV_PROTO_MESSAGE(KnotPayload);
};

struct CyclonePayload {
  static constexpr const char* kName = "CyclonePayload";
  int32_t period = 0;

  static constexpr auto kFields = std::tuple{
      field(1, "period", &CyclonePayload::period, kind::Int32{}),
  };
  QV_PROTO_MESSAGE(CyclonePayload);
};

struct ParcelPayload {
  static constexpr const char* kName = "ParcelPayload";
  std::vector<HyperBinaryProto> parts;
  std::vector<double> weights;

  static constexpr auto kFields = std::tuple{
      field(1, "parts", &ParcelPayload::parts, kind::Message{}),
      field(2, "weights", &ParcelPayload::weights, kind::Double{}),
  };
  QV_PROTO_MESSAGE(ParcelPayload);
};

// Keys and values pair up by position.
struct OctopusPayload {
  static constexpr const char* kName = "OctopusPayload";
  std::vector<Pod> keys;
  std::vector<HyperBinaryProto> values;

  static constexpr auto kFields = std::tuple{
      field(1, "keys", &OctopusPayload::keys, kind::Message{}),
      field(2, "values", &OctopusPayload::values, kind::Message{}),
  };
  QV_PROTO_MESSAGE(OctopusPayload);
};

struct SequencePayload {
  static constexpr const char* kName = "SequencePayload";
  std::vector<HyperBinaryProto> members;
  int32_t start = 0;

  static constexpr auto kFields = std::tuple{
      field(1, "members", &SequencePayload::members, kind::Message{}),
      field(4, "start", &SequencePayload::start, kind::SInt32{}),
  };
  QV_PROTO_MESSAGE(SequencePayload);
};

// Tail and head are held on the heap: the type contains itself.
struct DartPayload {
  static constexpr const char* kName = "DartPayload";
  base::Boxed<HyperBinaryProto> tail;
  base::Boxed<HyperBinaryProto> head;

  static constexpr auto kFields = std::tuple{
      field(1, "tail", &DartPayload::tail, kind::Message{}),
      field(2, "head", &DartPayload::head, kind::Message{}),
  };
  QV_PROTO_MESSAGE(DartPayload);
};

// The state of a learner.
struct LearnerPayload {
  static constexpr const char* kName = "LearnerPayload";
  SharedBytes rng_state;
  int32_t rng_hint = 0;  // an `RngHint` number
  uint64_t age = 0;
  SharedBytes buffer;  // packed offsets of the working buffer
  uint64_t hash = 0;  // a varint on the wire, unlike `stable_hash`
  std::vector<HyperBinaryProto> deferred_data;
  std::vector<uint64_t> deferred_weights;

  static constexpr auto kFields = std::tuple{
      field(1, "rng_state", &LearnerPayload::rng_state, kind::Bytes{}),
      field(2, "rng_hint", &LearnerPayload::rng_hint, kind::Int32{}),
      field(3, "age", &LearnerPayload::age, kind::UInt64{}),
      field(4, "buffer", &LearnerPayload::buffer, kind::Bytes{}),
      field(5, "hash", &LearnerPayload::hash, kind::UInt64{}),
      field(7, "deferred_data", &LearnerPayload::deferred_data, kind::Message{}),
      field(8, "deferred_weights", &LearnerPayload::deferred_weights, kind::UInt64{}),
  };
  QV_PROTO_MESSAGE(LearnerPayload);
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
  base::Boxed<LearnerPayload> learner;
  base::Boxed<SetPayload> set;
  base::Boxed<SequencePayload> sequence;
  base::Boxed<OctopusPayload> octopus;
  base::Boxed<KnotPayload> knot;
  base::Boxed<ParcelPayload> parcel;
  base::Boxed<CyclonePayload> cyclone;
  base::Boxed<DartPayload> dart;

  static constexpr auto kFields = std::tuple{
      field(1, "hint", &HyperBinaryProto::hint, kind::Int32{}),
      field(2, "model", &HyperBinaryProto::model, kind::Int32{}),
      field(3, "domain", &HyperBinaryProto::domain, kind::Message{}),
      field(4, "pod", &HyperBinaryProto::pod, kind::Message{}),
      field(5, "exponent", &HyperBinaryProto::exponent, kind::Message{}),
      field(6, "offsets", &HyperBinaryProto::offsets, kind::Bytes{}),
      field(7, "stable_hash", &HyperBinaryProto::stable_hash, kind::Fixed64{}),
      field(12, "learner", &HyperBinaryProto::learner, kind::Message{}),
      field(13, "set", &HyperBinaryProto::set, kind::Message{}),
      field(14, "sequence", &HyperBinaryProto::sequence, kind::Message{}),
      field(15, "octopus", &HyperBinaryProto::octopus, kind::Message{}),
      field(16, "knot", &HyperBinaryProto::knot, kind::Message{}),
      field(17, "parcel", &HyperBinaryProto::parcel, kind::Message{}),
      field(18, "cyclone", &HyperBinaryProto::cyclone, kind::Message{}),
      field(19, "dart", &HyperBinaryProto::dart, kind::Message{}),
  };
  QV_PROTO_MESSAGE(HyperBinaryProto);
};

// The metadata of a learner pool. It travels packed in a chunk's `extra`.
struct LearnerPoolProto {
  static constexpr const char* kName = "LearnerPoolProto";
  static constexpr std::string_view kTypeUrl = "/quorvane.api.v1.LearnerPoolProto";
  int32_t model = 0;     // a `Model` number
  int32_t rng_hint = 0;  // an `RngHint` number
  std::optional<Domain> member_domain;
  uint32_t total = 0;

  static constexpr auto kFields = std::tuple{
      field(1, "model", &LearnerPoolProto::model, kind::Int32{}),
      field(2, "rng_hint", &LearnerPoolProto::rng_hint, kind::Int32{}),
      field(3, "member_domain", &LearnerPoolProto::member_domain, kind::Message{}),
      field(4, "total", &LearnerPoolProto::total, kind::UInt32{}),
  };
  QV_PROTO_MESSAGE(LearnerPoolProto);

  // An Any with kTypeUrl and this message's encoding.
  Any to_any() const { return pack_any(*this, kTypeUrl); }
  // The message packed in `any`: its type URL must name quorvane.api.v1.LearnerPoolProto after
  // its last '/' (a host name before it is accepted); errors as unpack_any (quorvane/proto/any.h).
  static Result<LearnerPoolProto> from_any(const Any& any) { return unpack_any<LearnerPoolProto>(any, kTypeUrl); }
};

// The process-wide settings.
struct GlobalEnv {
  static constexpr const char* kName = "GlobalEnv";
  int32_t rng_hint = 0;  // the default `RngHint` number

  static constexpr auto kFields = std::tuple{
      field(1, "rng_hint", &GlobalEnv::rng_hint, kind::Int32{}),
  };
  QV_PROTO_MESSAGE(GlobalEnv);
};

}  // namespace quorvane::proto
