/*
 * Converts a record header to and from its fixed byte layout and computes the checksum stored in
 * it; encode and decode must agree on every offset.
 */
#include "tavek/tree/vlog/blob_record.h"

#include <algorithm>

#include "base/hash.h"

namespace tavek::tree::vlog {

void BlobRecordHeader::encode(uint8_t* out) const {
  std::copy(kBlobMagic, kBlobMagic + 4, out);
  checksum.store(out + 4);
  base::store_le64(out + 20, seqno);
  base::store_le16(out + 28, key_length);
  base::store_le32(out + 30, value_length);
  base::store_le32(out + 34, stored_length);
}

BlobRecordHeader BlobRecordHeader::decode(const uint8_t* p) {
  return BlobRecordHeader{Checksum::load(p + 4), base::load_le64(p + 20), base::load_le16(p + 28),
                          base::load_le32(p + 30), base::load_le32(p + 34)};
}

Checksum blob_checksum(base::ByteView key, base::ByteView stored) {
  // Streaming gives the hash of the joined bytes without first copying key and value into one
  // buffer.
  base::Xxh3_128Stream hash;
  hash.update(key);
  hash.update(stored);
  return Checksum{hash.digest()};
}

}  // namespace tavek::tree::vlog
