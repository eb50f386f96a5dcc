// ArchiveReader: finds an archive's sections through its trailer and ToC.
#pragma once

#include "base/fs/buffered_reader.h"
#include "base/fs/file_system.h"
#include "vxa/toc.h"

namespace vxa {

class ArchiveReader {
 public:
  static constexpr size_t kTocBufferSize = 4096;
  static constexpr size_t kSectionBufferSize = 8192;

  // Reads the trailer, then the ToC it points to, through a 4096-byte buffer, and checks the
  // ToC's checksum. The file is closed before returning.
  // Error: see ArchiveTrailer::read and ArchiveToc::read; Io when the file cannot be opened.
  static base::Result<ArchiveToc, ArchiveError> open(base::fs::FileSystem& fs, const base::fs::Path& path);

  // The same two reads on a file the caller has open.
  static base::Result<ArchiveToc, ArchiveError> read_toc(base::fs::BufferedReader& reader);

  // Opens the file again behind an 8192-byte buffer, positioned at the section's start; past
  // the section's end it reads like the end of a file (an exact read fails with UnexpectedEof).
  static base::Result<base::fs::BufferedReader, base::fs::IoError> section_reader(base::fs::FileSystem& fs,
                                                                               const base::fs::Path& path,
                                                                               const TocEntry& entry);
};

}  // namespace vxa
