/*
 * Instantiates the codec walks as the operations of the language-analysis messages, and hashes
 * four of them through a temporary encoding.
 */
#include "quorvane/proto/nlp_messages.h"

#include "base/hash.h"
#include "quorvane/proto/message_codec.h"

namespace quorvane::proto {

QV_PROTO_DEFINE(EntityFeats)
QV_PROTO_DEFINE(FeatsProto)
QV_PROTO_DEFINE(EntityProto)
QV_PROTO_DEFINE(TokenProto)
QV_PROTO_DEFINE(SentenceProto)
QV_PROTO_DEFINE(ParseResponse)
QV_PROTO_DEFINE(TokenKey)
QV_PROTO_DEFINE(EdgeProto)

uint64_t hash_message(const FeatsProto& m) { return base::xxh64(m.encode_to_vec()); }
uint64_t hash_message(const EntityProto& m) { return base::xxh64(m.encode_to_vec()); }
// A present feats with every field at its default still writes its key and a zero length, so it
// hashes different bytes from an absent one.
uint64_t hash_message(const TokenKey& m) { return base::xxh64(m.encode_to_vec()); }
uint64_t hash_message(const EdgeProto& m) { return base::xxh64(m.encode_to_vec()); }

}  // namespace quorvane::proto
