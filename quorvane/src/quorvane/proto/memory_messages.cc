/*
 * Instantiates encoding, decoding and equality for the stores' messages.
 */
#include "quorvane/proto/memory_messages.h"

#include "quorvane/proto/message_codec.h"

namespace quorvane::proto {

QV_PROTO_DEFINE(Chunk)
QV_PROTO_DEFINE(SubstrateOpt)
QV_PROTO_DEFINE(MemoryOpt)

}  // namespace quorvane::proto
