// SequenceNumberCounter: a shared atomic u64 from which write sequence numbers, the visible
// sequence number, and memtable, table and blob file ids are drawn. Copies are handles to
// one counter. Safe to use from any number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tavek::tree {

class SequenceNumberCounter {
 public:
  explicit SequenceNumberCounter(uint64_t start = 0)
      : value_(std::make_shared<std::atomic<uint64_t>>(start)) {}

  // Adds 1 in one atomic step and returns the value before it; no two callers get the same.
  // Stops: "Ran out of sequence numbers" when that value has its top bit set (the counter is
  // incremented all the same).
  uint64_t next();
  uint64_t get() const { return value_->load(std::memory_order_acquire); }
  void set(uint64_t v) { value_->store(v, std::memory_order_release); }
  // Raises the counter to `v` if it is lower; never lowers it.
  void fetch_max(uint64_t v);

 private:
  std::shared_ptr<std::atomic<uint64_t>> value_;
};

}  // namespace tavek::tree
