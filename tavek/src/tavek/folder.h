// The database folder: what lies in it, the version marker that tells a database folder of
// this format from anything else, and the order in which a new database makes it.
//
//   "lock"            empty; only its lock matters (tavek/locked_file.h)
//   "keyspaces/"      "0" (the meta keyspace's tree), then one folder per keyspace id in decimal
//   "0.jnl", "1.jnl"  journals: the first made by creation, the others by the journal writer
//   "version"         the version marker, 4 bytes: "TVK", then the format version (only 3 opens)
//
// A folder is a database folder from the moment its "version" exists; "version" is written
// last and appears whole or not at all. A folder without it is created over only while it
// holds no more than an interrupted creation leaves (check_creation_leftovers): a database
// whose marker went missing is refused, never emptied.
#pragma once

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/fs/file_system.h"
#include "tavek/config.h"
#include "tavek/error.h"
#include "tavek/format_version.h"
#include "tavek/journal/journal.h"
#include "tavek/locked_file.h"

namespace tavek {

inline constexpr std::string_view kLockFileName = "lock";
inline constexpr std::string_view kKeyspacesFolderName = "keyspaces";
inline constexpr std::string_view kVersionFileName = "version";
inline constexpr std::string_view kVersionMagic = "TVK";
// Where the ERROR line for a version-2 folder sends its reader.
inline constexpr std::string_view kMigrationToolLocation = "tavek/MIGRATION.md in the quorvane_rs sources";

// The 4 bytes of the marker of `version`: "TVK" and its number.
base::Bytes version_marker(FormatVersion version);

// Whether `folder` holds an entry named "version", a symbolic link counting as present however
// it resolves (and a folder of that name too). Error Io when the probe fails other than with
// "not found".
TavekResult<bool> version_marker_exists(base::fs::FileSystem& fs, const base::fs::Path& folder);

// The keyspace id a "keyspaces" entry names: a folder (not a symbolic link) whose name is a
// decimal u64 in UTF-8 (the same parsing as a journal's number); nothing for any other entry.
std::optional<uint64_t> keyspace_folder_id(const base::fs::DirEntry& entry);

// Reads the first 4 bytes of "version" in `folder` and checks them: 4 bytes at least, beginning
// with "TVK"; bytes after the fourth are never read. Target "tavek::db".
// Errors: Io when the file cannot be read; InvalidVersion(V2) after the ERROR "It looks like
// you are trying to open a V2 database - the database needs a manual migration, a tool is
// available at <kMigrationToolLocation>."; InvalidVersion(V1); InvalidVersion(None) for any
// other version byte, a wrong magic or 3 bytes or fewer. Nothing on disk changes.
TavekResult<void> check_version_marker(base::fs::FileSystem& fs, const base::fs::Path& folder);

// Checks that `folder`, which has no version marker, holds no more than an interrupted creation
// leaves (beside files and folders of other names, which are not the database's): "lock", a
// "keyspaces" without keyspace folders, a "0.jnl" without one complete batch
// (journal_holds_a_batch). A missing folder passes. Target "tavek::db". Nothing is changed.
// Error Io EEXIST naming the entry that holds data (a "0.jnl" with a batch, another journal,
// a folder inside "keyspaces" named by a keyspace id), after the ERROR line "Refusing to create
// a database at {folder}: it has no version marker, but {entry} holds data of one; the folder
// is left as it is"; Io when the folder, "keyspaces" or "0.jnl" cannot be read.
TavekResult<void> check_creation_leftovers(base::fs::FileSystem& fs, const base::fs::Path& folder);

// What creation leaves open for the new database: the held lock and the first journal.
struct NewDatabaseFolder {
  std::shared_ptr<LockedFile> lock_file;
  std::shared_ptr<journal::Journal> journal;
};

// Makes a new database folder at `config.path`, in this order:
//   0. check_creation_leftovers: a folder that holds data of a database is refused untouched;
//   1. the folder and every missing parent (an existing folder is accepted), each new name
//      made durable;
//   2. "lock", locked (LockedFile::create);
//   3. "keyspaces" (an existing folder is accepted);
//   4. the journal "0.jnl", preallocated and synced, with the configuration's journal
//      compression; a "0.jnl" left by an interrupted creation (no complete batch) is replaced;
//   5. "version" with the V3 marker: written to a temporary file beside it (".tmp" + 6
//      characters), synced, renamed into place, and the folder synced.
// Target "tavek::db". The first failure ends creation; what was made stays on disk, and is
// made again (or replaced) by the next creation. The meta keyspace's tree is the caller's to
// open next.
// Errors: Io (a step's file operation; a folder refused by check_creation_leftovers; also when
// "version" exists, which makes the folder a database to recover, not to create: nothing is
// touched then beyond the lock); Locked.
TavekResult<NewDatabaseFolder> create_database_folder(base::fs::FileSystem& fs, const DatabaseConfig& config);

}  // namespace tavek
