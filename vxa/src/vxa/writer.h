// ArchiveWriter: writes an archive (named sections back to back, then the ToC and the
// trailer) through a Sink. Bytes written belong to the current section unchanged; a section
// boundary costs a flush and a position read, never a seek.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fs/sink.h"
#include "vxa/toc.h"

namespace vxa {

class ArchiveWriter {
 public:
  // REQUIRES: `sink` writes a new, empty file from its start and outlives the writer. The
  // caller keeps the sink: after finish it syncs the file (and reads the sink's running
  // checksum, where it keeps one).
  explicit ArchiveWriter(base::fs::Sink& sink) : sink_(sink) {}
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Closes the current section and begins one named `name`. A section is closed by flushing
  // the sink and listing (name, start, position - start) in the ToC; nothing is listed while
  // the position is still 0, whatever the name.
  base::Result<void, base::fs::IoError> start(std::string_view name);
  // Appends to the current section.
  base::Result<void, base::fs::IoError> write(base::ByteView bytes) { return sink_.write(bytes); }
  base::fs::Sink& sink() { return sink_; }

  // Closes the current section, writes the ToC and the trailer, and flushes the sink (the
  // file is not synced). After finish, successful or not, the writer must not be used.
  // Stops: the ToC's stops (see ArchiveToc::write).
  base::Result<void, base::fs::IoError> finish();

  // Sections closed so far.
  const std::vector<TocEntry>& entries() const { return entries_; }

 private:
  base::Result<void, base::fs::IoError> close_section();

  base::fs::Sink& sink_;
  uint64_t section_start_ = 0;
  std::string section_name_;
  std::vector<TocEntry> entries_;
};

}  // namespace vxa
