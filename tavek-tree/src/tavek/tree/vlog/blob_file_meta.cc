/*
 * Turns a BlobFileMeta into the bytes of its section and back. Encoding gathers the properties as
 * key-value items, packs them into one data block and writes that behind the magic. Decoding
 * verifies magic, block and payload in that order, and only then looks up properties by name
 * through Properties. Both directions share the names in `prop`, so changing one that is read
 * makes existing files fail as if the property were missing.
 */
#include "tavek/tree/vlog/blob_file_meta.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "base/fs/reader.h"
#include "base/log.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/value.h"
#include "tavek/tree/vlog/blob_record.h"

namespace tavek::tree::vlog {

namespace {

constexpr const char* kBlobFileMetaTarget = "tavek_tree::vlog::blob_file::meta";
constexpr uint8_t kBlobFileVersion = 3;
constexpr std::string_view kCrateVersion = "3.1.9";

namespace prop {
constexpr std::string_view kBlobFileVersion = "blob_file_version";
constexpr std::string_view kChecksumType = "checksum_type";
constexpr std::string_view kCompression = "compression";
constexpr std::string_view kCrateVersion = "crate_version";
constexpr std::string_view kCreatedAt = "created_at";
constexpr std::string_view kFileSize = "file_size";
constexpr std::string_view kId = "id";
constexpr std::string_view kItemCount = "item_count";
constexpr std::string_view kKeyMax = "key#max";
constexpr std::string_view kKeyMin = "key#min";
constexpr std::string_view kUncompressedSize = "uncompressed_size";
}  // namespace prop

LsmTreeError short_value() { return LsmTreeError(base::fs::IoError::unexpected_eof("failed to fill whole buffer")); }

// The returned error carries no property name, so the logged event is what tells which one was
// absent.
LsmTreeError missing(std::string_view text) {
  QV_ERROR(kBlobFileMetaTarget, "{}", text);
  return LsmTreeError(LsmTreeError::Unrecoverable{});
}

// Typed lookups over an opened block. It keeps only a reference, so the block must outlive it.
class Properties {
 public:
  explicit Properties(const table::DataBlock& block) : block_(block) {}

  // The value, or nothing when the block holds no such property.
  std::optional<Slice> find(std::string_view name) const {
    // Items are written with sequence number 0, so the largest possible bound cannot hide them.
    auto entry = block_.point_read(base::as_bytes(name), std::numeric_limits<uint64_t>::max());
    if (!entry) return std::nullopt;
    return std::move(entry->value);
  }
  TreeResult<uint64_t> u64(std::string_view name) const {
    auto v = find(name);
    if (!v) return missing(fmt::format("meta property {} should exist", name));
    // Only a minimum is required: of a longer value the first 8 bytes count and the rest is
    // ignored.
    if (v->size() < 8) return short_value();
    return base::load_le64(v->data());
  }
  TreeResult<base::u128> u128(std::string_view name) const {
    auto v = find(name);
    if (!v) return missing(fmt::format("meta property {} should exist", name));
    if (v->size() < 16) return short_value();
    // The high half comes from bytes 8 to 15 and the low half from bytes 0 to 7, mirroring how
    // encode_into stores created_at.
    return base::make_u128(base::load_le64(v->data() + 8), base::load_le64(v->data()));
  }

 private:
  const table::DataBlock& block_;
};

}  // namespace

TreeResult<void> BlobFileMeta::encode_into(base::fs::Sink& sink) const {
  std::vector<InternalValue> items;
  auto add = [&](std::string_view name, base::ByteView value) {
    items.push_back(InternalValue::from_components(base::as_bytes(name), value, 0, ValueType::Value));
  };
  auto add_u64 = [&](std::string_view name, uint64_t v) {
    uint8_t b[8];
    // Little-endian at a fixed width, whatever the machine: 258 becomes 02 01 followed by six zero
    // bytes, which u64() reads back.
    base::store_le64(b, v);
    add(name, {b, 8});
  };
  const uint8_t version = kBlobFileVersion, checksum_type = 0, compression_byte = uint8_t(compression);
  uint8_t created[16];
  base::store_le64(created, base::u128_lo(created_at));
  base::store_le64(created + 8, base::u128_hi(created_at));
  // Items are added in ascending byte order of their names: "crate_version" comes before
  // "created_at" because 'a' sorts before 'e', and "key#max" before "key#min" because 'a' sorts
  // before 'i'. Put a new property at its sorted place, since the block is searched by key.
  add(prop::kBlobFileVersion, {&version, 1});
  add(prop::kChecksumType, {&checksum_type, 1});
  add(prop::kCompression, {&compression_byte, 1});
  add(prop::kCrateVersion, base::as_bytes(kCrateVersion));
  add(prop::kCreatedAt, {created, 16});
  add_u64(prop::kFileSize, file_size);
  add_u64(prop::kId, id);
  add_u64(prop::kItemCount, item_count);
  add(prop::kKeyMax, key_max.view());
  add(prop::kKeyMin, key_min.view());
  add_u64(prop::kUncompressedSize, uncompressed_size);

  base::Bytes payload;
  // Eleven properties, two keys of at most 64 KiB each: far below the payload limit.
  (void)table::DataBlock::encode_into(payload, items, 1, 0.0f);
  QV_TRY_VOID(sink.write({kMetaMagic, 4}));
  QV_TRY_VOID(table::Block::write_into(sink, payload, table::BlockType::Meta, CompressionType::None));
  return {};
}

TreeResult<BlobFileMeta> BlobFileMeta::from_slice(base::ByteView bytes) {
  // The comparison below reads four bytes unconditionally, so shorter input has to leave first.
  if (bytes.size() < 4) return short_value();
  if (!std::equal(kMetaMagic, kMetaMagic + 4, bytes.begin())) return LsmTreeError(LsmTreeError::InvalidHeader{"BlobFileMeta"});
  base::fs::ByteReader reader(bytes.subspan(4));
  // This None belongs to the section itself and matches the one encode_into passes. It is
  // unrelated to the `compression` property, which describes the records.
  table::Block block = QV_TRY(table::Block::from_bytes(reader, CompressionType::None));
  // Checked whole first, so that no lookup below can stop on a crafted payload.
  QV_TRY_VOID(table::DataBlock::check(block.data.view()));
  // The block moves into `data`, which `p` then refers to, so `data` has to stay in scope until
  // the last lookup.
  table::DataBlock data = QV_TRY(table::DataBlock::open(std::move(block)));
  Properties p(data);

  // Filled locally and returned only after the last property was read, so a failure never hands
  // out a partly filled result.
  BlobFileMeta m;
  m.id = QV_TRY(p.u64(prop::kId));
  m.created_at = QV_TRY(p.u128(prop::kCreatedAt));
  m.item_count = QV_TRY(p.u64(prop::kItemCount));
  m.file_size = QV_TRY(p.u64(prop::kFileSize));
  m.uncompressed_size = QV_TRY(p.u64(prop::kUncompressedSize));
  auto compression = p.find(prop::kCompression);
  if (!compression) return missing("compression should exist");
  // Keeps the [0] below within the value.
  if (compression->empty()) return short_value();
  auto c = compression_from_byte((*compression)[0]);
  if (!c) return LsmTreeError(LsmTreeError::InvalidTag{"CompressionType", (*compression)[0]});
  m.compression = *c;
  // Keys have no fixed width, so unlike the numbers an empty one is accepted as it is.
  auto key_min = p.find(prop::kKeyMin);
  if (!key_min) return missing("key min should exist");
  m.key_min = std::move(*key_min);
  auto key_max = p.find(prop::kKeyMax);
  if (!key_max) return missing("key max should exist");
  m.key_max = std::move(*key_max);
  return m;
}

}  // namespace tavek::tree::vlog
