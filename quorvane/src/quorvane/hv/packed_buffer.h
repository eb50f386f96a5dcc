// PackedBuffer: the owned bytes of one vector's packed offsets, as a core holds them.
//
// A kernel that writes every byte of its result asks for an unfilled buffer (no zero-fill
// before the kernel overwrites it); a caller that already holds a base::Bytes hands it over
// without a copy and gets it back the same way. Copies are deep.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"

namespace quorvane::hv {

// Frees bytes a PackedBuffer allocated, or keeps them for the thread's next buffer of that size.
struct RecycledBytes {
  size_t size = 0;
  void operator()(uint8_t* p) const noexcept;
};

class PackedBuffer {
 public:
  PackedBuffer() = default;
  // Adopts `bytes` without copying.
  explicit PackedBuffer(base::Bytes bytes);
  // `size` bytes whose contents are unspecified until written: the caller writes them all.
  // Buffers of a model's packed size come from a few the calling thread freed before, so that
  // a run of operations reuses warm pages instead of faulting fresh ones in.
  static PackedBuffer unfilled(size_t size);
  // `size` zero bytes.
  static PackedBuffer zeros(size_t size);

  PackedBuffer(const PackedBuffer& other);
  PackedBuffer& operator=(const PackedBuffer& other);
  PackedBuffer(PackedBuffer&& other) noexcept;
  PackedBuffer& operator=(PackedBuffer&& other) noexcept;
  ~PackedBuffer() = default;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  base::ByteView view() const { return {data_, size_}; }
  std::span<uint8_t> span() { return {data_, size_}; }

  // Empties the buffer and frees its bytes.
  void clear();
  // Gives the bytes away as a base::Bytes (without a copy when they were adopted from one),
  // leaving the buffer empty.
  base::Bytes release_bytes();

  friend bool operator==(const PackedBuffer& a, const PackedBuffer& b);

 private:
  base::Bytes adopted_;                        // the bytes when adopted
  std::unique_ptr<uint8_t[], RecycledBytes> owned_;  // the bytes when allocated here
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Whether every byte is 0 (true for an empty view). Stops at the first non-zero byte.
bool all_zero(base::ByteView bytes);

}  // namespace quorvane::hv
