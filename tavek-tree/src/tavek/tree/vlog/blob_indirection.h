// The pointer a table stores in place of a value that lives in a blob file: the blob's
// ValueHandle and the value's uncompressed length.
//
// Encoding (the value of an Indirection entry): four unsigned LEB128 varints, in this order:
// vhandle.offset, vhandle.blob_file_id, vhandle.on_disk_size, size. Nothing follows; a decoder
// ignores trailing bytes.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "tavek/tree/error.h"

namespace tavek::tree::vlog {

struct ValueHandle {
  uint64_t blob_file_id = 0;
  uint64_t offset = 0;        // of the blob record in its file (its "BLOB" magic)
  uint32_t on_disk_size = 0;  // bytes the record's stored value takes
  friend bool operator==(const ValueHandle&, const ValueHandle&) = default;

  // "ValueHandle { blob_file_id: 1, offset: 0, on_disk_size: 300 }".
  std::string debug() const;
};

struct BlobIndirection {
  ValueHandle vhandle;
  uint32_t size = 0;  // the value's uncompressed length
  friend bool operator==(const BlobIndirection&, const BlobIndirection&) = default;

  // At most 30 bytes.
  base::Bytes encode() const;
  // Error Io UnexpectedEof "could not read byte" when the bytes end inside a varint; Io
  // InvalidInput when a varint runs past 64 bits, or past 32 bits for on_disk_size and size.
  static TreeResult<BlobIndirection> decode(base::ByteView bytes);

  // "BlobIndirection { vhandle: ValueHandle { ... }, size: 300 }".
  std::string debug() const;
};

}  // namespace tavek::tree::vlog
