/*
 * Draws numbers from the shared counter and raises it with atomic operations.
 */
#include "tavek/tree/seqno.h"

#include "base/stop.h"

namespace tavek::tree {

uint64_t SequenceNumberCounter::next() {
  uint64_t old = value_->fetch_add(1, std::memory_order_acq_rel);
  QV_CHECK((old >> 63) == 0, "Ran out of sequence numbers");
  return old;
}

void SequenceNumberCounter::fetch_max(uint64_t v) {
  uint64_t cur = value_->load(std::memory_order_acquire);
  // A failed exchange reloads `cur`, so the loop also ends once another thread has raised the
  // counter to `v` or beyond.
  while (cur < v && !value_->compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
  }
}

}  // namespace tavek::tree
