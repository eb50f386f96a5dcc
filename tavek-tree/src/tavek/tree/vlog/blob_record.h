// One blob record, as blob files hold them back to back in their "data" section: a fixed
// 38-byte header, the key, then the stored value (the value itself, or its LZ4 compression
// when the file is compressed). Little-endian:
//
//   0   4  "BLOB"
//   4  16  checksum: XXH3-128 of the key followed by the stored value (low 64 bits first)
//  20   8  seqno
//  28   2  key length (1 to 65535)
//  30   4  value length, before compression
//  34   4  stored length
//  38      key, then stored value
//
// The "data" section ends where the four bytes "META" stand in place of "BLOB".
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "tavek/tree/error.h"

namespace tavek::tree::vlog {

inline constexpr uint8_t kBlobMagic[4] = {'B', 'L', 'O', 'B'};
inline constexpr uint8_t kMetaMagic[4] = {'M', 'E', 'T', 'A'};

struct BlobRecordHeader {
  static constexpr size_t kSize = 38;

  Checksum checksum;
  uint64_t seqno = 0;
  uint16_t key_length = 0;
  uint32_t value_length = 0;
  uint32_t stored_length = 0;

  // Writes all 38 bytes, magic included.
  void encode(uint8_t* out) const;
  // The fields of the 38 bytes at `p`; the magic is the caller's to check.
  static BlobRecordHeader decode(const uint8_t* p);

  friend bool operator==(const BlobRecordHeader&, const BlobRecordHeader&) = default;
};

// XXH3-128 of `key` followed by `stored`.
Checksum blob_checksum(base::ByteView key, base::ByteView stored);

}  // namespace tavek::tree::vlog
