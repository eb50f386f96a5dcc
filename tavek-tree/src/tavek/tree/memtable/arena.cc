#include "tavek/tree/memtable/arena.h"

#include <algorithm>
#include <new>

#include "base/platform.h"

namespace tavek::tree::memtable {

struct alignas(Arena::kMaxAlign) Arena::Block {
  Block* next = nullptr;
  size_t capacity = 0;
  size_t mapped = 0;  // the size given to allocate_large, or 0 for a block from the heap
  std::atomic<size_t> used{0};
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

Arena::Arena(size_t align) : align_(align) {
  Block* b = new_block(next_block_capacity(), 0);
  current_.store(b, std::memory_order_release);
}

Arena::~Arena() {
  Block* b = all_.load(std::memory_order_acquire);
  while (b) {
    Block* next = b->next;
    const size_t mapped = b->mapped;
    b->~Block();
    if (mapped) {
      base::platform::free_large(b, mapped);
    } else {
      ::operator delete(b, std::align_val_t(kMaxAlign));
    }
    b = next;
  }
}

size_t Arena::next_block_capacity() {
  // Blocks grow from small (a memtable that holds little costs little) to one huge page each,
  // which a walk over entries in no memory order reaches with far fewer translation misses.
  const uint32_t n = blocks_.fetch_add(1, std::memory_order_relaxed);
  if (n >= 5) return kLargeBlockSize - sizeof(Block);
  return kBlockSize << n;
}

Arena::Block* Arena::new_block(size_t capacity, size_t used) {
  const size_t bytes = sizeof(Block) + capacity;
  void* mem = nullptr;
  size_t mapped = 0;
  if (bytes >= kLargeBlockSize) {
    mem = base::platform::allocate_large(bytes);
    if (!mem) throw std::bad_alloc();
    mapped = bytes;
  } else {
    mem = ::operator new(bytes, std::align_val_t(kMaxAlign));
  }
  Block* b = new (mem) Block;
  b->mapped = mapped;
  b->capacity = capacity;
  b->used.store(used, std::memory_order_relaxed);
  usage_.fetch_add(sizeof(Block) + capacity, std::memory_order_relaxed);
  Block* head = all_.load(std::memory_order_relaxed);
  do {
    b->next = head;
  } while (!all_.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed));
  return b;
}

void* Arena::allocate(size_t bytes) {
  const size_t n = ((bytes == 0 ? 1 : bytes) + align_ - 1) & ~(align_ - 1);
  // A large request gets a block of its own, so that it does not waste the rest of a shared one.
  if (n > kBlockSize / 4) return new_block(n, n)->data();
  Block* b = current_.load(std::memory_order_acquire);
  const size_t offset = b->used.fetch_add(n, std::memory_order_relaxed);
  if (offset + n <= b->capacity) return b->data() + offset;
  // The block is full: start a new one with this request at its front. When two threads race
  // here, both blocks stay in the arena; the loser's remainder is simply not used.
  Block* fresh = new_block(next_block_capacity(), n);
  current_.compare_exchange_strong(b, fresh, std::memory_order_release, std::memory_order_relaxed);
  return fresh->data();
}

void* Arena::allocate_run(size_t min_bytes, size_t* bytes) {
  const size_t capacity = std::max(next_block_capacity(), (min_bytes + align_ - 1) & ~(align_ - 1));
  *bytes = capacity;
  return new_block(capacity, capacity)->data();
}

}  // namespace tavek::tree::memtable
