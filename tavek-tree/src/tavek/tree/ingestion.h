// Ingestion: loads key/value pairs given in strictly ascending key order straight into new
// table files of a tree, past its memtables (and the database's journal), and then makes all of
// them visible at once as one new run in level 0. Every item is stored with sequence number 0;
// the one sequence number G that orders the ingestion against other writes is drawn when it
// finishes and becomes the tables' global seqno, so a read at snapshot S sees the ingested
// items exactly when S > G.
//
// Calling order: create, any number of writes with strictly ascending keys, finish once.
// Released unfinished, an ingestion registers nothing: the table files it started stay on disk,
// listed by no version, until the tree's recovery removes them. One thread drives an ingestion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "tavek/tree/error.h"
#include "tavek/tree/table/multi_writer.h"
#include "tavek/tree/tree.h"
#include "tavek/tree/vlog/blob_file.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree {

namespace blob_tree {
class BlobIngestion;
}

// Stops: "next key in ingestion must be greater than last key" unless `key` sorts after
// `last_key` (bytes compared unsigned, a proper prefix first); nothing before the first key.
void check_ingestion_order(const std::optional<base::Bytes>& last_key, base::ByteView key);

class Ingestion {
 public:
  static constexpr uint64_t kTargetTableSize = 64 * 1024 * 1024;
  // The level recorded as the tables' "initial_level"; they are registered in level 0.
  static constexpr uint8_t kRecordedLevel = 6;
  // The level whose settings the tables are written with.
  static constexpr uint8_t kSettingsLevel = 1;

  // Starts the first table file in the tree's "tables" folder, with the configuration's
  // level-1 table options (no bloom filter when `expect_point_read_hits` is set). Emits DEBUG
  // "Ingesting into tables in {folder}" (target tavek_tree::tree::ingest).
  // Error: MultiWriter::create's. Stops: "policy should not be empty"; "Ran out of sequence
  // numbers".
  static TreeResult<Ingestion> create(const Tree& tree);

  Ingestion(Ingestion&&) noexcept = default;
  Ingestion& operator=(Ingestion&&) noexcept = default;

  // Appends (key, value) as a Value item with sequence number 0.
  // Error: the table writer's. The last key stays as it was, and the ingestion refuses every
  // later write and its finish with the same error (the table being written may be torn).
  // Stops: "next key in ingestion must be greater than last key" unless `key` sorts after the
  // last key accepted (bytes compared unsigned, a proper prefix first); then, in this order,
  // "keys can be 65535 bytes in length", "key may not be empty", "values can be 2^32 bytes in
  // length".
  TreeResult<void> write(base::ByteView key, base::ByteView value);
  // The same for a value kept in a blob file: an Indirection item whose value is the encoded
  // indirection, counted towards the current table's linked blob files.
  TreeResult<void> write_indirection(base::ByteView key, const vlog::BlobIndirection& indirection);

  // Without any accepted write: TRACE "No data written to Ingestion, returning early" (target
  // tavek_tree::tree::ingest) and nothing else; the version stays as it was. Otherwise, holding
  // the tree's flush lock for the whole step: seals the active memtable and flushes every
  // sealed memtable (garbage-collection watermark 0), so that writes made before the
  // ingestion lie in tables older than it; finishes the table writer (INFO "Finished
  // ingestion writer"); then, under the compaction state and the version history's write
  // lock, draws G from the configuration's seqno counter, opens the written tables with
  // global seqno G (index and filter not pinned) and installs them as one new level-0 run,
  // persisted, published at G, with `visible_seqno` raised past G; runs the version history's
  // maintenance at watermark 0 (an error is WARN "Version GC failed: {error:?}" and ignored).
  // The ingestion is consumed, whatever the result.
  // Error: the earlier failed write's; the flush's; the writer's finish; opening a table; the
  // version's persist. Nothing is installed then. Stops: "Ran out of sequence numbers".
  TreeResult<void> finish() &&;

 private:
  friend class blob_tree::BlobIngestion;

  Ingestion(Tree tree, table::MultiWriter writer) : tree_(std::move(tree)), writer_(std::move(writer)) {}
  TreeResult<void> append(base::ByteView key, InternalValue item, const vlog::BlobIndirection* indirection);
  // Seals the active memtable and flushes every sealed one (Tree::flush, watermark 0), so that
  // the writes made before the ingestion lie in tables older than the ingested run.
  // REQUIRES: `held` is the tree's.
  static TreeResult<void> flush_memtables(const Tree& tree, const Tree::FlushLock& held);
  // The table writer finished: the tables it wrote, in writing order.
  TreeResult<std::vector<table::FinishedTable>> finish_writer() &&;
  // Opens the finished tables of `tree` at a newly drawn seqno and installs them (with
  // `blob_files` when given) as a new level-0 run, then runs the maintenance, logging its
  // failure under `log_target`. REQUIRES: the tree's flush lock held by the caller.
  static TreeResult<void> install(const Tree& tree, std::span<const table::FinishedTable> tables,
                                  std::optional<std::span<const vlog::BlobFile>> blob_files,
                                  const char* log_target);

  Tree tree_;
  table::MultiWriter writer_;
  std::optional<base::Bytes> last_key_;
  std::optional<LsmTreeError> failed_;
};

}  // namespace tavek::tree
