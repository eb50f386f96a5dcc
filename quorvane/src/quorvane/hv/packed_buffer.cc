/*
 * Stores packed vector bytes either adopted from a base::Bytes or in an array of its own, with
 * data_ pointing into whichever is in use. Arrays of a model's packed size are recycled: the
 * deleter RecycledBytes puts them on the freeing thread's list, and unfilled takes them from there
 * before allocating. The lists are thread-local, so they need no lock.
 */
#include "quorvane/hv/packed_buffer.h"

#include "quorvane/hv/model.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvane::hv {

namespace {

// Per thread, up to kKeep freed buffers of each model's packed size (five sizes).
constexpr size_t kKeep = 4;
constexpr size_t kClasses = 5;

// Matches exact sizes only (256, 1280, 6144, 28672 and 131072 bytes); other sizes give -1 and
// bypass the lists.
int size_class(size_t size) {
  static const auto sizes = [] {
    std::array<size_t, kClasses> s{};
    for (size_t m = 1; m <= kClasses; ++m) s[m - 1] = offsets_total_byte(static_cast<Model>(m));
    return s;
  }();
  for (size_t c = 0; c < kClasses; ++c)
    if (size == sizes[c]) return int(c);
  return -1;
}

struct FreeLists {
  uint8_t* kept[kClasses][kKeep] = {};
  size_t count[kClasses] = {};
  ~FreeLists();
};

// Set when the thread's lists are gone (at thread exit), so later frees go straight back.
thread_local bool t_lists_gone = false;
// The flag is a separate plain bool because it has no destructor and can still be read after
// t_lists is destroyed.
thread_local FreeLists t_lists;

FreeLists::~FreeLists() {
  t_lists_gone = true;
  for (size_t c = 0; c < kClasses; ++c)
    for (size_t i = 0; i < count[c]; ++i) delete[] kept[c][i];
}

}  // namespace

// An array may have been allocated by another thread; it joins the list of the thread that frees
// it, or is deleted when that list is full.
void RecycledBytes::operator()(uint8_t* p) const noexcept {
  const int c = t_lists_gone ? -1 : size_class(size);
  if (c >= 0 && t_lists.count[c] < kKeep) {
    t_lists.kept[c][t_lists.count[c]++] = p;
    return;
  }
  delete[] p;
}

PackedBuffer::PackedBuffer(base::Bytes bytes) : adopted_(std::move(bytes)) {
  size_ = adopted_.size();
  data_ = size_ ? adopted_.data() : nullptr;
}

// A recycled array still holds its former bytes, so the caller must write all of them before
// reading.
PackedBuffer PackedBuffer::unfilled(size_t size) {
  PackedBuffer b;
  if (size == 0) return b;
  const int c = t_lists_gone ? -1 : size_class(size);
  uint8_t* p = c >= 0 && t_lists.count[c] > 0 ? t_lists.kept[c][--t_lists.count[c]] : new uint8_t[size];  // no fill
  b.owned_ = std::unique_ptr<uint8_t[], RecycledBytes>(p, RecycledBytes{size});
  b.data_ = b.owned_.get();
  b.size_ = size;
  return b;
}

PackedBuffer PackedBuffer::zeros(size_t size) {
  PackedBuffer b = unfilled(size);
  if (size) std::memset(b.data_, 0, size);
  return b;
}

PackedBuffer::PackedBuffer(const PackedBuffer& other) : PackedBuffer(unfilled(other.size_)) {
  if (size_) std::memcpy(data_, other.data_, size_);
}

PackedBuffer& PackedBuffer::operator=(const PackedBuffer& other) {
  if (this != &other) *this = PackedBuffer(other);
  return *this;
}

// Copying data_ relies on both moves keeping the bytes at their address. The source is then reset
// to empty, so it no longer points at them.
PackedBuffer::PackedBuffer(PackedBuffer&& other) noexcept
    : adopted_(std::move(other.adopted_)), owned_(std::move(other.owned_)), data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.adopted_.clear();
}

PackedBuffer& PackedBuffer::operator=(PackedBuffer&& other) noexcept {
  if (this != &other) {
    adopted_ = std::move(other.adopted_);
    owned_ = std::move(other.owned_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.adopted_.clear();
  }
  return *this;
}

void PackedBuffer::clear() { *this = PackedBuffer(); }

base::Bytes PackedBuffer::release_bytes() {
  base::Bytes out;
  // Bytes in an owned array must be copied out, as base::Bytes cannot take that array over;
  // adopted bytes are moved. The clear below then releases the array to the deleter.
  if (owned_)
    out.assign(data_, data_ + size_);
  else
    out = std::move(adopted_);
  clear();
  return out;
}

// Compares stored bytes, so an empty buffer and a full-size zero buffer differ although both
// encode the identity.
bool operator==(const PackedBuffer& a, const PackedBuffer& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

bool all_zero(base::ByteView bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  size_t i = 0;
  // The first word decides for almost every vector; whole blocks after it.
  for (; i + 8 <= n && i < 64; i += 8)
    if (base::load_le64(p + i) != 0) return false;
  // Starts at byte 64 when the input is that long. For 100 bytes no whole block remains, and the
  // last loop tests the other 36 singly; empty input returns true.
  for (; i + 64 <= n; i += 64) {
    uint64_t acc = 0;
    for (size_t j = 0; j < 64; j += 8) acc |= base::load_le64(p + i + j);
    if (acc != 0) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace quorvane::hv
