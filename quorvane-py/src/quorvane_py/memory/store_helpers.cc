/*
 * Turns a stored chunk message into Python objects by way of the core's Chunk, so both converters
 * raise the same HvError for an unreadable message, and refuses a SparseSegmented code before
 * taking its seed.
 */
#include "quorvane_py/memory/store_helpers.h"

#include "quorvane_py/frame/errors.h"
#include "quorvane_py/hv/hyper_binary_classes.h"

namespace quorvane_py::memory {

ChunkContent chunk_proto_to_py(const quorvane::proto::Chunk& message) {
  auto chunk = quorvane::memory::Chunk::from_proto(message);
  if (!chunk.ok()) raise_hv_error(chunk.error());
  Ref code = Ref::steal(into_py(std::move(chunk->code)));
  return ChunkContent{std::move(code), std::move(chunk->note), std::move(chunk->extra)};
}

PyObject* chunk_option_to_py(const quorvane::proto::Chunk& message) { return PyChunk::create(chunk_proto_to_py(message)); }

quorvane::hv::Seed128 storable_seed(const quorvane::hv::HyperBinaryKind& code) {
  // Tested before seed128(), so a put of such a code ends before the store is touched.
  if (code.kind() == quorvane::hv::Kind::SparseSegmented)
    raise_value_error(
        "SparseSegmented has no domain/pod \xe2\x80\x94 cannot be stored directly; wrap it in a composite (Set, Knot, "
        "etc.) first");
  return code.seed128();
}

}  // namespace quorvane_py::memory
