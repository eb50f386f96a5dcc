/*
 * Matches the blob files that a version lists against what the folder holds. recover_blob_files
 * indexes the entries by id, probes the folder, then walks its listing: a listed id goes to
 * reopen, which reads the file's table of contents and metadata, and an unlisted one is collected
 * as an orphan. The first error ends the walk and no partial result is returned. A final count
 * catches listed files that the folder lacked.
 */
#include "tavek/tree/vlog/recovery.h"

#include <cerrno>

#include <absl/container/flat_hash_map.h>

#include "base/fs/buffered_reader.h"
#include "base/log.h"
#include "base/utf8.h"
#include "tavek/tree/file.h"
#include "tavek/tree/file_name.h"
#include "vxa/reader.h"

namespace tavek::tree::vlog {

namespace {

constexpr const char* kRecoveryTarget = "tavek_tree::vlog";

LsmTreeError unrecoverable() { return LsmTreeError(LsmTreeError::Unrecoverable{}); }

// Reopens one listed blob file: its archive's "meta" section, read and parsed.
TreeResult<BlobFile> reopen(base::fs::FileSystem& fs, const base::fs::Path& path, uint64_t id, Checksum checksum,
                            uint64_t tree_id, const std::shared_ptr<cache::DescriptorTable>& descriptor_table) {
  std::shared_ptr<base::fs::File> file = QV_TRY(fs.open(path, base::fs::OpenMode::Read));
  vxa::ArchiveToc toc;
  {
    // The buffered reader serves the ToC only and goes away with this block; the metadata is then
    // read by position from the same file.
    base::fs::BufferedReader reader(file, vxa::ArchiveReader::kTocBufferSize);
    auto read = vxa::ArchiveReader::read_toc(reader);
    if (!read.ok()) return LsmTreeError(read.error());
    toc = std::move(*read);
  }
  const vxa::TocEntry* meta_section = toc.section("meta");
  if (!meta_section) {
    QV_ERROR(kRecoveryTarget, "meta section in blob file #{} is missing - maybe the file is corrupted?", id);
    return unrecoverable();
  }
  const uint64_t size = QV_TRY(file->size());
  // Subtracting avoids the wrap that pos + len could have, and the first test keeps the difference
  // from going below zero. With size 100 and pos 90, a len of 20 exceeds the 10 bytes left.
  if (meta_section->pos > size || meta_section->len > size - meta_section->pos)
    return LsmTreeError(base::fs::IoError::unexpected_eof("failed to fill whole buffer", path.string()));
  Slice bytes = QV_TRY(read_exact_at(*file, meta_section->pos, size_t(meta_section->len)));
  BlobFileMeta meta = QV_TRY(BlobFileMeta::from_slice(bytes.view()));

  BlobFile::Access access = file;
  if (descriptor_table) access = descriptor_table;  // our handle closes here; the table opens on the first read
  return BlobFile(fs, path, tree_id, std::move(meta), checksum, std::move(access));
}

}  // namespace

TreeResult<RecoveredBlobFiles> recover_blob_files(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                                  std::span<const BlobFileEntry> entries, uint64_t tree_id,
                                                  std::shared_ptr<cache::DescriptorTable> descriptor_table) {
  absl::flat_hash_map<uint64_t, Checksum> listed;
  for (const BlobFileEntry& e : entries) listed[e.id] = e.checksum;
  // The number of distinct ids: an id listed twice counts once, and its last checksum wins.
  const size_t n = listed.size();

  auto probe = fs.metadata(folder);
  if (!probe.ok()) {
    // Only ENOENT means that the folder is absent; another failure, such as denied access, says
    // nothing about its contents and is passed on.
    if (probe.error().kind() != base::fs::IoErrorKind::Os || probe.error().code() != ENOENT)
      return LsmTreeError(std::move(probe).error());
    if (n == 0) return RecoveredBlobFiles{};
    // Opening with nothing would let the next version drop every reference for good.
    QV_ERROR(kRecoveryTarget, "blob folder {} is missing, but the version lists {} blob files", folder.string(), n);
    return unrecoverable();
  }

  QV_DEBUG(kRecoveryTarget, "Recovering {} blob files from {}", n, base::fs::quoted(folder.string()));
  // The step between progress messages: 50 files give 10. It is applied to the listing index,
  // which also counts skipped names and orphans, so a message is left out when its index falls on
  // one of those.
  const size_t progress = n <= 20 ? 1 : n <= 100 ? 10 : 100;
  const std::vector<base::fs::DirEntry> listing = QV_TRY(fs.list_dir(folder));

  RecoveredBlobFiles out;
  for (size_t i = 0; i < listing.size(); ++i) {
    const base::fs::DirEntry& entry = listing[i];
    // Must come before the name checks, which would turn such a leftover into a failed recovery.
    if (is_foreign_file_name(entry.name)) continue;
    if (!base::is_valid_utf8(entry.name)) {
      QV_ERROR(kRecoveryTarget, "invalid table file name {}", entry.name);
      return unrecoverable();
    }
    auto id = parse_file_id(entry.name);
    if (!id.ok()) {
      QV_ERROR(kRecoveryTarget, "invalid table file name {}: {}", base::fs::quoted(entry.name), id.error().debug());
      return unrecoverable();
    }
    const base::fs::Path path = folder / entry.name;
    // A folder is refused even when its name is a valid id, listed or not.
    if (entry.is_dir) {
      QV_ERROR(kRecoveryTarget, "unexpected folder in blob folder: {}", path.string());
      return unrecoverable();
    }
    auto found = listed.find(*id);
    if (found == listed.end()) {
      out.orphaned.push_back(path);
      continue;
    }
    QV_TRACE(kRecoveryTarget, "Recovering blob file #{} from {}", *id, path.string());
    out.reopened.push_back(QV_TRY(reopen(fs, path, *id, found->second, tree_id, descriptor_table)));
    if (i % progress == 0) QV_DEBUG(kRecoveryTarget, "Recovered {}/{} blob files", i, n);
  }
  // Files were added above only for listed ids, so a smaller count means that at least one listed
  // file was not found.
  if (out.reopened.size() < n) return unrecoverable();
  QV_DEBUG(kRecoveryTarget, "Successfully recovered {} blob files", out.reopened.size());
  return out;
}

}  // namespace tavek::tree::vlog
