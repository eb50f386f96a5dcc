// What the store classes share: turning stored chunk messages into Python chunks, counting a
// store's items and taking the seed under which a code is stored.
#pragma once

#include <cstdint>
#include <utility>

#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/py.h"
#include "quorvane_py/memory/chunk_class.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/seed.h"
#include "quorvane/memory/substrate.h"
#include "quorvane/proto/memory_messages.h"

namespace quorvane_py::memory {

// `chunk_proto_to_py`: the Python content of a stored chunk: a new object of the class of its
// code's kind, its note and its extra (its indexing flags are dropped). HvError for a message
// the core cannot read (FailedPrecondition "chunk missing code", or the code's own error).
ChunkContent chunk_proto_to_py(const quorvane::proto::Chunk& message);
// `chunk_option_to_py`: the same, as a new Chunk object.
PyObject* chunk_option_to_py(const quorvane::proto::Chunk& message);

// `storable_seed`: the Domain and Pod under which a chunk with this code is stored.
// ValueError "SparseSegmented has no domain/pod — cannot be stored directly; wrap it in a
// composite (Set, Knot, etc.) first" for a SparseSegmented code.
quorvane::hv::Seed128 storable_seed(const quorvane::hv::HyperBinaryKind& code);

// `map_store_error` at the call: the value of a store operation's result, or its error record
// raised as HvError (code, reason and message). An exception the interpreter's signal handlers
// raised during the operation (KeyboardInterrupt, which made it stop) is raised instead.
[[noreturn]] inline void raise_store_error(const base::HvError& err) {
  if (PyErr_Occurred()) throw_error_set();
  raise_hv_error(err);
}
template <typename T>
T check(quorvane::memory::Result<T> r) {
  if (!r.ok()) raise_store_error(r.error());
  return std::move(*r);
}
inline void check(const quorvane::memory::Status& s) {
  if (!s.ok()) raise_store_error(s.error());
}

}  // namespace quorvane_py::memory
