/*
 * Gets from an archive's path to its ToC in two steps: the trailer at the file's end gives the
 * ToC's offset and checksum, and ArchiveToc::read uses both. An entry of that ToC then leads to a
 * reader for its section.
 */
#include "vxa/reader.h"

#include "vxa/trailer.h"

namespace vxa {

base::Result<ArchiveToc, ArchiveError> ArchiveReader::read_toc(base::fs::BufferedReader& reader) {
  ArchiveTrailer trailer = QV_TRY(ArchiveTrailer::read(reader));
  return ArchiveToc::read(reader, trailer.toc_offset, trailer.toc_checksum);
}

base::Result<ArchiveToc, ArchiveError> ArchiveReader::open(base::fs::FileSystem& fs, const base::fs::Path& path) {
  auto file = QV_TRY(fs.open(path, base::fs::OpenMode::Read));
  base::fs::BufferedReader reader(std::move(file), kTocBufferSize);
  return read_toc(reader);
}

base::Result<base::fs::BufferedReader, base::fs::IoError> ArchiveReader::section_reader(base::fs::FileSystem& fs,
                                                                                     const base::fs::Path& path,
                                                                                     const TocEntry& entry) {
  auto file = QV_TRY(fs.open(path, base::fs::OpenMode::Read));
  // The file handle moves into the returned reader, so each section is read through a handle of
  // its own.
  return base::fs::BufferedReader(std::move(file), kSectionBufferSize, entry.pos, entry.len);
}

}  // namespace vxa
