/*
 * Writes and reads the block payload of prefix-truncated items, end marker, binary index, optional
 * hash index and trailer. On the writing side each item is bracketed by begin_item and end_item,
 * and one finish call then appends everything behind the items. On the reading side
 * BlockTrailer::read validates the layout, and its offsets drive BlockDecoder, whose front and
 * back cursors share one payload and stop where they meet. Whole items are parsed by
 * parse_item_inline, while binary searches over the heads read just key and sequence number
 * through parse_head_key. BlockCursor adds one peek slot per side, so an item taken from the
 * decoder early is still handed out once.
 */
#include "tavek/tree/table/block_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/hash.h"
#include "base/stop.h"
#include "tavek/tree/value.h"

namespace tavek::tree::table {

namespace {

// Bounds-checked reads over [pos, end) of one payload.
struct Cursor {
  // pos must never exceed end, because the remaining length is computed as the unsigned difference
  // end - pos.
  const uint8_t* p;
  uint32_t pos;
  uint32_t end;

  // One-byte values (nearly all lengths and many sequence numbers) take the short path.
  inline bool varint(uint64_t max, uint64_t& v) {
    // A byte below 0x80 has no continuation bit, so it is the complete value.
    if (pos < end && p[pos] < 0x80) [[likely]] {
      v = p[pos++];
      return v <= max;
    }
    base::ByteView in(p + pos, end - pos);
    auto r = base::read_varint(in);
    if (!r || *r > max) return false;
    // read_varint moves the start of the view past the bytes it used, which gives the new
    // position.
    pos = uint32_t(in.data() - p);
    v = *r;
    return true;
  }
  inline bool skip(uint64_t n, uint32_t& at) {
    // Comparing with the remaining length avoids pos + n, which could wrap for a large n. On
    // failure neither at nor pos changes.
    if (n > end - pos) return false;
    at = pos;
    pos += uint32_t(n);
    return true;
  }
};

// The key (and sequence number) of the head at `offset`, without the rest of the item.
inline bool parse_head_key(const uint8_t* p, uint32_t items_end, uint32_t offset, ItemCodec codec,
                           base::ByteView& key, uint64_t& seqno) {
  if (offset >= items_end || p[offset] == kEndMarker) return false;
  // The type byte is stepped over without validation here; parse_item_inline is what rejects bad
  // types.
  Cursor c{p, offset + 1, items_end};
  uint64_t v = 0;
  // An index head stores its handle offset and size before the sequence number, so both are
  // decoded just to get past them.
  if (codec == ItemCodec::Index && (!c.varint(UINT64_MAX, v) || !c.varint(UINT32_MAX, v))) return false;
  uint32_t at = 0;
  if (!c.varint(UINT64_MAX, seqno) || !c.varint(UINT16_MAX, v) || !c.skip(v, at)) return false;
  key = {p + at, size_t(v)};
  return true;
}

// Unsigned bytes, a proper prefix first. Short keys are compared in place, eight bytes at a
// time while they last: a call of memcmp costs more than the few bytes a truncated key's rest
// holds, and keys often share long prefixes.
inline int compare_bytes(base::ByteView a, base::ByteView b) {
  const size_t n = std::min(a.size(), b.size());
  if (n <= 16) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      // Big-endian loads put the first byte in the highest position, so comparing the integers
      // gives the same order as comparing the bytes one by one.
      const uint64_t x = base::load_be64(a.data() + i);
      const uint64_t y = base::load_be64(b.data() + i);
      if (x != y) return x < y ? -1 : 1;
    }
    for (; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  } else if (int c = std::memcmp(a.data(), b.data(), n); c != 0) {
    return c;
  }
  // All n common bytes are equal here, so length decides: "ab" sorts before "abc".
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

TreeResult<void> invalid_trailer() { return base::err(LsmTreeError(LsmTreeError::InvalidTrailer{})); }
TreeResult<void> unrecoverable_block() { return base::err(LsmTreeError(LsmTreeError::Unrecoverable{})); }

// Turns a failed parse into a stop with its message. Callers deal with Ok and EndMarker first, so
// in practice the default case is Short.
[[noreturn]] void stop_for(ParseOutcome o) {
  switch (o) {
    case ParseOutcome::BadValueType: base::stop("should be valid value type");
    case ParseOutcome::NoBase: base::stop("should parse truncated item");
    case ParseOutcome::NotImplemented: base::stop("not implemented");
    default: base::stop("should read");
  }
}

}  // namespace

void BlockTrailer::encode_into(base::Bytes& out, uint32_t item_count) const {
  // Zero filling matters: bytes 19 to 26 are never assigned below and go out as zeros.
  uint8_t t[kTrailerSize] = {};
  t[0] = restart_interval;
  t[1] = binary_index_step;
  base::store_le32(t + 2, binary_index_count);
  base::store_le32(t + 6, binary_index_offset);
  base::store_le32(t + 10, hash_index_length);
  base::store_le32(t + 14, hash_index_offset);
  t[18] = 1;
  base::store_le32(t + 27, item_count);
  out.insert(out.end(), t, t + kTrailerSize);
}

TreeResult<BlockTrailer> BlockTrailer::read(base::ByteView payload, ItemCodec codec) {
  auto bad = [] { return base::err(LsmTreeError(LsmTreeError::InvalidTrailer{})); };
  // This has to precede the subtraction, which would wrap for a payload shorter than the trailer.
  if (payload.size() < kTrailerSize) return bad();
  const uint64_t tail = payload.size() - kTrailerSize;
  const uint8_t* t = payload.data() + tail;
  BlockTrailer r;
  r.restart_interval = t[0];
  r.binary_index_step = t[1];
  r.binary_index_count = base::load_le32(t + 2);
  r.binary_index_offset = base::load_le32(t + 6);
  r.hash_index_length = base::load_le32(t + 10);
  r.hash_index_offset = base::load_le32(t + 14);
  // Index items have no truncated form in parse_item_inline, so each one must be a head, which
  // means interval 1.
  if (r.restart_interval == 0 || (codec == ItemCodec::Index && r.restart_interval != 1)) return bad();
  if (r.binary_index_step != 2 && r.binary_index_step != 4) return bad();
  if (r.binary_index_count == 0) return bad();
  // Refusing 0 also protects the next check, which reads the byte at offset - 1.
  if (r.binary_index_offset == 0 || r.binary_index_offset > tail) return bad();
  if (payload[r.binary_index_offset - 1] != kEndMarker) return bad();
  // Computed in 64 bits, since the product can exceed 32: a count of 0x40000000 with step 4 would
  // wrap to 0 and appear to fit.
  const uint64_t index_end = uint64_t(r.binary_index_offset) + uint64_t(r.binary_index_count) * r.binary_index_step;
  if (index_end > tail) return bad();
  // The offset counts only when there is a hash index; finish leaves both fields 0 when it writes
  // none.
  if (r.hash_index_length > 0 &&
      (r.hash_index_offset < index_end || uint64_t(r.hash_index_offset) + r.hash_index_length > tail))
    return bad();
  return r;
}

uint32_t hash_bucket_count(float hash_ratio, size_t item_count) {
  // Testing the sign bit instead of < 0 also stops on -0.0 and on a NaN whose sign bit is set.
  QV_CHECK(!std::signbit(hash_ratio), "hash_ratio may not be negative");
  // Written as a negated comparison so that NaN, for which every ordering test is false, returns 0
  // as well.
  if (!(hash_ratio > 0.0f)) return 0;
  const float product = hash_ratio * float(item_count);
  // The limit is 2^32. Converting a float at or above it to uint32_t would be undefined, so the
  // test comes first. A ratio of 0.75 with 10 items gives 7.5 and thus 7 buckets, while 0.01 with
  // 10 items truncates to 0 and is raised to 1.
  const uint32_t n = product >= 4294967296.0f ? UINT32_MAX : uint32_t(product);
  return std::max<uint32_t>(n, 1);
}

int compare_keys(base::ByteView a, base::ByteView b) { return compare_bytes(a, b); }

// Compares in two pieces, first the bytes shared with the head, then the item's own. With head
// "apple", an item "apply" stored as 3 shared bytes plus "ly", and needle "apple", the "app" parts
// match, the needle shrinks to "le", and "ly" against "le" gives a positive result. A head has
// base_len 0, so its first comparison is empty and the second does all the work.
int compare_item_key(base::ByteView payload, const ParsedItem& item, base::ByteView needle) {
  auto cmp = [](const uint8_t* a, size_t an, const uint8_t* b, size_t bn, size_t& used) {
    const size_t n = std::min(an, bn);
    used = n;
    // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes.
    if (n == 0) return 0;
    return std::memcmp(a, b, n);
  };
  size_t used = 0;
  if (int c = cmp(payload.data() + item.base_off, item.base_len, needle.data(), needle.size(), used); c != 0)
    return c;
  if (used < item.base_len) return 1;  // the needle is a proper prefix of the shared part
  needle = needle.subspan(used);
  if (int c = cmp(payload.data() + item.key_off, item.key_len, needle.data(), needle.size(), used); c != 0) return c;
  if (item.key_len == needle.size()) return 0;
  return item.key_len < needle.size() ? -1 : 1;
}

namespace {

// Parses one item without looking at neighbours: the caller has to know whether the offset starts
// a head, since the bytes do not say so. out is meaningful only when the result is Ok, because
// fields are filled in as parsing proceeds.
inline ParseOutcome parse_item_inline(base::ByteView payload, uint32_t items_end, uint32_t offset, ItemCodec codec,
                                      bool head, const ParsedItem* base, ParsedItem& out) {
  if (offset >= items_end) return ParseOutcome::Short;
  const uint8_t first = payload[offset];
  // Tested before the base is, so reaching the end is reported as EndMarker even when a truncated
  // item was expected and no base is known.
  if (first == kEndMarker) return ParseOutcome::EndMarker;
  if (!head && !base) return ParseOutcome::NoBase;
  if (!head && codec == ItemCodec::Index) return ParseOutcome::NotImplemented;
  Cursor c{payload.data(), offset + 1, items_end};
  // Every field a reader looks at is set below; nothing else is cleared, this runs per item.
  out.offset = offset;
  out.head = head;
  out.base_off = 0;
  out.base_len = 0;
  uint64_t v = 0;
  if (codec == ItemCodec::Index) {
    out.value_type = 0;
    out.has_value = false;
    out.value_off = out.value_len = 0;
    if (!c.varint(UINT64_MAX, out.handle_offset)) return ParseOutcome::Short;
    if (!c.varint(UINT32_MAX, v)) return ParseOutcome::Short;
    out.handle_size = uint32_t(v);
    if (!c.varint(UINT64_MAX, out.seqno) || !c.varint(UINT16_MAX, v)) return ParseOutcome::Short;
    if (!c.skip(v, out.key_off)) return ParseOutcome::Short;
    out.key_len = uint32_t(v);
    out.end = c.pos;
    return ParseOutcome::Ok;
  }
  out.handle_offset = 0;
  out.handle_size = 0;
  // Types 0, 1, 2 and 4 are accepted. A bad type in a truncated item is reported as Short, so
  // check looks at the byte again to tell the two cases apart.
  if (first == 3 || first > 4) return head ? ParseOutcome::BadValueType : ParseOutcome::Short;
  out.value_type = first;
  if (!c.varint(UINT64_MAX, out.seqno)) return ParseOutcome::Short;
  if (!head) {
    // The shared bytes are read from the head's key range, so a longer length would run into the
    // bytes that follow that key.
    if (!c.varint(UINT16_MAX, v) || v > base->key_len) return ParseOutcome::Short;
    // base must be a head: its key lies in one piece at key_off, so the shared prefix is simply
    // the start of that range.
    out.base_off = base->key_off;
    out.base_len = uint32_t(v);
  }
  if (!c.varint(UINT16_MAX, v) || !c.skip(v, out.key_off)) return ParseOutcome::Short;
  out.key_len = uint32_t(v);
  // Types 1 and 2 carry no value.
  out.has_value = first != 1 && first != 2;
  out.value_off = out.value_len = 0;
  if (out.has_value) {
    if (!c.varint(UINT32_MAX, v) || !c.skip(v, out.value_off)) return ParseOutcome::Short;
    out.value_len = uint32_t(v);
  }
  out.end = c.pos;
  return ParseOutcome::Ok;
}

}  // namespace

ParseOutcome parse_item(base::ByteView payload, uint32_t items_end, uint32_t offset, ItemCodec codec, bool head,
                        const ParsedItem* base, ParsedItem& out) {
  return parse_item_inline(payload, items_end, offset, codec, head, base, out);
}

// Setting back_loaded_ to the head count places it one past the last interval, so the first
// back_step decrements it and loads the last one.
BlockDecoder::BlockDecoder(Slice payload, BlockTrailer trailer, ItemCodec codec)
    : payload_(std::move(payload)),
      t_(trailer),
      codec_(codec),
      items_end_(trailer.binary_index_offset),
      back_loaded_(trailer.binary_index_count) {}

// Repeats the front walk from offset 0 but returns errors where the stepping methods would stop.
// Each parsed item consumes at least its type byte, so the offset grows every round and the loop
// ends.
TreeResult<void> BlockDecoder::check(base::ByteView payload, ItemCodec codec) {
  auto trailer = BlockTrailer::read(payload, codec);
  if (!trailer.ok()) return base::err(std::move(trailer).error());
  const BlockTrailer& t = *trailer;
  const uint32_t marker = t.binary_index_offset - 1;
  auto restart = [&](uint32_t i) {
    const uint8_t* p = payload.data() + t.binary_index_offset + size_t(i) * t.binary_index_step;
    return t.binary_index_step == 2 ? uint32_t(base::load_le16(p)) : base::load_le32(p);
  };
  uint32_t offset = 0;
  uint32_t heads = 0;
  ParsedItem base;
  for (uint64_t i = 0;; ++i) {
    const bool head = i % t.restart_interval == 0;
    ParsedItem item;
    // Item 0 is a head, so the still unset base is not used before the first head has been stored
    // in it.
    switch (parse_item(payload, t.binary_index_offset, offset, codec, head, &base, item)) {
      case ParseOutcome::Ok: break;
      case ParseOutcome::EndMarker: goto walked;
      case ParseOutcome::BadValueType:
        return base::err(LsmTreeError(LsmTreeError::InvalidTag{"ValueType", payload[offset]}));
      default:
        // A truncated item names its type first too: an invalid one is the same error as a head's.
        if (codec == ItemCodec::Data && offset < t.binary_index_offset && !value_type_from_byte(payload[offset]))
          return base::err(LsmTreeError(LsmTreeError::InvalidTag{"ValueType", payload[offset]}));
        return unrecoverable_block();
    }
    // The sum needs its own check: shared and own length are each capped at 65535 when parsed, yet
    // together they could reach 131070.
    if (item.key_size() == 0 || item.key_size() > kMaxKeySize) return unrecoverable_block();
    if (head) {
      // The count is compared first, so restart never reads an entry beyond the binary index.
      if (heads >= t.binary_index_count || restart(heads) != offset) return invalid_trailer();
      ++heads;
      base = item;
    }
    offset = item.end;
  }
walked:
  // A 0xFF byte where an item should start ends the walk early, so the stop position must be the
  // marker right before the binary index. The head count catches index entries that no item
  // matched.
  if (offset != marker || heads != t.binary_index_count) return invalid_trailer();
  for (uint32_t b = 0; b < t.hash_index_length; ++b) {
    const uint8_t bucket = payload[t.hash_index_offset + b];
    // Bucket values can be judged only now that the heads are counted. With 3 heads, values 0 to 2
    // pass along with 254 and 255, and 3 is an error.
    if (bucket < kBucketEmpty && bucket >= heads) return invalid_trailer();
  }
  return {};
}

uint32_t BlockDecoder::restart_offset(uint32_t i) const {
  QV_CHECK(i < t_.binary_index_count, "should read");
  return head_offset(i);
}

// The returned key is a view into the payload, not a copy.
std::pair<base::ByteView, uint64_t> BlockDecoder::restart_key(uint32_t offset) const {
  std::pair<base::ByteView, uint64_t> out;
  if (!parse_head_key(payload_.data(), items_end_, offset, codec_, out.first, out.second))
    base::stop("should parse restart key");
  return out;
}

// The result points into the payload when nothing is shared and into scratch otherwise, so the
// caller must treat it as valid only until scratch is next changed.
base::ByteView BlockDecoder::item_key(const ParsedItem& item, base::Bytes& scratch) const {
  const uint8_t* p = payload_.data();
  if (item.base_len == 0) return {p + item.key_off, item.key_len};
  scratch.assign(p + item.base_off, p + item.base_off + item.base_len);
  scratch.insert(scratch.end(), p + item.key_off, p + item.key_off + item.key_len);
  return scratch;
}

// Needs a predicate that holds for a leading run of heads and for none after it. Heads below lo
// are known to satisfy it and heads from hi on are known not to, so the answer is where the two
// meet.
template <typename Before>
uint32_t BlockDecoder::partition_heads(Before before) const {
  const uint8_t* p = payload_.data();
  uint32_t lo = 0;
  uint32_t hi = t_.binary_index_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    base::ByteView key;
    uint64_t seqno = 0;
    if (!parse_head_key(p, items_end_, head_offset(mid), codec_, key, seqno)) base::stop("should parse restart key");
    if (before(key, seqno))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// With heads "b", "f", "m" and needle "f", the exclusive search tests "f" (no), then "b" (yes) and
// returns 1; the inclusive one tests "f" (yes), then "m" (no) and returns 2.
uint32_t BlockDecoder::search_heads(base::ByteView needle, bool inclusive) const {
  return partition_heads([&](base::ByteView key, uint64_t) {
    const int c = compare_bytes(key, needle);
    return inclusive ? c <= 0 : c < 0;
  });
}

// Equal keys are ordered newest first, so higher sequence numbers come earlier. For heads of one
// key with seqnos 9, 5 and 2, searching for seqno 5 counts 9 and 5 and returns 2.
uint32_t BlockDecoder::search_heads_before(base::ByteView needle, uint64_t seqno) const {
  return partition_heads([&](base::ByteView key, uint64_t s) {
    const int c = compare_bytes(key, needle);
    return c < 0 || (c == 0 && s >= seqno);
  });
}

std::optional<ParsedItem> BlockDecoder::find_visible(uint32_t head, base::ByteView key, uint64_t read_seqno) const {
  uint32_t offset = restart_offset(head);
  ParsedItem base;
  ParsedItem item;
  const base::ByteView payload = payload_.view();
  // Against the interval's head: the common prefix with the key, and the order. A truncated
  // item sharing more than that prefix orders like its head; otherwise only its rest needs
  // comparing, from the byte it stops sharing.
  size_t common = 0;
  int head_order = 0;
  // left counts down to the next head. With interval 3 a head sets it to 3, the loop step makes it
  // 2, two truncated items follow, and at 0 the next item is parsed as a head.
  for (uint32_t left = 0;; --left) {
    const bool is_head = left == 0;
    const ParseOutcome o = parse_item_inline(payload, items_end_, offset, codec_, is_head, &base, item);
    if (o == ParseOutcome::EndMarker) return std::nullopt;
    if (o != ParseOutcome::Ok) stop_for(o);
    int c;
    if (is_head) {
      base = item;
      left = t_.restart_interval;
      const uint8_t* h = payload.data() + item.key_off;
      const size_t n = std::min<size_t>(item.key_len, key.size());
      common = 0;
      while (common < n && h[common] == key[common]) ++common;
      c = common < n ? (h[common] < key[common] ? -1 : 1)
                     : (item.key_len == key.size() ? 0 : item.key_len < key.size() ? -1 : 1);
      head_order = c;
    } else if (item.base_len > common) {
      // The item repeats the head's byte at the first position where head and key differ, so it
      // falls on the same side. For key "apricot" and head "apple" common is 2, and any item
      // sharing 3 bytes also has 'p' where the key has 'r'.
      c = head_order;
    } else {
      // base_len is at most common here, so those bytes already equal the key's and the subspan
      // stays within the key.
      c = compare_bytes({payload.data() + item.key_off, item.key_len}, key.subspan(item.base_len));
    }
    // Items are in key order, so nothing after a greater key can match.
    if (c > 0) return std::nullopt;
    // The bound is exclusive. With read_seqno 5, versions 7 and 5 are passed over and 4 is
    // returned; descending seqnos make the first hit the newest visible one.
    if (c == 0 && item.seqno < read_seqno) return item;
    offset = item.end;
  }
}

std::optional<ParsedItem> BlockDecoder::parse_head(uint32_t offset) const {
  ParsedItem item;
  const ParseOutcome o = parse_item_inline(payload_, items_end_, offset, codec_, true, nullptr, item);
  if (o == ParseOutcome::EndMarker) return std::nullopt;
  if (o != ParseOutcome::Ok) stop_for(o);
  return item;
}

std::optional<ParsedItem> BlockDecoder::parse_truncated(uint32_t offset, const std::optional<ParsedItem>& base) const {
  ParsedItem item;
  // Without a base the parser answers NoBase, which stops, unless the offset is already at the end
  // marker.
  const ParseOutcome o = parse_item_inline(payload_, items_end_, offset, codec_, false, base ? &*base : nullptr, item);
  if (o == ParseOutcome::EndMarker) return std::nullopt;
  if (o != ParseOutcome::Ok) stop_for(o);
  return item;
}

std::optional<ParsedItem> BlockDecoder::front_step() {
  std::optional<ParsedItem> item(std::in_place);
  if (!front_step_into(*item)) return std::nullopt;
  return item;
}

bool BlockDecoder::front_step_into(ParsedItem& out) {
  // back_off_ bounds the front only after the back has loaded an interval; before that it is 0 and
  // would end the scan at once.
  if (back_started_ && front_off_ >= back_off_) return false;
  // Parsed in place: this runs once per item of every forward scan.
  const bool head = front_remaining_ == 0;
  const ParsedItem* base = head || !front_base_ ? nullptr : &*front_base_;
  const ParseOutcome o = parse_item_inline(payload_.view(), items_end_, front_off_, codec_, head, base, out);
  if (o == ParseOutcome::EndMarker) return false;
  if (o != ParseOutcome::Ok) stop_for(o);
  // Keeps a copy, so the caller may reuse out while later truncated items still refer to this
  // head.
  if (head) front_base_ = out;
  front_off_ = out.end;
  // A forward scan touches every item in turn: ask for the bytes a few items on while this
  // one is used (a hint only; clamped to the items so the address stays inside the payload).
  __builtin_prefetch(payload_.data() + std::min<uint32_t>(front_off_ + 320, items_end_));
  // Truncated items left before the next head. With interval 4 a head leaves 3, and the following
  // steps leave 2, 1 and 0.
  front_remaining_ = (head ? t_.restart_interval : front_remaining_) - 1;
  return true;
}

// Items can only be parsed forwards, so the back loads a whole interval, remembers where each item
// starts, and takes the offsets off the end one at a time.
std::optional<ParsedItem> BlockDecoder::back_step() {
  auto pop = [this]() -> std::optional<ParsedItem> {
    if (back_stack_.empty()) return std::nullopt;
    const uint32_t off = back_stack_.back();
    back_stack_.pop_back();
    if (off < front_off_) return std::nullopt;  // the front has returned it already
    // The start of the item being returned becomes the limit that front_step_into must not reach.
    back_off_ = off;
    // The head sits at the bottom of the stack, so an empty stack after the pop means this offset
    // is the head's and needs no base.
    return back_stack_.empty() ? parse_head(off) : parse_truncated(off, back_base_);
  };
  if (auto item = pop()) return item;
  // Interval 0 is used up, so there is no earlier one to load. The -1 keeps later calls ending
  // here too.
  if (back_loaded_ <= 0) {
    back_loaded_ = -1;
    return std::nullopt;
  }
  --back_loaded_;
  load_interval();
  return pop();
}

// Walks the interval back_loaded_ from its head, using back_off_ as the parse position. It ends
// one past the interval's last item, which serves as the front's limit until the first pop.
void BlockDecoder::load_interval() {
  const uint32_t off = restart_offset(uint32_t(back_loaded_));
  back_stack_.clear();
  back_off_ = off;
  back_started_ = true;
  back_base_ = parse_head(off);
  if (!back_base_) base::stop("should read");
  back_stack_.push_back(off);
  back_off_ = back_base_->end;
  for (uint32_t i = 1; i < t_.restart_interval; ++i) {
    auto item = parse_truncated(back_off_, back_base_);
    // The last interval may hold fewer items than restart_interval, and the end marker then ends
    // the walk.
    if (!item) break;
    back_stack_.push_back(item->offset);
    back_off_ = item->end;
  }
}

// A zero countdown makes the next front step parse a head, which sets the base again. The back's
// state is untouched.
void BlockDecoder::set_front_to_head(uint32_t i) {
  front_off_ = restart_offset(i);
  front_base_.reset();
  front_remaining_ = 0;
}

void BlockDecoder::set_back_to_interval(uint32_t i) {
  back_loaded_ = i;
  back_stack_.clear();
  back_base_.reset();
  load_interval();
}

void BlockDecoder::make_empty() {
  // Equal offsets together with back_started_ end the front, while the empty stack and -1 below
  // end the back.
  front_off_ = back_off_ = uint32_t(payload_.size());
  back_started_ = true;
  back_loaded_ = -1;
  back_stack_.clear();
}

// Takes from the front slot, then the decoder, then the back slot. An item held by the back slot
// lies after everything the decoder can still yield, so it must come last.
std::optional<ParsedItem> BlockCursor::next() {
  if (front_ == Slot::Item) {
    front_ = Slot::Empty;
    return front_item_;
  }
  if (front_ == Slot::Empty) {
    if (auto item = dec_.front_step()) return item;
    // End is remembered, so the decoder is not asked again.
    front_ = Slot::End;
  }
  if (back_ == Slot::Item) {
    back_ = Slot::Empty;
    return back_item_;
  }
  return std::nullopt;
}

bool BlockCursor::next_into(ParsedItem& out) {
  if (front_ == Slot::Item) {
    front_ = Slot::Empty;
    out = front_item_;
    return true;
  }
  if (front_ == Slot::Empty) {
    if (dec_.front_step_into(out)) return true;
    front_ = Slot::End;
  }
  if (back_ == Slot::Item) {
    back_ = Slot::Empty;
    out = back_item_;
    return true;
  }
  return false;
}

std::optional<ParsedItem> BlockCursor::next_back() {
  if (back_ == Slot::Item) {
    back_ = Slot::Empty;
    return back_item_;
  }
  if (back_ == Slot::Empty) {
    if (auto item = dec_.back_step()) return item;
    back_ = Slot::End;
  }
  // The decoder has nothing left, so an item peeked at the front is the last one remaining and
  // belongs to the back as well.
  if (front_ == Slot::Item) {
    front_ = Slot::Empty;
    return front_item_;
  }
  return std::nullopt;
}

// Fills the slot only when it is empty, so repeated peeks show the same item. The pointer refers
// to the slot itself, so copy the item if it must outlive later calls on this cursor.
const ParsedItem* BlockCursor::peek_front() {
  if (front_ == Slot::Empty) {
    if (auto item = dec_.front_step()) {
      front_item_ = *item;
      front_ = Slot::Item;
    } else {
      front_ = Slot::End;
    }
  }
  if (front_ == Slot::Item) return &front_item_;
  // When the decoder is exhausted, the one item left may have been taken by peek_back, and it is
  // then the front item too.
  return back_ == Slot::Item ? &back_item_ : nullptr;
}

const ParsedItem* BlockCursor::peek_back() {
  if (back_ == Slot::Empty) {
    if (auto item = dec_.back_step()) {
      back_item_ = *item;
      back_ = Slot::Item;
    } else {
      back_ = Slot::End;
    }
  }
  if (back_ == Slot::Item) return &back_item_;
  return front_ == Slot::Item ? &front_item_ : nullptr;
}

BlockEncoder::BlockEncoder(base::Bytes& out, size_t item_count, uint8_t restart_interval, uint32_t bucket_count)
    : out_(out), buckets_(bucket_count, kBucketEmpty), interval_(restart_interval) {
  QV_CHECK(restart_interval != 0, "attempt to divide by zero");
  // Enough for every head: 10 items at interval 4 have heads 0, 4 and 8, and 10 / 4 + 1 is 3.
  restarts_.reserve(item_count / restart_interval + 1);
}

bool BlockEncoder::begin_item(base::ByteView key, uint32_t offset) {
  // items_ advances only in end_item, so each begin_item must be paired with one before the next
  // item starts.
  if (items_ % interval_ == 0) {
    ++restart_count_;
    restarts_.push_back(offset);
    base_key_ = key;
    shared_ = 0;
    return true;
  }
  // Eight bytes at a time: neighbouring keys often share most of their bytes.
  const size_t n = std::min(base_key_.size(), key.size());
  size_t shared = 0;
  for (; shared + 8 <= n; shared += 8) {
    uint64_t a, b;
    std::memcpy(&a, base_key_.data() + shared, 8);
    std::memcpy(&b, key.data() + shared, 8);
    if (a != b) {
      // The lowest set bit of the XOR lies in the first differing byte. If that is byte 3 of the
      // eight, 24 to 31 zero bits precede it, and dividing by 8 gives 3.
      shared_ = uint32_t(shared + size_t(std::countr_zero(a ^ b)) / 8);  // little-endian: first byte lowest
      return false;
    }
  }
  while (shared < n && base_key_[shared] == key[shared]) ++shared;
  shared_ = uint32_t(shared);
  return false;
}

void BlockEncoder::end_item(base::ByteView key) {
  // 253 is the highest restart index a bucket can hold, as 254 and 255 have their own meanings. An
  // empty table must be excluded because the modulo below would divide by zero.
  if (!buckets_.empty() && restart_count_ - 1 <= 253) {
    const uint8_t r = uint8_t(restart_count_ - 1);
    uint8_t& b = buckets_[base::xxh3_64(key) % buckets_.size()];
    // A bucket hit by restarts 2, 2 and 5 goes from empty to 2, stays 2, then becomes a conflict,
    // which is final.
    if (b == kBucketEmpty)
      b = r;
    else if (b != kBucketConflict && b != r)
      b = kBucketConflict;
  }
  ++items_;
}

void BlockEncoder::finish() {
  // Must come before binary_index_offset is taken, since read expects the marker right in front of
  // the binary index.
  out_.push_back(kEndMarker);
  BlockTrailer t;
  t.restart_interval = interval_;
  t.binary_index_offset = uint32_t(out_.size());
  // Without any item this is 0, and BlockTrailer::read refuses such a payload.
  t.binary_index_count = uint32_t(restarts_.size());
  // Offsets are recorded in ascending order, so the last one decides the width for all: 65535
  // still fits two bytes, 65536 needs four.
  const bool wide = !restarts_.empty() && restarts_.back() >= 65536;
  t.binary_index_step = wide ? 4 : 2;
  for (uint32_t off : restarts_) {
    if (wide) {
      base::append_le32(out_, off);
    } else {
      uint8_t b[2];
      base::store_le16(b, uint16_t(off));
      out_.insert(out_.end(), b, b + 2);
    }
  }
  // Beyond 254 heads end_item stopped recording, so an empty bucket would no longer prove a key
  // absent. The table is then dropped and its trailer fields stay 0.
  if (restart_count_ < 255 && !buckets_.empty()) {
    t.hash_index_offset = uint32_t(out_.size());
    t.hash_index_length = uint32_t(buckets_.size());
    out_.insert(out_.end(), buckets_.begin(), buckets_.end());
  }
  // The trailer goes last because read locates it by its distance from the payload's end.
  t.encode_into(out_, items_);
}

}  // namespace tavek::tree::table
