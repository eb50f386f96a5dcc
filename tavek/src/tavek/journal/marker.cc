/*
 * Writes journal records into a byte buffer and reads them back one at a time. Items are encoded
 * by encode_journal_item whether they come as a marker or as loose fields, so both give the same
 * bytes. Decoding branches on the tag, and the Item and Clear branches feed their raw bytes to the
 * caller's checksum. Comparing that checksum with the End record's, and counting records against
 * the Start's, is left to the batch reader.
 */
#include "tavek/journal/marker.h"

#include <algorithm>

#include "base/log.h"
#include "base/overloaded.h"
#include "base/stop.h"
#include "tavek/tree/file.h"
#include "tavek/tree/lz4.h"
#include "tavek/tree/value.h"

namespace tavek::journal {

namespace {

constexpr const char* kEntryTarget = "tavek::journal::entry";

void append_u8(base::Bytes& out, uint8_t v) { out.push_back(v); }
void append_le16(base::Bytes& out, uint16_t v) {
  uint8_t b[2];
  base::store_le16(b, v);
  out.insert(out.end(), b, b + 2);
}
void append_bytes(base::Bytes& out, base::ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

void encode_journal_item(base::Bytes& out, uint64_t keyspace_id, base::ByteView key, base::ByteView value,
                         uint8_t value_type, bool compress) {
  // The lengths are narrowed to 16 and 32 bits below; without these checks a key of 65536 bytes
  // would be recorded with length 0.
  QV_CHECK(key.size() <= tree::kMaxKeySize, "keys can be 65535 bytes in length");
  QV_CHECK(value.size() <= tree::kMaxValueSize, "values can be 2^32 bytes in length");
  base::Bytes packed;
  // A view of either the caller's value or `packed`, which is declared outside the branch so that
  // it outlives the view.
  base::ByteView stored = value;
  if (compress) {
    tree::lz4_compress(value, packed);
    stored = packed;
  }
  out.reserve(out.size() + kItemHeaderSize + key.size() + stored.size());
  append_u8(out, uint8_t(JournalMarkerTag::Item));
  append_u8(out, value_type);
  append_u8(out, uint8_t(compress ? tree::CompressionType::Lz4 : tree::CompressionType::None));
  base::append_le64(out, keyspace_id);
  append_le16(out, uint16_t(key.size()));
  // The uncompressed length goes in even for a compressed value, because decoding sizes its output
  // buffer by it.
  base::append_le32(out, uint32_t(value.size()));
  base::append_le32(out, uint32_t(stored.size()));
  append_bytes(out, key);
  append_bytes(out, stored);
}

void encode_journal_marker(const JournalMarker& m, base::Bytes& out) {
  std::visit(base::Overloaded{
                 [&](const JournalMarker::Start& s) {
                   append_u8(out, uint8_t(JournalMarkerTag::Start));
                   base::append_le32(out, s.item_count);
                   base::append_le64(out, s.seqno);
                 },
                 [&](const JournalMarker::Item& i) {
                   encode_journal_item(out, i.keyspace_id, i.key, i.value, i.value_type,
                                       i.compression == tree::CompressionType::Lz4);
                 },
                 [&](const JournalMarker::End& e) {
                   append_u8(out, uint8_t(JournalMarkerTag::End));
                   base::append_le64(out, e.checksum);
                   append_bytes(out, kTrailer);
                 },
                 [&](const JournalMarker::Clear& c) {
                   append_u8(out, uint8_t(JournalMarkerTag::Clear));
                   base::append_le64(out, c.keyspace_id);
                 },
             },
             m.variant());
}

namespace {

TavekError decompress_failed() { return TavekError::Decompress{tree::CompressionType::Lz4}; }

TavekResult<tree::Slice> decompress(const tree::Slice& stored, uint32_t vlen) {
  // Refused before a slice of vlen bytes is built, so a corrupt length cannot demand a huge buffer
  // on the strength of a few stored bytes. The product is taken in 64 bits because a large stored
  // size would overflow 32.
  if (vlen > uint64_t(stored.size()) * tree::kLz4MaxExpansion + tree::kLz4ExpansionSlack || vlen > tree::kLz4MaxInput) {
    QV_ERROR(kEntryTarget, "LZ4 decompression failed: {}",
             fmt::format("{} stored bytes cannot expand to the declared {} bytes", stored.size(), vlen));
    return decompress_failed();
  }
  std::optional<size_t> n;
  auto value = tree::Slice::build<TavekError>(vlen, [&](std::span<uint8_t> out) -> TavekResult<void> {
    n = tree::lz4_decompress_into(stored, out);
    if (!n) {
      QV_ERROR(kEntryTarget, "LZ4 decompression failed: {}",
               fmt::format("malformed block, or more than the declared {} bytes", vlen));
      return decompress_failed();
    }
    // A block can be well formed and still expand to less than declared, which would leave the end
    // of the slice unfilled.
    if (*n != vlen) {
      QV_ERROR(kEntryTarget, "Decompressed size does not match expected value size");
      return decompress_failed();
    }
    return {};
  });
  return value;
}

TavekResult<JournalMarker> decode_item(base::fs::Reader& in, base::Xxh3_64Stream* checksum) {
  uint8_t h[kItemHeaderSize];
  // The caller has already consumed the tag; it is put back here because the checksum covers the
  // record from its tag on.
  h[0] = uint8_t(JournalMarkerTag::Item);
  // The value type and the compression byte are each read and judged alone, so a bad one is
  // reported as InvalidTag even when the input ends right behind it, not as a short read.
  QV_TRY_VOID(in.read_exact(h + 1, 1));
  if (!tree::value_type_from_byte(h[1]))
    return TavekError(tree::LsmTreeError(tree::LsmTreeError::InvalidTag{"ValueType", h[1]}));
  QV_TRY_VOID(in.read_exact(h + 2, 1));
  const auto compression = tree::compression_from_byte(h[2]);
  if (!compression) return TavekError(tree::LsmTreeError(tree::LsmTreeError::InvalidTag{"CompressionType", h[2]}));
  QV_TRY_VOID(in.read_exact(h + 3, kItemHeaderSize - 3));
  // Offsets count from the tag: the id fills 3 to 10, klen 11 and 12, vlen 13 to 16 and slen 17 to
  // 20, which completes the 21-byte header.
  const uint64_t keyspace_id = base::load_le64(h + 3);
  const uint16_t klen = base::load_le16(h + 11);
  const uint32_t vlen = base::load_le32(h + 13);
  const uint32_t slen = base::load_le32(h + 17);
  tree::Slice key = QV_TRY(tree::read_slice(in, klen));
  tree::Slice stored = QV_TRY(tree::read_slice(in, slen));
  // Fed the stored bytes, not the expanded value. A short read above leaves the checksum
  // untouched, but a decompression failure below comes after the record has been added.
  if (checksum) {
    checksum->update({h, kItemHeaderSize});
    checksum->update(key);
    checksum->update(stored);
  }
  JournalMarker::Item item{h[1], *compression, keyspace_id, std::move(key), {}};
  if (*compression == tree::CompressionType::None) {
    item.value = std::move(stored);  // vlen is not compared: the stored bytes are the value
  } else {
    item.value = QV_TRY(decompress(stored, vlen));
  }
  return JournalMarker(std::move(item));
}

}  // namespace

TavekResult<JournalMarker> decode_journal_marker(base::fs::Reader& in, base::Xxh3_64Stream* checksum) {
  const uint8_t tag = QV_TRY(in.read_u8());
  switch (tag) {
    case uint8_t(JournalMarkerTag::Start): {
      // The tag is already consumed, so the buffer holds 12 bytes, with the item count at 0 and
      // the sequence number at 4.
      uint8_t b[kStartSize - 1];
      QV_TRY_VOID(in.read_exact(b, sizeof b));
      return JournalMarker(JournalMarker::Start{base::load_le32(b), base::load_le64(b + 4)});
    }
    case uint8_t(JournalMarkerTag::Item):
      return decode_item(in, checksum);
    case uint8_t(JournalMarkerTag::End): {
      uint8_t b[kEndSize - 1];
      QV_TRY_VOID(in.read_exact(b, sizeof b));
      // The first 8 bytes are the checksum and the last 4 the trailer. The End record is not fed
      // to the checksum it carries.
      if (!std::equal(b + 8, b + 12, kTrailer)) return TavekError(TavekError::InvalidTrailer{});
      return JournalMarker(JournalMarker::End{base::load_le64(b)});
    }
    case uint8_t(JournalMarkerTag::Clear): {
      uint8_t b[kClearSize];
      // Unlike Start and End, a Clear counts towards the batch checksum, so its buffer keeps room
      // for the tag.
      b[0] = tag;
      QV_TRY_VOID(in.read_exact(b + 1, kClearSize - 1));
      if (checksum) checksum->update({b, kClearSize});
      return JournalMarker(JournalMarker::Clear{base::load_le64(b + 1)});
    }
    default:
      // JournalReader::next takes this error for the end of the journal, which is how reading
      // stops at the zeros of a preallocated tail.
      return TavekError(TavekError::InvalidTag{"JournalMarkerTag", tag});
  }
}

}  // namespace tavek::journal
