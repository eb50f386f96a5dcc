// The archive's trailer: the last 38 bytes of the file, which lead a reader to the ToC.
//
// Layout (little-endian): "VXA!", u8 version 1, u8 checksum type 0 (XXH3-128), the ToC's
// 16-byte checksum, u64 ToC offset, u64 ToC length.
#pragma once

#include <cstdint>

#include "base/fs/buffered_reader.h"
#include "base/fs/sink.h"
#include "vxa/checksum.h"
#include "vxa/error.h"

namespace vxa {

struct ArchiveTrailer {
  static constexpr uint64_t kSize = 38;

  Checksum toc_checksum;
  uint64_t toc_offset = 0;  // the ToC's length is written but never read back

  static base::Result<void, base::fs::IoError> write(base::fs::Sink& sink, Checksum toc_checksum, uint64_t toc_offset,
                                                     uint64_t toc_len);
  // Reads the trailer at the end of the reader's file.
  // Error Io when the file is shorter than 38 bytes or fails; InvalidHeader (magic),
  // InvalidVersion, InvalidChecksumType, each after an ERROR event.
  static base::Result<ArchiveTrailer, ArchiveError> read(base::fs::BufferedReader& reader);
};

}  // namespace vxa
