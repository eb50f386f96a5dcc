// LargeArray: an owned array of plain values for the big tables of an index, in memory from
// base::platform::allocate_large (huge pages from 2 MiB up, so a walk over random places of it
// misses the address translation far less often). New elements read 0. Move-only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "base/platform.h"

namespace quorvane::hv {

template <typename T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

 public:
  LargeArray() = default;
  // `n` zero elements. Throws std::bad_alloc when the memory cannot be had.
  explicit LargeArray(size_t n) { resize(n); }
  LargeArray(LargeArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        zero_from_(std::exchange(o.zero_from_, 0)) {}
  LargeArray& operator=(LargeArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      zero_from_ = std::exchange(o.zero_from_, 0);
    }
    return *this;
  }
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  ~LargeArray() { release(); }

  // Room for `n` elements without moving them.
  void reserve(size_t n) {
    if (n > capacity_) move_to(n);
  }
  // `n` elements: those kept keep their values, new ones read 0. Grows the room by half at least.
  void resize(size_t n) {
    if (n > capacity_) move_to(std::max(n, capacity_ + capacity_ / 2));
    if (n > size_) {
      // Beyond zero_from_ the memory has never been written since it was handed out zeroed.
      const size_t end = std::min(n, zero_from_);
      if (end > size_) std::memset(static_cast<void*>(data_ + size_), 0, (end - size_) * sizeof(T));
      zero_from_ = std::max(zero_from_, n);
    }
    size_ = n;
  }
  // No elements and no memory.
  void clear() { *this = LargeArray(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  // Bytes held (the room, not the size).
  size_t memory_bytes() const { return capacity_ * sizeof(T); }

 private:
  void move_to(size_t capacity) {
    T* fresh = static_cast<T*>(base::platform::allocate_large(capacity * sizeof(T)));
    if (fresh == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
    release();
    data_ = fresh;
    capacity_ = capacity;
    zero_from_ = size_;
  }
  void release() {
    if (data_ != nullptr) base::platform::free_large(data_, capacity_ * sizeof(T));
    data_ = nullptr;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t zero_from_ = 0;  // elements from here on are untouched zeroed memory
};

}  // namespace quorvane::hv
