// The journal's records and their byte codec. A journal file has no header: it is a sequence
// of batches, each a Start record, as many Item and Clear records as the Start announces, and
// an End record carrying the batch checksum and the trailer "TVK" 0x03. Integers are
// little-endian. Behind the last batch a preallocated file holds zeros; a zero tag marks the
// end of the written data.
//
//   Start  01 | item count u32 | seqno u64                                        13 bytes
//   Item   02 | value type u8 | compression u8 | keyspace id u64 | klen u16 |
//              vlen u32 (value length) | slen u32 (stored length) | key | stored  21 + klen + slen
//   End    03 | checksum u64 | "TVK" 03                                           13 bytes
//   Clear  04 | keyspace id u64                                                   9 bytes
//
// The batch checksum is XXH3-64 (seed 0) over the batch's Item and Clear records, each from
// its tag to its last byte, exactly as they stand in the file. A stored value with compression
// 1 is one LZ4 block that decompresses to exactly vlen bytes.
#pragma once

#include <cstdint>
#include <variant>

#include "base/bytes.h"
#include "base/fs/reader.h"
#include "base/hash.h"
#include "tavek/error.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/slice.h"

namespace tavek::journal {

inline constexpr size_t kStartSize = 13;
inline constexpr size_t kEndSize = 13;
inline constexpr size_t kClearSize = 9;
inline constexpr size_t kItemHeaderSize = 21;
inline constexpr uint8_t kTrailer[4] = {'T', 'V', 'K', 3};

enum class JournalMarkerTag : uint8_t { Start = 1, Item = 2, End = 3, Clear = 4 };

class JournalMarker {
 public:
  struct Start {
    uint32_t item_count = 0;  // Item and Clear records before the End
    uint64_t seqno = 0;       // shared by every write of the batch
  };
  struct Item {
    uint8_t value_type = 0;  // the tree's ValueType byte, stored unchanged
    tree::CompressionType compression = tree::CompressionType::None;
    uint64_t keyspace_id = 0;
    tree::Slice key;
    tree::Slice value;  // always the uncompressed value
  };
  struct End {
    uint64_t checksum = 0;
  };
  struct Clear {
    uint64_t keyspace_id = 0;
  };
  using Variant = std::variant<Start, Item, End, Clear>;

  template <typename V>
    requires std::is_constructible_v<Variant, V>
  JournalMarker(V v) : v_(std::move(v)) {}

  template <typename V>
  const V* get() const noexcept { return std::get_if<V>(&v_); }
  template <typename V>
  V* get() noexcept { return std::get_if<V>(&v_); }
  const Variant& variant() const noexcept { return v_; }

 private:
  Variant v_;
};

// Appends the encoding of `m` to `out`; an Item goes through encode_journal_item, compressed
// when its compression is Lz4. Stops as encode_journal_item does.
void encode_journal_marker(const JournalMarker& m, base::Bytes& out);

// Appends an Item record to `out`: with `compress` the value as one LZ4 block (compression 1),
// otherwise as it is (compression 0). Deterministic: equal fields give equal bytes.
// REQUIRES: with `compress`, value.size() <= tree::kLz4MaxInput.
// Stops: "keys can be 65535 bytes in length", "values can be 2^32 bytes in length" (lengths
// the record cannot hold; writers refuse such writes before they encode).
void encode_journal_item(base::Bytes& out, uint64_t keyspace_id, base::ByteView key, base::ByteView value,
                         uint8_t value_type, bool compress);

// Reads exactly one record from `in`, checking each field as it is read, and consumes nothing
// beyond it. When `checksum` is given, the bytes of an Item or Clear record are fed into it
// exactly as read. No length read from `in` is trusted for an allocation: a key or stored
// value longer than what `in` still holds is a short read, and a declared value length beyond
// what LZ4 can expand the stored bytes to is a decompression failure.
// Errors:
//   InvalidTag(("JournalMarkerTag", b)) for a tag 0 or above 4 (a zero: the preallocated tail);
//   Storage(InvalidTag(("ValueType", b))) or Storage(InvalidTag(("CompressionType", b)));
//   InvalidTrailer for an End whose last four bytes are not "TVK" 0x03;
//   Decompress(Lz4) for a stored block that does not decompress to exactly vlen bytes, after an
//     ERROR event (target "tavek::journal::entry");
//   Io of kind UnexpectedEof when `in` ends before the record does (its tag included), and
//     Io with the reader's own error otherwise.
// After an error `in` stands wherever the failing read stopped.
TavekResult<JournalMarker> decode_journal_marker(base::fs::Reader& in, base::Xxh3_64Stream* checksum = nullptr);

}  // namespace tavek::journal
