// Recovery: reopening a database folder that holds a version marker, in one pass on the
// opening thread (Database::recover):
//   1. INFO "Recovering database at {path}" (target "tavek::db");
//   2. the version marker checked (tavek/folder.h: Io, InvalidVersion);
//   3. the lock taken (LockedFile::open: Locked after 3 tries, Io);
//   4. the journal files found (recover_journals), the newest reopened as the active journal
//      and synced;
//   5. the meta keyspace's tree opened (check_meta_keyspace_folder first), the database state
//      built (no worker yet);
//   6. every keyspace the meta keyspace names checked to have its folder
//      (check_named_keyspace_folders);
//   7. the keyspaces reopened (recover_keyspaces);
//   8. the sealed journals replayed, oldest first, into sealed memtables and handed to the
//      journal manager; every active memtable checked empty (else ERROR "Active memtable is
//      not empty after recovery for keyspace {name} - recovery failed", Unrecoverable); the
//      active journal replayed into the active memtables unless the scan created it
//      (tavek/replay.h); the journals are only read;
//   9. the sequence number counter raised above every sequence number the trees hold (the meta
//      tree's included) and every replayed batch, the visible one to it, and the snapshot
//      tracker's garbage collection run;
//  10. flushes noted for keyspaces with sealed memtables, compactions for those with level-0
//      runs; unless DatabaseConfig::defer_workers, Database::start_workers: the journals cut
//      after their last complete batch, the keyspace folders recover_keyspaces found
//      unreferenced or uninitialized deleted (delete_keyspace_folders), the work queued and
//      the workers started; TRACE "Database recovery successful".
// An error releases everything built so far, the lock with it (once the state is built, by
// the teardown, with no worker running). What was changed on disk stays changed: a journal
// created where none was, a tree's stale version files and orphaned files removed, a keyspace
// emptied by a journal's Clear record (a new, empty tree version). Journals are cut and
// keyspace folders deleted only once nothing in the open can refuse it any more, so that no
// refusal costs a journal's bytes or a keyspace folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/file_system.h"
#include "tavek/error.h"
#include "tavek/journal/journal.h"
#include "tavek/tree/compression.h"

namespace tavek {

struct DatabaseInner;
class MetaKeyspace;

// What the journal file scan found.
struct RecoveryResult {
  // The journal writes go to from now on, with the configured compression.
  std::shared_ptr<journal::Journal> active;
  // The other journal files, by ascending number: (number, path).
  std::vector<std::pair<uint64_t, base::fs::Path>> sealed;
  // Whether the scan created `active` (no journal file existed).
  bool was_active_created = false;
};

// The multi-line debug form:
//   RecoveryResult {
//       active: "/db/3.jnl",
//       sealed: [
//           (
//               1,
//               "/db/1.jnl",
//           ),
//       ],
//       was_active_created: false,
//   }
// The active journal prints as its path, or as <failed to read path> when its lock is poisoned.
std::string debug_pretty(const RecoveryResult& result);

// Scans `folder` for journal files (target "tavek::journal::recovery"). A name counts as a
// journal's when its extension (after the last ".", which is not its first character) is
// "jnl" in any ASCII case; other names are skipped, whatever bytes they hold. A journal's name
// must be text ending in ".jnl" exactly, with a decimal u64 stem (at most one leading "+"),
// and name a regular file. The records are sorted by number (stably; TRACE "Recovered
// {records:#?}"); the highest is reopened for appending (JournalWriter::open_recovered); the
// rest are the sealed journals. Without any journal file, "{highest seen + 1}.jnl" (so
// "1.jnl") is created.
// Errors: Io when the folder cannot be listed; JournalRecovery(InvalidFileName) after ERROR
// "Invalid journal file name: {name}" for a journal name that breaks the rules (a name that is
// not UTF-8 printed lossily; one that is not a regular file: ERROR "Journal {name} is not a
// regular file"); those of opening or creating the active journal.
TavekResult<RecoveryResult> recover_journals(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                             tree::CompressionType compression, uint64_t compression_threshold);

// Refuses to let the meta keyspace be created anew where keyspaces exist: when "keyspaces/0"
// has no "current" and "keyspaces" holds a folder named by a keyspace id other than 0, every
// such keyspace would be taken for unreferenced and deleted. Target "tavek::recovery".
// Error Unrecoverable after ERROR "Keyspace folder {path} exists, but the meta keyspace that
// names it has no current version pointer - recovery failed"; Io when a probe or the listing
// fails. Nothing is changed.
TavekResult<void> check_meta_keyspace_folder(base::fs::FileSystem& fs, const base::fs::Path& db_folder);

// Refuses a keyspace that the meta keyspace names but whose folder "keyspaces/{id}" is gone:
// its journals' writes would be replayed nowhere and retired, and its name made anew. For each
// name only the highest id recorded with it counts (a lower one was deleted as uninitialized
// and named anew); its entry, not followed, must be a folder. Target "tavek::recovery".
// Error Unrecoverable after ERROR "Keyspace {name} (id {id}) is named by the meta keyspace, but
// its folder {path} is missing - recovery failed" ("is not a folder" for a file or a symbolic
// link); Io when a probe fails; the meta keyspace's read error. Nothing is changed.
// Stops: "should be utf-8" for a name that is not UTF-8.
TavekResult<void> check_named_keyspace_folders(base::fs::FileSystem& fs, const base::fs::Path& db_folder,
                                              const MetaKeyspace& meta);

// A keyspace folder that recovery leaves for Database::start_workers to delete: unreferenced
// (`name` empty) or uninitialized (named, without "current" and without data).
struct KeyspaceFolderToDelete {
  base::fs::Path path;
  uint64_t id = 0;
  std::optional<std::string> name;
};

// Deletes each folder with everything in it, in order: DEBUG "Deleting uninitialized keyspace
// {name}" or "Deleting unreferenced keyspace id={id}" (target "tavek::recovery"). Error Io.
TavekResult<void> delete_keyspace_folders(base::fs::FileSystem& fs, const std::vector<KeyspaceFolderToDelete>& doomed);

// Reopens the keyspaces of "keyspaces" into the keyspace map, under its write lock (target
// "tavek::recovery"; TRACE "Recovering keyspaces in {folder}"). For each entry:
//   - a file: WARN "Found stray file {path} in keyspaces folder", left in place;
//   - a symbolic link, or a folder whose name is not a decimal u64 in UTF-8: WARN "Found
//     unexpected entry {path} in keyspaces folder", left in place and never followed;
//   - "0", the meta keyspace: skipped;
//   - an id the meta keyspace names no keyspace for: unreferenced, returned for deletion;
//   - a named keyspace whose folder holds no "current" and no data, not even "v0"
//     (tree::Tree::find_tree_data, its creation known to have finished):
//     uninitialized, returned for deletion (the name stays in the meta keyspace); with data,
//     refused (ERROR "Keyspace {name} in {path} has no current version pointer, but {data}
//     holds data of it - recovery failed", Unrecoverable);
//   - otherwise (TRACE "Recovering keyspace {id}") the options decoded from the meta keyspace,
//     the compaction filter factory taken from the configuration's provider, the tree opened
//     and the keyspace registered under its name (TRACE "Recovered keyspace {name}").
// The keyspace id counter is set one above the highest id seen (at least 1), the folders to
// delete included. Result the folders to delete, in listing order; nothing is deleted here.
// Errors: Io (listing, the "current" probe); Unrecoverable as above; the meta keyspace's read
// errors; decode_keyspace_options' errors; the tree's open error, as Storage.
// Stops: those of MetaKeyspace::name_of and decode_keyspace_options.
TavekResult<std::vector<KeyspaceFolderToDelete>> recover_keyspaces(DatabaseInner& db);

}  // namespace tavek
