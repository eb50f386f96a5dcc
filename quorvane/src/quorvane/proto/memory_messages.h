// The messages the stores keep: `Chunk`, the stored form of one memory item, and `MemoryOpt`
// with its `SubstrateOpt`, the bootstrap record of an embedded store. Plain records with the
// operations and wire rules of the hypervector messages (quorvane/proto/hv_messages.h).
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "quorvane/proto/any.h"
#include "quorvane/proto/hv_messages.h"
#include "quorvane/proto/wire.h"

namespace quorvane::proto {

// One stored memory item. Decoding accepts a chunk without `code`; the memory rejects it.
struct Chunk {
  static constexpr const char* kName = "Chunk";
  std::optional<HyperBinaryProto> code;
  std::string note;
  std::optional<Any> extra;
  bool enable_semantic_indexing = false;
  bool disable_id_indexing = false;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<Chunk> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const Chunk&) const = default;
};

// The runtime options of an embedded store.
struct SubstrateOpt {
  static constexpr const char* kName = "SubstrateOpt";
  int32_t gc_interval_secs = 0;
  int32_t index_ttl_secs = 0;
  uint32_t realm = 0;  // fixed32 on the wire

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<SubstrateOpt> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const SubstrateOpt&) const = default;
};

// The bootstrap record of an embedded store.
struct MemoryOpt {
  static constexpr const char* kName = "MemoryOpt";
  std::string name;
  int32_t model = 0;   // a `Model` number
  uint64_t seed1 = 0;  // high word of the store's seed
  uint64_t seed2 = 0;  // low word
  std::optional<SubstrateOpt> substrate_opt;

  size_t encoded_len() const;
  void count(SizeCounter& c) const;
  void encode(base::Bytes& out) const { encode_message(*this, out); }
  base::Bytes encode_to_vec() const { return encode_message_to_vec(*this); }
  static Result<MemoryOpt> decode(base::ByteView in);
  void write_to(Writer& w) const;
  [[nodiscard]] bool merge_field(uint32_t tag, WireType wt, Reader& r, int budget);
  bool operator==(const MemoryOpt&) const = default;
};

}  // namespace quorvane::proto
