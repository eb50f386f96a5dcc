// Locks that remember a holder's stop. When a thread stops (an exception leaves the scope)
// while holding a PoisonMutex or the write side of a PoisonRwLock, the lock is poisoned: every
// later `lock`/`read`/`write` stops with "lock is poisoned", and the `*_unless_poisoned` forms
// return nothing instead. The guarded value lives inside the lock and is reached only through
// a guard. Waits are bounded by the holders: no holder waits on anything unbounded.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "base/stop.h"

namespace tavek::tree {

inline constexpr const char* kLockPoisoned = "lock is poisoned";

template <typename T = std::monostate>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(o.m_), exceptions_(o.exceptions_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true, std::memory_order_release);
      m_->mu_.unlock();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* m_;
    int exceptions_;
  };

  template <typename... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Stops: "lock is poisoned".
  Guard lock() {
    auto g = lock_unless_poisoned();
    if (!g) base::stop(kLockPoisoned);
    return std::move(*g);
  }
  // Nothing when the lock is poisoned (and then it is not held).
  std::optional<Guard> lock_unless_poisoned() {
    mu_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

template <typename T = std::monostate>
class PoisonRwLock {
 public:
  // Shared access; a stop while reading does not poison the lock.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : l_(o.l_) { o.l_ = nullptr; }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() {
      if (l_) l_->mu_.unlock_shared();
    }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }

   private:
    friend class PoisonRwLock;
    explicit ReadGuard(PoisonRwLock* l) : l_(l) {}
    PoisonRwLock* l_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : l_(o.l_), exceptions_(o.exceptions_) { o.l_ = nullptr; }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (!l_) return;
      if (std::uncaught_exceptions() > exceptions_) l_->poisoned_.store(true, std::memory_order_release);
      l_->mu_.unlock();
    }
    T& operator*() const { return l_->value_; }
    T* operator->() const { return &l_->value_; }

   private:
    friend class PoisonRwLock;
    explicit WriteGuard(PoisonRwLock* l) : l_(l), exceptions_(std::uncaught_exceptions()) {}
    PoisonRwLock* l_;
    int exceptions_;
  };

  template <typename... Args>
  explicit PoisonRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Stops: "lock is poisoned".
  ReadGuard read() {
    auto g = read_unless_poisoned();
    if (!g) base::stop(kLockPoisoned);
    return std::move(*g);
  }
  // Stops: "lock is poisoned".
  WriteGuard write() {
    auto g = write_unless_poisoned();
    if (!g) base::stop(kLockPoisoned);
    return std::move(*g);
  }
  std::optional<ReadGuard> read_unless_poisoned() {
    mu_.lock_shared();
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock_shared();
      return std::nullopt;
    }
    return ReadGuard(this);
  }
  std::optional<WriteGuard> write_unless_poisoned() {
    mu_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock();
      return std::nullopt;
    }
    return WriteGuard(this);
  }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace tavek::tree
