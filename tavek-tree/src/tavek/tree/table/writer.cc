/*
 * Writes a table file block by block: entries collect in chunk_ until their raw size reaches the
 * configured block size, then they are encoded, written and registered with the index writer.
 * archive_ and sink_ share one output: archive_ opens the sections, and blocks go straight to
 * sink_ inside the open one. Counters gathered on the way end up in the META block, so finishing
 * spills the pending block first and writes META after the index and filter.
 */
#include "tavek/tree/table/writer.h"

#include <bit>

#include <lz4.h>

#include "base/fs/hashing_writer.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/stop.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/meta_names.h"
#include "vxa/writer.h"

namespace tavek::tree::table {

namespace {

constexpr const char* kWriterTarget = "tavek_tree::table::writer";

// The largest data block payload whose framed size still fits a handle's u32 size (and, for
// LZ4, the compressor's input limit).
uint64_t max_data_payload(CompressionType compression) {
  if (compression == CompressionType::Lz4) return LZ4_MAX_INPUT_SIZE;
  return UINT32_MAX - BlockHeader::kSize;
}

base::u128 created_at_nanos() {
  auto now = base::platform::wall_clock_since_epoch();
  if (!now) base::stop("time went backwards");
  // The cast to 128 bits comes before the multiplication, so the product cannot wrap at 64 bits; 2
  // s and 5 ns give 2,000,000,005.
  return base::u128(now->seconds) * 1'000'000'000u + now->nanos;
}

// The META block's entries, built in the block's order.
class MetaItems {
 public:
  void add(std::string_view name, base::ByteView value) {
    items_.push_back(InternalValue::from_components(base::as_bytes(name), value, 0, ValueType::Value));
  }
  void add_u8(std::string_view name, uint8_t v) { add(name, {&v, 1}); }
  void add_u64(std::string_view name, uint64_t v) {
    uint8_t b[8];
    base::store_le64(b, v);
    add(name, {b, 8});
  }
  void add_u128(std::string_view name, base::u128 v) {
    uint8_t b[16];
    base::store_le64(b, base::u128_lo(v));
    base::store_le64(b + 8, base::u128_hi(v));
    add(name, {b, 16});
  }
  void add_f32(std::string_view name, float v) {
    uint8_t b[4];
    base::store_le32(b, std::bit_cast<uint32_t>(v));
    add(name, {b, 4});
  }
  const std::vector<InternalValue>& items() const { return items_; }

 private:
  std::vector<InternalValue> items_;
};

}  // namespace

TreeResult<TableWriter> TableWriter::create(base::fs::FileSystem& fs, const base::fs::Path& path, uint64_t table_id,
                                            uint8_t initial_level, const TableWriteOptions& options) {
  QV_TRY_VOID(check_write_options(options));
  auto file = QV_TRY(fs.open(path, base::fs::OpenMode::CreateNew));
  auto buffered = QV_TRY(base::fs::BufferedWriter::create(std::move(file), kWriteBufferSize));
  // finish removes the file or syncs its folder through this path; an absolute one keeps both on
  // the right file if the working directory changes meanwhile.
  base::fs::Path absolute = QV_TRY(fs.canonicalize(path));
  TableWriter w(fs, std::move(absolute), table_id, initial_level, options,
                std::make_unique<base::fs::HashingWriter>(std::move(buffered)));
  QV_TRY_VOID(w.archive_->start(section::kData));
  return TreeResult<TableWriter>(std::move(w));
}

TableWriter::TableWriter(base::fs::FileSystem& fs, base::fs::Path path, uint64_t table_id, uint8_t initial_level,
                         const TableWriteOptions& options, std::unique_ptr<base::fs::HashingWriter> sink)
    : fs_(&fs),
      path_(std::move(path)),
      table_id_(table_id),
      sink_(std::move(sink)),
      archive_(std::make_unique<vxa::ArchiveWriter>(*sink_)),
      index_writer_(IndexWriter::create(options)),
      filter_writer_(FilterWriter::create(options)),
      options_(options),
      initial_level_(initial_level) {}

// The sink lives on the heap, so moving the writer leaves its address unchanged and the reference
// archive_ holds stays valid.
TableWriter::TableWriter(TableWriter&&) noexcept = default;
TableWriter& TableWriter::operator=(TableWriter&&) noexcept = default;
// The archive refers to the sink: it goes first (members are destroyed in reverse order).
TableWriter::~TableWriter() = default;

void TableWriter::add_linked_blob_files(std::vector<LinkedBlobFile> files) {
  linked_blob_files_.insert(linked_blob_files_.end(), files.begin(), files.end());
}

TreeResult<void> TableWriter::write(InternalValue entry) {
  const ValueType type = entry.value_type();
  const Slice& key = entry.user_key();
  // Must be worked out before the entry joins chunk_, since continues_key compares against
  // chunk_.back(), or against max_key_ right after a spill.
  const bool same_key = continues_key(key);
  if (is_tombstone(type)) {
    tombstone_count_ += 1;
    if (type == ValueType::WeakTombstone) weak_tombstone_count_ += 1;
  } else if (type == ValueType::Value && prev_type_ == ValueType::WeakTombstone && same_key) {
    // Counts a weak tombstone whose very next entry is a Value of the same key: k@9 weak, k@5
    // Value adds one, but k@9 weak, k@7 Tombstone, k@5 Value adds none, as prev_type_ is Tombstone
    // by then.
    weak_tombstone_reclaimable_ += 1;
  }
  // Later versions of a key are neither counted nor registered with the filter again.
  if (!same_key) {
    key_count_ += 1;
    if (options_.bloom_policy.param > 0.0f) filter_writer_->add_key(key.view());
  }
  if (!first_key_) first_key_ = key;
  block_estimate_ += key.size() + entry.value.size();
  prev_type_ = type;
  seqno_min_ = std::min(seqno_min_, entry.seqno());
  seqno_max_ = std::max(seqno_max_, entry.seqno());
  chunk_.push_back(std::move(entry));
  // The estimate ignores encoding and compression and is tested after the append, so a block can
  // overshoot: with a size of 4096 and entries of 100 bytes, the 41st brings it to 4100 and all 41
  // are spilled together.
  if (block_estimate_ >= options_.data_block_size) QV_TRY_VOID(spill_block());
  return {};
}

TreeResult<void> TableWriter::spill_block() {
  if (chunk_.empty()) return {};
  encoded_.clear();
  QV_TRY_VOID(DataBlock::encode_into(encoded_, chunk_, options_.data_restart_interval, options_.hash_ratio,
                                     max_data_payload(options_.data_compression)));
  const BlockHeader header = QV_TRY(Block::write_into(*sink_, encoded_, BlockType::Data, options_.data_compression));
  user_data_size_ += header.uncompressed_length;
  const uint32_t size = header.data_length + uint32_t(BlockHeader::kSize);
  const InternalValue& last = chunk_.back();
  // data_bytes_written_ still holds the sum of the earlier blocks here, which is this block's
  // start, so it may grow only after the handle is made. If the first block takes 1000 bytes with
  // its header, its handle is offset 0, size 1000, and the second block starts at 1000.
  QV_TRY_VOID(index_writer_->register_data_block(
      KeyedBlockHandle{last.user_key(), BlockHandle{BlockOffset{data_bytes_written_}, size}, last.seqno()}));
  data_bytes_written_ += size;
  data_block_count_ += 1;
  item_count_ += chunk_.size();
  // Saved before chunk_ is cleared: continues_key falls back on it while chunk_ is empty, so
  // versions of a key split across two blocks still count as one key.
  max_key_ = last.user_key();
  chunk_.clear();
  block_estimate_ = 0;
  return {};
}

// Leaves the encoded block in encoded_ for finish to write. Needs at least one spilled entry:
// first_key_ and max_key_ are dereferenced, and without an entry the seqno bounds would still hold
// their starting values.
void TableWriter::encode_meta(uint64_t index_block_count, uint64_t filter_block_count) {
  MetaItems m;
  m.add_u64(meta::kBlockCountData, data_block_count_);
  m.add_u64(meta::kBlockCountFilter, filter_block_count);
  m.add_u64(meta::kBlockCountIndex, index_block_count);
  m.add_u8(meta::kChecksumType, 0);
  m.add_u8(meta::kCompressionData, uint8_t(options_.data_compression));
  m.add_u8(meta::kCompressionIndex, uint8_t(options_.index_compression));
  m.add(meta::kCrateVersion, base::as_bytes(kCrateVersion));
  m.add_u128(meta::kCreatedAt, created_at_nanos());
  m.add_f32(meta::kDataBlockHashRatio, options_.hash_ratio);
  // Counts the data blocks with their headers, not the sections that follow them.
  m.add_u64(meta::kFileSize, data_bytes_written_);
  m.add_u8(meta::kFilterHashType, 0);
  m.add_u8(meta::kIndexKeysHaveSeqno, 1);
  m.add_u8(meta::kInitialLevel, initial_level_);
  m.add_u64(meta::kItemCount, item_count_);
  m.add(meta::kKeyMax, max_key_->view());
  m.add(meta::kKeyMin, first_key_->view());
  m.add_u64(meta::kKeyCount, key_count_);
  m.add_u8(meta::kPrefixTruncationData, 1);
  m.add_u8(meta::kPrefixTruncationIndex, 1);
  m.add_u8(meta::kRestartIntervalData, options_.data_restart_interval);
  m.add_u8(meta::kRestartIntervalIndex, options_.index_restart_interval);
  m.add_u64(meta::kSeqnoMax, seqno_max_);
  m.add_u64(meta::kSeqnoMin, seqno_min_);
  m.add_u64(meta::kTableId, table_id_);
  m.add_u8(meta::kTableVersion, kTableVersion);
  m.add_u64(meta::kTombstoneCount, tombstone_count_);
  m.add_u64(meta::kUserDataSize, user_data_size_);
  m.add_u64(meta::kWeakTombstoneCount, weak_tombstone_count_);
  m.add_u64(meta::kWeakTombstoneReclaimable, weak_tombstone_reclaimable_);
  encoded_.clear();
  // A few small properties: far below any payload limit.
  (void)DataBlock::encode_into(encoded_, m.items(), 1, 0.0f);
}

TreeResult<std::optional<FinishedTable>> TableWriter::finish() && {
  // item_count_ grows only in spill_block, so the emptiness test below means something only after
  // this call.
  QV_TRY_VOID(spill_block());
  if (item_count_ == 0) {
    // The archive goes before the sink it refers to, and the file is closed before it is removed,
    // which some platforms require.
    archive_.reset();
    sink_.reset();  // closes the file
    QV_TRY_VOID(fs_->remove_file(path_));
    return std::optional<FinishedTable>();
  }

  QV_TRACE(kWriterTarget, "Finishing index writer");
  // Both block counts are recorded in META, so the index and the filter have to be finished before
  // encode_meta runs.
  const uint64_t index_blocks = QV_TRY(index_writer_->finish(*archive_));
  QV_TRACE(kWriterTarget, "Finishing filter writer");
  const uint64_t filter_blocks = QV_TRY(filter_writer_->finish(*archive_));

  if (!linked_blob_files_.empty()) {
    QV_TRY_VOID(archive_->start(section::kLinkedBlobFiles));
    encoded_.clear();
    encode_linked_blob_files(encoded_, linked_blob_files_);
    QV_TRY_VOID(archive_->write(encoded_));
  }
  QV_TRY_VOID(archive_->start(section::kTableVersion));
  const uint8_t version = kTableVersion;
  QV_TRY_VOID(archive_->write({&version, 1}));

  QV_TRY_VOID(archive_->start(section::kMeta));
  encode_meta(index_blocks, filter_blocks);
  QV_TRY_VOID(Block::write_into(*sink_, encoded_, BlockType::Meta, CompressionType::None));

  QV_TRY_VOID(archive_->finish());
  QV_TRY_VOID(sink_->file().sync_all());
  // The file's name lives in its folder: without this a power cut may drop a finished table.
  QV_TRY_VOID(fs_->sync_dir(path_.parent_path()));
  // Taken once the archive has written its closing bytes, so that the checksum covers the whole
  // file, and before sink_ is released.
  const Checksum checksum{sink_->digest()};
  QV_DEBUG(kWriterTarget, "Written {} items in {} blocks into new table file #{}, written {} MiB", item_count_,
           data_block_count_, table_id_, data_bytes_written_ >> 20);
  archive_.reset();
  sink_.reset();
  return std::optional<FinishedTable>(FinishedTable{table_id_, checksum});
}

}  // namespace tavek::tree::table
