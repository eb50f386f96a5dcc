/*
 * Moves live blobs out of chosen blob files while a merge runs, so that the old files can be
 * dropped when the merge is installed. For each surviving pointer into such a file, write advances
 * that file's scanner to the blob, copies it into a new blob file and passes a pointer to the new
 * place on to the inner StandardCompaction; other items go through unchanged. Pointers into one
 * file must therefore arrive in the order its blobs are stored. At the end, finish closes the new
 * tables and blob files and installs both in one version.
 */
#include "tavek/tree/compaction/relocation.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "base/log.h"
#include "base/platform.h"
#include "base/stop.h"
#include "tavek/tree/id_hash.h"
#include "tavek/tree/lz4.h"
#include "tavek/tree/version/version_file.h"
#include "tavek/tree/vlog/blob_file_multi_writer.h"
#include "tavek/tree/vlog/blob_file_scanner.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::compaction {

namespace {

constexpr std::string_view kRelocationTarget = "tavek_tree::compaction::flavour";

// An item in message form: its key's display form, " => ", and the value's debug form, or its
// length when it has 100 bytes or more.
std::string item_text(const InternalValue& item) {
  const std::string value =
      item.value.size() < 100 ? item.value.debug() : fmt::format("[ ... {} bytes ]", item.value.size());
  return item.key.display() + " => " + value;
}

// One blob file being relocated, read front to back once.
struct RelocatedFile {
  vlog::BlobFile file;
  vlog::BlobFileScanner scanner;
};

class RelocatingCompaction final : public CompactionFlavour {
 public:
  RelocatingCompaction(StandardCompaction inner, std::vector<RelocatedFile> files, vlog::BlobFileMultiWriter writer,
                       CompressionType compression)
      : inner_(std::move(inner)), files_(std::move(files)), writer_(std::move(writer)), compression_(compression) {
    // Reads files_ and not the parameter, which has been moved from. The indices stay right
    // because files_ keeps its size and order until finish.
    for (size_t i = 0; i < files_.size(); ++i) by_id_.emplace(files_[i].file.id(), i);
  }

  TreeResult<void> write(InternalValue item) override {
    if (item.value_type() != ValueType::Indirection) return inner_.write(std::move(item));
    TreeResult<vlog::BlobIndirection> decoded = vlog::BlobIndirection::decode(item.value.view());
    if (!decoded.ok()) {
      QV_ERROR(kRelocationTarget, "Failed to deserialize blob indirection {}: {}", item_text(item),
               decoded.error().debug());
      return std::move(decoded).error();
    }
    const vlog::BlobIndirection& vptr = *decoded;
    QV_TRACE(kRelocationTarget, "{}:{} => encountered indirection: {}", item.user_key().debug(), item.seqno(),
             vptr.debug());
    const auto at = by_id_.find(vptr.vhandle.blob_file_id);
    if (at == by_id_.end()) {
      QV_TRACE(kRelocationTarget, "Pass through {} because it is not being relocated", vptr.debug());
      return inner_.write(std::move(item));
    }

    RelocatedFile& source = files_[at->second];
    vlog::BlobScanEntry record = QV_TRY(advance_to(source, item.user_key(), vptr.vhandle.offset));
    QV_TRACE(kRelocationTarget, "=> use blob: {}:{} offset: {} from BF {}", record.key.debug(), record.seqno,
             record.offset, source.file.id());
    QV_TRACE(kRelocationTarget, "RELOCATE to {}", vptr.debug());
    const Slice stored = QV_TRY(recode(source.file.meta().compression, record));
    // The length passed is the record's value_length, not the size of the stored bytes, since the
    // two can differ under LZ4: a 1000-byte value stored in 300 bytes is still written with length
    // 1000.
    const vlog::ValueHandle moved =
        QV_TRY(writer_->write_stored(item.user_key().view(), item.seqno(), stored.view(), record.value_length));
    const vlog::BlobIndirection relocated{moved, vptr.size};
    const base::Bytes encoded = relocated.encode();
    // Goes through inner_.write so that the rewritten pointer is the one registered: the table
    // links to the new blob file, not to the one being retired.
    return inner_.write(InternalValue::from_components(item.user_key(), Slice(base::ByteView(encoded)), item.seqno(),
                                                       ValueType::Indirection));
  }

  TreeResult<void> finish(SuperVersions& history, const CompactionOptions& options, const CompactionInput& input,
                          const vlog::FragmentationMap& diff, std::vector<vlog::BlobFile> filter_blob_files) override {
    QV_DEBUG(kRelocationTarget, "Relocating compaction done in {}",
             base::log::duration_debug(
                 std::chrono::nanoseconds(base::platform::monotonic_nanos() - inner_.started_at_nanos())));
    // The start time above and the inputs are both read before inner_ is moved away; left inside,
    // the inputs would be released without being marked deleted.
    std::vector<table::Table> inputs = inner_.take_inputs();
    std::vector<table::Table> output = QV_TRY(
        finish_compaction_writer(std::move(inner_), *options.config, options.tree_id, input.canonical_level));
    // A plain move would leave the optional engaged around a spent writer; the exchange leaves it
    // empty.
    std::optional<vlog::BlobFileMultiWriter> writer = std::exchange(writer_, std::nullopt);
    std::vector<vlog::BlobFile> new_files = QV_TRY(std::move(*writer).finish());
    for (vlog::BlobFile& f : filter_blob_files) new_files.push_back(std::move(f));
    std::vector<vlog::BlobFile> relocated;
    for (RelocatedFile& f : files_) relocated.push_back(f.file);
    files_.clear();  // the scanners close before the files can go
    return install_merge(history, options, input, diff, std::move(inputs), std::move(output), new_files,
                         std::move(relocated));
  }

 private:
  // The record of `source` at `offset`, where the item of `key` points: the records before it
  // are stale (no surviving item points at them) and are passed.
  static TreeResult<vlog::BlobScanEntry> advance_to(RelocatedFile& source, const Slice& key, uint64_t offset) {
    // The scanner only goes forward. With records at 0, 40 and 90 and an item pointing at 90, the
    // first two are passed and the third is returned. A later item pointing at 40, or at 90 again,
    // would meet only greater offsets or the end of the file, and both stop.
    for (;;) {
      std::optional<vlog::BlobScanEntry> record = QV_TRY(source.scanner.next());
      if (!record) base::stop("vptr was not matched with blob (scanner is unexpectedly exhausted)");
      if (record->offset < offset) continue;
      if (record->offset != offset) base::stop("vptr was not matched with blob");
      if (record->key != key) base::stop("matched blob has different key than vptr");
      return std::move(*record);
    }
  }

  // The record's stored value in the new files' compression: as stored when the two agree (the
  // usual case: copied without being decoded), re-encoded otherwise, so that a file written
  // under other options does not hand on bytes the new file would read in the wrong way.
  TreeResult<Slice> recode(CompressionType from, const vlog::BlobScanEntry& record) {
    if (from == compression_) return record.stored_value;
    Slice value = record.stored_value;
    // From LZ4 to None the decoded value is the result; from None to LZ4 this step is skipped and
    // the plain bytes are compressed below.
    if (from == CompressionType::Lz4) value = QV_TRY(lz4_decompress_exact(value.view(), record.value_length));
    if (compression_ == CompressionType::None) return value;
    lz4_compress(value.view(), recoded_);
    return Slice(base::ByteView(recoded_));
  }

  StandardCompaction inner_;
  std::vector<RelocatedFile> files_;
  absl::flat_hash_map<uint64_t, size_t, IdHash> by_id_;  // relocated file id -> index in files_
  std::optional<vlog::BlobFileMultiWriter> writer_;       // present until finish
  CompressionType compression_;
  // Output buffer of recode, used only when bytes must be compressed anew for the new files.
  base::Bytes recoded_;
};

}  // namespace

TreeResult<std::unique_ptr<CompactionFlavour>> relocating_flavour(StandardCompaction standard,
                                                                  std::vector<vlog::BlobFile> files,
                                                                  const CompactionOptions& options) {
  const Config& config = *options.config;
  // Without these settings there would be no target size or compression for the new blob files.
  QV_CHECK(config.kv_separation_options.has_value(), "kv separation options should exist");
  const KvSeparationOptions& kv = *config.kv_separation_options;
  std::vector<RelocatedFile> relocated;
  relocated.reserve(files.size());
  for (vlog::BlobFile& f : files) {
    // The path and id are read here, before f is moved into its entry. A scanner that cannot be
    // created ends the setup before the blob writer is made.
    vlog::BlobFileScanner scanner = QV_TRY(vlog::BlobFileScanner::create(*options.fs, f.path(), f.id()));
    relocated.push_back(RelocatedFile{std::move(f), std::move(scanner)});
  }
  vlog::BlobWriterOptions writer_options;
  writer_options.target_size = kv.file_target_size;
  writer_options.mode.compression = kv.compression;
  // recode already delivers bytes in the compression set above, so the writer takes them as they
  // are. That setting and the one given to RelocatingCompaction must stay the same, or the new
  // files would name a compression their bytes do not have.
  writer_options.mode.passthrough = true;
  vlog::BlobFileMultiWriter writer = QV_TRY(
      vlog::BlobFileMultiWriter::create(*options.fs, options.blob_file_ids, config.path() / version::kBlobsFolder,
                                        options.tree_id, config.descriptor_table(), writer_options));
  return std::unique_ptr<CompactionFlavour>(std::make_unique<RelocatingCompaction>(
      std::move(standard), std::move(relocated), std::move(writer), kv.compression));
}

}  // namespace tavek::tree::compaction
