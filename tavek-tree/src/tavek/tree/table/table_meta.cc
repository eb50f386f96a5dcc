/*
 * Turns a table's META block into a TableMeta. The block is read and opened as a data block, and
 * each property is then looked up by name through typed getters that check a value's length before
 * decoding it. The format markers are tested before the first field is filled, so an unsupported
 * table fails on its marker and not on some later property. The first failure ends the load, so a
 * partly filled TableMeta is never returned.
 */
#include "tavek/tree/table/table_meta.h"

#include <limits>
#include <optional>

#include "base/log.h"
#include "tavek/tree/table/block_loader.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/meta_names.h"

namespace tavek::tree::table {

namespace {

constexpr const char* kTableMetaTarget = "tavek_tree::table::meta";

// Keeps only a reference to the block, so the DataBlock must outlive it; load declares the block
// first for that reason.
class Properties {
 public:
  explicit Properties(const DataBlock& block) : block_(block) {}

  TreeResult<Slice> get(std::string_view name) const {
    auto entry = block_.point_read(base::as_bytes(name), std::numeric_limits<uint64_t>::max());
    if (!entry) {
      QV_ERROR(kTableMetaTarget, "meta property {} should exist", name);
      return LsmTreeError(LsmTreeError::Unrecoverable{});
    }
    return entry->value;
  }
  TreeResult<uint8_t> u8(std::string_view name) const {
    Slice v = QV_TRY(get(name));
    // Only a lower limit: bytes after the first are ignored, and an empty value is an error.
    if (v.size() < 1) return short_value();
    return v[0];
  }
  // A marker byte that must be the whole value.
  TreeResult<std::optional<uint8_t>> exact_u8(std::string_view name) const {
    Slice v = QV_TRY(get(name));
    // A wrong length is no error here but an empty optional, so that the caller chooses which
    // error to report.
    if (v.size() != 1) return std::optional<uint8_t>();
    return std::optional<uint8_t>(v[0]);
  }
  TreeResult<uint64_t> u64(std::string_view name) const {
    Slice v = QV_TRY(get(name));
    if (v.size() < 8) return short_value();
    return base::load_le64(v.data());
  }
  TreeResult<base::u128> u128(std::string_view name) const {
    Slice v = QV_TRY(get(name));
    if (v.size() < 16) return short_value();
    // The low half comes first: a 1 in byte 0 alone gives 1, a 1 in byte 8 alone gives 2^64.
    return base::u128(base::load_le64(v.data())) | (base::u128(base::load_le64(v.data() + 8)) << 64);
  }
  TreeResult<CompressionType> compression(std::string_view name) const {
    uint8_t b = QV_TRY(u8(name));
    auto c = compression_from_byte(b);
    if (!c) return LsmTreeError(LsmTreeError::InvalidTag{"CompressionType", b});
    return *c;
  }

 private:
  static LsmTreeError short_value() {
    return LsmTreeError(base::fs::IoError::unexpected_eof("failed to fill whole buffer"));
  }
  const DataBlock& block_;
};

// The error value carries no text, so the log event is what tells one cause from another.
LsmTreeError unrecoverable_meta(std::string text) {
  QV_ERROR(kTableMetaTarget, "{}", text);
  return LsmTreeError(LsmTreeError::Unrecoverable{});
}

}  // namespace

TreeResult<TableMeta> TableMeta::load(base::fs::File& file, const BlockHandle& region) {
  // The compression is fixed because the table's own compression codes are stored inside this very
  // block.
  Block block = QV_TRY(read_checked_block(file, region, BlockType::Meta, CompressionType::None));
  DataBlock data = QV_TRY(DataBlock::open(std::move(block)));
  Properties p(data);

  auto version = QV_TRY(p.exact_u8(meta::kTableVersion));
  // An empty optional compares unequal to the version, so a value of the wrong length is refused
  // here too.
  if (version != kTableVersion)
    return unrecoverable_meta(version ? fmt::format("unspported table version {}", *version)
                                      : std::string("unspported table version: not one byte"));
  auto hash_type = QV_TRY(p.exact_u8(meta::kFilterHashType));
  // A value that is not exactly one byte is reported as tag 0xFF.
  if (hash_type != uint8_t(0)) return LsmTreeError(LsmTreeError::InvalidTag{"FilterHashType", hash_type.value_or(0xFF)});
  auto checksum_type = QV_TRY(p.exact_u8(meta::kChecksumType));
  if (checksum_type != uint8_t(0))
    return LsmTreeError(LsmTreeError::InvalidTag{"ChecksumType", checksum_type.value_or(0xFF)});
  if (QV_TRY(p.u8(meta::kRestartIntervalIndex)) != 1)
    return unrecoverable_meta("index block restart intervals >1 are not supported for this version");

  TableMeta m;
  m.table_id = QV_TRY(p.u64(meta::kTableId));
  m.item_count = QV_TRY(p.u64(meta::kItemCount));
  m.tombstone_count = QV_TRY(p.u64(meta::kTombstoneCount));
  m.data_block_count = QV_TRY(p.u64(meta::kBlockCountData));
  m.index_block_count = QV_TRY(p.u64(meta::kBlockCountIndex));
  m.filter_block_count = QV_TRY(p.u64(meta::kBlockCountFilter));
  m.file_size = QV_TRY(p.u64(meta::kFileSize));
  m.weak_tombstone_count = QV_TRY(p.u64(meta::kWeakTombstoneCount));
  m.weak_tombstone_reclaimable = QV_TRY(p.u64(meta::kWeakTombstoneReclaimable));
  m.created_at = QV_TRY(p.u128(meta::kCreatedAt));
  // Keys are taken as raw bytes with no length check, so an empty key is accepted.
  m.key_min = QV_TRY(p.get(meta::kKeyMin));
  m.key_max = QV_TRY(p.get(meta::kKeyMax));
  m.seqno_min = QV_TRY(p.u64(meta::kSeqnoMin));
  m.seqno_max = QV_TRY(p.u64(meta::kSeqnoMax));
  m.data_compression = QV_TRY(p.compression(meta::kCompressionData));
  m.index_compression = QV_TRY(p.compression(meta::kCompressionIndex));
  return m;
}

}  // namespace tavek::tree::table
