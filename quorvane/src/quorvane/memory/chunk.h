// Chunk: the one kind of item the memory stores. A hypervector code with a note, an optional
// opaque extra payload and two indexing flags; kept in a store as one item cell whose value is
// the chunk's `Chunk` message.
//
// A chunk's identity is not stored: it is the Sparkle of the code's model, Domain and Pod with
// exponent 1/1, derived on demand. Its Domain id and Pod seed address the item cell, so two
// chunks whose codes carry the same ids share one cell, whatever their kinds.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "quorvane/hv/error.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/proto/any.h"
#include "quorvane/proto/memory_messages.h"

namespace quorvane::memory {

using hv::Result;
using hv::Status;

// A plain value, copied by value (its code may share lazily computed nodes).
struct Chunk {
  // The five fields; a chunk built from a code alone has an empty note, no extra, both flags
  // false.
  explicit Chunk(hv::HyperBinaryKind code_, std::string note_ = {}, std::optional<proto::Any> extra_ = std::nullopt,
                 bool enable_semantic_indexing_ = false, bool disable_id_indexing_ = false)
      : code(std::move(code_)),
        note(std::move(note_)),
        extra(std::move(extra_)),
        enable_semantic_indexing(enable_semantic_indexing_),
        disable_id_indexing(disable_id_indexing_) {}

  hv::HyperBinaryKind code;
  std::string note;                 // empty when none was given
  std::optional<proto::Any> extra;  // opaque; the memory never interprets it
  // The flags travel with the chunk into its message; nothing in the memory decides indexing
  // from a stored chunk's flags.
  bool enable_semantic_indexing = false;
  bool disable_id_indexing = false;

  // The identity: a new lazily computed Sparkle of the code's model, a copy of the code's
  // Domain and Pod, exponent 1/1 (whatever the code's own exponent). Nothing is cached.
  hv::Sparkle id() const { return identity_of(code); }
  // The identity of a chunk whose code is `code`.
  static hv::Sparkle identity_of(const hv::HyperBinary& code);
  // The identity's Domain id and Pod seed: the address of the chunk's item cell.
  uint64_t domain_id() const { return code.domain().id; }
  uint64_t pod_seed() const { return code.pod().seed; }

  // The message: the code as a HyperBinaryProto, note, extra and both flags copied. Never fails.
  proto::Chunk to_proto() const;
  // to_proto for a message that is read back (a pick handed on as a message), refused when the
  // code would not read back as itself.
  // Error InvalidArgument: hv::types::check_writable's.
  Result<proto::Chunk> to_checked_proto() const;
  // The inverse. The code is rebuilt from its message, so the result shares no lazily computed
  // parts with any chunk the message came from.
  // Error FailedPrecondition: "chunk missing code" for a message without `code`.
  // The code conversion's errors (for example Error FailedPrecondition: "unknown hint: <n>")
  // are returned unchanged.
  static Result<Chunk> from_proto(const proto::Chunk& message);

  // Replaces the note and returns the chunk (the builder step after building one from a code).
  Chunk set_note(std::string new_note) && {
    note = std::move(new_note);
    return std::move(*this);
  }
};

// The chunk stored in an item cell's value (its encoded Chunk message).
// Error FailedPrecondition: "proto decode: <decoder text>" for bytes that are not a Chunk
// message; Chunk::from_proto's errors unchanged.
Result<Chunk> decode_stored_chunk(base::ByteView value);

// The address the chunk in an item cell's value names: the Domain id and Pod seed that
// Chunk::from_proto gives its code, read from the message's seed fields alone, without
// building the code (which may still fail to build) or keeping any other field.
struct StoredAddress {
  uint64_t domain_id = 0;
  uint64_t pod_seed = 0;
};
// Fails exactly when decode_stored_chunk fails to decode the message: Error
// FailedPrecondition: "proto decode: <decoder text>" as decode_stored_chunk; "chunk missing
// code" for a message without `code`.
Result<StoredAddress> decode_stored_address(base::ByteView value);

}  // namespace quorvane::memory
