// Reading versions back: "current", the version file's sections, and the format check.
#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/fs/buffered_reader.h"
#include "base/log.h"
#include "tavek/tree/file.h"
#include "tavek/tree/version/version.h"
#include "vxa/reader.h"

namespace tavek::tree::version {

namespace {

// Turns a tree folder back into the description of its current version. Version::recover has
// read_current check the pointer and the file it names, then opens that file's table of contents
// and decodes four sections, each through its own reader from open_section. read_manifest is a
// separate entry point that checks the format sections from a ToC its caller already holds;
// recover does not call it. Damage reported as Unrecoverable is logged first, because the error
// itself is built without details.
constexpr const char* kTarget = "tavek_tree::version::recovery";
// Stored sizes of one table entry and one blob file entry.
constexpr size_t kTableEntrySize = 8 + 1 + 16 + 8;
// Both sizes mirror what the writer emits: 33 bytes for a table and 25 for a blob file. They serve
// only to cap reserves; the decoding loops don't depend on them.
constexpr size_t kBlobFileEntrySize = 8 + 1 + 16;

using base::fs::Reader;

// A count of entries of `entry_size` bytes read from `reader`, capped by what it still holds,
// so that no reserve sized from stored data exceeds the input.
TreeResult<size_t> reserve_bound(Reader& reader, uint64_t count, size_t entry_size) {
  // The division rounds down: with 100 bytes left and 33-byte entries, a stored count of
  // 4,000,000,000 gives 3. The callers still loop to the stored count, so a section that is too
  // short ends in a read error and not in a shortened list.
  const uint64_t room = QV_TRY(reader.remaining()) / entry_size;
  return size_t(std::min(count, room));
}

// Consumes 17 bytes on success. The type is checked before the 16 checksum bytes are read, so an
// unknown type is reported as such even if the section ends right after it.
TreeResult<Checksum> read_checksum(Reader& reader) {
  const uint8_t type = QV_TRY(reader.read_u8());
  if (type != 0) return LsmTreeError(LsmTreeError::InvalidTag{"ChecksumType", type});
  uint8_t b[16];
  QV_TRY_VOID(reader.read_exact(b, sizeof b));
  return Checksum::load(b);
}

LsmTreeError damaged_tables(uint64_t id, std::string_view what) {
  QV_ERROR(kTarget, "tables section of version #{} is damaged: {}", id, what);
  return LsmTreeError(LsmTreeError::Unrecoverable{});
}

// The layout is nested counts without offsets, so every field must be consumed in exactly the
// order encode_sections writes it; one skipped byte would shift everything after it.
TreeResult<std::vector<std::vector<std::vector<RecoveredTable>>>> read_tables(Reader& reader, uint64_t id) {
  const uint8_t level_count = QV_TRY(reader.read_u8());
  // Checked before anything is sized from it, so the vector below has exactly the 7 levels that
  // VersionRecovery promises.
  if (level_count != kStoredLevelCount)
    return damaged_tables(id, "it holds " + std::to_string(level_count) + " levels");
  std::vector<std::vector<std::vector<RecoveredTable>>> levels(level_count);
  for (auto& level : levels) {
    const uint8_t run_count = QV_TRY(reader.read_u8());
    // A run takes at least 4 bytes: its count.
    level.reserve(QV_TRY(reserve_bound(reader, run_count, 4)));
    // An 8-bit counter is enough: with the largest run_count, 255, the loop ends when r reaches
    // 255, before it could wrap to 0.
    for (uint8_t r = 0; r < run_count; ++r) {
      const uint32_t table_count = QV_TRY(reader.read_le32());
      // No Version may hold an empty run, so a zero count is treated as damage here and doesn't
      // reach the code that rebuilds levels.
      if (table_count == 0) return damaged_tables(id, "it holds an empty run");
      std::vector<RecoveredTable> run;
      run.reserve(QV_TRY(reserve_bound(reader, table_count, kTableEntrySize)));
      for (uint32_t t = 0; t < table_count; ++t) {
        RecoveredTable entry;
        entry.id = QV_TRY(reader.read_le64());
        entry.checksum = QV_TRY(read_checksum(reader));
        entry.global_seqno = QV_TRY(reader.read_le64());
        run.push_back(entry);
      }
      level.push_back(std::move(run));
    }
  }
  return levels;
}

TreeResult<std::vector<RecoveredBlobFile>> read_blob_files(Reader& reader) {
  const uint32_t count = QV_TRY(reader.read_le32());
  std::vector<RecoveredBlobFile> out;
  out.reserve(QV_TRY(reserve_bound(reader, count, kBlobFileEntrySize)));
  for (uint32_t i = 0; i < count; ++i) {
    RecoveredBlobFile entry;
    entry.id = QV_TRY(reader.read_le64());
    entry.checksum = QV_TRY(read_checksum(reader));
    out.push_back(entry);
  }
  // Gives the ascending order VersionRecovery promises whatever order the file has. Being stable,
  // it leaves entries with equal ids in their stored order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// The reader of section `name`, or Unrecoverable after the ERROR event naming the version.
TreeResult<base::fs::BufferedReader> open_section(base::fs::FileSystem& fs, const base::fs::Path& path,
                                                  const vxa::ArchiveToc& toc, const char* name, uint64_t id) {
  const vxa::TocEntry* entry = toc.section(name);
  if (!entry) {
    QV_ERROR(kTarget, "{} section not found in version #{} - maybe the file is corrupted?", name, id);
    return LsmTreeError(LsmTreeError::Unrecoverable{});
  }
  return QV_TRY(vxa::ArchiveReader::section_reader(fs, path, *entry));
}

// The reader of one of the format sections, or Unrecoverable after its ERROR event.
TreeResult<base::fs::BufferedReader> manifest_section(base::fs::FileSystem& fs, const base::fs::Path& path,
                                                      const vxa::ArchiveToc& toc, const char* name) {
  const vxa::TocEntry* entry = toc.section(name);
  if (!entry) {
    QV_ERROR(kTarget, "{} section should exist in manifest", name);
    return LsmTreeError(LsmTreeError::Unrecoverable{});
  }
  return QV_TRY(vxa::ArchiveReader::section_reader(fs, path, *entry));
}

LsmTreeError damaged_current(const base::fs::Path& folder, std::string_view what) {
  QV_ERROR(kTarget, "current version pointer of {} is damaged: {}", folder.string(), what);
  return LsmTreeError(LsmTreeError::Unrecoverable{});
}

// The id of the version that "current" names, once its whole record and the checksum of that
// version file agree: through a damaged "current" an older version file could be taken for
// the current one, and its recovery would delete the newer tables as orphans.
TreeResult<uint64_t> read_current(base::fs::FileSystem& fs, const base::fs::Path& folder) {
  Slice record;
  {
    // The enclosing block closes "current" before the version file is opened; only the 25 bytes in
    // record outlive it.
    auto file = QV_TRY(fs.open(folder / kCurrentFileName, base::fs::OpenMode::Read));
    auto read = read_exact_at(*file, 0, kCurrentFileSize);
    // Only a file that is too short counts as damage; any other read failure falls through to the
    // QV_TRY below and stays an I/O error. The size is fetched just for the message.
    if (!read.ok() && read.error().is_unexpected_eof()) {
      const uint64_t size = QV_TRY(file->size());
      return damaged_current(folder, fmt::format("it holds {} bytes, not {}", size, kCurrentFileSize));
    }
    record = QV_TRY(std::move(read));
  }
  const uint8_t* current = record.data();
  // Record layout: bytes 0 to 7 hold the id, 8 to 23 the checksum of the version file, and 24 the
  // checksum type.
  const uint64_t id = base::load_le64(current);
  if (current[24] != 0) return damaged_current(folder, fmt::format("its last byte is {}, not 0", current[24]));
  const base::fs::Path path = folder / version_file_name(id);
  auto file = fs.open(path, base::fs::OpenMode::Read);
  // Only ENOENT means the pointer names a file that isn't there. Other failures, such as denied
  // permission, say nothing about the pointer and are returned as they are by the next QV_TRY.
  if (!file.ok() && file.error().kind() == base::fs::IoErrorKind::Os && file.error().code() == ENOENT)
    return damaged_current(folder, fmt::format("it names version #{}, whose file is missing", id));
  auto version = QV_TRY(std::move(file));
  // Hashes the version file from start to end, so a changed byte in any section is noticed before
  // recover decodes one.
  const Checksum checksum = QV_TRY(file_checksum(*version, QV_TRY(version->size())));
  if (checksum != Checksum::load(current + 8))
    return damaged_current(folder, fmt::format("it names version #{}, whose file does not match its checksum", id));
  return id;
}

}  // namespace

// Nothing is decoded until read_current has matched the version file to its checksum. Each section
// is read in its own block, so one reader is gone before the next opens, and the first failure
// discards all that was gathered.
TreeResult<VersionRecovery> Version::recover(base::fs::FileSystem& fs, const base::fs::Path& folder) {
  VersionRecovery out;
  out.id = QV_TRY(read_current(fs, folder));
  const base::fs::Path path = folder / version_file_name(out.id);
  QV_INFO(kTarget, "Recovering current manifest at {}", path.string());
  auto toc = vxa::ArchiveReader::open(fs, path);
  if (!toc.ok()) return LsmTreeError(toc.error());

  {
    auto reader = QV_TRY(open_section(fs, path, *toc, section::kTables, out.id));
    out.levels = QV_TRY(read_tables(reader, out.id));
  }
  {
    auto reader = QV_TRY(open_section(fs, path, *toc, section::kBlobFiles, out.id));
    out.blob_files = QV_TRY(read_blob_files(reader));
  }
  {
    auto reader = QV_TRY(open_section(fs, path, *toc, section::kBlobGcStats, out.id));
    out.gc_stats = QV_TRY(vlog::FragmentationMap::decode_from(reader));
  }
  {
    auto reader = QV_TRY(open_section(fs, path, *toc, section::kTreeType, out.id));
    const uint8_t b = QV_TRY(reader.read_u8());
    // An unknown byte gives InvalidHeader here, while read_manifest answers the same byte with
    // InvalidTag; callers that tell errors apart must expect both.
    const auto type = tree_type_from_byte(b);
    if (!type) return LsmTreeError(LsmTreeError::InvalidHeader{"TreeType"});
    out.tree_type = *type;
  }
  return out;
}

// The sections are checked in a fixed order and the first failure wins, so a file with an unknown
// format version is reported as that even if its other sections are also wrong.
TreeResult<Manifest> read_manifest(base::fs::FileSystem& fs, const base::fs::Path& path, const vxa::ArchiveToc& toc) {
  Manifest out;
  {
    auto reader = QV_TRY(manifest_section(fs, path, toc, section::kFormatVersion));
    out.format_version = QV_TRY(reader.read_u8());
    // Versions 1 and 2 pass although the writer emits 3; the value is returned so that the caller
    // can choose. 0 and 4 are refused here.
    if (out.format_version < 1 || out.format_version > 3) return LsmTreeError(LsmTreeError::InvalidVersion{out.format_version});
  }
  {
    auto reader = QV_TRY(manifest_section(fs, path, toc, section::kTreeType));
    const uint8_t b = QV_TRY(reader.read_u8());
    const auto type = tree_type_from_byte(b);
    if (!type) return LsmTreeError(LsmTreeError::InvalidTag{"TreeType", b});
    out.tree_type = *type;
  }
  {
    auto reader = QV_TRY(manifest_section(fs, path, toc, section::kLevelCount));
    out.level_count = QV_TRY(reader.read_u8());
    if (out.level_count != kStoredLevelCount) {
      QV_ERROR(kTarget, "level count should be 7");
      return LsmTreeError(LsmTreeError::Unrecoverable{});
    }
  }
  {
    auto reader = QV_TRY(manifest_section(fs, path, toc, section::kFilterHashType));
    // The whole section must be the one byte 0.
    const uint64_t len = QV_TRY(reader.remaining());
    // The length is tested first and short-circuits the read: an empty section lands in this
    // branch and not in a read error, and a section of two bytes is refused even if it starts with
    // 0.
    if (len != 1 || QV_TRY(reader.read_u8()) != 0) {
      QV_ERROR(kTarget, "filter_hash_type should be XXH3");
      return LsmTreeError(LsmTreeError::Unrecoverable{});
    }
  }
  return out;
}

}  // namespace tavek::tree::version
