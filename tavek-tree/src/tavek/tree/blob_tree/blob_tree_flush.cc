// BlobTree::flush: the index tree's flush with one step exchanged, the writing, which sends
// long values to blob files and leaves indirections to them in the tables.
#include <chrono>
#include <utility>

#include "base/fs/io_error.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/stop.h"
#include "tavek/tree/blob_tree/blob_tree.h"
#include "tavek/tree/table/multi_writer.h"
#include "tavek/tree/version/version_file.h"
#include "tavek/tree/vlog/blob_file_multi_writer.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::blob_tree {

namespace {

constexpr const char* kBlobTreeFlushTarget = "tavek_tree::blob_tree";
// Flushed tables are cut at this size, as the plain tree's flush cuts them.
constexpr uint64_t kFlushTargetSize = 64ull << 20;

}  // namespace

TreeResult<std::optional<uint64_t>> BlobTree::flush(const Tree::FlushLock& lock, uint64_t gc_watermark) const {
  std::optional<Tree::SealedCapture> captured = index_.capture_sealed(lock, gc_watermark);
  if (!captured) return std::optional<uint64_t>();
  // The captured SuperVersion stays held until the end: the stream reads its memtables.
  FlushOutput output = QV_TRY(flush_to_tables(std::move(captured->stream)));
  // The ids come from the capture, not from the tree's present state: a memtable sealed while the
  // files were being written is not among them and stays for a later flush.
  QV_TRY_VOID(index_.register_tables(std::move(output.tables), std::span<const vlog::BlobFile>(output.blob_files),
                                     nullptr, captured->memtable_ids, gc_watermark));
  return std::optional<uint64_t>(captured->size);
}

// Pulls the items one by one, sends each either whole to the table writer or split between both
// writers, then finishes the writers and opens the tables. Nothing becomes visible to readers
// here; flush() registers the output afterwards.
TreeResult<BlobTree::FlushOutput> BlobTree::flush_to_tables(merge::GcStream<merge::MemtableSource> stream) const {
  const uint64_t started = base::platform::monotonic_nanos();
  const Config& config = index_.config();
  TreeInner& inner = index_.inner();
  const base::fs::Path folder = config.path() / version::kTablesFolder;
  const table::TableWriteOptions options = config.table_options(0);
  QV_DEBUG(kBlobTreeFlushTarget,
           "Flushing memtable(s) and performing key-value separation, data_block_restart_interval={}, "
           "index_block_restart_interval={}, data_block_size={}, data_block_compression={}, "
           "index_block_compression={}",
           options.data_restart_interval, options.index_restart_interval, options.data_block_size,
           debug_name(options.data_compression), debug_name(options.index_compression));
  QV_DEBUG(kBlobTreeFlushTarget, "=> to table(s) in {}", base::fs::quoted(folder.string()));
  QV_DEBUG(kBlobTreeFlushTarget, "=> to blob file(s) at {}", base::fs::quoted(blob_folder_->string()));

  // Declared outside the block because they outlive the writers, which are destroyed at its end,
  // before the tables are opened.
  std::vector<table::FinishedTable> finished;
  FlushOutput output;
  {
    table::MultiWriter tables = QV_TRY(
        table::MultiWriter::create(inner.fs, folder, inner.table_id_counter, kFlushTargetSize, 0, options));
    QV_CHECK(config.kv_separation_options.has_value(), "kv separation options should exist");
    const KvSeparationOptions& kv = *config.kv_separation_options;
    vlog::BlobWriterOptions blob_options;
    blob_options.target_size = kv.file_target_size;
    blob_options.mode.compression = kv.compression;
    // Ids are drawn from the counter that open() set above the listed files, so new files do not
    // collide with those.
    vlog::BlobFileMultiWriter blobs = QV_TRY(vlog::BlobFileMultiWriter::create(
        inner.fs, inner.blob_file_id_counter, *blob_folder_, inner.id, config.descriptor_table(), blob_options));

    for (;;) {
      // An error item returns from here with both writers unfinished.
      std::optional<InternalValue> item = QV_TRY(stream.next());
      if (!item) break;
      // With a threshold of 1024, a value of 1023 bytes stays in the table and one of 1024 goes to
      // a blob file. The tombstone test is needed for a threshold of 0, where the length test
      // alone would send even a tombstone to a blob file.
      if (item->is_tombstone() || item->value.size() < kv.separation_threshold) {
        QV_TRY_VOID(tables.write(std::move(*item)));
        continue;
      }
      const uint32_t size = uint32_t(item->value.size());  // the memtable held it below 2^32
      // The blob has to be written first, since the handle this returns is what the table's item
      // will encode.
      const vlog::ValueHandle handle = QV_TRY(blobs.write(item->user_key().view(), item->seqno(), item->value.view()));
      const vlog::BlobIndirection indirection{handle, size};
      const base::Bytes encoded = indirection.encode();
      // Key and seqno are kept, so the indirection takes the original item's place in the order of
      // versions; only the value and its type differ. BlobTree::resolve_value recognises it by
      // that type.
      QV_TRY_VOID(tables.write(InternalValue::from_components(item->user_key(), Slice(base::ByteView(encoded)),
                                                              item->seqno(), ValueType::Indirection)));
      // Writing the item does not tell the table writer which blob file it points into; without
      // this call the table's linked blob files would lack the reference.
      tables.register_blob_indirection(indirection);
    }
    // Blob files first: they are durable before the tables that point into them.
    output.blob_files = QV_TRY(std::move(blobs).finish());
    finished = QV_TRY(std::move(tables).finish());
  }
  // The time covers writing and finishing the files, not opening the tables below.
  QV_DEBUG(kBlobTreeFlushTarget, "Flushed memtable(s) in {}",
           base::log::duration_debug(std::chrono::nanoseconds(base::platform::monotonic_nanos() - started)));
  output.tables =
      QV_TRY(table::open_finished_tables(inner.fs, folder, finished, config.table_open_options(0, inner.id)));
  return output;
}

}  // namespace tavek::tree::blob_tree
