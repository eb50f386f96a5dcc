#include "base/log.h"

namespace base::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
namespace {
std::atomic<Receiver*> g_receiver{nullptr};
}
void dispatch(Event&& event) {
  if (Receiver* r = g_receiver.load(std::memory_order_acquire)) r->receive(event);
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

Receiver* set_receiver(Receiver* receiver, Level max_level) {
  Receiver* prev = detail::g_receiver.exchange(receiver, std::memory_order_acq_rel);
  detail::g_max_level.store(receiver ? static_cast<int>(max_level) : static_cast<int>(Level::Off),
                            std::memory_order_release);
  return prev;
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
