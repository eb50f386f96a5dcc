/*
 * Carries a merge's output from an open table writer to an installed version. The setup function
 * picks the table options and creates the writer; StandardCompaction feeds it item by item, and
 * its finish closes the writer, opens the written tables and passes them to install_merge. That
 * function, which the relocating flavour uses too, swaps the tables in the newest version and only
 * then marks old files deleted. An error before the swap therefore returns with the old files
 * unmarked.
 */
#include "tavek/tree/compaction/output_writer.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/platform.h"
#include "tavek/tree/version/version_file.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::compaction {

namespace {

constexpr std::string_view kOutputWriterTarget = "tavek_tree::compaction::flavour";

}  // namespace

table::TableWriteOptions compaction_write_options(const Config& config, const version::Version& version,
                                                  const CompactionInput& input) {
  table::TableWriteOptions options = config.table_options(input.canonical_level);
  // Tested against the version's own level count: with 7 levels only dest_level 6 is the last. The
  // canonical level plays no part here.
  const bool last_level = input.dest_level + size_t(1) == version.levels().size();
  options.bloom_policy = last_level && config.expect_point_read_hits
                             ? table::BloomConstructionPolicy::bits_per_key(0.0f)
                             : config.filter_policy().get(input.dest_level).bloom_policy();
  return options;
}

TreeResult<table::MultiWriter> compaction_writer_setup(base::fs::FileSystem& fs, const Config& config,
                                                       SequenceNumberCounter table_ids,
                                                       const version::Version& version,
                                                       const CompactionInput& input, uint64_t mvcc_gc_watermark) {
  const table::TableWriteOptions options = compaction_write_options(config, version, input);
  QV_DEBUG(kOutputWriterTarget,
           "Compacting tables {} into L{} (canonical L{}), target_size={}, data_block_restart_interval={}, "
           "index_block_restart_interval={}, data_block_size={}, data_block_compression={}, "
           "index_block_compression={}, mvcc_gc_watermark={}",
           input.table_ids.debug(), input.dest_level, input.canonical_level, input.target_size,
           options.data_restart_interval, options.index_restart_interval, options.data_block_size,
           debug_name(options.data_compression), debug_name(options.index_compression), mvcc_gc_watermark);
  return table::MultiWriter::create(fs, config.path() / version::kTablesFolder, std::move(table_ids),
                                    input.target_size, input.dest_level, options);
}

StandardCompaction::StandardCompaction(table::MultiWriter writer, std::vector<table::Table> inputs)
    : writer_(std::move(writer)), started_at_nanos_(base::platform::monotonic_nanos()), inputs_(std::move(inputs)) {}

TreeResult<void> StandardCompaction::write(InternalValue item) {
  // Decoded before the write because the write moves the item away. A value that does not decode
  // ends the call with no item written.
  std::optional<vlog::BlobIndirection> indirection;
  if (item.value_type() == ValueType::Indirection) {
    TreeResult<vlog::BlobIndirection> decoded = vlog::BlobIndirection::decode(item.value.view());
    if (!decoded.ok()) return std::move(decoded).error();
    indirection = *decoded;
  }
  if (TreeResult<void> r = writer_.write(std::move(item)); !r.ok()) return r;
  // Comes after the write has succeeded, so a failed write registers no blob.
  if (indirection) writer_.register_blob_indirection(*indirection);
  return {};
}

std::vector<table::Table> StandardCompaction::take_inputs() { return std::exchange(inputs_, {}); }

TreeResult<void> StandardCompaction::finish(SuperVersions& history, const CompactionOptions& options,
                                            const CompactionInput& input, const vlog::FragmentationMap& diff,
                                            std::vector<vlog::BlobFile> filter_blob_files) {
  QV_DEBUG(kOutputWriterTarget, "Compaction done in {}",
           base::log::duration_debug(std::chrono::nanoseconds(base::platform::monotonic_nanos() - started_at_nanos_)));
  const Config& config = *options.config;
  // Taken out before *this is moved below, because finish_compaction_writer clears whatever inputs
  // it is handed and install_merge still has to mark these tables deleted.
  std::vector<table::Table> inputs = take_inputs();
  std::vector<table::Table> output =
      QV_TRY(finish_compaction_writer(std::move(*this), config, options.tree_id, input.canonical_level));
  return install_merge(history, options, input, diff, std::move(inputs), std::move(output), filter_blob_files, {});
}

TreeResult<void> install_merge(SuperVersions& history, const CompactionOptions& options, const CompactionInput& input,
                               const vlog::FragmentationMap& diff, std::vector<table::Table> inputs,
                               std::vector<table::Table> output, std::span<const vlog::BlobFile> new_blob_files,
                               std::vector<vlog::BlobFile> retired) {
  // Judged by the statistics as they stand, before this merge's diff.
  const version::Version& newest = history.newest().version;
  std::vector<uint64_t> retired_ids;
  for (const vlog::BlobFile& f : retired) retired_ids.push_back(f.id());
  for (const auto& [id, file] : newest.blob_files()) {
    const vlog::FragmentationEntry* e = newest.gc_stats().get(id);
    // A file goes only when its stale bytes equal its whole uncompressed size: with 1000 bytes, an
    // entry of 1000 drops it and 999 keeps it. No entry means nothing is recorded as stale, so the
    // file stays.
    if (!e || e->bytes != file.uncompressed_size()) continue;
    // A relocated file can also be wholly stale already; without this test its id would be listed
    // twice and the file marked twice.
    if (std::find(retired_ids.begin(), retired_ids.end(), id) != retired_ids.end()) continue;
    retired.push_back(file);
    retired_ids.push_back(id);
  }
  const std::vector<uint64_t> input_ids = input.table_ids.sorted();

  // Moves the output tables into the new version, so it is good for a single run.
  auto edit = [&](SuperVersion& next) -> TreeResult<void> {
    next.version = next.version.with_merge(input_ids, std::move(output), input.dest_level,
                                           diff.empty() ? nullptr : &diff, new_blob_files, retired_ids);
    return {};
  };
  const Config& config = *options.config;
  // newest refers into history, which this call changes, so what is needed from it has been copied
  // into retired and retired_ids by now. On failure the early return skips the marking below.
  QV_TRY_VOID(history.upgrade_version(*options.fs, config.path(), edit, options.seqno, options.visible_seqno));

  for (table::Table& t : inputs) t.mark_deleted();
  inputs.clear();
  for (const vlog::BlobFile& f : retired) f.mark_deleted();
  return {};
}

TreeResult<std::vector<table::Table>> finish_compaction_writer(StandardCompaction state, const Config& config,
                                                               uint64_t tree_id, uint8_t pin_level) {
  // Folder and file system are read first because finish consumes the writer.
  const base::fs::Path folder = state.writer_.folder();
  base::fs::FileSystem& fs = state.writer_.file_system();
  const table::TableOpenOptions options = config.table_open_options(pin_level, tree_id);
  TreeResult<std::vector<table::FinishedTable>> finished = std::move(state.writer_).finish();
  // Placed before the error check so that both outcomes drop the inputs. The finish methods of
  // both flavours take them out beforehand, so for them the vector is already empty.
  state.inputs_.clear();
  if (!finished.ok()) return std::move(finished).error();
  return table::open_finished_tables(fs, folder, *finished, options);
}

}  // namespace tavek::tree::compaction
