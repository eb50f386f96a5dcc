#include "tavek/folder.h"

#include <cerrno>

#include "base/log.h"
#include "tavek/journal/file_name.h"
#include "tavek/tree/file.h"

namespace tavek {

namespace {

constexpr const char* kTarget = "tavek::db";

bool is_errno(const base::fs::IoError& e, int code) {
  return e.kind() == base::fs::IoErrorKind::Os && e.code() == code;
}

}  // namespace

base::Bytes version_marker(FormatVersion version) {
  base::Bytes out(kVersionMagic.begin(), kVersionMagic.end());
  out.push_back(uint8_t(version));
  return out;
}

TavekResult<bool> version_marker_exists(base::fs::FileSystem& fs, const base::fs::Path& folder) {
  return QV_TRY(fs.try_exists_no_follow(folder / kVersionFileName));
}

TavekResult<void> check_version_marker(base::fs::FileSystem& fs, const base::fs::Path& folder) {
  const base::Bytes content = QV_TRY(base::fs::read_file(fs, folder / kVersionFileName));
  if (content.size() <= kVersionMagic.size() || base::as_chars(content).substr(0, 3) != kVersionMagic)
    return TavekError(TavekError::InvalidVersion{});
  const std::optional<FormatVersion> version = format_version_from_byte(content[3]);
  if (version == FormatVersion::V3) return {};
  if (version == FormatVersion::V2)
    QV_ERROR(kTarget,
             "It looks like you are trying to open a V2 database - the database needs a manual migration, a tool is "
             "available at {}.",
             kMigrationToolLocation);
  return TavekError(TavekError::InvalidVersion{version});
}

TavekResult<NewDatabaseFolder> create_database_folder(base::fs::FileSystem& fs, const DatabaseConfig& config) {
  const base::fs::Path& folder = config.path;
  // The folder's own name must outlive a power cut, or the journal written into it would not.
  QV_TRY_VOID(tree::create_durable_dirs(fs, folder));
  NewDatabaseFolder made;
  made.lock_file = QV_TRY(LockedFile::create(fs, folder / kLockFileName));
  QV_TRY_VOID(fs.create_dir_all(folder / kKeyspacesFolderName));

  // Only a folder without a marker may be created over: its journal never held an acknowledged
  // write. The lock keeps other databases from finishing a creation meanwhile.
  if (QV_TRY(version_marker_exists(fs, folder)))
    return TavekError(base::fs::IoError::os("open", (folder / kVersionFileName).string(), EEXIST));
  const base::fs::Path first_journal = folder / journal::journal_file_name(0);
  if (auto removed = fs.remove_file(first_journal); removed.ok()) {
    QV_WARN(kTarget, "Replacing journal {} left by an interrupted creation", first_journal.string());
  } else if (!is_errno(removed.error(), ENOENT)) {
    return TavekError(std::move(removed).error());
  }
  made.journal = QV_TRY(journal::Journal::create_new(fs, first_journal));
  made.journal->with_compression(config.journal_compression, config.journal_compression_threshold);

  // Written last, whole or not at all: its presence is what makes the folder a database.
  QV_TRY_VOID(tree::rewrite_atomic(fs, folder / kVersionFileName, version_marker(FormatVersion::V3)));
  return made;
}

}  // namespace tavek
