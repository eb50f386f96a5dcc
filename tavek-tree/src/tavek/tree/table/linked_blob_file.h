// LinkedBlobFile: what one table refers to in one blob file, as the table's
// "linked_blob_files" section lists it: u32 entry count, then per entry four u64 (blob file
// id, item count, bytes, on-disk bytes), little-endian.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace tavek::tree::table {

struct LinkedBlobFile {
  static constexpr size_t kEncodedSize = 32;

  uint64_t blob_file_id = 0;
  uint64_t item_count = 0;     // indirections into the blob file
  uint64_t bytes = 0;          // sum of the referenced values' lengths
  uint64_t on_disk_bytes = 0;  // sum of their stored sizes

  friend bool operator==(const LinkedBlobFile&, const LinkedBlobFile&) = default;
};

// Appends the section's bytes for `files`, in their order.
// REQUIRES: files.size() < 2^32.
void encode_linked_blob_files(base::Bytes& out, std::span<const LinkedBlobFile> files);

}  // namespace tavek::tree::table
