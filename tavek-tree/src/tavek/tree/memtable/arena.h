// Arena: the memory of one memtable's skip list. Allocation is a bump of an atomic offset in
// the current block, safe from any number of threads at once and without a lock; nothing is
// freed before the arena itself, so memory handed out stays valid (and readable by any thread
// that was given a pointer to it) for the arena's whole life.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavek::tree::memtable {

class Arena {
 public:
  // The first block's size; later ones double up to kLargeBlockSize (header included).
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kLargeBlockSize = size_t(2) << 20;
  static constexpr size_t kMinAlign = alignof(std::max_align_t);
  static constexpr size_t kMaxAlign = 64;  // a cache line

  // Every allocation is aligned to, and its size rounded up to, `align`.
  // REQUIRES: `align` is a power of two from kMinAlign to kMaxAlign.
  explicit Arena(size_t align = kMinAlign);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `bytes` of uninitialised memory, aligned, valid until the arena is destroyed.
  // Thread-safe.
  void* allocate(size_t bytes);
  // A block of its own, of at least `min_bytes` and as large as the arena's blocks are grown
  // to, for a caller that hands out its pieces itself (SkipList::BulkLoad): aligned as
  // allocate, its size in `*bytes`. Valid until the arena is destroyed. Thread-safe.
  void* allocate_run(size_t min_bytes, size_t* bytes);
  // Bytes taken from the system so far, blocks and their headers included.
  size_t memory_usage() const { return usage_.load(std::memory_order_relaxed); }

 private:
  struct Block;

  Block* new_block(size_t capacity, size_t used);
  size_t next_block_capacity();

  const size_t align_;
  std::atomic<Block*> current_;
  std::atomic<Block*> all_;  // every block, newest first, for the destructor
  std::atomic<size_t> usage_{0};
  std::atomic<uint32_t> blocks_{0};  // shared blocks made so far
};

}  // namespace tavek::tree::memtable
