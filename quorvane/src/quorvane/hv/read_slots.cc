#include "quorvane/hv/read_slots.h"

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace quorvane::hv {

namespace {

constexpr int kSlotsPerThread = 4;

struct Record {
  ReadSlots::Slot slots[kSlotsPerThread] = {};
  std::atomic<bool> taken{true};
  Record* next = nullptr;  // set before the record is listed, never changed after
};

// Every record ever made; records are never freed, so a scan may walk them at any time.
std::atomic<Record*> g_records{nullptr};

// The process's heavy barrier, registered once. ThreadSanitizer does not see it, so its builds
// pair with sequentially consistent stores instead.
bool register_heavy_barrier() {
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
  const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
  return false;
#endif
}

// Written once, by the first call of asymmetric(); every thread calls that before its first
// slot is used (this_thread_record) and before its first heavy barrier, so each reads it after.
bool g_asymmetric = false;

bool asymmetric() {
  static const bool registered = g_asymmetric = register_heavy_barrier();
  return registered;
}

Record* claim_record() {
  for (Record* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->taken.load(std::memory_order_relaxed) &&
        r->taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      return r;
  }
  auto* r = new Record;  // lives as long as the process: scans may read it at any time
  Record* head = g_records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

thread_local Record* t_record = nullptr;

// What t_record holds once the thread's record went back: reads in the destructors that run
// after it take no slot (another thread may own the record by then).
Record g_thread_ended;

// Gives the thread's record back when the thread ends.
struct RecordOwner {
  ~RecordOwner() {
    if (t_record != nullptr) t_record->taken.store(false, std::memory_order_release);
    t_record = &g_thread_ended;
  }
};

// The thread's record, or nullptr once it went back.
Record* this_thread_record() {
  if (t_record != nullptr) return t_record == &g_thread_ended ? nullptr : t_record;
  thread_local RecordOwner owner;
  (void)owner;
  asymmetric();  // decided before the first slot is used
  t_record = claim_record();
  return t_record;
}

}  // namespace

ReadSlots::Slot* ReadSlots::take(const void* object) {
  Record* r = this_thread_record();
  if (r == nullptr) return nullptr;
  for (Slot& s : r->slots) {
    if (s.load(std::memory_order_relaxed) != nullptr) continue;
    if (g_asymmetric) {
      s.store(object, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      s.store(object, std::memory_order_seq_cst);
    }
    return &s;
  }
  return nullptr;
}

bool ReadSlots::take_two(const void* a, const void* b, Slot*& slot_a, Slot*& slot_b) {
  Record* r = this_thread_record();
  if (r == nullptr) return false;
  Slot* free[2];
  int found = 0;
  for (Slot& s : r->slots) {
    if (s.load(std::memory_order_relaxed) != nullptr) continue;
    free[found++] = &s;
    if (found == 2) break;
  }
  if (found < 2) return false;
  if (g_asymmetric) {
    free[0]->store(a, std::memory_order_relaxed);
    free[1]->store(b, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    free[0]->store(a, std::memory_order_seq_cst);
    free[1]->store(b, std::memory_order_seq_cst);
  }
  slot_a = free[0];
  slot_b = free[1];
  return true;
}

void ReadSlots::give_back_two(Slot* slot_a, Slot* slot_b) {
  if (g_asymmetric) {
    slot_a->store(nullptr, std::memory_order_release);
    slot_b->store(nullptr, std::memory_order_release);
  } else {
    slot_a->store(nullptr, std::memory_order_seq_cst);
    slot_b->store(nullptr, std::memory_order_seq_cst);
  }
  pair();
}

// The orders are spelled out in each branch: an order chosen at run time compiles to the
// strongest store.
void ReadSlots::give_back(Slot* slot) {
  if (g_asymmetric) {
    slot->store(nullptr, std::memory_order_release);
  } else {
    slot->store(nullptr, std::memory_order_seq_cst);
  }
}

void ReadSlots::pair() { std::atomic_signal_fence(std::memory_order_seq_cst); }

bool ReadSlots::heavy_barrier() {
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
  if (asymmetric()) return syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
#endif
  return true;  // readers store sequentially consistently: the writer's own order suffices
}

bool ReadSlots::any_names(const void* object) {
  for (Record* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next)
    for (const Slot& s : r->slots)
      if (s.load(std::memory_order_seq_cst) == object) return true;
  return false;
}

}  // namespace quorvane::hv
