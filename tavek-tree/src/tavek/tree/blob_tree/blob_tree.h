// BlobTree: a tree with key-value separation. Values of at least the separation threshold of
// its KvSeparationOptions live in blob files under "blobs" in the tree folder; the tables hold
// in their place an Indirection item whose value is the encoded BlobIndirection. Everything
// else (memtables, tables, versions, snapshots, writes, rotation, counters, compaction) is the
// ordinary tree, called the index tree here, reached through index(). Its versions list the
// blob files, which belong to versions exactly like tables.
//
// A BlobTree is a shared handle: copies are the same tree, which lives as long as its index
// tree. Any number of threads may use one at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/fs/file_system.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/config.h"
#include "tavek/tree/error.h"
#include "tavek/tree/merge/gc_stream.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/tree.h"
#include "tavek/tree/value.h"
#include "tavek/tree/version/version.h"
#include "tavek/tree/vlog/blob_file.h"

namespace tavek::tree::blob_tree {

class BlobTree {
 public:
  // Opens the index tree in `config.path()` (Tree::open: created or recovered, its blob files
  // reopened), creates "blobs" with any missing parent (an existing folder is fine), and sets
  // the index tree's blob file id counter to one above the largest blob file id the current
  // version lists, or 0 when it lists none (files of other ids in the folder were orphans,
  // which the open removed).
  // Error: Tree::open's; Io when the folder cannot be created (the index tree is released).
  // Stops: "kv separation options should exist" when `config` has none.
  static TreeResult<BlobTree> open(base::fs::FileSystem& fs, Config config);

  // The user value of the newest version of `user_key` below `seqno`, nothing when there is
  // none or it is a tombstone (no blob file is touched then): the SuperVersion of `seqno` is
  // taken under the history's read lock, which is released before anything is read; a
  // separated value is read from its blob file in that SuperVersion's version.
  // Error: the table reads'; resolve_value's.
  TreeResult<std::optional<Slice>> get(base::ByteView user_key, uint64_t seqno) const;

  // The user value behind `item`: its own value unless it is an Indirection, else the blob it
  // points at, from the block cache or read (and verified) from the blob file that `version`
  // lists, through the tree's descriptor table when it has one.
  // Error: Io UnexpectedEof "could not read byte" for a value that ends inside the encoded
  // indirection (BlobIndirection::decode's errors); the blob read's (Io, ChecksumMismatch,
  // Decompress); Unrecoverable after ERROR "value handle ({key:?} => {vhandle:?}) did not
  // match any blob - this is a bug; version={id}" (target tavek_tree::blob_tree) when
  // `version` lists no blob file of the handle's id.
  static TreeResult<Slice> resolve_value(uint64_t tree_id, const base::fs::Path& blob_folder, cache::Cache& cache,
                                         const version::Version& version, const InternalValue& item);
  // resolve_value with this tree's id, blob folder and block cache.
  TreeResult<Slice> resolve_value(const version::Version& version, const InternalValue& item) const;
  // An item of a scan over `version` (the version of the SuperVersion the scan reads) as its
  // key and user value; an error item passes through unchanged.
  // Error: as resolve_value.
  TreeResult<std::pair<Slice, Slice>> resolve_item(TreeResult<InternalValue> item,
                                                   const version::Version& version) const;

  // What a flush of this tree wrote: the opened level-0 tables and the blob files they point
  // into, each in writing order.
  struct FlushOutput {
    std::vector<table::Table> tables;
    std::vector<vlog::BlobFile> blob_files;
  };

  // Tree::flush with key-value separation: the sealed memtables of the newest SuperVersion are
  // captured as Tree::capture_sealed does (the same GC rule at `gc_watermark`), written by
  // flush_to_tables, and registered through the index tree's register_tables as one new
  // level-0 run together with the blob files, removing exactly those memtables. `lock` proves
  // the caller holds the index tree's flush lock. Result the summed approximate sizes of the
  // flushed memtables; nothing (and nothing written) when there is no sealed memtable.
  // Error: flush_to_tables' or register_tables'; nothing is registered then, the sealed
  // memtables stay, and the files written so far are left for the next open to remove.
  // Stops: "policy should not be empty"; "lock is poisoned".
  TreeResult<std::optional<uint64_t>> flush(const Tree::FlushLock& lock, uint64_t gc_watermark) const;

  // Writes `stream` into level-0 tables in "tables" (Config::table_options(0), a new table each
  // 64 MiB) and blob files in "blobs" (ids from the index tree's blob file id counter, the
  // options' compression, a new file once one holds the options' file target size): a value
  // of at least the separation threshold goes to a blob file, with the item's key and seqno,
  // and the table gets an Indirection item (same key and seqno) pointing at it, counted
  // towards the table's linked blob files; tombstones and shorter values go to the table as
  // they are. The blob writer is finished first (a file that received no blob is removed),
  // then the table writer; the tables are opened with Config::table_open_options(0, id).
  // Events: DEBUG (target tavek_tree::blob_tree) "Flushing memtable(s) and performing key-value
  // separation, data_block_restart_interval={}, index_block_restart_interval={},
  // data_block_size={}, data_block_compression={}, index_block_compression={}", "=> to
  // table(s) in {quoted folder}", "=> to blob file(s) at {quoted folder}", and "Flushed
  // memtable(s) in {duration}".
  // Error: the stream's first error item; the table or blob writer's (create, write, finish);
  // the first failing table open. The files written stay. Stops: "policy should not be empty";
  // "Ran out of sequence numbers"; Ingestion::write's key and value limits.
  TreeResult<FlushOutput> flush_to_tables(merge::GcStream<merge::MemtableSource> stream) const;

  // The index tree: writes, deletions, rotation, counters, locks and compaction go there.
  const Tree& index() const { return index_; }
  // The absolute path of "blobs" inside the tree folder.
  const base::fs::Path& blob_folder() const { return *blob_folder_; }
  const Config& config() const { return index_.config(); }
  // REQUIRES: the configuration holds them (every BlobTree's does).
  const KvSeparationOptions& kv_separation_options() const { return *index_.config().kv_separation_options; }

 private:
  BlobTree(Tree index, std::shared_ptr<const base::fs::Path> blob_folder)
      : index_(std::move(index)), blob_folder_(std::move(blob_folder)) {}

  Tree index_;
  std::shared_ptr<const base::fs::Path> blob_folder_;
};

}  // namespace tavek::tree::blob_tree
