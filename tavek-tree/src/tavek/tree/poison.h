// Locks that remember a holder's stop. When a thread stops (an exception leaves the scope)
// while holding a PoisonMutex or the write side of a PoisonRwLock, the lock is poisoned: every
// later `lock`/`read`/`write` (and `try_*`) stops with "lock is poisoned", and the
// `*_unless_poisoned` forms return nothing instead. The `try_*` forms never wait: they return
// nothing when another holder has the lock, for the locks that threads holding the
// interpreter lock may only try. The guarded value lives inside the lock and is reached only
// through a guard. Waits are bounded by the holders: no holder waits on anything unbounded.
// Each lock of a tree or database is one of these, declared at its place in the lock order
// (see tavek/tree/lock_order.h).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "base/stop.h"

namespace tavek::tree {

inline constexpr const char* kLockPoisoned = "lock is poisoned";

namespace detail {

// The guard of one holder of `Lock`'s mutex: exclusive guards poison the lock when their scope
// is left by an exception; shared guards never poison.
template <typename Lock, typename V, bool kExclusive>
class PoisonGuard {
 public:
  PoisonGuard(PoisonGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exceptions_(o.exceptions_) {}
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() {
    if (!lock_) return;
    if constexpr (kExclusive) {
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true, std::memory_order_release);
      lock_->mu_.unlock();
    } else {
      lock_->mu_.unlock_shared();
    }
  }
  V& operator*() const { return lock_->value_; }
  V* operator->() const { return &lock_->value_; }

  // Takes the lock's mutex; nothing (and the mutex released again) when the lock is poisoned.
  static std::optional<PoisonGuard> acquire(Lock* lock) {
    if constexpr (kExclusive) lock->mu_.lock(); else lock->mu_.lock_shared();
    if (lock->poisoned_.load(std::memory_order_acquire)) {
      if constexpr (kExclusive) lock->mu_.unlock(); else lock->mu_.unlock_shared();
      return std::nullopt;
    }
    return PoisonGuard(lock);
  }

  // Takes the lock's mutex if it is free now; nothing when another holder has it.
  // Stops: "lock is poisoned".
  static std::optional<PoisonGuard> try_acquire(Lock* lock) {
    bool taken;
    if constexpr (kExclusive) taken = lock->mu_.try_lock(); else taken = lock->mu_.try_lock_shared();
    if (!taken) return std::nullopt;
    if (lock->poisoned_.load(std::memory_order_acquire)) {
      if constexpr (kExclusive) lock->mu_.unlock(); else lock->mu_.unlock_shared();
      base::stop(kLockPoisoned);
    }
    return PoisonGuard(lock);
  }

 private:
  explicit PoisonGuard(Lock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
  Lock* lock_;
  int exceptions_;
};

template <typename Guard>
Guard or_stop(std::optional<Guard> g) {
  if (!g) base::stop(kLockPoisoned);
  return std::move(*g);
}

}  // namespace detail

template <typename T = std::monostate>
class PoisonMutex {
 public:
  using Guard = detail::PoisonGuard<PoisonMutex, T, true>;

  template <typename... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Stops: "lock is poisoned".
  Guard lock() { return detail::or_stop(lock_unless_poisoned()); }
  // Nothing when the lock is poisoned (and then it is not held).
  std::optional<Guard> lock_unless_poisoned() { return Guard::acquire(this); }
  // Nothing when another holder has the lock; never waits. Stops: "lock is poisoned".
  std::optional<Guard> try_lock() { return Guard::try_acquire(this); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend Guard;
  std::mutex mu_;  // order, I/O and interpreter-lock rules: see tavek/tree/lock_order.h
  std::atomic<bool> poisoned_{false};
  T value_;
};

template <typename T = std::monostate>
class PoisonRwLock {
 public:
  // Shared access; a stop while reading does not poison the lock.
  using ReadGuard = detail::PoisonGuard<PoisonRwLock, const T, false>;
  using WriteGuard = detail::PoisonGuard<PoisonRwLock, T, true>;

  template <typename... Args>
  explicit PoisonRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Stops: "lock is poisoned".
  ReadGuard read() { return detail::or_stop(read_unless_poisoned()); }
  // Stops: "lock is poisoned".
  WriteGuard write() { return detail::or_stop(write_unless_poisoned()); }
  std::optional<ReadGuard> read_unless_poisoned() { return ReadGuard::acquire(this); }
  std::optional<WriteGuard> write_unless_poisoned() { return WriteGuard::acquire(this); }
  // Nothing when a writer (for try_read) or any holder (for try_write) has the lock; never
  // waits. Stops: "lock is poisoned".
  std::optional<ReadGuard> try_read() { return ReadGuard::try_acquire(this); }
  std::optional<WriteGuard> try_write() { return WriteGuard::try_acquire(this); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend ReadGuard;
  friend WriteGuard;
  std::shared_mutex mu_;  // order, I/O and interpreter-lock rules: see tavek/tree/lock_order.h
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace tavek::tree
