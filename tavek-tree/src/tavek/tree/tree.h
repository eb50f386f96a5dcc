// Tree: one LSM tree in one folder. Writes go into the active memtable; sealed memtables wait
// for a flush; tables under "tables" (and blob files under "blobs") make up the persisted
// Version, which the numbered version files and "current" record. A Tree is a shared handle:
// copies are the same tree, which lives until its last handle goes. Any number of threads may
// use one tree at once.
//
// Folder layout: "current" (names the newest version file), "v" + decimal version id (one per
// published Version), "tables/" + decimal table id, "blobs/" + decimal blob file id (blob trees),
// and, only while "current" is being replaced, ".tmp" + 6 characters. A file named "version"
// marks a folder of an old format that is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/fs/file_system.h"
#include "tavek/tree/compaction/state.h"
#include "tavek/tree/config.h"
#include "tavek/tree/error.h"
#include "tavek/tree/memtable/memtable.h"
#include "tavek/tree/merge/gc_stream.h"
#include "tavek/tree/poison.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/read/key_bounds.h"
#include "tavek/tree/super_version.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/tree_iter.h"
#include "tavek/tree/value.h"
#include "tavek/tree/version/tree_type.h"
#include "tavek/tree/version/version.h"
#include "tavek/tree/vlog/blob_file.h"
#include "tavek/tree/vlog/fragmentation.h"

namespace tavek::tree {

namespace compaction {
class CompactionStrategy;
}

// The kind of tree a configuration asks for: Blob when it carries key-value separation.
version::TreeType requested_tree_type(const Config& config);

// The state every handle of one tree shares, and what flush, compaction and ingestion work on.
// Made by Tree::open; the fields never change after it (the locks guard what they hold).
struct TreeInner {
  TreeInner(base::fs::FileSystem& fs, uint64_t id, Config config, version::Version version,
            uint64_t table_id_start);
  // Emits DEBUG "Dropping TreeInner" and TRACE "Sending stop signal to compactors" (target
  // tavek_tree::tree::inner) and sets `stop_signal`. Writes nothing: what the memtables held
  // is the database's journal's to recover.
  ~TreeInner();
  TreeInner(const TreeInner&) = delete;
  TreeInner& operator=(const TreeInner&) = delete;

  base::fs::FileSystem& fs;  // REQUIRES: outlives the tree and every table it opened
  const uint64_t id;         // unique in the process
  SequenceNumberCounter memtable_id_counter;  // the next memtable id; the first memtable is 0
  SequenceNumberCounter table_id_counter;     // the next table file id
  SequenceNumberCounter blob_file_id_counter;  // the next blob file id
  const std::shared_ptr<const Config> config;
  // Set once the last handle is gone; running compactions hold a copy and give up.
  const std::shared_ptr<std::atomic<bool>> stop_signal;

  // Lock order, I/O and interpreter-lock rules of the four: see tavek/tree/lock_order.h.
  // Shared by Tree::compact, exclusive for Tree::major_compact (row 7).
  PoisonRwLock<> major_compaction_lock;
  // One flush or ingestion at a time (row 7).
  PoisonMutex<> flush_lock;
  // The hidden table set of running compactions (row 8).
  const std::shared_ptr<PoisonMutex<compaction::CompactionState>> compaction_state;
  // The SuperVersion history (row 9): read for a memtable insert or a snapshot copy, written
  // for every change of the newest entry.
  const std::shared_ptr<PoisonRwLock<SuperVersions>> version_history;
};

class Tree {
 public:
  using FlushLock = PoisonMutex<>::Guard;
  using VersionHistoryLock = PoisonRwLock<SuperVersions>::WriteGuard;

  // Opens the tree in `config.path()`: recovers it when the folder holds "current", else
  // creates it (the folder and "tables" made, every new folder synced, version 0 and "current"
  // written) unless the folder holds data of a tree (find_tree_data). Recovery reopens every table (its whole-file checksum verified against the
  // version's) and blob file the current version lists, deletes what no version refers to
  // (other version files "v" + digits, leftover ".tmp" files of the atomic rewrite, unlisted
  // table and blob files), then checks the version file's format and tree type. Deletions
  // already done stay done when a later step fails; nothing else of the tree stays open.
  // Events (target tavek_tree::tree): DEBUG "Opening LSM-tree at {}", TRACE "Creating LSM-tree
  // at {}", INFO "Recovering LSM-tree at {}", DEBUG "Recovering {n} tables from {}", DEBUG
  // "Recovered {i}/{n} tables" at listing indexes that are multiples of 1 (n <= 20), 10 (n <=
  // 100) or 100, DEBUG "Successfully recovered {count} tables", TRACE "Cleanup orphaned version
  // {name}", TRACE "Cleanup leftover temporary file {name}", DEBUG "Deleting orphaned table
  // {path}", DEBUG "Deleting orphaned blob file {path}".
  // Error InvalidVersion(1) after an ERROR event when the folder holds "version" (nothing is
  // touched); Io when probing, creating, listing or deleting fails; Unrecoverable after an
  // ERROR event for a folder without "current" that holds data ("Refusing to open the LSM-tree
  // at {folder}: it has no current version pointer, but {path} holds data of one"; nothing is
  // touched), a damaged "current" (Version::recover), a table file name that is not UTF-8 ("invalid table file name {lossy}") or
  // not a decimal u64 ("invalid table file name {quoted}: {parse error}"), a folder inside
  // "tables" ("unexpected folder in tables folder: {path}"), a table listed twice ("table #{}
  // is listed more than once in version #{}"), missing tables ("Recovered less tables than
  // expected: [{ids}]") and a tree type other than the configuration's ("Tried to open a
  // {asked}Tree, but the existing tree is of type {found}Tree. This indicates a
  // misconfiguration or corruption."); InvalidVersion(v) for a stored format other than 3; the
  // errors of reading the version, reopening tables and blob files, rebuilding the levels and
  // reading the version file's format sections, unchanged.
  static TreeResult<Tree> open(base::fs::FileSystem& fs, Config config);

  // The first entry of the tree folder `folder` that holds data of a tree beyond what creation
  // writes before "current": a version file other than the empty "v0", or an entry of "tables"
  // or "blobs" (file-manager leftovers aside). Nothing for a missing folder, or one whose
  // creation was cut short before "current". With `created`, the caller knows the tree's
  // creation finished, so that "v0" without "current" counts too: the tree's writes since lie
  // elsewhere (a database's journal), and creating it anew would orphan them. Read only.
  // Error Io when a listing fails.
  static TreeResult<std::optional<base::fs::Path>> find_tree_data(base::fs::FileSystem& fs,
                                                                  const base::fs::Path& folder, bool created = false);

  // The state of a new tree whose folders exist but hold no "current": version 0 persisted,
  // a new tree id, memtable ids from 1, table and blob file ids from 0.
  // Error: the persist's (nothing else is made).
  static TreeResult<Tree> create_new(base::fs::FileSystem& fs, Config config);

  // Writes, each into the active memtable of the newest SuperVersion under the history's
  // read lock (so no rotation seals the memtable during the insert). Result (item size,
  // memtable size after the insert), as Memtable::insert. Stops, in this order: "keys can be
  // 65535 bytes in length", "key may not be empty", "values can be 2^32 bytes in length".
  std::pair<uint64_t, uint64_t> insert(base::ByteView user_key, base::ByteView value, uint64_t seqno) const;
  std::pair<uint64_t, uint64_t> remove(base::ByteView user_key, uint64_t seqno) const;
  std::pair<uint64_t, uint64_t> remove_weak(base::ByteView user_key, uint64_t seqno) const;
  std::pair<uint64_t, uint64_t> append_entry(InternalValue entry) const;
  // Each of `entries` as append_entry, in that order, under one hold of the read lock; each
  // insert starts from the previous one's path in the memtable, so entries in InternalKey
  // order go in at the cost of a walk in order. The entries are moved from. With
  // `sole_writer` they are linked as the memtable's only writer (Memtable::insert_all).
  // REQUIRES with `sole_writer`: no other write into this tree runs at once (readers may).
  void append_entries(std::span<InternalValue> entries, bool sole_writer = false) const;

  // The value of the newest version of `user_key` below `seqno`, nothing when there is none
  // or it is a tombstone (even over older values). An Indirection's value is its encoded blob
  // reference. Error: the table reads'.
  TreeResult<std::optional<Slice>> get(base::ByteView user_key, uint64_t seqno) const;
  // The same entry whole (tombstones as nothing), read on the SuperVersion of `seqno`.
  TreeResult<std::optional<InternalValue>> get_internal_entry(base::ByteView user_key, uint64_t seqno) const;
  // A copy of the SuperVersion a read at `seqno` uses. Stops: "should always find a
  // SuperVersion".
  SuperVersion get_version_for_snapshot(uint64_t seqno) const;

  // A range read of the newest SuperVersion (see tavek/tree/tree_iter.h): the history's read
  // lock is held only while it is copied. A prefix read passes read::prefix_to_range(prefix).
  // Stops: "lock is poisoned"; "keys can be 65535 bytes in length".
  TreeIter create_range(const read::KeyBounds& range) const;

  // Flush: writes the sealed memtables of the newest SuperVersion into level-0 tables and
  // registers them as one new run of level 0, removing exactly those memtables. `lock` proves
  // the caller holds this tree's flush lock (get_flush_lock). The versions a snapshot at
  // `gc_watermark` or above cannot need are dropped: of each key the newest version and those
  // at or above the watermark are written (a WeakTombstone goes together with a Value directly
  // beneath it below the watermark); tombstones are written. The history's write lock is held
  // only while the sealed list is captured and again to register, so reads, writes and
  // rotations go on meanwhile; memtables sealed during the flush stay for the next one.
  // Result the summed approximate sizes of the flushed memtables; nothing (and nothing
  // written) when there is no sealed memtable.
  // Events: DEBUG "Flushing sealed memtables [{ids}] to table(s)" (target
  // tavek_tree::abstract_tree), then those of flush_to_tables and register_tables.
  // Error: flush_to_tables' or register_tables'; nothing is registered then, the sealed
  // memtables stay, and table files written so far are left for the next open to remove.
  // Stops: "policy should not be empty"; "lock is poisoned".
  TreeResult<std::optional<uint64_t>> flush(const FlushLock& lock, uint64_t gc_watermark) const;

  // What a flush takes from the newest SuperVersion before it writes: a copy of that entry
  // (held until the end, it keeps the captured memtables alive while the stream reads them),
  // the ids of its sealed memtables (oldest first), their summed approximate sizes, and the
  // GcStream merging them at the watermark (evict tombstones off, no observer, no filter).
  // The stream's items borrow the bytes of the memtables `held` keeps (Slice::borrow): keep
  // it until the stream and its items are gone, and copy what outlives it.
  struct SealedCapture {
    SuperVersion held;
    std::vector<uint64_t> memtable_ids;
    uint64_t size = 0;
    merge::GcStream<merge::MemtableSource> stream;
  };
  // The first steps of every flush (this tree's and the blob tree's): under the history's write
  // lock, captures the sealed memtables of the newest SuperVersion and emits DEBUG "Flushing
  // sealed memtables [{ids}] to table(s)" (target tavek_tree::abstract_tree). Nothing (and no
  // event) when there is no sealed memtable. REQUIRES: `lock` is this tree's flush lock.
  // Stops: "lock is poisoned".
  std::optional<SealedCapture> capture_sealed(const FlushLock& lock, uint64_t gc_watermark) const;

  // Writes `stream` into tables of level 0 in "tables" (ids from the tree's table id counter,
  // a new table each 64 MiB) with Config::table_options(0), and opens them with
  // Config::table_open_options(0, id()). Result the opened tables in the order written; none
  // when the stream yields nothing. Events (target tavek_tree::tree): DEBUG "Flushing
  // memtable(s) to {quoted folder}, data_block_restart_interval={}, index_block_restart_interval=
  // {}, data_block_size={}, data_block_compression={}, index_block_compression={}", DEBUG
  // "Flushed memtable(s) in {duration}".
  // Error: the stream's first error item, the writer's (create, write, finish), the first
  // failing table open; the files written stay. Stops: "policy should not be empty".
  TreeResult<std::vector<table::Table>> flush_to_tables(merge::GcStream<merge::MemtableSource> stream) const;

  // Registers `tables` (possibly none) as a new run in front of level 0, with `blob_files` and
  // the fragmentation `diff` when given, and removes the sealed memtables `memtable_ids` (in
  // that order), as one version upgrade; then runs the version GC at `gc_watermark`. Takes the
  // compaction state lock, then the history's write lock. When one of the ids is no longer a
  // sealed memtable of the newest SuperVersion (a clear or another flush removed it), nothing
  // changes and the result is success. Events (target tavek_tree::tree): TRACE "Registering
  // {n} tables, {m} blob files"; DEBUG "Not registering tables because flush task processed
  // some sealed memtables which do not exist (anymore)"; TRACE "releasing sealed memtable
  // #{id}" per removed memtable, before the upgrade's "Next version seqno={N}"; WARN "Version
  // GC failed: {error}" (the registration stands).
  // Error: the version upgrade's (nothing changed). Stops: "lock is poisoned".
  TreeResult<void> register_tables(std::vector<table::Table> tables,
                                   std::optional<std::span<const vlog::BlobFile>> blob_files,
                                   const vlog::FragmentationMap* diff, std::span<const uint64_t> memtable_ids,
                                   uint64_t gc_watermark) const;

  // Seals the active memtable (when it holds entries) and installs a new one, replacing the
  // newest SuperVersion in place (nothing written). Result the sealed memtable; null when the
  // active one was empty (then no memtable id is drawn). Emits TRACE "rotate: added memtable
  // id={} to sealed memtables". Stops: "Ran out of sequence numbers".
  std::shared_ptr<const memtable::Memtable> rotate_memtable() const;
  // When the active memtable holds entries: drops it and every sealed memtable, installing a
  // new empty one in place; emits TRACE "cleared active memtable". Otherwise nothing changes.
  // Stops: "Ran out of sequence numbers".
  void clear_active_memtable() const;
  // Empties the tree: the next SuperVersion has a new empty memtable, no sealed memtables and
  // an empty Version with the next id, persisted like any version change, at a seqno drawn
  // from the configuration's counter. Error: the persist's (the tree stays as it was).
  TreeResult<void> clear() const;

  // Compaction: one step of the compaction worker (tavek/tree/compaction/worker.h has what a
  // step does, logs and returns) under `major_compaction_lock`, which is held for the whole
  // step. `gc_watermark`: versions of a key superseded below it may be dropped. They wait for
  // that lock (and the worker for the tree's other locks), so a thread holding the
  // interpreter lock never calls them.
  //
  // One step of `strategy`, holding the lock shared: any number run at once.
  // Error: the step's, unchanged. Stops: "lock is poisoned"; the step's.
  TreeResult<void> compact(std::shared_ptr<const compaction::CompactionStrategy> strategy,
                           uint64_t gc_watermark) const;
  // Merges every table into the last level, written as tables of `target_size` bytes, holding
  // the lock exclusively: it waits until every running compact has returned (and shown its
  // inputs again), and none starts meanwhile. Emits INFO "Starting major compaction" (target
  // tavek_tree::tree) once it holds the lock. Error and stops: as compact.
  TreeResult<void> major_compact(uint64_t target_size, uint64_t gc_watermark) const;
  // The step itself, taking no lock of its own; emits DEBUG "Compaction run over" (target
  // tavek_tree::tree) when it succeeds. Error and stops: as compact.
  TreeResult<void> inner_compact(std::shared_ptr<const compaction::CompactionStrategy> strategy,
                                 uint64_t gc_watermark) const;

  std::shared_ptr<memtable::Memtable> active_memtable() const;
  // Stops: "poisoned" when the history lock is poisoned.
  version::Version current_version() const;
  size_t sealed_memtable_count() const;
  // Runs in level 0 of the current version. Stops: "poisoned".
  size_t l0_run_count() const;
  // Runs in level 0 of the current version and sealed memtables, read together under one read
  // lock without copying the version: what a database writer's stall looks at after every
  // write. Stops: "lock is poisoned".
  std::pair<size_t, size_t> l0_runs_and_sealed_memtables() const;
  // The highest seqno held by the active and sealed memtables; nothing when all are empty.
  std::optional<uint64_t> get_highest_memtable_seqno() const;
  // The highest seqno stored in the current version's tables (each table's own highest plus
  // its global seqno); nothing without tables. Stops: "poisoned".
  std::optional<uint64_t> get_highest_persisted_seqno() const;
  // The larger of the two above, or whichever exists.
  std::optional<uint64_t> get_highest_seqno() const;

  // The guards below lock what the tree holds: each is released before the tree's last handle.

  // The history, locked for writing. Stops: "lock is poisoned".
  VersionHistoryLock get_version_history_lock() const;
  // The flush lock, held for a whole flush; waits for a running one. Stops: "lock is poisoned".
  FlushLock get_flush_lock() const;
  // The same without waiting: nothing while another flush holds it. Stops: "lock is poisoned".
  std::optional<FlushLock> try_get_flush_lock() const;

  uint64_t id() const { return inner_->id; }
  const Config& config() const { return *inner_->config; }
  // What flush, compaction and ingestion work on. Valid while this handle lives.
  TreeInner& inner() const { return *inner_; }

 private:
  explicit Tree(std::shared_ptr<TreeInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<TreeInner> inner_;
};

}  // namespace tavek::tree
