// Tree::open: creation of a new tree folder and recovery of an existing one.
#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "base/log.h"
#include "base/stop.h"
#include "base/utf8.h"
#include "tavek/tree/file.h"
#include "tavek/tree/file_name.h"
#include "tavek/tree/id_hash.h"
#include "tavek/tree/tree.h"
#include "tavek/tree/version/version_file.h"
#include "tavek/tree/vlog/recovery.h"
#include "vxa/reader.h"

namespace tavek::tree {

namespace {

using base::fs::Path;

// Opens a tree folder, choosing between recovery and creation by whether the current version
// pointer exists. Recovery reads the version it points to, matches the files on disk against the
// tables and blob files listed there, reopens those, and rebuilds the levels from them. Files that
// are not listed are only collected at first and deleted once the levels stand. Creation writes an
// empty version 0, and is refused where the folder already holds data without a pointer to it.
constexpr const char* kTreeOpenTarget = "tavek_tree::tree";
// Marks a folder of the first format, which this engine cannot read.
constexpr const char* kLegacyMarker = "version";
constexpr std::string_view kTempPrefix = ".tmp";
constexpr size_t kTempRandomLength = 6;

// Every tree created or recovered in this process takes the next id; the first gets 0.
std::atomic<uint64_t> tree_id_counter{0};

// Relaxed order is enough, since callers need only distinct numbers and no other memory is
// published through the counter.
uint64_t next_tree_id() { return tree_id_counter.fetch_add(1, std::memory_order_relaxed); }

// The error carries no detail, so callers log the reason before returning it.
LsmTreeError unrecoverable() { return LsmTreeError(LsmTreeError::Unrecoverable{}); }

// Spelled out by ranges so that the result does not depend on the locale, and bytes outside ASCII
// are refused.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "v" followed by decimal digits: the names version files are written under.
bool is_version_file_name(std::string_view name) {
  // "v12" passes; a bare "v" fails on its length, and the legacy marker "version" fails on its
  // second character.
  return name.size() > 1 && name[0] == 'v' &&
         std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ".tmp" followed by the 6 random characters of an atomic rewrite's temporary file.
bool is_temp_file_name(std::string_view name) {
  // The length must be exactly 4 + 6 = 10, so ".tmpAb3x9Z" passes while ".tmp" and longer names
  // are left alone.
  return name.size() == kTempPrefix.size() + kTempRandomLength && name.starts_with(kTempPrefix) &&
         std::all_of(name.begin() + kTempPrefix.size(), name.end(), is_ascii_alnum);
}

// Where a version lists a table, and what it says of it.
struct ListedTable {
  size_t level = 0;
  Checksum checksum;
  // Reads at a snapshot subtract this from the snapshot before comparing it with the table's own
  // sequence numbers.
  uint64_t global_seqno = 0;
};

// "[1, 2, 3]".
std::string id_list(const absl::flat_hash_map<uint64_t, ListedTable, IdHash>& tables) {
  // The ids come out in hash map order, not sorted.
  std::vector<uint64_t> ids;
  ids.reserve(tables.size());
  for (const auto& [id, t] : tables) ids.push_back(id);
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

// The folders must exist before create_new writes the version. If creation stops in between, the
// empty tables folder does not count as data in find_tree_data, so the next open can create the
// tree again.
TreeResult<Tree> create(base::fs::FileSystem& fs, Config config) {
  const Path& folder = config.path();
  QV_TRACE(kTreeOpenTarget, "Creating LSM-tree at {}", folder.string());
  QV_TRY_VOID(create_durable_dirs(fs, folder));
  QV_TRY_VOID(create_durable_dirs(fs, folder / version::kTablesFolder));
  return Tree::create_new(fs, std::move(config));
}

// Deletes the names of `folder` that no version refers to any more: version files other
// than the current one, and temporary files of an interrupted rewrite of "current". Only
// names this engine writes are touched.
TreeResult<void> remove_stale_version_files(base::fs::FileSystem& fs, const Path& folder, uint64_t current_id) {
  const std::string current_name = version::version_file_name(current_id);
  const std::vector<base::fs::DirEntry> listing = QV_TRY(fs.list_dir(folder));
  for (const base::fs::DirEntry& entry : listing) {
    if (entry.is_dir) continue;
    // The pointer decides, not the number: if version 7 is current, files of versions 6 and 8 both
    // go.
    if (is_version_file_name(entry.name) && entry.name != current_name) {
      QV_TRACE(kTreeOpenTarget, "Cleanup orphaned version {}", entry.name);
    } else if (is_temp_file_name(entry.name)) {
      QV_TRACE(kTreeOpenTarget, "Cleanup leftover temporary file {}", entry.name);
    } else {
      continue;
    }
    QV_TRY_VOID(fs.remove_file(folder / entry.name));
  }
  return {};
}

// Fails as unrecoverable when a listed table has no file, when a table is listed twice, or when
// the tables folder holds a folder or a name that is neither foreign nor a table id.
TreeResult<std::shared_ptr<TreeInner>> recover(base::fs::FileSystem& fs, Config config) {
  const Path folder = config.path();
  QV_INFO(kTreeOpenTarget, "Recovering LSM-tree at {}", folder.string());
  // The id is taken before anything is read, so a failed recovery uses one up and ids may have
  // gaps.
  const uint64_t tree_id = next_tree_id();
  const version::VersionRecovery recovery = QV_TRY(version::Version::recover(fs, folder));

  absl::flat_hash_map<uint64_t, ListedTable, IdHash> listed;
  for (size_t level = 0; level < recovery.levels.size(); ++level) {
    QV_CHECK(level < 256, "there are less than 256 levels");
    for (const auto& run : recovery.levels[level])
      for (const version::RecoveredTable& t : run) {
        // Two entries of one table would break every later edit of the version.
        if (!listed.try_emplace(t.id, ListedTable{level, t.checksum, t.global_seqno}).second) {
          QV_ERROR(kTreeOpenTarget, "table #{} is listed more than once in version #{}", t.id, recovery.id);
          return unrecoverable();
        }
      }
  }
  const size_t n = listed.size();
  QV_DEBUG(kTreeOpenTarget, "Recovering {} tables from {}", n, folder.string());
  // Logs every table up to 20, every 10th position up to 100, and every 100th beyond. The position
  // counts directory entries, so a line is skipped when a foreign or orphaned file falls on it.
  const size_t progress = n <= 20 ? 1 : n <= 100 ? 10 : 100;

  const Path tables_folder = folder / version::kTablesFolder;
  // A missing folder is made so that the listing works. If the version does list tables, the count
  // check below still fails.
  if (!QV_TRY(fs.try_exists(tables_folder))) QV_TRY_VOID(fs.create_dir_all(tables_folder));
  const std::vector<base::fs::DirEntry> listing = QV_TRY(fs.list_dir(tables_folder));

  std::vector<table::Table> tables;
  absl::flat_hash_set<uint64_t, IdHash> reopened;
  std::vector<Path> orphaned_tables;
  for (size_t i = 0; i < listing.size(); ++i) {
    const base::fs::DirEntry& entry = listing[i];
    // This comes first, so that foreign files are not held to the naming rules below.
    if (is_foreign_file_name(entry.name)) continue;
    if (!base::is_valid_utf8(entry.name)) {
      QV_ERROR(kTreeOpenTarget, "invalid table file name {}", base::utf8_lossy(entry.name));
      return unrecoverable();
    }
    const Path path = tables_folder / entry.name;
    if (entry.is_dir) {
      QV_ERROR(kTreeOpenTarget, "unexpected folder in tables folder: {}", path.string());
      return unrecoverable();
    }
    auto id = parse_file_id(entry.name);
    if (!id.ok()) {
      QV_ERROR(kTreeOpenTarget, "invalid table file name {}: {}", base::fs::quoted(entry.name), id.error().debug());
      return unrecoverable();
    }
    // An unlisted table is only remembered here; deleting it waits until the levels have been
    // rebuilt.
    auto found = listed.find(*id);
    if (found == listed.end()) {
      orphaned_tables.push_back(path);
      continue;
    }
    const ListedTable& t = found->second;
    // The level and tree id select the general options; the checksum and global seqno must come
    // from the version's entry for this table.
    table::TableOpenOptions options = config.table_open_options(t.level, tree_id);
    options.checksum = t.checksum;
    options.verify_checksum = true;
    options.global_seqno = t.global_seqno;
    tables.push_back(QV_TRY(table::Table::recover(fs, path, options)));
    reopened.insert(*id);
    if (i % progress == 0) QV_DEBUG(kTreeOpenTarget, "Recovered {}/{} tables", i, n);
  }
  // Extra files were set aside above, so a smaller count means that a listed table has no file:
  // with 3 listed and 2 reopened, data is missing and the open must fail.
  if (reopened.size() < n) {
    QV_ERROR(kTreeOpenTarget, "Recovered less tables than expected: {}", id_list(listed));
    return unrecoverable();
  }
  QV_DEBUG(kTreeOpenTarget, "Successfully recovered {} tables", tables.size());

  std::vector<vlog::BlobFileEntry> blob_entries;
  blob_entries.reserve(recovery.blob_files.size());
  for (const version::RecoveredBlobFile& b : recovery.blob_files) blob_entries.push_back({b.id, b.checksum});
  vlog::RecoveredBlobFiles blob_files = QV_TRY(vlog::recover_blob_files(
      fs, folder / version::kBlobsFolder, blob_entries, tree_id, config.descriptor_table()));

  version::Version version = QV_TRY(version::recover_levels(recovery, tables, blob_files.reopened));

  // This function deletes nothing before this point, so a table or blob file that fails to open
  // leaves the leftovers in place.
  QV_TRY_VOID(remove_stale_version_files(fs, folder, recovery.id));
  for (const Path& path : orphaned_tables) {
    QV_DEBUG(kTreeOpenTarget, "Deleting orphaned table {}", path.string());
    QV_TRY_VOID(fs.remove_file(path));
  }
  for (const Path& path : blob_files.orphaned) {
    QV_DEBUG(kTreeOpenTarget, "Deleting orphaned blob file {}", path.string());
    QV_TRY_VOID(fs.remove_file(path));
  }

  const Path version_path = folder / version::version_file_name(recovery.id);
  auto toc = vxa::ArchiveReader::open(fs, version_path);
  if (!toc.ok()) return LsmTreeError(toc.error());
  const version::Manifest manifest = QV_TRY(version::read_manifest(fs, version_path, *toc));
  if (manifest.format_version != version::kFormatVersion)
    return LsmTreeError(LsmTreeError::InvalidVersion{manifest.format_version});
  const version::TreeType asked = requested_tree_type(config);
  if (manifest.tree_type != asked) {
    QV_ERROR(kTreeOpenTarget,
             "Tried to open a {}Tree, but the existing tree is of type {}Tree. This indicates a misconfiguration "
             "or corruption.",
             version::debug_name(asked), version::debug_name(manifest.tree_type));
    return unrecoverable();
  }

  // New table ids start one above the highest listed one: tables 3, 7 and 5 give 8, and no tables
  // give 1. Orphans do not count, because their files were deleted above and cannot clash with a
  // reused id.
  uint64_t table_id_start = 1;
  for (const auto& [id, t] : listed) table_id_start = std::max(table_id_start, id + 1);
  return std::make_shared<TreeInner>(fs, tree_id, std::move(config), std::move(version), table_id_start);
}

}  // namespace

// Returns the first path that shows data, or nothing. Without `created`, the version 0 file is
// ignored: create_new writes it for an empty tree, so on its own it may come from a creation that
// never finished.
TreeResult<std::optional<Path>> Tree::find_tree_data(base::fs::FileSystem& fs, const Path& folder, bool created) {
  for (const base::fs::DirEntry& entry : QV_TRY(base::fs::list_dir_if_present(fs, folder))) {
    if (is_version_file_name(entry.name) && (created || entry.name != version::version_file_name(0)))
      return std::optional<Path>(folder / entry.name);
    if (entry.name != version::kTablesFolder && entry.name != version::kBlobsFolder) continue;
    if (!entry.is_dir) continue;  // creating the tree fails on it anyway
    // An empty folder is no evidence of data, nor is one with only foreign files; a single other
    // entry is enough.
    for (const base::fs::DirEntry& inside : QV_TRY(fs.list_dir(folder / entry.name)))
      if (!is_foreign_file_name(inside.name)) return std::optional<Path>(folder / entry.name / inside.name);
  }
  return std::optional<Path>();
}

TreeResult<Tree> Tree::open(base::fs::FileSystem& fs, Config config) {
  const Path folder = config.path();
  QV_DEBUG(kTreeOpenTarget, "Opening LSM-tree at {}", folder.string());
  // Checked before the pointer, so a folder with the old marker is refused whatever else it holds.
  if (QV_TRY(fs.try_exists(folder / kLegacyMarker))) {
    QV_ERROR(kTreeOpenTarget,
             "It looks like you are trying to open a V1 database - the database needs a manual migration, however a "
             "migration tool is not provided, as V1 is extremely outdated.");
    return LsmTreeError(LsmTreeError::InvalidVersion{1});
  }
  if (QV_TRY(fs.try_exists(folder / version::kCurrentFileName))) return Tree(QV_TRY(recover(fs, std::move(config))));
  // Created anew, such a folder would lose what its tables hold, and its next recovery would
  // delete them as orphans.
  if (const std::optional<Path> data = QV_TRY(find_tree_data(fs, folder))) {
    QV_ERROR(kTreeOpenTarget, "Refusing to open the LSM-tree at {}: it has no current version pointer, but {} holds data of one",
             folder.string(), data->string());
    return unrecoverable();
  }
  return create(fs, std::move(config));
}

// The version is persisted before the tree object exists, so a failed write returns no tree and
// uses up no tree id. Table ids start at 0 here, while a recovered tree starts at 1 or higher.
TreeResult<Tree> Tree::create_new(base::fs::FileSystem& fs, Config config) {
  version::Version version(0, requested_tree_type(config));
  QV_TRY_VOID(version.persist(fs, config.path()));
  return Tree(std::make_shared<TreeInner>(fs, next_tree_id(), std::move(config), std::move(version), 0));
}

}  // namespace tavek::tree
