// DataBlock: the payload of a Block of type Data (and of a table's META block): internal
// entries sorted by user key ascending and, within one user key, by sequence number
// descending, with restart heads, keys truncated against their interval's head, a binary
// index of the heads, an optional hash index and a 31-byte trailer.
//
// Item encodings: a restart head is u8 value type, varint u64 seqno, varint u16 key length,
// the key, then (not for types 1 and 2) varint u32 value length and the value; a truncated
// item is u8 value type, varint u64 seqno, varint u16 shared length (bytes in common with the
// head's key), varint u16 rest length, the rest, then the value as for a head.
//
// A DataBlock is immutable and may be shared between threads; each DataBlockIter belongs to
// one thread at a time and holds the payload by shared reference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "tavek/tree/error.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/block_codec.h"
#include "tavek/tree/value.h"

namespace tavek::tree::table {

class DataBlockIter;

class DataBlock {
 public:
  // Payloads must stay below 4 GiB: their offsets are u32.
  static constexpr uint64_t kMaxPayloadSize = UINT32_MAX;

  // Appends the payload of `items` to the empty `out`. REQUIRES: `items` ordered as above.
  // Error Io InvalidInput "data block payload would reach 4 GiB" (and `out` left empty) when
  // the payload would not fit its u32 offsets.
  // Stops: "chunk should not be empty"; "attempt to divide by zero" for interval 0;
  // "hash_ratio may not be negative" when the ratio's sign bit is set.
  static TreeResult<void> encode_into(base::Bytes& out, std::span<const InternalValue> items,
                                      uint8_t restart_interval, float hash_ratio,
                                      uint64_t max_payload_size = kMaxPayloadSize);

  // Takes the block's payload after reading its trailer; O(1). Error InvalidTrailer when the
  // trailer does not fit the payload (see BlockTrailer::read). Items are parsed lazily: a
  // payload that passed the trailer check but not `check` may stop a lookup (never read
  // outside its bytes).
  static TreeResult<DataBlock> open(Block block);
  // Checks every item of a payload read from a file (see BlockDecoder::check); a payload
  // that passes never stops a lookup.
  static TreeResult<void> check(base::ByteView payload) { return BlockDecoder::check(payload, ItemCodec::Data); }

  const Block& block() const { return block_; }
  const BlockTrailer& trailer() const { return trailer_; }

  // The newest entry of `key` whose seqno is below `read_seqno` (tombstones included), or
  // nothing.
  std::optional<InternalValue> point_read(base::ByteView key, uint64_t read_seqno) const;
  DataBlockIter iter() const;

 private:
  DataBlock(Block block, BlockTrailer trailer)
      : block_(std::move(block)), trailer_(trailer), lookup_(block_.data, trailer, ItemCodec::Data) {}
  Block block_;
  BlockTrailer trailer_;
  BlockDecoder lookup_;  // point reads use only its const searches
};

// Double-ended iteration over one data block. Seeks go to a fresh iterator, a front seek
// before a back seek.
class DataBlockIter {
 public:
  explicit DataBlockIter(const DataBlock& block);

  std::optional<ParsedItem> next() { return cur_.next(); }
  std::optional<ParsedItem> next_back() { return cur_.next_back(); }
  // next's item written into `out`; false at the end (`out` then unspecified).
  bool next_into(ParsedItem& out) { return cur_.next_into(out); }
  // The entry of a parsed item: key and value share the payload, except a truncated key,
  // which is assembled. Stops: "keys can be 65535 bytes in length", "key may not be empty".
  InternalValue materialize(const ParsedItem& item) const;
  // The same entry, but key and value borrow the payload (Slice::borrow): valid only while
  // the payload is held, by this iterator or by a copy of payload().
  InternalValue materialize_borrowed(const ParsedItem& item) const;
  const Slice& payload() const { return cur_.decoder().payload(); }

  // The user key of the block's first entry, read from the payload without moving either end.
  // Stops: "should parse restart key".
  base::ByteView first_key() const {
    const BlockDecoder& d = cur_.decoder();
    return d.restart_key(d.restart_offset(0)).first;
  }

  // Front at the first entry with user key >= key; true when that entry's key equals it.
  bool seek(base::ByteView key) { return front_seek(key, false); }
  // Front at the first entry with user key > key.
  void seek_exclusive(base::ByteView key) { front_seek(key, true); }
  // Back at the last entry with user key <= key.
  void seek_upper(base::ByteView key) { back_seek(key, false); }
  // Back at the last entry with user key < key.
  void seek_upper_exclusive(base::ByteView key) { back_seek(key, true); }

 private:
  // The interval the binary search over heads chooses, then entries discarded while they
  // are below the key (or at it, when exclusive); true when the entry kept equals the key.
  bool front_seek(base::ByteView key, bool exclusive);
  // The mirror, from the back: entries above the key (or at it, when exclusive) discarded.
  void back_seek(base::ByteView key, bool exclusive);
  int compare(const ParsedItem& item, base::ByteView key) const {
    return compare_item_key(cur_.decoder().payload().view(), item, key);
  }
  BlockCursor cur_;
};

}  // namespace tavek::tree::table
