// The output side of a merge: the table writer a compaction writes into, set up from the
// per-level settings of the configuration, and the standard flavour around it, which writes
// every merged item and, at the end, finishes the writer, opens what it wrote and installs it.
//
// Settings come from two levels: the canonical level gives every table setting (block size,
// restart intervals, compressions, hash ratio, partitioning, pinning), so that a young tree
// compacting straight into its last level writes as its first level would; only the bloom
// filter follows the physical destination level, where point reads will meet the tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/fs/file_system.h"
#include "tavek/tree/compaction/choice.h"
#include "tavek/tree/compaction/flavour.h"
#include "tavek/tree/config.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/table/multi_writer.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/version/version.h"

namespace tavek::tree::compaction {

// The options the output tables of `input` are written with: Config::table_options at
// `canonical_level`, with the bloom policy of `filter_policy` at `dest_level`, or no filter
// (BitsPerKey 0.0) when `dest_level` is the version's last level and
// `expect_point_read_hits` is set.
// Stops: "policy should not be empty"; "compression policy entry should be 0 or 1".
table::TableWriteOptions compaction_write_options(const Config& config, const version::Version& version,
                                                  const CompactionInput& input);

// Creates the MultiWriter of a merge in the folder "tables" of the configuration's path, with
// table ids from `table_ids`, closing tables at `input.target_size`, recording `dest_level`
// in them, written with compaction_write_options. Emits DEBUG "Compacting tables {ids} into
// L{dest} (canonical L{canonical}), target_size=..., data_block_restart_interval=...,
// index_block_restart_interval=..., data_block_size=..., data_block_compression=...,
// index_block_compression=..., mvcc_gc_watermark=..." (target
// tavek_tree::compaction::flavour).
// Error: MultiWriter::create's (creating the first table file).
// Stops: as compaction_write_options.
TreeResult<table::MultiWriter> compaction_writer_setup(base::fs::FileSystem& fs, const Config& config,
                                                       SequenceNumberCounter table_ids,
                                                       const version::Version& version,
                                                       const CompactionInput& input, uint64_t mvcc_gc_watermark);

// The standard flavour: the output writer, the instant it was made, and the input tables,
// held so that they stay open until the output is installed. Belongs to one thread.
class StandardCompaction final : public CompactionFlavour {
 public:
  StandardCompaction(table::MultiWriter writer, std::vector<table::Table> inputs);
  StandardCompaction(StandardCompaction&&) = default;
  StandardCompaction& operator=(StandardCompaction&&) = default;

  // Writes one merged item as the stream delivers it. An Indirection item also counts its
  // blob towards the current table's linked blob files.
  // Error: the writer's; for an Indirection whose value is no BlobIndirection, the decode
  // error (and nothing is written).
  TreeResult<void> write(InternalValue item) override;

  // Emits DEBUG "Compaction done in {}" (target tavek_tree::compaction::flavour); finishes and
  // opens the output (finish_compaction_writer, pinned as the input's canonical level); then
  // install_merge with the filter's blob files as the new ones and nothing else retired.
  // Error: finish_compaction_writer's or install_merge's; nothing is marked deleted then.
  TreeResult<void> finish(SuperVersions& history, const CompactionOptions& options, const CompactionInput& input,
                          const vlog::FragmentationMap& diff, std::vector<vlog::BlobFile> filter_blob_files) override;

  // The input tables, handed over (none remain here).
  std::vector<table::Table> take_inputs();
  // Monotonic nanoseconds when this state was made.
  uint64_t started_at_nanos() const { return started_at_nanos_; }

 private:
  friend TreeResult<std::vector<table::Table>> finish_compaction_writer(StandardCompaction state,
                                                                        const Config& config, uint64_t tree_id,
                                                                        uint8_t pin_level);
  table::MultiWriter writer_;
  uint64_t started_at_nanos_;
  std::vector<table::Table> inputs_;
};

// The end of every flavour's finish: through upgrade_version with the options' seqno counters,
// installs the newest Version of `history` with `input`'s tables replaced by `output` at its
// dest_level, `diff` merged (none when empty), `new_blob_files` added, and dropped: the
// `retired` blob files and every other blob file that the newest Version's GC statistics show
// wholly stale (as they stand before `diff`). Then marks the `inputs` tables and the dropped
// blob files deleted: each file goes with its last holder (older SuperVersions, readers).
// REQUIRES: the caller holds the compaction_state mutex and `history` locked for writing.
// Error: the upgrade's (the version's persist); nothing is marked deleted then.
TreeResult<void> install_merge(SuperVersions& history, const CompactionOptions& options, const CompactionInput& input,
                               const vlog::FragmentationMap& diff, std::vector<table::Table> inputs,
                               std::vector<table::Table> output, std::span<const vlog::BlobFile> new_blob_files,
                               std::vector<vlog::BlobFile> retired);

// Finishes the writer and opens every table it wrote, in the order written, from the writer's
// folder with its checksum, global sequence number 0, `tree_id`, the configuration's block
// cache and descriptor table, and index and filter pinning from the configuration's pinning
// policies at `pin_level` (the flavour passes the input's canonical level). The input tables
// still held are released on every path. An empty merge gives no table and leaves no file.
// Error: the writer's finish or the first failing open; tables opened so far are released,
// and every written file stays for the tree's orphan cleanup.
// Stops: "policy should not be empty".
TreeResult<std::vector<table::Table>> finish_compaction_writer(StandardCompaction state, const Config& config,
                                                               uint64_t tree_id, uint8_t pin_level);

}  // namespace tavek::tree::compaction
