// Version: which immutable files make up one tree at one moment: 7 levels of runs of tables,
// the blob files, and their GC statistics (the stale part of each blob file). A Version is a
// shared handle to immutable data and is never changed: every flush, ingestion, compaction
// step and clear builds a new one through an edit below, which shares every level, run, table
// and map it leaves untouched. Any number of threads may read one Version.
//
// Invariants: exactly 7 levels; no empty run; every table id at most once; an edited Version's
// id is its source's id + 1, its tree type the same.
//
// Run packing: every edit passes each level it rebuilds through this step when the level has
// two or more runs. Tables are visited front run first, each run's tables in order; each goes
// into the earliest output run that keeps it behind every run holding a table it overlaps (a
// new run at the back when that is the last one), so for overlapping data newer runs stay in
// front of older ones while disjoint tables are packed together. Runs are kept sorted by
// minimum key. A level of one run keeps the table order it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/fs/file_system.h"
#include "tavek/tree/error.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/version/level.h"
#include "tavek/tree/version/run.h"
#include "tavek/tree/version/tree_type.h"
#include "tavek/tree/version/version_file.h"
#include "tavek/tree/vlog/blob_file.h"
#include "tavek/tree/vlog/blob_file_map.h"
#include "tavek/tree/vlog/fragmentation.h"

namespace vxa {
class ArchiveWriter;
}

namespace tavek::tree::version {

class Version {
 public:
  static constexpr size_t kLevelCount = 7;

  // A Version of 7 empty levels, no blob files and no GC statistics.
  Version(uint64_t id, TreeType tree_type);
  // Holds what it is given. Stops: "version should have 7 levels".
  static Version from_levels(uint64_t id, TreeType tree_type, std::vector<Level> levels, vlog::BlobFileMap blob_files,
                             vlog::FragmentationMap gc_stats);

  uint64_t id() const;
  TreeType tree_type() const;
  std::span<const Level> levels() const;
  // REQUIRES: i < 7.
  const Level& level(size_t i) const { return levels()[i]; }
  const vlog::BlobFileMap& blob_files() const;
  const vlog::FragmentationMap& gc_stats() const;
  size_t table_count() const;

  // Edits: each returns a new Version (id + 1, same tree type).

  // `tables` (possibly none), in key order, become a new run in front of L0, then L0 is packed.
  // Given blob files are added (an equal id replaced); a given diff is merged into the GC
  // statistics, which are then pruned to the new blob files.
  // Stops: "L0 should always exist".
  Version with_new_l0_run(std::vector<table::Table> tables,
                          std::optional<std::span<const vlog::BlobFile>> blob_files = std::nullopt,
                          const vlog::FragmentationMap* diff = nullptr) const;

  // Removes the tables of `input_ids` from every level; `output` (if any) becomes a new run in
  // front of level `dest_level`; every level is packed. Blob files: `new_blob_files` added,
  // `dropped_blob_file_ids` removed; GC statistics: `diff` merged, pruned to the blob files.
  // Stops: "level index out of range" when dest_level >= 7.
  Version with_merge(std::span<const uint64_t> input_ids, std::vector<table::Table> output, size_t dest_level,
                     const vlog::FragmentationMap* diff, std::span<const vlog::BlobFile> new_blob_files,
                     std::span<const uint64_t> dropped_blob_file_ids) const;

  // Moves the tables of `ids` (collected in level, run, table order) as a new run in front of
  // level `dest_level`; both levels, and all others, are packed. Maps are shared.
  // Stops: "invalid table IDs" when an id is absent or repeated; "level index out of range".
  Version with_moved(std::span<const uint64_t> ids, size_t dest_level) const;

  // Removes the tables of `ids` (ids of no table are ignored). The removed tables' linked blob
  // file counters are added to the GC statistics; every blob file whose statistics then say
  // all its bytes are stale leaves the blob file map and is appended to `unreferenced`
  // (its statistics entry stays).
  // Error: reading a removed table's linked blob files; nothing is appended then.
  TreeResult<Version> with_dropped(std::span<const uint64_t> ids, std::vector<vlog::BlobFile>& unreferenced) const;

  // Persistence (version_file.h has the layout).

  // Publishes this Version in the tree folder `folder`, durably: syncs "tables" (and "blobs")
  // when the Version lists tables (blob files), so that the files it names survive a crash;
  // writes and syncs "v" + id (an existing file is replaced), hashing it while writing; syncs
  // the folder; then replaces "current" atomically. A crash at any point leaves the previous
  // current version or this one in force; a failure can leave an orphaned version file.
  // Emits TRACE "Persisting version {id} in {folder}" (target tavek_tree::version::persist).
  // Error Io: the file system's; InvalidInput "level {i} holds {n} runs, more than a version
  // file can store" (nothing written) when a level has more than 255 runs.
  TreeResult<void> persist(base::fs::FileSystem& fs, const base::fs::Path& folder) const;
  // Writes the eight sections. Error: the writer's; InvalidInput as for persist.
  base::Result<void, base::fs::IoError> encode_sections(vxa::ArchiveWriter& archive) const;

  // Reads "current" (its 25 bytes, nothing beyond) and the version file it names, after
  // checking that file against the checksum "current" holds. Emits INFO "Recovering current
  // manifest at {path}" (target tavek_tree::version::recovery).
  // Error: Io when a file cannot be opened or read, or a section ends early; the archive's
  // errors (converted as LsmTreeError says); Unrecoverable after an ERROR event "current
  // version pointer of {folder} is damaged: {what}" for a "current" shorter than 25 bytes
  // ("it holds {n} bytes, not 25"), not ending in 0 ("its last byte is {b}, not 0"), naming a
  // missing version file ("it names version #{id}, whose file is missing") or one whose
  // checksum differs ("... whose file does not match its checksum"); for a missing
  // "tables", "blob_files", "blob_gc_stats" or "tree_type" section ("{name} section not found
  // in version #{id} - maybe the file is corrupted?"), a "tables" section of other than 7
  // levels or with an empty run ("tables section of version #{id} is damaged: {what}");
  // InvalidTag(("ChecksumType", b)) for a checksum type other than 0; InvalidHeader
  // ("TreeType") for a tree type above 1. Memory set aside is bounded by the file's size.
  static TreeResult<VersionRecovery> recover(base::fs::FileSystem& fs, const base::fs::Path& folder);

  // Whether both handles share one Version.
  bool same(const Version& other) const { return inner_ == other.inner_; }

 private:
  struct Inner;
  explicit Version(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

// Builds the Version that `recovery` describes from the tables and blob files reopened for it
// (the tree's open calls this). Runs keep their stored order and are not packed; the blob file
// map holds `blob_files` (a later equal id replacing an earlier one).
// Error Unrecoverable when the recovery names a table that `tables` lacks, holds an empty run
// or other than 7 levels.
TreeResult<Version> recover_levels(const VersionRecovery& recovery, std::span<const table::Table> tables,
                                   std::span<const vlog::BlobFile> blob_files);

}  // namespace tavek::tree::version
