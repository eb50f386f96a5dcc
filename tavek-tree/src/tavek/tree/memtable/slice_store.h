// SliceStore: the key and value bytes of one memtable's skip list. The list's nodes hold only
// Slices that own nothing (inline, or borrowed from a buffer this store keeps), so tearing a
// list down frees a few blocks instead of visiting every entry; a reader that copies one of
// them counts a reference on the buffer it borrows from, which keeps those bytes valid past the
// memtable's end.
//
// Short bytes are copied into the store's chunks (large reference-counted buffers, each bump
// allocated from any number of threads at once without a lock); long ones keep their own
// buffer, held once by the store. Thread-safe; nothing is released before the store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavek/tree/memtable/arena.h"
#include "tavek/tree/slice.h"

namespace tavek::tree::memtable {

class SliceStore {
 public:
  // Bytes up to this length are copied into a chunk; longer ones keep their buffer, whose
  // release is then worth its cost next to the bytes' own.
  static constexpr size_t kCopyLimit = 1024;
  static constexpr size_t kFirstChunkSize = 16 * 1024;
  // A chunk with its header fills one huge page.
  static constexpr size_t kMaxChunkSize = Slice::kHugePageStorage;

  // The store's records live in `records`, which must outlive it.
  explicit SliceStore(Arena& records) : records_(records) {}
  ~SliceStore();
  SliceStore(const SliceStore&) = delete;
  SliceStore& operator=(const SliceStore&) = delete;

  // The buffers one thread has seen kept whole (see keep_shared): a small cache of their
  // identities, so that a run of Slices of a few buffers holds each once.
  class SharedBuffers {
   private:
    friend class SliceStore;
    static constexpr size_t kSlots = 256;
    const SliceStore* store_ = nullptr;
    const void* slots_[kSlots] = {};
  };

  // The bytes of `s` as a Slice that owns nothing: `s` itself when inline, else borrowed from a
  // copy in a chunk (up to kCopyLimit bytes) or from `s`'s buffer, which the store then holds.
  Slice keep(const Slice& s);
  // As keep, but a long `s` always borrows from its own buffer, which the store holds once per
  // entry of `seen` it takes (so usually once): for Slices that share a few large buffers (a
  // journal's read windows), which are then kept whole instead of copied.
  Slice keep_shared(const Slice& s, SharedBuffers& seen);

  // Bytes of chunks taken from the system so far.
  size_t memory_usage() const { return usage_.load(std::memory_order_relaxed); }

 private:
  struct Held;
  struct Chunk;

  // Holds a reference on `s`'s buffer until the store goes.
  Held* hold(const Slice& s);
  Slice copy(const Slice& s);
  Chunk* new_chunk(size_t min_capacity, size_t used);

  Arena& records_;
  std::atomic<Held*> held_{nullptr};     // every buffer held, newest first
  std::atomic<Chunk*> current_{nullptr};  // the chunk copies go to
  std::atomic<uint32_t> chunks_{0};
  std::atomic<size_t> usage_{0};
};

}  // namespace tavek::tree::memtable
