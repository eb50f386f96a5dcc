// Table: an open table file, shared by reference counting between versions, iterators and
// compactions, and immutable once opened. Opening (recover) reads the archive's trailer and
// table of contents, the META block, the block index and the filter top level, and
// optionally pins the index and the filter; point reads (get) go through the filter, the
// block index and one data block in the common case, every block through the block cache.
//
// A table marked deleted removes its file, and its descriptor table entry, when its last
// holder releases it.
//
// Safe to share between threads: it holds no lock; the block cache and the descriptor table
// are internally synchronised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/fs/file_system.h"
#include "tavek/tree/bound.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/cache/descriptor_table.h"
#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/table/block_index.h"
#include "tavek/tree/table/block_loader.h"
#include "tavek/tree/table/global_id.h"
#include "tavek/tree/table/linked_blob_file.h"
#include "tavek/tree/table/regions.h"
#include "tavek/tree/table/table_meta.h"
#include "tavek/tree/value.h"

namespace tavek::tree::table {

// How a table is opened; the pin flags come from the tree's per-level pinning policies.
struct TableOpenOptions {
  Checksum checksum;              // the writer's XXH3-128 of the file; kept, and verified when asked
  // Set: the whole file's XXH3-128 must equal `checksum` before anything else is read (one
  // sequential read of the file). It covers the sections no block checksum does
  // ("linked_blob_files", "table_version") and blocks swapped between places.
  bool verify_checksum = false;
  uint64_t global_seqno = 0;      // added to every sequence number read (0 for ordinary tables)
  uint64_t tree_id = 0;
  std::shared_ptr<cache::Cache> cache;                        // REQUIRES: not null
  std::shared_ptr<cache::DescriptorTable> descriptor_table;   // null: the table keeps its own file
  bool pin_filter = false;
  bool pin_index = false;
};

class TableInner;
class TableRange;

class Table {
 public:
  // Opens the table file at `path`. Emits DEBUG "Recovering table from file {}" and, on
  // success, DEBUG "Recovered table #{} from {}" (target tavek_tree::table).
  // The index form: Partitioned when the file has an "index" section, else Full when
  // `pin_index`, else VolatileFull. A "filter_tli" section is always kept in memory; the
  // "filter" block is kept when `pin_filter` and there is no "filter_tli".
  // Error: Io when the file cannot be opened or read; ChecksumMismatch {got, expected} when
  // `verify_checksum` is set and the file's XXH3-128 differs; the archive's errors (converted as
  // LsmTreeError says); TableRegions::from_toc's; TableMeta::load's; the block reads' (see
  // load_block). Nothing stays open or cached after a failure.
  static TreeResult<Table> recover(base::fs::FileSystem& fs, const std::filesystem::path& path,
                                   const TableOpenOptions& options);

  // The newest entry of `user_key` visible at `seqno` (sequence number below seqno minus the
  // global sequence number), tombstones included, with the global sequence number added to
  // its sequence number; nothing when the table has none. `key_hash` is filter_key_hash of
  // the key (computed once per read for all tables).
  // Error: the block reads' (load_block).
  // Stops: "not implemented: unpinned filter TLI not supported" (never for a recovered table).
  TreeResult<std::optional<InternalValue>> get(base::ByteView user_key, uint64_t seqno, uint64_t key_hash) const;

  GlobalTableId global_id() const;
  uint64_t id() const;
  const TableMeta& meta() const;
  const TableRegions& regions() const;
  const BlockIndex& block_index() const;
  const std::filesystem::path& path() const;
  Checksum checksum() const;
  uint64_t global_seqno() const;
  // The context a block read of this table needs (load_block, BlockIndexIter).
  const ReadContext& read_context() const;

  // Marks the table deleted: its file goes when the last holder releases it.
  void mark_deleted() const;
  bool is_deleted() const;

  // The "linked_blob_files" entries in stored order; nothing when the table has no such
  // section. Error: the read's; Io UnexpectedEof "failed to fill whole buffer" when the
  // section is shorter than its count says; Io InvalidInput "linked_blob_files is longer than
  // its count says" when bytes follow the last entry (the section has no checksum of its own,
  // so its length must agree with its count exactly).
  TreeResult<std::optional<std::vector<LinkedBlobFile>>> list_blob_file_references() const;
  // The summed on-disk bytes of the linked blob files (0 without the section), computed once
  // per open table. Error as list_blob_file_references (nothing is cached then).
  TreeResult<uint64_t> linked_blob_bytes() const;

  // The entries whose user keys lie within the bounds, as an item stream over this table
  // (see table_range.h, which callers include). Reads nothing until its first step.
  TableRange range(Bound<Slice> lower, Bound<Slice> upper) const;

  // Whether the key range [key#min, key#max] meets the range (start, end).
  bool overlaps_bounds(const Bound<Slice>& start, const Bound<Slice>& end) const;

  // Holders share one open table.
  long use_count() const { return inner_.use_count(); }

 private:
  explicit Table(std::shared_ptr<TableInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<TableInner> inner_;
};

}  // namespace tavek::tree::table
