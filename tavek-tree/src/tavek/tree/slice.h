// Slice: the engine's immutable byte string, in which keys and values are held.
//
// Copies share the bytes: up to 20 bytes live inside the Slice itself (no allocation), longer
// strings in one reference-counted buffer; sub-slices of a long Slice share its buffer. A
// borrowed sub-slice (borrow) shares it without counting a reference, for readers that hand
// out many short-lived items of one buffer they keep alive themselves. The
// first four bytes are always kept inline, so most comparisons decide without following a
// pointer. The length is a u32. Immutable, so any number of threads may read one at once.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tavek::tree {

class Slice {
 public:
  static constexpr size_t kInlineSize = 20;
  static constexpr size_t kMaxSize = UINT32_MAX;

  Slice() noexcept { std::memset(&rep_, 0, sizeof rep_); }
  // Copies `bytes`. Stops: "slice should not be longer than 4294967295 bytes".
  Slice(base::ByteView bytes);
  Slice(std::string_view s) : Slice(base::as_bytes(s)) {}
  explicit Slice(const char* s) : Slice(std::string_view(s)) {}

  // A Slice of `len` bytes written by `fill(std::span<uint8_t>)`, which returns a
  // base::Result<void, E>; its error is passed on and the bytes dropped.
  // Stops: "slice should not be longer than 4294967295 bytes".
  template <typename E, typename F>
  static base::Result<Slice, E> build(size_t len, F&& fill) {
    Slice s;
    std::span<uint8_t> out = s.allocate(len);
    auto r = fill(out);
    if (!r.ok()) return base::err(std::move(r).error());
    s.seal();
    return s;
  }
  // The bytes of `a` followed by those of `b`.
  static Slice concat(base::ByteView a, base::ByteView b);
  // Storage for many Slices written over time (a memtable's keys and values): a Slice of `len`
  // bytes (more than kInlineSize) left for its maker to write through `*bytes`, a piece at a
  // time, disjoint pieces from any threads; a piece is read only through slice() or borrow() of
  // it made once it is written, and only pieces are compared or read. From 2 MiB up the bytes
  // are mapped on a huge-page boundary (base::platform::allocate_large), so that filling them
  // costs a page fault per 2 MiB instead of per 4 KiB. Stops as the constructor.
  static Slice storage(size_t len, uint8_t** bytes);
  // The length of storage that, with its header, fills one huge page exactly.
  static constexpr size_t kHugePageStorage = (size_t(2) << 20) - 16;
  // The buffer this Slice shares (whoever counts its references), or null when inline: equal
  // for Slices of one buffer.
  const void* owner() const noexcept { return is_inline() ? nullptr : buffer(); }

  // Inline: moves, and copies and destruction of short Slices, touch no shared buffer.
  // A copy always counts its reference, also the copy of a borrowed Slice.
  Slice(const Slice& other) noexcept : rep_(other.rep_) {
    if (!is_inline()) count_copy();
  }
  Slice(Slice&& other) noexcept : rep_(other.rep_) { other.rep_.in.len = 0; }
  Slice& operator=(const Slice& other) noexcept;
  Slice& operator=(Slice&& other) noexcept;
  ~Slice() { release(); }

  size_t size() const noexcept { return rep_.in.len; }
  bool empty() const noexcept { return rep_.in.len == 0; }
  const uint8_t* data() const noexcept { return is_inline() ? rep_.in.bytes : rep_.out.data; }
  base::ByteView view() const noexcept { return {data(), size()}; }
  operator base::ByteView() const noexcept { return view(); }
  std::string_view chars() const noexcept { return base::as_chars(view()); }
  uint8_t operator[](size_t i) const noexcept { return data()[i]; }

  // Bytes [from, to) of this Slice, sharing its buffer. REQUIRES: from <= to <= size().
  Slice slice(size_t from, size_t to) const { return part(from, to, true); }
  // The same bytes as slice(from, to), but a long result counts no reference on the shared
  // buffer: it is valid only while another Slice holds that buffer. Moving or destroying it
  // touches no count; a copy of it is an ordinary Slice; own() makes it one in place. Short
  // results are inline copies, as with slice(). REQUIRES: from <= to <= size().
  Slice borrow(size_t from, size_t to) const { return part(from, to, false); }
  // As borrow(0, size()), at the cost of a copy of the Slice itself.
  Slice borrow() const noexcept {
    Slice s;
    s.rep_ = rep_;
    if (!is_inline()) s.rep_.out.buf = reinterpret_cast<Buffer*>(tag_bits() | kBorrowedTag);
    return s;
  }
  // Whether this Slice borrows its bytes (see borrow).
  bool borrowed() const noexcept { return !is_inline() && (tag_bits() & kBorrowedTag) != 0; }
  // Makes a borrowed Slice an ordinary one, counting its reference; others are left alone.
  // REQUIRES: the buffer is still held elsewhere.
  void own() noexcept {
    if (borrowed()) count_copy();
  }

  // Lexicographic over unsigned bytes; a proper prefix sorts first.
  friend std::strong_ordering operator<=>(const Slice& a, const Slice& b) noexcept { return compare(a, b); }
  // Inline: merges and version checks compare neighbouring keys once per item, and most keys
  // are short enough for a few word compares.
  friend bool operator==(const Slice& a, const Slice& b) noexcept {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n <= kInlineSize) return inline_equal(a.rep_, b.rep_, n);
    return std::memcmp(a.data(), b.data(), n) == 0;
  }
  friend bool operator==(const Slice& a, std::string_view b) noexcept { return a.chars() == b; }
  static std::strong_ordering compare(const Slice& a, const Slice& b) noexcept;

  // Debug form for log events: "Slice(" and the byte values in decimal as a list, ")"; the
  // key ab reads "Slice([97, 98])".
  std::string debug() const;

 private:
  struct Buffer;  // reference count and bytes of a long Slice

  // Makes this empty Slice one of `len` bytes, to be written through the result and sealed.
  std::span<uint8_t> allocate(size_t len);
  // Copies the first bytes into the inline prefix once the content is written.
  void seal() noexcept;
  bool is_inline() const noexcept { return rep_.in.len <= kInlineSize; }
  // The first min(4, size()) bytes, kept inside the Slice in both layouts.
  const uint8_t* prefix() const noexcept { return is_inline() ? rep_.in.bytes : rep_.out.prefix; }
  void release() noexcept {
    if (!is_inline() && (tag_bits() & kBorrowedTag) == 0) release_buffer();
  }
  // Bytes [from, to), counting a reference or borrowed.
  Slice part(size_t from, size_t to, bool counted) const;
  // Clears the borrowed mark of a long Slice and counts its reference.
  void count_copy() noexcept;
  void release_buffer() noexcept;
  // The buffer pointer's low bit marks a borrowed Slice (buffers are 8-byte aligned).
  static constexpr uintptr_t kBorrowedTag = 1;
  uintptr_t tag_bits() const noexcept { return reinterpret_cast<uintptr_t>(rep_.out.buf); }
  Buffer* buffer() const noexcept { return reinterpret_cast<Buffer*>(tag_bits() & ~kBorrowedTag); }

  // 24 bytes: the length, then either the bytes themselves or the first four bytes, the
  // shared buffer and the start of this Slice's bytes in it. Both start with the length.
  union Rep {
    struct {
      uint32_t len;
      uint8_t bytes[kInlineSize];
    } in;
    struct {
      uint32_t len;
      uint8_t prefix[4];
      Buffer* buf;
      const uint8_t* data;
    } out;
  } rep_;

  // Equality of two inline Slices of length `n`: the three aligned words of their reps, the
  // bytes past `n` masked off. Aligned whole-word loads, because a Slice that was just moved
  // or built is read back at once, and a load straddling the stores that wrote it would wait
  // for them.
  static bool inline_equal(const Rep& a, const Rep& b, size_t n) noexcept {
    uint64_t x[3], y[3];
    std::memcpy(x, &a, sizeof x);
    std::memcpy(y, &b, sizeof y);
    const size_t end = offsetof(Rep, in.bytes) + n;  // rep bytes in use: the length, then n bytes
    uint64_t diff = 0;
    for (size_t w = 0; w < 3; ++w) {
      const size_t used = end <= 8 * w ? 0 : std::min<size_t>(end - 8 * w, 8);
      const uint64_t mask = used == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * used)) - 1;
      diff |= (x[w] ^ y[w]) & mask;
    }
    return diff == 0;
  }
};

static_assert(sizeof(Slice) == 24);
// inline_equal masks the bytes past a length as the low bytes of a word.
static_assert(std::endian::native == std::endian::little);

}  // namespace tavek::tree
