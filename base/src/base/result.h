// Result<T, E>: a value or an error record; the error record is HvError (base/status.h) unless
// a component names its own. Operations that can fail return these instead of throwing.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/status.h"
#include "base/stop.h"

namespace base {

// Wraps an error so that Result<T, E> can be built from it even when T and E could convert.
template <typename E>
struct Err {
  E error;
};
template <typename E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <typename T, typename E = HvError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // The value built in place from `args` (no move of a large or nested value).
  template <typename... A>
  explicit Result(std::in_place_t, A&&... args) : v_(std::in_place_index<0>, std::forward<A>(args)...) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // value(), * and ->: REQUIRES: ok(); Stops: "called value() on an error result".
  // error(): REQUIRES: !ok(); Stops: "called error() on a value result".
  // On a temporary result they return by value, so `for (x : f().value())` holds no reference
  // into a result that is already gone.
  T& value() & { return check_value(), std::get<0>(v_); }
  const T& value() const& { return check_value(), std::get<0>(v_); }
  T value() && { return check_value(), std::get<0>(std::move(v_)); }
  E& error() & { return check_error(), std::get<1>(v_); }
  const E& error() const& { return check_error(), std::get<1>(v_); }
  E error() && { return check_error(), std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void check_value() const {
    if (!ok()) [[unlikely]]
      stop("called value() on an error result");
  }
  void check_error() const {
    if (ok()) [[unlikely]]
      stop("called error() on a value result");
  }
  std::variant<T, E> v_;
};

// Result of an operation with no value.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  // User-provided, so that `return {};` builds an empty optional rather than first zeroing the
  // whole error record (a defaulted constructor value-initialises every byte of it).
  Result() noexcept {}
  Result(E error) : e_(std::move(error)) {}
  template <typename E2>
  Result(Err<E2> e) : e_(std::in_place, std::move(e.error)) {}

  bool ok() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // As for Result<T, E>: REQUIRES: ok() for value(), !ok() for error().
  void value() const {
    if (!ok()) [[unlikely]]
      stop("called value() on an error result");
  }
  E& error() & { return check_error(), *e_; }
  const E& error() const& { return check_error(), *e_; }
  E&& error() && { return check_error(), std::move(*e_); }

 private:
  void check_error() const {
    if (ok()) [[unlikely]]
      stop("called error() on a value result");
  }
  // Empty on success, so a successful result builds and destroys no error.
  std::optional<E> e_;
};

// The result of an operation that yields no value.
using Status = Result<void>;

}  // namespace base

// Evaluates a Result expression; on error returns the error from the enclosing function,
// otherwise yields the value (GNU statement expression).
#define QV_TRY(expr)                                  \
  ({                                                  \
    auto qv_try_r_ = (expr);                          \
    if (!qv_try_r_.ok()) [[unlikely]]                 \
      return ::base::err(std::move(qv_try_r_).error()); \
    std::move(qv_try_r_).value();                     \
  })

// Like QV_TRY for Result<void, E>.
#define QV_TRY_VOID(expr)                             \
  do {                                                \
    auto qv_try_r_ = (expr);                          \
    if (!qv_try_r_.ok()) [[unlikely]]                 \
      return ::base::err(std::move(qv_try_r_).error()); \
  } while (0)
