/*
 * Delivers events to one process-wide receiver and provides a receiver that stores them.
 * Installing a receiver also sets the atomic level that the logging macros test before they format
 * or dispatch.
 */
#include "base/log.h"

namespace base::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
namespace {
// Guards the handle only: events are delivered outside it, each to its own share.
std::mutex g_receiver_mu;
std::shared_ptr<Receiver> g_receiver;

std::shared_ptr<Receiver> current_receiver() {
  std::lock_guard lock(g_receiver_mu);
  return g_receiver;
}
}  // namespace
void dispatch(Event&& event) {
  // The mutex is already released, so the receiver may call set_receiver itself. The pointer is
  // null if the receiver was uninstalled after the level test.
  if (std::shared_ptr<Receiver> r = current_receiver()) r->receive(event);
}
}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::string duration_debug(std::chrono::nanoseconds d) {
  const double ns = double(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  // 1500 ns fails the first test and prints as 1500 / 1e3, "1.5µs".
  if (ns < 1e6) return fmt::format("{}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{}ms", ns / 1e6);
  return fmt::format("{}s", ns / 1e9);
}

std::shared_ptr<Receiver> set_receiver(std::shared_ptr<Receiver> receiver, Level max_level) {
  // Must be worked out before the swap, which leaves the old receiver in this parameter; returning
  // it also keeps its destructor from running under the mutex.
  const int level = receiver ? static_cast<int>(max_level) : static_cast<int>(Level::Off);
  std::lock_guard lock(detail::g_receiver_mu);
  std::swap(detail::g_receiver, receiver);
  detail::g_max_level.store(level, std::memory_order_release);
  return receiver;
}

void CapturingReceiver::receive(const Event& event) {
  std::lock_guard lock(mu_);
  events_.push_back({event.level, std::string(event.target), event.text});
}

std::vector<CapturingReceiver::Captured> CapturingReceiver::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace base::log
