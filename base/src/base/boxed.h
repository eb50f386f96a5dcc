// Boxed<T>: an optional value held on the heap, for a member whose type contains itself (a
// Dart's ends, a Dart payload's tail and head) or that is large and mostly absent (the payloads
// of a hypervector message). T may be incomplete where a Boxed<T> is declared; it must be
// complete where one is copied, compared or destroyed.
//
// It reads like std::optional (has_value, *, ->, emplace, reset, assignment from a T or
// std::nullopt); copying copies the value (a deep copy), moving moves the pointer and leaves
// the source empty.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace base {

template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) noexcept {}
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  // REQUIRES: has_value().
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  // Replaces any held value with `value` and returns it.
  T& emplace(T value = T()) {
    p_ = std::make_unique<T>(std::move(value));
    return *p_;
  }
  // The held value, first creating a default one when there is none.
  T& get_or_emplace() { return p_ ? *p_ : emplace(); }
  void reset() noexcept { p_.reset(); }

  // Both absent, or both present with equal values.
  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace base
