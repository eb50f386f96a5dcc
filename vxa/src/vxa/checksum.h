// Checksum: a 128-bit XXH3 digest (seed 0), stored little-endian with the low 64 bits first.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace vxa {

struct Checksum {
  base::u128 value = 0;

  static Checksum of(base::ByteView bytes);
  // Reads the 16 stored bytes at `p`.
  static Checksum load(const uint8_t* p);
  // Writes the 16 stored bytes at `p`.
  void store(uint8_t* p) const;
  // Debug form: "Checksum(" + the value in decimal + ")".
  std::string debug() const;

  friend bool operator==(Checksum, Checksum) = default;
};

}  // namespace vxa
