// Stop: the one exception type for a broken invariant or a stated "stop with ...". Headers
// quote what a call stops with as Stops: "<message>", apart from the error records they
// return (Error <Code>: "<message>") and from their preconditions (REQUIRES: ...).
// Only the Python boundary and the engine's worker loop catch it; destructors never stop.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace base {

class Stop : public std::exception {
 public:
  explicit Stop(std::string message);
  // An equality assertion: both operands' texts are kept for the report.
  Stop(std::string message, std::string left, std::string right);

  // The stop's own message (for example "model mismatch").
  const std::string& message() const noexcept { return message_; }
  // Both operands of a failed equality assertion, when this is one.
  const std::optional<std::pair<std::string, std::string>>& operands() const noexcept { return operands_; }
  // The message, followed by the operands on lines of their own when present.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string message_;
  std::optional<std::pair<std::string, std::string>> operands_;
  std::string text_;
};

[[noreturn]] void stop(std::string message);
[[noreturn]] void stop_eq(std::string message, std::string left, std::string right);

template <typename... Args>
[[noreturn]] void stopf(fmt::format_string<Args...> f, Args&&... args) {
  stop(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base

// Stops with `msg` unless `cond` holds.
#define QV_CHECK(cond, msg)            \
  do {                                 \
    if (!(cond)) [[unlikely]]          \
      ::base::stop(msg);               \
  } while (0)

// Stops with `msg` and both operands' texts unless `a == b`.
#define QV_CHECK_EQ(a, b, msg)                                                   \
  do {                                                                           \
    const auto& qv_l_ = (a);                                                     \
    const auto& qv_r_ = (b);                                                     \
    if (!(qv_l_ == qv_r_)) [[unlikely]]                                          \
      ::base::stop_eq(msg, fmt::format("{}", qv_l_), fmt::format("{}", qv_r_));  \
  } while (0)
