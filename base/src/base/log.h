// Logging facade: structured events (level, target, text with "{}" fields) sent to one
// process-wide receiver. None is installed by default, so a disabled event costs one
// relaxed atomic load and a compare; its arguments are never formatted.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// A duration as events print it: whole nanoseconds below 1 µs, else a decimal number of the
// largest unit it reaches (µs, ms, s): "512ns", "1.5µs", "20.25ms", "3.2s".
std::string duration_debug(std::chrono::nanoseconds d);

struct Event {
  Level level;
  std::string_view target;  // module path, e.g. "quorvane::memory::tavek::substrate"
  std::string text;         // the formatted message, fields included
};

// Receives events; may be called from any thread at once.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void receive(const Event& event) = 0;
};

namespace detail {
extern std::atomic<int> g_max_level;
void dispatch(Event&& event);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Installs `receiver` for events up to `max_level`; nullptr uninstalls. Returns the previous
// receiver. The facade shares the receiver with every event being delivered to it, so one
// replaced or uninstalled while another thread is inside `receive` lives until that call ends.
std::shared_ptr<Receiver> set_receiver(std::shared_ptr<Receiver> receiver, Level max_level = Level::Trace);

// Keeps every event it receives; for tests.
class CapturingReceiver : public Receiver {
 public:
  void receive(const Event& event) override;
  struct Captured {
    Level level;
    std::string target;
    std::string text;
  };
  std::vector<Captured> events() const;

 private:
  mutable std::mutex mu_;
  std::vector<Captured> events_;
};

}  // namespace base::log

#define QV_LOG(level, target, ...)                                                        \
  do {                                                                                    \
    if (::base::log::enabled(level)) [[unlikely]]                                         \
      ::base::log::detail::dispatch({(level), (target), ::fmt::format(__VA_ARGS__)});     \
  } while (0)
#define QV_ERROR(target, ...) QV_LOG(::base::log::Level::Error, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG(::base::log::Level::Warn, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG(::base::log::Level::Info, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG(::base::log::Level::Debug, target, __VA_ARGS__)
#define QV_TRACE(target, ...) QV_LOG(::base::log::Level::Trace, target, __VA_ARGS__)
