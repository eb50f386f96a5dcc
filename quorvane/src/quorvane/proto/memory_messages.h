// The messages the stores keep: `Chunk`, the stored form of one memory item, and `MemoryOpt`
// with its `SubstrateOpt`, the bootstrap record of an embedded store. Plain records in the
// form of quorvane/proto/message.h, like the hypervector messages.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "quorvane/proto/any.h"
#include "quorvane/proto/hv_messages.h"
#include "quorvane/proto/message.h"

namespace quorvane::proto {

// One stored memory item. Decoding accepts a chunk without `code`; the memory rejects it.
struct Chunk {
  static constexpr const char* kName = "Chunk";
  std::optional<HyperBinaryProto> code;
  std::string note;
  std::optional<Any> extra;
  bool enable_semantic_indexing = false;
  bool disable_id_indexing = false;

  static constexpr auto kFields = std::tuple{
      field(2, "code", &Chunk::code, kind::Message{}),
      field(3, "note", &Chunk::note, kind::String{}),
      field(4, "extra", &Chunk::extra, kind::Message{}),
      field(6, "enable_semantic_indexing", &Chunk::enable_semantic_indexing, kind::Bool{}),
      field(7, "disable_id_indexing", &Chunk::disable_id_indexing, kind::Bool{}),
  };
  QV_PROTO_MESSAGE(Chunk);
};

// The fields of a Chunk message that name its address: whether it has `code`, and the code's
// `domain` and `pod` as Chunk::decode gives them.
struct ChunkCodeSeed {
  bool has_code = false;
  std::optional<Domain> domain;
  std::optional<Pod> pod;
};
// Reads them from the encoding of a Chunk, every other field read only as far as telling
// whether the whole decodes. Fails exactly when Chunk::decode fails, with its error.
Result<ChunkCodeSeed> decode_chunk_code_seed(base::ByteView in);

// The runtime options of an embedded store.
struct SubstrateOpt {
  static constexpr const char* kName = "SubstrateOpt";
  int32_t gc_interval_secs = 0;
  int32_t index_ttl_secs = 0;
  uint32_t realm = 0;

  static constexpr auto kFields = std::tuple{
      field(1, "gc_interval_secs", &SubstrateOpt::gc_interval_secs, kind::Int32{}),
      field(2, "index_ttl_secs", &SubstrateOpt::index_ttl_secs, kind::Int32{}),
      field(3, "realm", &SubstrateOpt::realm, kind::Fixed32{}),
  };
  QV_PROTO_MESSAGE(SubstrateOpt);
};

// The bootstrap record of an embedded store.
struct MemoryOpt {
  static constexpr const char* kName = "MemoryOpt";
  std::string name;
  int32_t model = 0;   // a `Model` number
  uint64_t seed1 = 0;  // high word of the store's seed
  uint64_t seed2 = 0;  // low word
  std::optional<SubstrateOpt> substrate_opt;

  static constexpr auto kFields = std::tuple{
      field(1, "name", &MemoryOpt::name, kind::String{}),
      field(2, "model", &MemoryOpt::model, kind::Int32{}),
      field(3, "seed1", &MemoryOpt::seed1, kind::Fixed64{}),
      field(4, "seed2", &MemoryOpt::seed2, kind::Fixed64{}),
      field(5, "substrate_opt", &MemoryOpt::substrate_opt, kind::Message{}),
  };
  QV_PROTO_MESSAGE(MemoryOpt);
};

}  // namespace quorvane::proto
