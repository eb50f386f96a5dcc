// The archive's table of contents (ToC): where each named section lies in the file.
//
// Layout (little-endian): "TOC!", u32 entry count, then per entry u64 pos, u64 len, u16 name
// length and the name's bytes. Its length is 8 plus, per entry, 18 plus the name's length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/buffered_reader.h"
#include "base/fs/sink.h"
#include "vxa/checksum.h"
#include "vxa/error.h"

namespace vxa {

struct TocEntry {
  std::string name;  // raw bytes: no terminator, no encoding check
  uint64_t pos = 0;  // absolute file offset of the section's first byte
  uint64_t len = 0;  // section length in bytes

  friend bool operator==(const TocEntry&, const TocEntry&) = default;
};

// The entries in multi-line debug form, one `TocEntry { name, pos, len }` block per entry.
std::string pretty_debug(const std::vector<TocEntry>& entries);

struct ArchiveToc {
  std::vector<TocEntry> entries;  // in file order

  // The first entry whose name equals `name` byte for byte, or nullptr. The pointer lives as
  // long as this ToC.
  const TocEntry* section(std::string_view name) const;

  // Writes the ToC of `entries` to `sink`; result its XXH3-128.
  // Stops: "table of contents should not have 4 billion or more entries",
  //        "section name should not be longer than 65535".
  static base::Result<Checksum, base::fs::IoError> write(base::fs::Sink& sink, const std::vector<TocEntry>& entries);

  // Reads the ToC at `offset` and checks it against `expected`.
  // Error InvalidVersion when it does not begin with "TOC!"; ChecksumMismatch {got: the
  // digest of the bytes read, expected}; Io when the file fails or ends early.
  static base::Result<ArchiveToc, ArchiveError> read(base::fs::BufferedReader& reader, uint64_t offset,
                                                     Checksum expected);
};

}  // namespace vxa
