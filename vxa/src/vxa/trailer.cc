/*
 * Writes and reads the fixed-size record at the end of an archive that says where the ToC starts
 * and what it must hash to. The fields are the magic at byte 0, version at 4, checksum type at 5,
 * ToC checksum at 6, ToC offset at 22 and ToC length at 30.
 */
#include "vxa/trailer.h"

#include <algorithm>

#include "base/log.h"

namespace vxa {

namespace {
constexpr uint8_t kTrailerMagic[4] = {'V', 'X', 'A', '!'};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kChecksumXxh3 = 0;
}  // namespace

base::Result<void, base::fs::IoError> ArchiveTrailer::write(base::fs::Sink& sink, Checksum toc_checksum,
                                                            uint64_t toc_offset, uint64_t toc_len) {
  QV_TRACE("vxa::trailer::writer", "Writing trailer");
  uint8_t b[kSize];
  std::copy(kTrailerMagic, kTrailerMagic + 4, b);
  b[4] = kVersion;
  b[5] = kChecksumXxh3;
  toc_checksum.store(b + 6);
  base::store_le64(b + 22, toc_offset);
  base::store_le64(b + 30, toc_len);
  return sink.write(b);
}

base::Result<ArchiveTrailer, ArchiveError> ArchiveTrailer::read(base::fs::BufferedReader& reader) {
  QV_TRACE("vxa::trailer::reader", "Reading trailer");
  QV_TRY_VOID(reader.seek_from_end(kSize));
  // Holds the fields up to the end of the checksum: 4 + 1 + 1 + 16 = 22 bytes.
  uint8_t b[22];
  QV_TRY_VOID(reader.read_exact(b, 4));
  if (!std::equal(b, b + 4, kTrailerMagic)) {
    QV_ERROR("vxa::trailer::reader", "Invalid trailer header");
    return ArchiveError::invalid_header();
  }
  // Each field is checked before the next is read, so the first bad one decides the error.
  QV_TRY_VOID(reader.read_exact(b + 4, 1));
  if (b[4] != kVersion) {
    QV_ERROR("vxa::trailer::reader", "Invalid version");
    return ArchiveError::invalid_version();
  }
  QV_TRY_VOID(reader.read_exact(b + 5, 1));
  if (b[5] != kChecksumXxh3) {
    QV_ERROR("vxa::trailer::reader", "Invalid checksum type");
    return ArchiveError::invalid_checksum_type();
  }
  QV_TRY_VOID(reader.read_exact(b + 6, 16));
  // The ToC length after the offset is not read; ArchiveToc::read goes by the entry count.
  uint64_t offset = QV_TRY(reader.read_le64());
  return ArchiveTrailer{Checksum::load(b + 6), offset};
}

}  // namespace vxa
