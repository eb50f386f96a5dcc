#include "tavek/folder.h"

#include <cerrno>

#include "base/log.h"
#include "base/utf8.h"
#include "tavek/journal/file_name.h"
#include "tavek/journal/reader.h"
#include "tavek/tree/file.h"

namespace tavek {

namespace {

constexpr const char* kFolderTarget = "tavek::db";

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
  // Only the first 4 bytes count; the rest, however long, is never read.
  const base::Bytes content = QV_TRY(base::fs::read_file_head(fs, folder / kVersionFileName, 4));
  if (content.size() < 4 || base::as_chars(content).substr(0, 3) != kVersionMagic)
    return TavekError(TavekError::InvalidVersion{});
  const std::optional<FormatVersion> version = format_version_from_byte(content[3]);
  if (version == FormatVersion::V3) return {};
  if (version == FormatVersion::V2)
    QV_ERROR(kFolderTarget,
             "It looks like you are trying to open a V2 database - the database needs a manual migration, a tool is "
             "available at {}.",
             kMigrationToolLocation);
  return TavekError(TavekError::InvalidVersion{version});
}

std::optional<uint64_t> keyspace_folder_id(const base::fs::DirEntry& entry) {
  if (!entry.is_dir || entry.is_symlink || !base::is_valid_utf8(entry.name)) return std::nullopt;
  return journal::parse_decimal_u64(entry.name);
}

TavekResult<void> check_creation_leftovers(base::fs::FileSystem& fs, const base::fs::Path& folder) {
  // A missing folder holds nothing; a file in its place fails the creation itself.
  for (const base::fs::DirEntry& entry : QV_TRY(base::fs::list_dir_if_present(fs, folder))) {
    const base::fs::Path path = folder / entry.name;
    std::optional<base::fs::Path> holds_data;
    if (entry.name == kKeyspacesFolderName && entry.is_dir && !entry.is_symlink) {
      // Creation makes "keyspaces" empty; the meta keyspace comes only after the marker. Other
      // names are no keyspace's, and recovery leaves them alone too.
      for (const base::fs::DirEntry& inside : QV_TRY(fs.list_dir(path))) {
        if (keyspace_folder_id(inside)) {
          holds_data = path / inside.name;
          break;
        }
      }
    } else if (journal::journal_number(entry.name)) {
      // Only "0.jnl" comes before the marker, and no batch is written to it before it.
      if (entry.name != journal::journal_file_name(0) || QV_TRY(journal::journal_holds_a_batch(fs, path)))
        holds_data = path;
    }
    if (holds_data) {
      QV_ERROR(kFolderTarget,
               "Refusing to create a database at {}: it has no version marker, but {} holds data of one; the folder "
               "is left as it is",
               folder.string(), holds_data->string());
      return TavekError(base::fs::IoError::os("create", holds_data->string(), EEXIST));
    }
  }
  return {};
}

TavekResult<NewDatabaseFolder> create_database_folder(base::fs::FileSystem& fs, const DatabaseConfig& config) {
  const base::fs::Path& folder = config.path;
  // Before anything is made, so that a refused folder is left exactly as it was.
  QV_TRY_VOID(check_creation_leftovers(fs, folder));
  // The folder's own name must outlive a power cut, or the journal written into it would not.
  QV_TRY_VOID(tree::create_durable_dirs(fs, folder));
  NewDatabaseFolder made;
  made.lock_file = QV_TRY(LockedFile::create(fs, folder / kLockFileName));
  QV_TRY_VOID(fs.create_dir_all(folder / kKeyspacesFolderName));

  // Only a folder without a marker, holding no more than an interrupted creation leaves, may be
  // created over. The lock keeps other databases from finishing a creation meanwhile.
  if (QV_TRY(version_marker_exists(fs, folder)))
    return TavekError(base::fs::IoError::os("open", (folder / kVersionFileName).string(), EEXIST));
  const base::fs::Path first_journal = folder / journal::journal_file_name(0);
  if (auto removed = fs.remove_file(first_journal); removed.ok()) {
    QV_WARN(kFolderTarget, "Replacing journal {} left by an interrupted creation", first_journal.string());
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
