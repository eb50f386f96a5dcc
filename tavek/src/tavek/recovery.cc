/*
 * Rebuilds a running database from its folder. Database::recover drives the steps: it checks the
 * version marker, takes the folder lock, finds the journals, opens the meta keyspace, opens the
 * named keyspaces, replays sealed and then active journals, and finally raises the sequence
 * counters. The order matters, because checks that can refuse the folder come before the steps
 * that would open or replay over it. Folders to be removed are only collected here, and work found
 * on the way is queued, until the workers start.
 */
#include "tavek/recovery.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "tavek/database.h"
#include "tavek/folder.h"
#include "tavek/journal/file_name.h"
#include "tavek/journal/manager.h"
#include "tavek/journal/reader.h"
#include "tavek/keyspace/options.h"
#include "tavek/replay.h"
#include "tavek/tree/tree.h"
#include "tavek/tree/version/version_file.h"

namespace tavek {

namespace {

constexpr const char* kDbTarget = "tavek::db";
constexpr const char* kJournalRecoveryTarget = "tavek::journal::recovery";
constexpr const char* kKeyspaceRecoveryTarget = "tavek::recovery";

using JournalRecords = std::vector<std::pair<uint64_t, base::fs::Path>>;

std::string quoted_path(const base::fs::Path& p) { return base::fs::quoted(p.string()); }

// `records` in multi-line debug form, its lines after the first indented by `indent`.
std::string pretty_records(const JournalRecords& records, const std::string& indent) {
  if (records.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& [number, path] : records)
    out += fmt::format("{0}    (\n{0}        {1},\n{0}        {2},\n{0}    ),\n", indent, number, quoted_path(path));
  return out + indent + "]";
}

// Whether `name` has the journal extension: the text after its last ".", where that "." is
// not the first character, is "jnl" in any ASCII case. Bytes, so that any name can be asked.
bool has_journal_extension(std::string_view name) {
  // "3.jnl" and "3.JNL" pass; ".jnl" does not, as its only dot is the first character, and neither
  // does a bare "jnl".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  // Setting bit 0x20 turns an ASCII capital into its small letter, so "JNL" compares equal.
  for (size_t i = 0; i < 3; ++i)
    if ((ext[i] | 0x20) != "jnl"[i]) return false;
  return true;
}

TavekError invalid_journal_name(std::string_view name) {
  QV_ERROR(kJournalRecoveryTarget, "Invalid journal file name: {}", base::utf8_lossy(name));
  return TavekError(JournalRecoveryError::InvalidFileName);
}

}  // namespace

// Takes the journal's writer lock briefly to read the path, so it must not be called while the
// same thread holds that lock. A journal that cannot be locked is shown with the placeholder text.
std::string debug_pretty(const RecoveryResult& result) {
  std::string active = "<failed to read path>";
  if (result.active) {
    if (auto writer = result.active->lock_writer(); writer.ok()) active = quoted_path((*writer)->path());
  }
  return fmt::format("RecoveryResult {{\n    active: {},\n    sealed: {},\n    was_active_created: {},\n}}", active,
                     pretty_records(result.sealed, "    "), result.was_active_created);
}

TavekResult<RecoveryResult> recover_journals(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                             tree::CompressionType compression, uint64_t compression_threshold) {
  // Files without the journal extension are skipped, but a file that has it and does not parse as
  // a journal fails the whole recovery, so a journal with a damaged name is not silently left out.
  JournalRecords records;
  uint64_t highest = 0;
  for (const base::fs::DirEntry& entry : QV_TRY(fs.list_dir(folder))) {
    if (!has_journal_extension(entry.name)) continue;
    // Tested before the name is logged or parsed as text; invalid_journal_name replaces the bad
    // bytes when it logs.
    if (!base::is_valid_utf8(entry.name)) return invalid_journal_name(entry.name);
    if (entry.is_dir || entry.is_symlink) {
      QV_ERROR(kJournalRecoveryTarget, "Journal {} is not a regular file", entry.name);
      return TavekError(JournalRecoveryError::InvalidFileName);
    }
    const std::optional<uint64_t> number = journal::journal_number(entry.name);
    if (!number) return invalid_journal_name(entry.name);
    records.emplace_back(*number, folder / entry.name);
    highest = std::max(highest, *number);
  }
  // Sorts by number, not by text, so journal 10 comes after journal 9. The last record becomes the
  // active journal and the rest stay in replay order.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QV_TRACE(kJournalRecoveryTarget, "Recovered {}", pretty_records(records, ""));

  RecoveryResult result;
  if (!records.empty()) {
    // Copied because pop_back on the next line destroys the record.
    const base::fs::Path active = records.back().second;
    records.pop_back();
    result.active = journal::Journal::from_writer(QV_TRY(journal::JournalWriter::open_recovered(fs, active)));
    result.sealed = std::move(records);
  } else {
    // Reached only with no journals found, when highest is still 0, so the new journal gets number
    // 1.
    result.active = QV_TRY(journal::Journal::create_new(fs, folder / journal::journal_file_name(highest + 1)));
    result.was_active_created = true;
  }
  // Applied to both a reopened and a new journal, so later writes follow the current
  // configuration.
  result.active->with_compression(compression, compression_threshold);
  return result;
}

TavekResult<void> check_meta_keyspace_folder(base::fs::FileSystem& fs, const base::fs::Path& db_folder) {
  const base::fs::Path folder = db_folder / kKeyspacesFolderName;
  // With the pointer of keyspace 0 in place there is nothing more to prove. Without it, any other
  // keyspace folder means the names are lost, and going on would treat live keyspaces as
  // unreferenced.
  if (QV_TRY(fs.try_exists(folder / "0" / tree::version::kCurrentFileName))) return {};
  for (const base::fs::DirEntry& entry : QV_TRY(base::fs::list_dir_if_present(fs, folder))) {
    const std::optional<uint64_t> id = keyspace_folder_id(entry);
    // Folder 0 alone does not count as evidence, so a database whose meta keyspace never got a
    // pointer and that has no other keyspaces still passes.
    if (!id || *id == 0) continue;
    QV_ERROR(kKeyspaceRecoveryTarget,
             "Keyspace folder {} exists, but the meta keyspace that names it has no current version pointer - "
             "recovery failed",
             (folder / entry.name).string());
    return TavekError(TavekError::Unrecoverable{});
  }
  return {};
}

TavekResult<void> check_named_keyspace_folders(base::fs::FileSystem& fs, const base::fs::Path& db_folder,
                                              const MetaKeyspace& meta) {
  // The highest id of each name holds it: a keyspace deleted as uninitialized keeps its name
  // record, and Database::keyspace names it anew under a new id.
  const std::vector<std::pair<uint64_t, std::string>> names = QV_TRY(meta.names());
  // The keys are views into the strings of names, so that vector must stay alive and unchanged
  // while the map is used.
  std::map<std::string_view, uint64_t> holder;
  for (const auto& [id, name] : names) holder[name] = id;  // ids ascend: the highest stays

  const base::fs::Path folder = db_folder / kKeyspacesFolderName;
  for (const auto& [id, name] : names) {
    // With the records (2, "a") and (5, "a"), id 5 holds the name, and the folder of id 2 may be
    // gone without harm.
    if (holder[name] != id) continue;
    const base::fs::Path path = folder / std::to_string(id);
    const char* problem = "is missing";
    // Not following links means that a dangling link counts as present and is reported as "is not
    // a folder" instead of "is missing".
    if (QV_TRY(fs.try_exists_no_follow(path))) {
      // Never followed: the scan neither follows nor recovers a link or a file of that name.
      const base::fs::Metadata entry = QV_TRY(fs.symlink_metadata(path));
      if (entry.is_dir && !entry.is_symlink) continue;
      problem = "is not a folder";
    }
    QV_ERROR(kKeyspaceRecoveryTarget,
             "Keyspace {} (id {}) is named by the meta keyspace, but its folder {} {} - recovery failed", name, id,
             path.string(), problem);
    return TavekError(TavekError::Unrecoverable{});
  }
  return {};
}

TavekResult<void> delete_keyspace_folders(base::fs::FileSystem& fs, const std::vector<KeyspaceFolderToDelete>& doomed) {
  // A name is set for a keyspace that was named but never initialized, and absent for a folder no
  // name record refers to. The first failed removal ends the loop and leaves the remaining folders
  // in place.
  for (const KeyspaceFolderToDelete& d : doomed) {
    if (d.name) {
      QV_DEBUG(kKeyspaceRecoveryTarget, "Deleting uninitialized keyspace {}", *d.name);
    } else {
      QV_DEBUG(kKeyspaceRecoveryTarget, "Deleting unreferenced keyspace id={}", d.id);
    }
    QV_TRY_VOID(base::fs::remove_dir_all(fs, d.path));
  }
  return {};
}

TavekResult<std::vector<KeyspaceFolderToDelete>> recover_keyspaces(DatabaseInner& db) {
  const base::fs::Path folder = db.config.path / kKeyspacesFolderName;
  QV_TRACE(kKeyspaceRecoveryTarget, "Recovering keyspaces in {}", folder.string());
  // The write lock is held for the whole scan, so nobody sees a partly filled map.
  auto keyspaces = db.shared->keyspaces->write();
  // Ids handed out later start at highest + 1, so a folder without keyspaces gives 2 as the next
  // id.
  uint64_t highest = 1;
  std::vector<KeyspaceFolderToDelete> doomed;
  for (const base::fs::DirEntry& entry : QV_TRY(db.fs->list_dir(folder))) {
    const base::fs::Path path = folder / entry.name;
    if (!entry.is_dir && !entry.is_symlink) {
      QV_WARN(kKeyspaceRecoveryTarget, "Found stray file {} in keyspaces folder", path.string());
      continue;
    }
    const std::optional<uint64_t> id = keyspace_folder_id(entry);
    if (!id) {
      QV_WARN(kKeyspaceRecoveryTarget, "Found unexpected entry {} in keyspaces folder",
              base::utf8_lossy(path.string()));
      continue;
    }
    if (*id == 0) continue;
    // Counted before the folder's fate is decided, so the id of a doomed folder is not reused
    // while that folder still waits for deletion.
    highest = std::max(highest, *id);

    // The meta keyspace decides which folders are live: no name record means the folder is
    // unreferenced.
    const std::optional<std::string> name = QV_TRY(db.meta_keyspace.name_of(*id));
    if (!name) {
      doomed.push_back({path, *id, std::nullopt});
      continue;
    }
    QV_TRACE(kKeyspaceRecoveryTarget, "Recovering keyspace {}", *id);
    if (!QV_TRY(db.fs->try_exists(path / tree::version::kCurrentFileName))) {
      // Without "current" a keyspace is uninitialized only while its tree holds nothing at all:
      // a keyspace is named only once its tree was made, so a "v0" there means the pointer went
      // missing, and its writes in the journal would be lost with the folder.
      if (const std::optional<base::fs::Path> data = QV_TRY(tree::Tree::find_tree_data(*db.fs, path, true))) {
        QV_ERROR(kKeyspaceRecoveryTarget,
                 "Keyspace {} in {} has no current version pointer, but {} holds data of it - recovery failed", *name,
                 path.string(), data->string());
        return TavekError(TavekError::Unrecoverable{});
      }
      doomed.push_back({path, *id, *name});
      continue;
    }
    KeyspaceCreateOptions options = QV_TRY(decode_keyspace_options(db.meta_keyspace, *id));
    // The filter factory is not part of the stored options, so it has to be asked for again by
    // name at each recovery. A null answer leaves the keyspace without one.
    if (const auto& provider = db.config.filter_factory_provider) {
      if (auto factory = (*provider)(*name)) options.compaction_filter_factory = std::move(factory);
    }
    // The tree must be opened before the next statement, which moves the options into the
    // keyspace.
    tree::AnyTree tree = QV_TRY(Keyspace::tree_config(*db.shared, *id, options).open_any(*db.fs));
    (*keyspaces)[*name] = Keyspace::from_parts(*id, db.parts(), std::move(tree), *name, std::move(options));
    QV_TRACE(kKeyspaceRecoveryTarget, "Recovered keyspace {}", *name);
  }
  db.keyspace_id_counter.set(highest + 1);
  return doomed;
}

// Returning early at any step abandons the open: the lock is released with the last reference to
// it, and the collected folders stay undeleted.
TavekResult<Database> Database::recover(DatabaseConfig config, base::fs::FileSystem& fs) {
  QV_INFO(kDbTarget, "Recovering database at {}", config.path.string());
  QV_TRY_VOID(check_version_marker(fs, config.path));
  // Taken before any journal or tree is touched, so two processes cannot recover the same folder
  // at once.
  std::shared_ptr<LockedFile> lock_file = QV_TRY(LockedFile::open(fs, config.path / kLockFileName));

  RecoveryResult journals =
      QV_TRY(recover_journals(fs, config.path, config.journal_compression, config.journal_compression_threshold));
  QV_DEBUG(kDbTarget, "journal recovery result: {}", debug_pretty(journals));
  {
    // Makes what the active journal already holds durable before it is built upon. The scope
    // releases the writer lock, which later steps need to take again.
    auto writer = QV_TRY(journals.active->lock_writer());
    QV_TRY_VOID(writer->persist(journal::PersistMode::SyncAll));
  }

  tree::SequenceNumberCounter seqno(0);
  tree::SequenceNumberCounter visible_seqno(0);
  // Must run before the meta tree is opened, as it judges the folder by whether the tree's pointer
  // file is there.
  QV_TRY_VOID(check_meta_keyspace_folder(fs, config.path));
  tree::Tree meta_tree = QV_TRY(tree::Tree::open(fs, MetaKeyspace::tree_config(config, seqno, visible_seqno)));
  // The config is moved into the database here, so the steps below read inner.config.
  Database db = assemble(fs, std::move(config), std::move(lock_file), journals.active, std::move(meta_tree), seqno,
                         visible_seqno);
  DatabaseInner& inner = *db.inner_;
  // Before any keyspace tree is opened, replayed into, created or deleted: a keyspace without
  // its folder would lose the writes its journals hold, and its name would be made anew.
  QV_TRY_VOID(check_named_keyspace_folders(fs, inner.config.path, inner.meta_keyspace));
  // Deleted only by start_workers, once nothing later in the open can refuse it.
  inner.doomed_folders = QV_TRY(recover_keyspaces(inner));

  std::vector<base::fs::Path> sealed;
  sealed.reserve(journals.sealed.size());
  for (const auto& [number, path] : journals.sealed) sealed.push_back(path);
  // Sealed journals hold older writes than the active one, so they are replayed first, in
  // ascending number.
  QV_TRY_VOID(replay_sealed_journals(inner, sealed));

  // The journal lock comes before the keyspace map's: the reader is opened first.
  std::optional<journal::JournalBatchReader> active;
  // A journal created during this recovery holds no earlier writes, so there is nothing to replay
  // from it.
  if (!journals.was_active_created) active.emplace(QV_TRY(inner.shared->journal->get_reader()));
  {
    auto keyspaces = inner.shared->keyspaces->read();
    for (const auto& [name, keyspace] : *keyspaces) {
      // Writes replayed from sealed journals must not remain in an active memtable, because that
      // memtable is about to receive the active journal's writes.
      if (keyspace->tree().tree().active_memtable()->size() != 0) {
        QV_ERROR(kDbTarget, "Active memtable is not empty after recovery for keyspace {} - recovery failed", name);
        return TavekError(TavekError::Unrecoverable{});
      }
    }
    if (active) QV_TRY_VOID(replay_active_journal(inner, *keyspaces, std::move(*active)));
  }

  // Every sequence number a tree holds lies below the counter, the meta tree's ingested records
  // included, also when no journal held a write: new writes sort after them.
  {
    auto keyspaces = inner.shared->keyspaces->read();
    // If the highest stored number is 41, the counter becomes at least 42. fetch_max never lowers
    // it, so the order of the trees does not matter.
    if (auto h = inner.meta_keyspace.tree().get_highest_seqno()) seqno.fetch_max(*h + 1);
    for (const auto& [name, keyspace] : *keyspaces) {
      const tree::Tree& t = keyspace->tree().tree();
      if (auto h = t.get_highest_seqno()) seqno.fetch_max(*h + 1);
      // A keyspace is queued at most once, and flushing comes first: L0 runs are looked at only
      // when no sealed memtable is waiting.
      if (t.sealed_memtable_count() > 0) {
        QV_DEBUG(kDbTarget, "Queuing keyspace {} to get flushed because sealed memtables > 0", name);
        inner.recovered_work.push_back({keyspace, true});
      } else if (t.l0_run_count() > 0) {
        QV_DEBUG(kDbTarget, "Queuing keyspace {} to maybe get compacted because L0 runs > 0", name);
        inner.recovered_work.push_back({keyspace, false});
      }
    }
  }
  // Done after the last raise of seqno, so the recovered writes become visible to readers
  // together.
  visible_seqno.fetch_max(seqno.get());
  inner.shared->snapshot_tracker->gc();

  // Comes last because starting the workers also deletes the doomed folders, which cannot be
  // undone. With defer_workers set, the caller has to start them.
  if (!inner.config.defer_workers) QV_TRY_VOID(db.start_workers());
  QV_TRACE(kDbTarget, "Database recovery successful");
  return db;
}

}  // namespace tavek
