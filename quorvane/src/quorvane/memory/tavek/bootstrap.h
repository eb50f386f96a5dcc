// The bootstrap record: the one cell of the keyspace "items" that makes a database folder an
// embedded store and keeps the options it was created with. Stored data: every byte is fixed.
//
// Key (18 bytes): 'I' 'N', then H big-endian twice, H = XXH64 (seed 0) of "MEMORY.OPT":
//   49 4E 68 F0 D5 21 B0 76 71 53 68 F0 D5 21 B0 76 71 53
// Its 'N' keeps it out of the index keyspace's routing and out of every item-key prefix (a
// model letter, then 'm'), so no item scan or count ever visits it.
//
// Value: the MemoryOpt message (quorvane/proto/memory_messages.h) in proto3 form, written raw,
// never in a value envelope, so it never expires.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "quorvane/hv/error.h"
#include "quorvane/hv/model.h"
#include "quorvane/proto/memory_messages.h"

namespace quorvane::memory::tavek {

using hv::Model;

inline constexpr uint64_t kBootstrapHash = 0x68F0D521B0767153;
inline constexpr size_t kBootstrapKeyLength = 18;

// The 18 key bytes above.
base::Bytes bootstrap_key();

// The options `create_substrate_with_seeds` records: an empty name, the model, both seeds and
// the three runtime options.
proto::MemoryOpt seeded_options(Model model, uint64_t seed1, uint64_t seed2, uint32_t realm, int32_t index_ttl_secs,
                                int32_t gc_interval_secs);

// Accepts a stored or requested model number of 0 to 5 (read as unsigned, so a negative one is
// refused too). Error Internal: "unknown model value: <model in signed decimal>".
hv::Result<Model> check_model_value(int32_t model);

// The record's value decoded.
// Error Internal: "decode bootstrap MemoryOpt: " + the decoder's text
// ("failed to decode Protobuf message: ...").
hv::Result<proto::MemoryOpt> decode_bootstrap(base::ByteView value);

}  // namespace quorvane::memory::tavek
