// The pointer a table stores in place of a value that lives in a blob file: the blob's
// ValueHandle and the value's uncompressed length.
#pragma once

#include <cstdint>

namespace tavek::tree::vlog {

struct ValueHandle {
  uint64_t blob_file_id = 0;
  uint64_t offset = 0;        // of the blob record in its file
  uint32_t on_disk_size = 0;  // bytes the record's stored value takes
  friend bool operator==(const ValueHandle&, const ValueHandle&) = default;
};

struct BlobIndirection {
  ValueHandle vhandle;
  uint32_t size = 0;  // the value's uncompressed length
  friend bool operator==(const BlobIndirection&, const BlobIndirection&) = default;
};

}  // namespace tavek::tree::vlog
