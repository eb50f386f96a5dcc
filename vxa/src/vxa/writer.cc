/*
 * Cuts one forward-only byte stream into named sections, holding their bounds in memory until
 * finish writes them out as the ToC.
 */
#include "vxa/writer.h"

#include "base/log.h"
#include "vxa/trailer.h"

namespace vxa {

base::Result<void, base::fs::IoError> ArchiveWriter::close_section() {
  QV_TRY_VOID(sink_.flush());
  uint64_t at = sink_.position();
  // Tests the position, not the length: an empty section opened at 3 is listed as (3, 0), one
  // opened at 0 is dropped.
  if (at != 0) entries_.push_back({std::move(section_name_), section_start_, at - section_start_});
  section_name_.clear();
  section_start_ = at;
  return {};
}

base::Result<void, base::fs::IoError> ArchiveWriter::start(std::string_view name) {
  QV_TRY_VOID(close_section());
  section_name_ = name;
  return {};
}

base::Result<void, base::fs::IoError> ArchiveWriter::finish() {
  QV_TRACE("vxa::writer", "Finishing archive");
  QV_TRY_VOID(close_section());
  uint64_t toc_offset = sink_.position();
  Checksum checksum = QV_TRY(ArchiveToc::write(sink_, entries_));
  QV_TRY_VOID(sink_.flush());
  uint64_t toc_len = sink_.position() - toc_offset;
  QV_TRY_VOID(ArchiveTrailer::write(sink_, checksum, toc_offset, toc_len));
  return sink_.flush();
}

}  // namespace vxa
