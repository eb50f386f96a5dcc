/*
 * Turns chunks into their message form and back, and reads a stored value either as a whole chunk
 * or as just its address. Both readers decode the bytes first, then insist on a code being
 * present. Only decode_stored_chunk goes on to rebuild the code, so a value whose code cannot be
 * built may still yield its address.
 */
#include "quorvane/memory/chunk.h"

#include "quorvane/hv/types/header.h"
#include "quorvane/hv/types/reader.h"
#include "quorvane/hv/types/writable.h"
#include "quorvane/hv/types/writer.h"

namespace quorvane::memory {

hv::Sparkle Chunk::identity_of(const hv::HyperBinary& code) {
  return hv::Sparkle::from_domain_pod(code.model(), code.domain(), code.pod());
}

proto::Chunk Chunk::to_proto() const {
  proto::Chunk m;
  m.code = hv::types::to_proto(code);
  m.note = note;
  m.extra = extra;
  m.enable_semantic_indexing = enable_semantic_indexing;
  m.disable_id_indexing = disable_id_indexing;
  return m;
}

Result<proto::Chunk> Chunk::to_checked_proto() const {
  // to_proto cannot report a failure, so the check has to come before it.
  QV_TRY_VOID(hv::types::check_writable(code));
  return to_proto();
}

Result<Chunk> Chunk::from_proto(const proto::Chunk& message) {
  // Must precede the dereference of message.code below.
  if (!message.code) return hv::HvError::failed_precondition("chunk missing code");
  hv::HyperBinaryKind code = QV_TRY(hv::types::from_proto(*message.code));
  return Chunk{std::move(code), message.note, message.extra, message.enable_semantic_indexing,
               message.disable_id_indexing};
}

namespace {

// Keeps only the decoder's text: whatever kind of error it was, callers see FailedPrecondition.
hv::HvError proto_decode_error(const hv::HvError& decoder) {
  return hv::HvError::failed_precondition("proto decode: " + decoder.message);
}

}  // namespace

Result<Chunk> decode_stored_chunk(base::ByteView value) {
  Result<proto::Chunk> message = proto::Chunk::decode(value);
  if (!message.ok()) return proto_decode_error(message.error());
  return Chunk::from_proto(*message);
}

Result<StoredAddress> decode_stored_address(base::ByteView value) {
  Result<proto::ChunkCodeSeed> fields = proto::decode_chunk_code_seed(value);
  if (!fields.ok()) return proto_decode_error(fields.error());
  // An absent code arrives as a flag, not as a decode error, so it is tested before the seed
  // fields are used.
  if (!fields->has_code) return hv::HvError::failed_precondition("chunk missing code");
  // The seed every reader of a code takes from its message (quorvane/hv/types/reader.h).
  const hv::Seed128 seed = hv::types::seed_from_proto(fields->domain, fields->pod);
  return StoredAddress{seed.domain.id, seed.pod.seed};
}

}  // namespace quorvane::memory
