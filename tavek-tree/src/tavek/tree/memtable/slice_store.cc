#include "tavek/tree/memtable/slice_store.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tavek::tree::memtable {

struct SliceStore::Held {
  Slice owner;  // counts one reference
  Held* next;
};

struct SliceStore::Chunk {
  const Slice* owner;  // the chunk's buffer, in its Held record
  uint8_t* bytes;
  size_t capacity;
  std::atomic<size_t> used;
};

SliceStore::~SliceStore() {
  // The records themselves go with the arena.
  Held* h = held_.load(std::memory_order_acquire);
  while (h) {
    Held* next = h->next;
    h->~Held();
    h = next;
  }
}

SliceStore::Held* SliceStore::hold(const Slice& s) {
  Held* h = new (records_.allocate(sizeof(Held))) Held{s, nullptr};
  Held* head = held_.load(std::memory_order_relaxed);
  do {
    h->next = head;
  } while (!held_.compare_exchange_weak(head, h, std::memory_order_release, std::memory_order_relaxed));
  return h;
}

SliceStore::Chunk* SliceStore::new_chunk(size_t min_capacity, size_t used) {
  // Chunks grow from small (a memtable that holds little costs little) to one huge page each.
  const uint32_t n = chunks_.fetch_add(1, std::memory_order_relaxed);
  size_t capacity = n >= 8 ? kMaxChunkSize : std::min(kFirstChunkSize << n, kMaxChunkSize);
  if (capacity < min_capacity) capacity = min_capacity;
  uint8_t* bytes = nullptr;
  Slice owner = Slice::storage(capacity, &bytes);
  const Held* h = hold(owner);
  usage_.fetch_add(capacity, std::memory_order_relaxed);
  Chunk* c = new (records_.allocate(sizeof(Chunk))) Chunk{&h->owner, bytes, capacity, {used}};
  return c;
}

Slice SliceStore::copy(const Slice& s) {
  const size_t n = s.size();
  Chunk* c = current_.load(std::memory_order_acquire);
  if (c) {
    const size_t offset = c->used.fetch_add(n, std::memory_order_relaxed);
    if (offset + n <= c->capacity) {
      std::memcpy(c->bytes + offset, s.data(), n);
      return c->owner->borrow(offset, offset + n);
    }
  }
  // Full (or none yet): a new chunk with this copy at its front. When two threads race here,
  // both chunks stay; the loser's remainder is simply not used.
  Chunk* fresh = new_chunk(n, n);
  std::memcpy(fresh->bytes, s.data(), n);
  current_.compare_exchange_strong(c, fresh, std::memory_order_release, std::memory_order_relaxed);
  return fresh->owner->borrow(0, n);
}

Slice SliceStore::keep(const Slice& s) {
  if (s.size() <= Slice::kInlineSize) return s;
  if (s.size() <= kCopyLimit) return copy(s);
  hold(s);
  return s.borrow();
}

Slice SliceStore::keep_shared(const Slice& s, SharedBuffers& seen) {
  if (s.size() <= Slice::kInlineSize) return s;
  if (seen.store_ != this) {
    seen.store_ = this;
    for (const void*& slot : seen.slots_) slot = nullptr;
  }
  const void* owner = s.owner();
  const size_t slot = size_t((uint64_t(reinterpret_cast<uintptr_t>(owner)) * 0x9E3779B97F4A7C15ull) >> 56);
  static_assert(SharedBuffers::kSlots == 256);
  if (seen.slots_[slot] != owner) {
    hold(s);
    seen.slots_[slot] = owner;
  }
  return s.borrow();
}

}  // namespace tavek::tree::memtable
