// The Python class `Chunk`: one item of the memory on the Python side. It keeps the code as the
// hypervector object it was given (or one made from a stored code), the note, and the extra as
// a packed protobuf message (type URL and value bytes), and becomes a core chunk only when a
// store writes it. Not bound to a thread; its fields never change after creation.
#pragma once

#include <optional>
#include <string>

#include "quorvane_py/frame/pyclass.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/proto/any.h"

namespace quorvane_py::memory {

struct ChunkContent {
  Ref code;  // an object of one of the ten hypervector classes; null only once collected
  std::string note;
  std::optional<quorvane::proto::Any> extra;
};

struct ChunkSpec : ClassDefaults {
  using Value = ChunkContent;
  static constexpr const char* kName = "Chunk";
  static ClassItems items();
  static int traverse(const Value& v, visitproc visit, void* arg);
  static void clear(Value& v);
};

using PyChunk = PyClass<ChunkSpec>;

// `pack_extra_any`: nothing for null or None; otherwise the Any of the message object:
// type URL "type.googleapis.com/" + extra.DESCRIPTOR.full_name, value extra.SerializeToString()
// (serialised first). Whatever those steps raise propagates.
std::optional<quorvane::proto::Any> pack_extra_any(PyObject* extra);

// `chunk_to_core`: the core chunk a store writes: the converted code, the note, the extra, both
// indexing flags false. ValueError "expected a HyperBinary type" when the code converts to none.
quorvane::memory::Chunk chunk_to_core(const ChunkContent& chunk);

}  // namespace quorvane_py::memory
