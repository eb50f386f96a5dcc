/*
 * Turns status codes and error records into text, with names looked up in a table indexed by the
 * code's number.
 */
#include "base/status.h"

namespace base {

std::string_view status_code_name(StatusCode code) {
  static constexpr std::string_view kNames[kStatusCodeCount] = {
      "Ok",       "Cancelled",          "Unknown", "InvalidArgument",  "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  auto i = static_cast<int32_t>(code);
  // A number cast into the enum from outside the range, such as 17 or -1, never reaches the index.
  return (i >= 0 && i < kStatusCodeCount) ? kNames[i] : std::string_view("Unknown");
}

std::string HvError::to_string() const {
  std::string s(status_code_name(code));
  s += ": ";
  s += message;
  return s;
}

}  // namespace base
