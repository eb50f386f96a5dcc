// ReadSlots: a few slots per thread where a reader names the object whose content it reads in
// place, so that a reader pays a plain store instead of an atomic read-modify-write. A writer
// that withdraws content makes every reader's store visible with one heavy barrier
// (`heavy_barrier`) and then asks whether any slot still names the object.
//
// The pairing: a reader stores the object's address in a slot, then loads what it protects; a
// writer unpublishes that, runs the heavy barrier, then scans. Either the scan sees the slot or
// the reader's load sees the withdrawal. Where the heavy barrier is not available (or under
// ThreadSanitizer, which does not see it) the reader's store is sequentially consistent
// instead, which pairs the same way at the cost of a locked store.
//
// Slots are per thread and never freed: a thread's record goes back to a free list when the
// thread ends and is taken by the next thread that reads.
#pragma once

#include <atomic>

namespace quorvane::hv {

class ReadSlots {
 public:
  using Slot = std::atomic<const void*>;

  // A free slot of this thread now naming `object`, visible to the next heavy barrier; nullptr
  // when all of this thread's slots are taken, or its record went back as the thread ends (the
  // caller then protects its read another way).
  // REQUIRES: object != nullptr.
  static Slot* take(const void* object);
  // Empties a slot from `take`; what was read under it must be done with. Then, before the
  // caller loads a flag a writer set before its heavy barrier, it calls `pair`.
  static void give_back(Slot* slot);
  // Two free slots of this thread naming `a` and `b`, found with one look-up of the thread's
  // slots; false, having taken none, when fewer than two are free or its record went back.
  // REQUIRES: a != nullptr, b != nullptr.
  static bool take_two(const void* a, const void* b, Slot*& slot_a, Slot*& slot_b);
  // Empties both slots from `take_two` and orders that before the caller's next load, as
  // give_back and pair do for each.
  static void give_back_two(Slot* slot_a, Slot* slot_b);
  // Orders this thread's slot store before its next load against any heavy barrier.
  static void pair();

  // Makes every slot store that precedes, in its thread, a load that could miss what this
  // thread stored before the call, visible to what this thread loads afterwards. Returns false
  // when it could not (the caller must then assume every slot may name its object).
  static bool heavy_barrier();
  // Whether some slot of some thread names `object`. REQUIRES: a heavy barrier since the
  // caller withdrew what the slots protect.
  static bool any_names(const void* object);
};

}  // namespace quorvane::hv
