// Writing versions: the version file's sections and the durable publication of a version.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/fs/buffered_writer.h"
#include "base/fs/hashing_writer.h"
#include "base/log.h"
#include "tavek/tree/file.h"
#include "tavek/tree/version/version.h"
#include "vxa/writer.h"

namespace tavek::tree::version {

namespace {

// Encodes a Version as the sections of a version file and makes it the folder's current one.
// persist drives the work: archive bytes pass through a hashing writer and a buffer into the file,
// and the resulting digest goes into "current". Its order of steps is what makes a crash harmless
// to the previous version: whatever a file names is synced before that file is published.
// encode_sections only fills an archive, leaving finishing, flushing and syncing to its caller.
constexpr std::string_view kCrateVersion = "3.1.9";
constexpr uint8_t kChecksumTypeXxh3 = 0;
constexpr uint8_t kFilterHashXxh3 = 0;
constexpr size_t kWriteBufferSize = 8192;

// Why `v` cannot be stored, or nothing. Counts are stored narrower than they are held; a count
// cut to its low bits would write a file that reads back as another version.
std::optional<std::string> unstorable(const Version& v) {
  for (size_t i = 0; i < v.levels().size(); ++i) {
    const Level& level = v.level(i);
    // A level of 256 runs would store the run count 0 and read back as empty, with the bytes of
    // its runs then taken for the next levels.
    if (level.run_count() > kMaxRunsPerLevel)
      return fmt::format("level {} holds {} runs, more than a version file can store", i, level.run_count());
    for (const Run& run : level.runs())
      if (run.size() > UINT32_MAX)
        return fmt::format("a run of level {} holds {} tables, more than a version file can store", i, run.size());
  }
  if (v.blob_files().size() > UINT32_MAX)
    return fmt::format("{} blob files are more than a version file can store", v.blob_files().size());
  return std::nullopt;
}

base::Result<void, base::fs::IoError> write_section(vxa::ArchiveWriter& archive, const char* name,
                                                   base::ByteView bytes) {
  QV_TRY_VOID(archive.start(name));
  return archive.write(bytes);
}

base::Result<void, base::fs::IoError> write_byte_section(vxa::ArchiveWriter& archive, const char* name, uint8_t b) {
  return write_section(archive, name, base::ByteView(&b, 1));
}

// Appends 17 bytes, the type before the checksum, as read_checksum expects them.
void append_checksum(base::Bytes& out, Checksum c) {
  out.push_back(kChecksumTypeXxh3);
  uint8_t b[16];
  c.store(b);
  out.insert(out.end(), b, b + sizeof b);
}

}  // namespace

std::string version_file_name(uint64_t id) { return "v" + std::to_string(id); }

base::Result<void, base::fs::IoError> Version::encode_sections(vxa::ArchiveWriter& archive) const {
  // Checked before the first section starts, so a refusal adds nothing to the archive. The
  // narrowing casts below rely on it.
  if (auto why = unstorable(*this)) return base::fs::IoError::invalid_input("persist", "", *why);
  QV_TRY_VOID(write_byte_section(archive, section::kFormatVersion, kFormatVersion));
  QV_TRY_VOID(write_section(archive, section::kCrateVersion, base::as_bytes(kCrateVersion)));
  QV_TRY_VOID(write_byte_section(archive, section::kTreeType, uint8_t(tree_type())));
  QV_TRY_VOID(write_byte_section(archive, section::kLevelCount, uint8_t(levels().size())));
  QV_TRY_VOID(write_byte_section(archive, section::kFilterHashType, kFilterHashXxh3));

  // The section is built whole in memory and written at once. Each count precedes its entries,
  // since the reader has no other way to find where a run or level ends.
  base::Bytes tables;
  tables.push_back(uint8_t(levels().size()));
  for (const Level& level : levels()) {
    tables.push_back(uint8_t(level.run_count()));
    for (const Run& run : level.runs()) {
      base::append_le32(tables, uint32_t(run.size()));
      for (const table::Table& t : run.tables()) {
        base::append_le64(tables, t.id());
        append_checksum(tables, t.checksum());
        base::append_le64(tables, t.global_seqno());
      }
    }
  }
  QV_TRY_VOID(write_section(archive, section::kTables, tables));

  base::Bytes blobs;
  base::append_le32(blobs, uint32_t(blob_files().size()));
  for (const auto& [id, file] : blob_files()) {
    base::append_le64(blobs, id);
    append_checksum(blobs, file.checksum());
  }
  QV_TRY_VOID(write_section(archive, section::kBlobFiles, blobs));

  // The statistics encode themselves straight into the archive's sink, so the section is started
  // by hand and not through write_section.
  QV_TRY_VOID(archive.start(section::kBlobGcStats));
  return gc_stats().encode_into(archive.sink());
}

TreeResult<void> Version::persist(base::fs::FileSystem& fs, const base::fs::Path& folder) const {
  QV_TRACE("tavek_tree::version::persist", "Persisting version {} in {}", id(), folder.string());
  const base::fs::Path path = folder / version_file_name(id());
  // encode_sections makes the same check, but only after the file has been opened; testing here
  // leaves an existing version file untouched and lets the error carry its path.
  if (auto why = unstorable(*this)) return LsmTreeError(base::fs::IoError::invalid_input("persist", path.string(), *why));

  // The files this version names must outlive a crash before any pointer to it does.
  if (table_count() > 0) QV_TRY_VOID(fs.sync_dir(folder / kTablesFolder));
  if (!blob_files().empty()) QV_TRY_VOID(fs.sync_dir(folder / kBlobsFolder));

  auto file = QV_TRY(open_with_retry(fs, path));
  auto buffered = QV_TRY(base::fs::BufferedWriter::create(std::move(file), kWriteBufferSize));
  base::fs::HashingWriter sink(std::move(buffered));
  vxa::ArchiveWriter archive(sink);
  QV_TRY_VOID(encode_sections(archive));
  // The digest must cover the complete file, because read_current hashes all of it. It is
  // therefore taken only after finish has ended the archive and flush has pushed out what was
  // buffered.
  QV_TRY_VOID(archive.finish());
  QV_TRY_VOID(sink.flush());
  const Checksum digest{sink.digest()};
  // The contents are synced before the folder, so that a durable name doesn't lead to a file with
  // missing data.
  QV_TRY_VOID(sink.file().sync_all());
  // The version file's name must be durable before "current" can name it.
  QV_TRY_VOID(fs.sync_dir(folder));

  uint8_t current[kCurrentFileSize];
  base::store_le64(current, id());
  digest.store(current + 8);
  current[24] = 0;
  // This is the step that switches versions, so it comes last. A failure before it leaves
  // "current" as it was, with at most an unused version file beside it.
  QV_TRY_VOID(rewrite_atomic(fs, folder / kCurrentFileName, base::ByteView(current, sizeof current)));
  return {};
}

}  // namespace tavek::tree::version
