// The payload layout that data, index and META blocks share, and the generic encoder and
// decoder both block kinds are written against. Used by data_block and index_block only.
//
// Payload: the items (item i is a restart head when i is a multiple of the restart interval,
// otherwise truncated against its interval's head), the end marker 0xFF, the binary index of
// the heads' offsets (u16 entries when the last offset is below 65536, else u32), an optional
// hash index (one byte per bucket: 254 empty, 255 conflict, else a restart index), and the
// 31-byte trailer. All offsets count from the payload's first byte.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"

namespace tavek::tree::table {

inline constexpr uint8_t kEndMarker = 0xFF;
inline constexpr uint8_t kBucketEmpty = 254;
inline constexpr uint8_t kBucketConflict = 255;
inline constexpr size_t kTrailerSize = 31;
// Heads beyond this many keep no hash index (a bucket holds a restart index up to 253).
inline constexpr uint32_t kMaxHashedRestarts = 254;

// The item codec a block is laid out with.
enum class ItemCodec : uint8_t { Data, Index };

// The first six trailer fields, the ones readers use.
struct BlockTrailer {
  uint8_t restart_interval = 0;
  uint8_t binary_index_step = 0;
  uint32_t binary_index_count = 0;
  uint32_t binary_index_offset = 0;
  uint32_t hash_index_length = 0;
  uint32_t hash_index_offset = 0;

  // Appends all 31 bytes, the fixed ones and `item_count` included.
  void encode_into(base::Bytes& out, uint32_t item_count) const;
  // Reads the trailer of `payload` and checks every field against it: the interval is at
  // least 1 (exactly 1 for index blocks), the step 2 or 4, at least one head, the end marker
  // right before the binary index, the binary index and hash index inside the bytes before
  // the trailer, and every bucket naming an existing head.
  // Error InvalidTrailer when any check fails.
  static TreeResult<BlockTrailer> read(base::ByteView payload, ItemCodec codec);
};

// Hash bucket count for `item_count` items at `hash_ratio`: 0 for a ratio that is not above
// 0 (NaN included), else trunc(ratio * item_count) in single precision, saturated to u32 and
// at least 1. Stops: "hash_ratio may not be negative" when the sign bit is set.
uint32_t hash_bucket_count(float hash_ratio, size_t item_count);

// One item the decoder parsed: ranges are payload offsets. For a truncated item the key is
// the first `base_len` bytes of its head's key (at `base_off`) followed by `key_len` bytes
// at `key_off`; for a head `base_len` is 0.
struct ParsedItem {
  uint32_t offset = 0;  // where the item starts
  uint32_t end = 0;     // one past its last byte
  bool head = true;
  uint32_t base_off = 0;
  uint32_t base_len = 0;
  uint32_t key_off = 0;
  uint32_t key_len = 0;
  uint64_t seqno = 0;
  // Data items.
  uint8_t value_type = 0;
  bool has_value = false;
  uint32_t value_off = 0;
  uint32_t value_len = 0;
  // Index items.
  uint64_t handle_offset = 0;
  uint32_t handle_size = 0;

  uint32_t key_size() const { return base_len + key_len; }
};

// Three-way comparison of two keys: unsigned bytes, a proper prefix first.
int compare_keys(base::ByteView a, base::ByteView b);

// Three-way comparison of the item's user key with `needle` (unsigned bytes, a proper prefix
// first), without assembling a truncated key.
int compare_item_key(base::ByteView payload, const ParsedItem& item, base::ByteView needle);

// Outcome of parsing one item at an offset.
enum class ParseOutcome : uint8_t { Ok, EndMarker, Short, BadValueType, NoBase, NotImplemented };

// Parses the item at `offset`, whose bytes must lie below `items_end`; a truncated one
// against `base`, its interval's head (nullptr when none is known).
ParseOutcome parse_item(base::ByteView payload, uint32_t items_end, uint32_t offset, ItemCodec codec, bool head,
                        const ParsedItem* base, ParsedItem& out);

// The double-ended cursor over one payload. Parsing stops on a layout the trailer check
// cannot see ("should read", "should be valid value type", "should parse truncated item",
// "not implemented"): every read is bounds-checked, so a crafted payload never reads past
// its bytes. BlockDecoder::check finds all of these up front as error records.
class BlockDecoder {
 public:
  // REQUIRES: `trailer` was read from `payload` by BlockTrailer::read.
  BlockDecoder(Slice payload, BlockTrailer trailer, ItemCodec codec);

  // Walks every item and checks each against the payload and the binary index.
  // Error InvalidTrailer for a trailer or index that does not match the items, InvalidTag
  // (("ValueType", b)) for a type byte that names none, Unrecoverable for an item that runs
  // past the end marker, an empty key, a shared length beyond its head's key or a key longer
  // than 65535 bytes.
  static TreeResult<void> check(base::ByteView payload, ItemCodec codec);

  const Slice& payload() const { return payload_; }
  const BlockTrailer& trailer() const { return t_; }
  uint32_t restart_count() const { return t_.binary_index_count; }
  // Payload offset of head `i`. Stops: "should read" when `i` is out of range.
  uint32_t restart_offset(uint32_t i) const;
  // Key and sequence number of the head at `offset`. Stops: "should parse restart key".
  std::pair<base::ByteView, uint64_t> restart_key(uint32_t offset) const;
  // The key bytes of an item; a truncated one is assembled into `scratch`.
  base::ByteView item_key(const ParsedItem& item, base::Bytes& scratch) const;

  // Number of leading heads whose key is below `needle` (at or below it when `inclusive`).
  // Stops: "should parse restart key".
  uint32_t search_heads(base::ByteView needle, bool inclusive) const;
  // Number of leading heads ordered before (needle, seqno) in internal key order (key
  // ascending, then seqno descending): key below `needle`, or equal with a seqno at or above
  // `seqno`. Stops: "should parse restart key".
  uint32_t search_heads_before(base::ByteView needle, uint64_t seqno) const;

  // Scans from head `head` across intervals for the first item of user key `key` whose
  // seqno is below `read_seqno`; nothing once a greater key or the end is reached. Leaves the
  // cursors alone. Stops as the steps do.
  std::optional<ParsedItem> find_visible(uint32_t head, base::ByteView key, uint64_t read_seqno) const;

  std::optional<ParsedItem> front_step();
  // front_step's item written into `out` (left unspecified at the end); false at the end.
  // The forward scan's step: no optional is built and copied per item.
  bool front_step_into(ParsedItem& out);
  std::optional<ParsedItem> back_step();

  // Puts the front at head `i` with no base key and countdown 0.
  void set_front_to_head(uint32_t i);
  // Makes interval `i` the back's loaded one and loads it.
  void set_back_to_interval(uint32_t i);
  // Nothing is left on either side.
  void make_empty();

 private:
  // Payload offset of head `i`, unchecked. REQUIRES: i < restart_count().
  uint32_t head_offset(uint32_t i) const {
    const uint8_t* p = payload_.data() + t_.binary_index_offset + size_t(i) * t_.binary_index_step;
    return t_.binary_index_step == 2 ? uint32_t(base::load_le16(p)) : base::load_le32(p);
  }
  // Binary search over the heads: the number of leading ones for which
  // `before(key, seqno)` holds.
  template <typename Before>
  uint32_t partition_heads(Before before) const;
  std::optional<ParsedItem> parse_head(uint32_t offset) const;
  std::optional<ParsedItem> parse_truncated(uint32_t offset, const std::optional<ParsedItem>& base) const;
  void load_interval();

  Slice payload_;
  BlockTrailer t_;
  ItemCodec codec_;
  uint32_t items_end_;  // the binary index offset: no item byte lies at or beyond it

  uint32_t front_off_ = 0;
  std::optional<ParsedItem> front_base_;
  uint32_t front_remaining_ = 0;

  int64_t back_loaded_;  // restart_count() when none is loaded, -1 once interval 0 is passed
  uint32_t back_off_ = 0;
  std::optional<ParsedItem> back_base_;
  bool back_started_ = false;
  std::vector<uint32_t> back_stack_;
};

// A decoder with a front and a back peek slot: next and next_back return every item exactly
// once in any interleaving; the peeks let seeks look at an item without taking it.
class BlockCursor {
 public:
  BlockCursor(Slice payload, BlockTrailer trailer, ItemCodec codec) : dec_(std::move(payload), trailer, codec) {}

  BlockDecoder& decoder() { return dec_; }
  const BlockDecoder& decoder() const { return dec_; }

  std::optional<ParsedItem> next();
  std::optional<ParsedItem> next_back();
  // next's item written into `out`; false at the end (`out` then unspecified).
  bool next_into(ParsedItem& out);
  // The item next() / next_back() would return, left in place; nullptr when none is left.
  const ParsedItem* peek_front();
  const ParsedItem* peek_back();

 private:
  enum class Slot : uint8_t { Empty, Item, End };
  BlockDecoder dec_;
  Slot front_ = Slot::Empty;
  Slot back_ = Slot::Empty;
  ParsedItem front_item_;
  ParsedItem back_item_;
};

// Writes items into an empty buffer in the shared layout. The caller encodes each item's own
// bytes through `head_start`/`truncated_shared` and `end_item`.
class BlockEncoder {
 public:
  // REQUIRES: `out` is empty. Stops: "attempt to divide by zero" for interval 0.
  BlockEncoder(base::Bytes& out, size_t item_count, uint8_t restart_interval, uint32_t bucket_count);

  // Starts item `key`: true when it is a restart head (the caller then writes the whole item),
  // false when it is truncated (the caller writes it with `shared()` bytes shared).
  bool begin_item(base::ByteView key) { return begin_item(key, uint32_t(out_.size())); }
  // The same for an item that starts at payload offset `offset`, for a caller that writes
  // into a buffer sized ahead (and trims it before finish).
  bool begin_item(base::ByteView key, uint32_t offset);
  uint32_t shared() const { return shared_; }
  // Records the item's key hash in the buckets and counts it.
  void end_item(base::ByteView key);
  // Appends the end marker, the binary index, the hash index and the trailer.
  void finish();

 private:
  base::Bytes& out_;
  std::vector<uint32_t> restarts_;
  std::vector<uint8_t> buckets_;
  base::ByteView base_key_;  // the current head's key; the caller's items outlive encoding
  uint32_t items_ = 0;
  uint32_t restart_count_ = 0;
  uint32_t shared_ = 0;
  uint8_t interval_;
};

}  // namespace tavek::tree::table
