// Test helper shared by the GoogleTest suites: a capture of the log events emitted while it
// lives.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

// Installs a capturing receiver for every level; uninstalls it when released.
class CaptureEvents {
 public:
  CaptureEvents() : events_(std::make_shared<base::log::CapturingReceiver>()) { base::log::set_receiver(events_); }
  ~CaptureEvents() { base::log::set_receiver(nullptr); }
  CaptureEvents(const CaptureEvents&) = delete;
  CaptureEvents& operator=(const CaptureEvents&) = delete;

  // "LEVEL text" of every event of `target`, in order.
  std::vector<std::string> of(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& e : events_->events())
      if (e.target == target) out.push_back(std::string(base::log::level_name(e.level)) + " " + e.text);
    return out;
  }
  // "LEVEL target: text" of every event of one of `targets`, in order.
  std::vector<std::string> of(std::initializer_list<std::string_view> targets) const {
    std::vector<std::string> out;
    for (const auto& e : events_->events())
      if (std::find(targets.begin(), targets.end(), e.target) != targets.end())
        out.push_back(std::string(base::log::level_name(e.level)) + " " + e.target + ": " + e.text);
    return out;
  }

 private:
  std::shared_ptr<base::log::CapturingReceiver> events_;
};
