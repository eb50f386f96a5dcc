/*
 * Builds the exception and throws it; the full text is composed at construction, so what() only
 * hands out a stored string.
 */
#include "base/stop.h"

namespace base {

Stop::Stop(std::string message) : message_(std::move(message)), text_(message_) {}

Stop::Stop(std::string message, std::string left, std::string right)
    : message_(std::move(message)), operands_(std::make_pair(std::move(left), std::move(right))) {
  // Reads the members, as the parameters are already moved from.
  text_ = fmt::format("{}\n  left: {}\n right: {}", message_, operands_->first, operands_->second);
}

void stop(std::string message) { throw Stop(std::move(message)); }

void stop_eq(std::string message, std::string left, std::string right) {
  throw Stop(std::move(message), std::move(left), std::move(right));
}

}  // namespace base
