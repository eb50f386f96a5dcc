/*
 * Loads ordered pairs into a blob tree by splitting them over two writers that work on the same
 * index tree: long values go to blob files, and short values and pointers go to tables. One caller
 * runs create, then write for each pair, then finish, which empties the memtables, closes both
 * writers and installs their output together.
 */
#include "tavek/tree/blob_tree/ingestion.h"

#include <vector>

#include "base/stop.h"

namespace tavek::tree::blob_tree {

namespace {

constexpr const char* kBlobIngestionTarget = "tavek_tree::blob_tree::ingest";

}  // namespace

TreeResult<BlobIngestion> BlobIngestion::create(const BlobTree& tree) {
  QV_CHECK(tree.config().kv_separation_options.has_value(), "kv separation options should exist");
  const KvSeparationOptions& kv = tree.kv_separation_options();
  Ingestion tables = QV_TRY(Ingestion::create(tree.index()));
  vlog::BlobWriterOptions options;
  options.target_size = kv.file_target_size;
  options.mode.compression = kv.compression;
  TreeInner& inner = tree.index().inner();
  vlog::BlobFileMultiWriter blobs = QV_TRY(vlog::BlobFileMultiWriter::create(
      inner.fs, inner.blob_file_id_counter, tree.blob_folder(), tree.index().id(), tree.config().descriptor_table(),
      options));
  return BlobIngestion(tree, std::move(tables), std::move(blobs));
}

TreeResult<void> BlobIngestion::write(base::ByteView key, base::ByteView value) {
  // Runs before either writer is touched, so a key out of order never gets a blob record.
  check_ingestion_order(last_key_, key);
  // The comparison is strict: with a threshold of 1024, a value of 1023 bytes stays inline and one
  // of 1024 goes to a blob file.
  if (value.size() < tree_.kv_separation_options().separation_threshold) {
    QV_TRY_VOID(tables_.write(key, value));
  } else {
    // The blob goes first because the indirection is built from the handle this returns.
    const vlog::ValueHandle handle = QV_TRY(blobs_.write(key, 0, value));
    QV_TRY_VOID(tables_.write_indirection(key, vlog::BlobIndirection{handle, uint32_t(value.size())}));
  }
  last_key_.emplace(key.begin(), key.end());
  return {};
}

TreeResult<void> BlobIngestion::finish() && {
  const Tree& index = tree_.index();
  // Held to the end (lock order: tavek/tree/lock_order.h, row 7).
  const Tree::FlushLock flush_lock = index.get_flush_lock();
  // The blob tree's own flush, so that long values written before keep their separation.
  index.rotate_memtable();
  QV_TRY_VOID(tree_.flush(flush_lock, 0));
  const std::vector<vlog::BlobFile> blob_files = QV_TRY(std::move(blobs_).finish());
  const std::vector<table::FinishedTable> tables = QV_TRY(std::move(tables_).finish_writer());
  return Ingestion::install(index, tables, std::span<const vlog::BlobFile>(blob_files), kBlobIngestionTarget);
}

}  // namespace tavek::tree::blob_tree
