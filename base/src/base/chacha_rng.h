// ChaChaRng: a random generator whose output is the ChaCha20 keystream (the block function of
// RFC 8439, 20 rounds), for draws that must be unpredictable rather than reproducible. The
// state's words 12-13 hold a 64-bit block counter and words 14-15 a 64-bit stream number, so
// one key gives 2^64 streams of 2^64 blocks. Not thread-safe: one generator per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace base {

class ChaChaRng {
 public:
  using Key = std::array<uint8_t, 32>;

  // The keystream of (key, stream) from block 0.
  ChaChaRng(const Key& key, uint64_t stream);
  // A generator keyed from the operating system's random source (base::platform).
  // Stops: "operating system random source failed".
  static ChaChaRng from_os_random();

  // The next 8 keystream bytes as a little-endian number.
  uint64_t next_u64();

  // The 64 keystream bytes of block `counter` of (key, stream).
  static std::array<uint8_t, 64> block(const Key& key, uint64_t counter, uint64_t stream);

 private:
  void refill();

  std::array<uint32_t, 16> input_;
  std::array<uint8_t, 64> block_{};
  size_t used_ = 64;  // bytes of block_ already handed out
};

}  // namespace base
