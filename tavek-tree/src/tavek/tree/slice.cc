#include "tavek/tree/slice.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

#include "base/platform.h"
#include "base/stop.h"

namespace tavek::tree {

struct Slice::Buffer {
  // The count, and kMapped for a buffer of storage() mapped with allocate_large, whose size
  // lies just before it.
  std::atomic<uint64_t> refs;
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }

  static constexpr uint64_t kMapped = uint64_t(1) << 63;
  static constexpr size_t kMappedHeader = sizeof(size_t);  // the mapping's size
};

namespace {
void check_size(size_t len) { QV_CHECK(len <= Slice::kMaxSize, "slice should not be longer than 4294967295 bytes"); }
}  // namespace

std::span<uint8_t> Slice::allocate(size_t len) {
  check_size(len);
  if (len <= kInlineSize) {
    rep_.in.len = uint32_t(len);
    return {rep_.in.bytes, len};
  }
  void* mem = ::operator new(sizeof(Buffer) + len);
  Buffer* buf = new (mem) Buffer{{1}};
  rep_.out.len = uint32_t(len);
  rep_.out.buf = buf;
  rep_.out.data = buf->bytes();
  return {buf->bytes(), len};
}

void Slice::seal() noexcept {
  if (!is_inline()) std::memcpy(rep_.out.prefix, rep_.out.data, 4);
}

Slice::Slice(base::ByteView bytes) : Slice() {
  std::span<uint8_t> out = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  seal();
}

Slice Slice::concat(base::ByteView a, base::ByteView b) {
  check_size(a.size() + b.size());
  Slice s;
  std::span<uint8_t> out = s.allocate(a.size() + b.size());
  if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
  s.seal();
  return s;
}

Slice Slice::storage(size_t len, uint8_t** bytes) {
  check_size(len);
  QV_CHECK(len > kInlineSize, "slice storage must be longer than the inline size");
  constexpr size_t kHugePage = size_t(2) << 20;
  static_assert(Buffer::kMappedHeader + sizeof(Buffer) + kHugePageStorage == kHugePage);
  Slice s;
  // Decided on the mapping's whole size: storage whose header takes it to a huge page (the
  // memtable's largest chunks) is mapped on one, so that a walk reaching its bytes in no memory
  // order is not held up by translation misses.
  if (Buffer::kMappedHeader + sizeof(Buffer) + len < kHugePage) {
    std::span<uint8_t> out = s.allocate(len);
    *bytes = out.data();
  } else {
    const size_t total = Buffer::kMappedHeader + sizeof(Buffer) + len;
    auto* block = static_cast<uint8_t*>(base::platform::allocate_large(total));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, &total, sizeof total);
    Buffer* buf = new (block + Buffer::kMappedHeader) Buffer{{1 | Buffer::kMapped}};
    s.rep_.out.len = uint32_t(len);
    s.rep_.out.buf = buf;
    s.rep_.out.data = buf->bytes();
    *bytes = buf->bytes();
  }
  // The prefix of the whole is never read: only pieces are.
  std::memset(s.rep_.out.prefix, 0, sizeof s.rep_.out.prefix);
  return s;
}

void Slice::count_copy() noexcept {
  rep_.out.buf = buffer();
  rep_.out.buf->refs.fetch_add(1, std::memory_order_relaxed);
}

void Slice::release_buffer() noexcept {
  Buffer* buf = rep_.out.buf;
  const uint64_t before = buf->refs.fetch_sub(1, std::memory_order_acq_rel);
  if ((before & ~Buffer::kMapped) != 1) return;
  if (before & Buffer::kMapped) {
    uint8_t* block = reinterpret_cast<uint8_t*>(buf) - Buffer::kMappedHeader;
    size_t total;
    std::memcpy(&total, block, sizeof total);
    buf->~Buffer();
    base::platform::free_large(block, total);
    return;
  }
  buf->~Buffer();
  ::operator delete(buf);
}

Slice& Slice::operator=(const Slice& other) noexcept {
  if (this != &other) {
    Slice copy(other);  // counted before this one lets go, which may hold the same buffer
    release();
    rep_ = copy.rep_;
    copy.rep_.in.len = 0;
  }
  return *this;
}

Slice& Slice::operator=(Slice&& other) noexcept {
  if (this != &other) {
    release();
    rep_ = other.rep_;
    other.rep_.in.len = 0;
  }
  return *this;
}

Slice Slice::part(size_t from, size_t to, bool counted) const {
  QV_CHECK(from <= to && to <= size(), "slice range out of bounds");
  size_t len = to - from;
  if (len <= kInlineSize) return Slice(view().subspan(from, len));
  Slice s;
  s.rep_.in.len = uint32_t(len);
  s.rep_.out.buf = rep_.out.buf;
  s.rep_.out.data = rep_.out.data + from;
  s.seal();
  if (counted) {
    s.count_copy();
  } else {
    s.rep_.out.buf = reinterpret_cast<Buffer*>(reinterpret_cast<uintptr_t>(buffer()) | kBorrowedTag);
  }
  return s;
}

std::strong_ordering Slice::compare(const Slice& a, const Slice& b) noexcept {
  size_t n = std::min(a.size(), b.size());
  // Most comparisons are decided by the inline prefixes, without following a pointer.
  if (n >= 4) {
    uint32_t pa = base::load_be32(a.prefix()), pb = base::load_be32(b.prefix());
    if (pa != pb) return pa <=> pb;
  }
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

std::string Slice::debug() const {
  std::string out = "Slice([";
  out.reserve(out.size() + 4 * size() + 2);
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(data()[i]);
  }
  out += "])";
  return out;
}

}  // namespace tavek::tree
