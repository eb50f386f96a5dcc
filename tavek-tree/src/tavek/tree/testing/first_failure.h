// Test helper (tests only) for stress tests: threads report failures, the test asserts on the
// first one reported, and loops stop once any thread has failed.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace tavek::tree::testing {

class FirstFailure {
 public:
  // Records `what` unless a failure was recorded already.
  void fail(std::string what) {
    std::lock_guard lock(mu_);
    if (!failed_.exchange(true)) first_ = std::move(what);
  }
  bool failed() const { return failed_.load(); }
  // The first failure, or "" when none was reported. Call once the threads are joined.
  std::string message() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::atomic<bool> failed_{false};
  mutable std::mutex mu_;  // test-only: guards first_; no other lock is taken under it
  std::string first_;
};

}  // namespace tavek::tree::testing
