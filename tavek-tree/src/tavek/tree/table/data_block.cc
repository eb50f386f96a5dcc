#include "tavek/tree/table/data_block.h"

#include <cstring>

#include "base/hash.h"
#include "base/stop.h"

namespace tavek::tree::table {

namespace {

// The most bytes an item adds to its key and value: type, seqno varint, shared and rest
// length varints (u16), value length varint (u32).
constexpr size_t kMaxItemOverhead = 1 + base::kMaxVarint64Len + 3 + 3 + 5;

// Writes `v` as a varint at `p`; the one-byte case (most lengths) inline.
inline uint8_t* put_varint(uint8_t* p, uint64_t v) {
  if (v < 0x80) [[likely]] {
    *p = uint8_t(v);
    return p + 1;
  }
  return p + base::encode_varint(p, v);
}

TreeResult<void> too_large(base::Bytes& out) {
  out.clear();
  out.shrink_to_fit();
  return base::err(LsmTreeError(base::fs::IoError::invalid_input("encode data block", "",
                                                                 "data block payload would reach 4 GiB")));
}

// Key and value share the payload (counted, or borrowed when `borrow`), except a truncated
// key, which is assembled.
InternalValue materialize_data(const Slice& p, const ParsedItem& item, bool borrow = false) {
  const auto part = [&](uint32_t off, uint32_t len) { return borrow ? p.borrow(off, off + len) : p.slice(off, off + len); };
  Slice key = item.base_len == 0 ? part(item.key_off, item.key_len)
                                 : Slice::concat(p.view().subspan(item.base_off, item.base_len),
                                                 p.view().subspan(item.key_off, item.key_len));
  Slice value = item.has_value ? part(item.value_off, item.value_len) : Slice();
  return InternalValue::from_components(std::move(key), std::move(value), item.seqno,
                                        value_type_checked(item.value_type));
}

}  // namespace

TreeResult<void> DataBlock::encode_into(base::Bytes& out, std::span<const InternalValue> items,
                                        uint8_t restart_interval, float hash_ratio, uint64_t max_payload_size) {
  QV_CHECK(!items.empty(), "chunk should not be empty");
  const uint32_t buckets = hash_bucket_count(hash_ratio, items.size());
  // Keys and values alone already too large: refuse before copying them.
  uint64_t raw = 0;
  for (const InternalValue& v : items) raw += v.user_key().size() + v.value.size();
  if (raw > max_payload_size) return too_large(out);

  // The items are written through a pointer into a buffer sized for their longest encoding:
  // their small fields would otherwise each pay a capacity check and their bytes a resize.
  const size_t start = out.size();
  out.resize(start + size_t(raw) + items.size() * kMaxItemOverhead);
  uint8_t* const base = out.data();
  uint8_t* p = base + start;
  BlockEncoder enc(out, items.size(), restart_interval, buckets);
  for (const InternalValue& v : items) {
    const base::ByteView key = v.user_key().view();
    const bool head = enc.begin_item(key, uint32_t(p - base));
    *p++ = uint8_t(v.value_type());
    p = put_varint(p, v.seqno());
    size_t from = 0;
    if (!head) {
      from = enc.shared();
      p = put_varint(p, uint16_t(from));
    }
    p = put_varint(p, uint16_t(key.size() - from));
    std::memcpy(p, key.data() + from, key.size() - from);
    p += key.size() - from;
    if (!v.is_tombstone()) {
      p = put_varint(p, uint32_t(v.value.size()));
      if (!v.value.empty()) std::memcpy(p, v.value.data(), v.value.size());
      p += v.value.size();
    }
    enc.end_item(key);
    if (uint64_t(p - base) > max_payload_size) return too_large(out);
  }
  out.resize(size_t(p - base));
  enc.finish();
  if (out.size() > max_payload_size) return too_large(out);
  return {};
}

TreeResult<DataBlock> DataBlock::open(Block block) {
  auto trailer = BlockTrailer::read(block.data.view(), ItemCodec::Data);
  if (!trailer.ok()) return base::err(std::move(trailer).error());
  return DataBlock(std::move(block), *trailer);
}

DataBlockIter DataBlock::iter() const { return DataBlockIter(*this); }

std::optional<InternalValue> DataBlock::point_read(base::ByteView key, uint64_t read_seqno) const {
  const BlockDecoder& d = lookup_;
  uint32_t head = 0;
  bool positioned = false;
  if (trailer_.hash_index_length > 0) {
    const uint64_t slot = base::xxh3_64(key) % trailer_.hash_index_length;
    const uint8_t bucket = block_.data[trailer_.hash_index_offset + slot];
    if (bucket == kBucketEmpty) return std::nullopt;
    // A bucket naming no head is treated as a conflict.
    if (bucket < kBucketEmpty && bucket < trailer_.binary_index_count) {
      head = bucket;
      positioned = true;
    }
  }
  if (!positioned) {
    // The interval before the first head at or above the key: the key's first versions may
    // end it.
    const uint32_t lo = d.search_heads(key, false);
    head = lo == 0 ? 0 : lo - 1;
  }
  auto item = d.find_visible(head, key, read_seqno);
  if (!item) return std::nullopt;
  return materialize_data(block_.data, *item);
}

DataBlockIter::DataBlockIter(const DataBlock& block)
    : cur_(block.block().data, block.trailer(), ItemCodec::Data) {}

InternalValue DataBlockIter::materialize(const ParsedItem& item) const {
  return materialize_data(cur_.decoder().payload(), item);
}

InternalValue DataBlockIter::materialize_borrowed(const ParsedItem& item) const {
  return materialize_data(cur_.decoder().payload(), item, true);
}

bool DataBlockIter::front_seek(base::ByteView key, bool exclusive) {
  BlockDecoder& d = cur_.decoder();
  const uint32_t lo = d.search_heads(key, false);
  d.set_front_to_head(lo == 0 ? 0 : lo - 1);
  while (const ParsedItem* item = cur_.peek_front()) {
    const int c = compare(*item, key);
    if (exclusive ? c > 0 : c >= 0) return c == 0;
    cur_.next();
  }
  return false;
}

void DataBlockIter::back_seek(base::ByteView key, bool exclusive) {
  BlockDecoder& d = cur_.decoder();
  const uint32_t lo = d.search_heads(key, true);
  d.set_back_to_interval(lo == 0 ? 0 : lo - 1);
  while (const ParsedItem* item = cur_.peek_back()) {
    const int c = compare(*item, key);
    if (exclusive ? c < 0 : c <= 0) return;
    cur_.next_back();
  }
}

}  // namespace tavek::tree::table
