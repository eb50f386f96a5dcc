/*
 * Hashes bytes, converts the digest to and from its 16 stored bytes, and prints it in decimal.
 */
#include "vxa/checksum.h"

#include "base/hash.h"

namespace vxa {

Checksum Checksum::of(base::ByteView bytes) { return {base::xxh3_128(bytes)}; }

Checksum Checksum::load(const uint8_t* p) { return {base::make_u128(base::load_le64(p + 8), base::load_le64(p))}; }

void Checksum::store(uint8_t* p) const {
  base::store_le64(p, base::u128_lo(value));
  base::store_le64(p + 8, base::u128_hi(value));
}

std::string Checksum::debug() const {
  // Decimal digits of a 128-bit value, least significant first.
  char digits[40];
  int n = 0;
  base::u128 v = value;
  // Runs at least once, so 0 prints as "0". The largest value, 2^128 - 1, has 39 digits and fits.
  do {
    digits[n++] = char('0' + int(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out = "Checksum(";
  while (n > 0) out += digits[--n];
  return out + ")";
}

}  // namespace vxa
