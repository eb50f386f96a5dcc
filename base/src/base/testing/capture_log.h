// Test helper shared by the GoogleTest suites: the log events emitted while it lives.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

class CaptureLog {
 public:
  explicit CaptureLog(base::log::Level max_level = base::log::Level::Trace) {
    base::log::set_receiver(receiver_, max_level);
  }
  ~CaptureLog() { base::log::set_receiver(nullptr); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  // "LEVEL text" of every event whose target is `target`, in order.
  std::vector<std::string> of(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& e : receiver_->events())
      if (e.target == target) out.push_back(std::string(base::log::level_name(e.level)) + " " + e.text);
    return out;
  }
  // "LEVEL target text" of every event whose target begins with `prefix`, in order.
  std::vector<std::string> under(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : receiver_->events())
      if (std::string_view(e.target).starts_with(prefix))
        out.push_back(std::string(base::log::level_name(e.level)) + " " + e.target + " " + e.text);
    return out;
  }

 private:
  std::shared_ptr<base::log::CapturingReceiver> receiver_ = std::make_shared<base::log::CapturingReceiver>();
};
