// Hashes over exact bytes: XXH64 for names, words and packed offsets; XXH3 for checksums.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"

namespace base {

uint64_t xxh64(ByteView data, uint64_t seed = 0);
inline uint64_t xxh64(std::string_view s, uint64_t seed = 0) { return xxh64(as_bytes(s), seed); }
uint64_t xxh3_64(ByteView data);
u128 xxh3_128(ByteView data);

// Incremental XXH64, for hashing data that arrives in pieces.
class Xxh64Stream {
 public:
  explicit Xxh64Stream(uint64_t seed = 0);
  ~Xxh64Stream();
  Xxh64Stream(const Xxh64Stream&) = delete;
  Xxh64Stream& operator=(const Xxh64Stream&) = delete;
  void update(ByteView data);
  uint64_t digest() const;

 private:
  void* state_;
};

// Incremental XXH3-64 (seed 0, default secret): the same digest as xxh3_64 over the
// concatenation of every update.
class Xxh3_64Stream {
 public:
  Xxh3_64Stream();
  ~Xxh3_64Stream();
  Xxh3_64Stream(const Xxh3_64Stream&) = delete;
  Xxh3_64Stream& operator=(const Xxh3_64Stream&) = delete;
  // A moved-from stream may only be released.
  Xxh3_64Stream(Xxh3_64Stream&& o) noexcept;
  void update(ByteView data);
  uint64_t digest() const;
  // Starts over, as if newly made.
  void reset();

 private:
  void* state_;
};

// Incremental XXH3-128 (seed 0), for checksums computed while bytes are written or read.
class Xxh3_128Stream {
 public:
  Xxh3_128Stream();
  ~Xxh3_128Stream();
  Xxh3_128Stream(const Xxh3_128Stream&) = delete;
  Xxh3_128Stream& operator=(const Xxh3_128Stream&) = delete;
  void update(ByteView data);
  u128 digest() const;

 private:
  void* state_;
};

}  // namespace base
