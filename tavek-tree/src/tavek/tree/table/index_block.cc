/*
 * Encodes block handles into index payloads and finds them again by key and seqno. Every item is a
 * restart head, so lookups can binary search the heads and parse one item alone. Point reads call
 * lower_bound and then handle_at on the block's own decoder, while iterators move a cursor of
 * their own; both share one lower-bound rule and so pick the same handle.
 */
#include "tavek/tree/table/index_block.h"

#include "base/stop.h"

namespace tavek::tree::table {

namespace {

// The handle of a parsed index item, its end key a sub-slice of `payload`.
KeyedBlockHandle keyed_handle(const Slice& payload, const ParsedItem& item) {
  KeyedBlockHandle h;
  h.end_key = payload.slice(item.key_off, item.key_off + item.key_len);
  h.handle = BlockHandle{BlockOffset{item.handle_offset}, item.handle_size};
  h.seqno = item.seqno;
  return h;
}

// Binary search over the heads (every item is one), comparing the end keys in place.
std::optional<uint32_t> lower_bound_of(const BlockDecoder& d, base::ByteView key, uint64_t seqno) {
  const uint32_t count = d.restart_count();
  if (count == 0) return std::nullopt;
  const uint32_t lo = d.search_heads_before(key, seqno);
  // A result equal to count means no head qualified; the clamp keeps the index valid, and the
  // comparison below then rejects the last handle.
  const uint32_t i = lo == count ? count - 1 : lo;
  const auto [e, s] = d.restart_key(d.restart_offset(i));
  const int c = compare_keys(e, key);
  // An equal end key qualifies only with a seqno below the one asked for: with the end key k at
  // seqno 5, a lookup of k at 6 accepts this handle, and one at 5 does not.
  if (c > 0 || (c == 0 && s < seqno)) return i;
  return std::nullopt;
}

}  // namespace

void IndexBlock::encode_into(base::Bytes& out, std::span<const KeyedBlockHandle> handles) {
  QV_CHECK(!handles.empty(), "chunk should not be empty");
  BlockEncoder enc(out, handles.size(), 1, 0);
  for (const KeyedBlockHandle& h : handles) {
    // The length is written as a u16, so without this check the cast below would store 65536 as 0.
    QV_CHECK(h.end_key.size() <= 65535, "keys can be 65535 bytes in length");
    if (!enc.begin_item(h.key())) base::stop("not implemented");
    out.push_back(0);
    base::append_varint(out, h.handle.offset.value);
    base::append_varint(out, h.handle.size);
    base::append_varint(out, h.seqno);
    base::append_varint(out, uint16_t(h.end_key.size()));
    out.insert(out.end(), h.end_key.data(), h.end_key.data() + h.end_key.size());
    enc.end_item(h.key());
  }
  enc.finish();
}

TreeResult<IndexBlock> IndexBlock::open(Block block) {
  auto trailer = BlockTrailer::read(block.data.view(), ItemCodec::Index);
  if (!trailer.ok()) return base::err(std::move(trailer).error());
  return IndexBlock(std::move(block), *trailer);
}

std::unique_ptr<IndexBlockIter> IndexBlock::iter() const { return std::make_unique<IndexBlockIter>(*this); }

std::unique_ptr<IndexBlockIter> IndexBlock::iter_from(base::ByteView key, uint64_t seqno) const {
  auto it = iter();
  if (!it->seek_lower(key, seqno)) return nullptr;
  return it;
}

std::optional<uint32_t> IndexBlock::lower_bound(base::ByteView key, uint64_t seqno) const {
  return lower_bound_of(lookup_, key, seqno);
}

KeyedBlockHandle IndexBlock::handle_at(uint32_t i) const {
  ParsedItem item;
  const ParseOutcome o =
      parse_item(block_.data.view(), trailer_.binary_index_offset, lookup_.restart_offset(i), ItemCodec::Index, true,
                 nullptr, item);
  if (o != ParseOutcome::Ok) base::stop("should read");
  return keyed_handle(block_.data, item);
}

IndexBlockIter::IndexBlockIter(const IndexBlock& block)
    : block_(block.block()), cur_(block.block().data, block.trailer(), ItemCodec::Index) {}

KeyedBlockHandle IndexBlockIter::materialize(const ParsedItem& item) const {
  return keyed_handle(block_.data, item);
}

bool IndexBlockIter::seek_lower(base::ByteView key, uint64_t seqno) {
  BlockDecoder& d = cur_.decoder();
  if (auto i = lower_bound_of(d, key, seqno)) {
    d.set_front_to_head(*i);
    return true;
  }
  // Without this the cursor would keep its earlier range, and next() could still yield handles
  // after a failed seek.
  d.make_empty();
  return false;
}

bool IndexBlockIter::seek_upper(base::ByteView key) {
  BlockDecoder& d = cur_.decoder();
  const uint32_t count = d.restart_count();
  if (count == 0) return false;
  // The bound is strict because older versions of a key may continue in the block after one that
  // ends with it. With end keys c, f and k, the bound f gives index 2, and z gives 3, clamped to
  // 2.
  const uint32_t lo = d.search_heads(key, true);
  d.set_back_to_interval(lo == count ? count - 1 : lo);
  return true;
}

}  // namespace tavek::tree::table
