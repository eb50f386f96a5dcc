// TryRwLock: a read-write lock that never waits. Every caller of a Python-facing path holds
// the interpreter lock, so a holder on another thread could never run to release a lock a
// caller waited for; a conflicting request fails at once instead and the caller reports it.
//
// Any number of shared holders, or one exclusive holder. Acquiring fails only on a real
// conflict (never spuriously), and a successful acquire synchronises with the last release,
// so data guarded by the lock may be handed between threads through it. A hold belongs to no
// thread: it may be given back on another thread than the one that took it.
#pragma once

#include <atomic>
#include <cstdint>

namespace base {

class TryRwLock {
 public:
  TryRwLock() = default;
  TryRwLock(const TryRwLock&) = delete;
  TryRwLock& operator=(const TryRwLock&) = delete;

  // True when the lock was free or held shared; it is then held shared once more.
  bool try_lock_shared() noexcept {
    int64_t s = state_.load(std::memory_order_relaxed);
    while (s >= 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  // REQUIRES: the caller holds the lock shared.
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  // True when the lock was free; it is then held exclusively.
  bool try_lock() noexcept {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // REQUIRES: the caller holds the lock exclusively.
  void unlock() noexcept { state_.store(0, std::memory_order_release); }

 private:
  static constexpr int64_t kExclusive = -1;
  // 0 free, n > 0 held shared n times, kExclusive held exclusively.
  std::atomic<int64_t> state_{0};
};

}  // namespace base
