/*
 * Pins the printed names of the status codes, the "name: message" text of an error, and the
 * unchanged passage of an error through a caller that uses QV_TRY.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace status_test {

TEST(StatusCode, NamesInCodeOrder) {
  // Indexed by the numeric code, so order matters: NotFound is 5. A new code needs its name at the
  // same position, or the loop reads past the array.
  const char* names[] = {"Ok",           "Cancelled", "Unknown",          "InvalidArgument",   "DeadlineExceeded",
                         "NotFound",     "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
                         "Aborted",      "OutOfRange", "Unimplemented",   "Internal",          "Unavailable",
                         "DataLoss",     "Unauthenticated"};
  for (int i = 0; i < kStatusCodeCount; ++i) EXPECT_EQ(status_code_name(static_cast<StatusCode>(i)), names[i]);
}

TEST(HvError, TextForm) {
  EXPECT_EQ(HvError(StatusCode::FailedPrecondition, "missing set payload").to_string(),
            "FailedPrecondition: missing set payload");
  EXPECT_EQ(HvError(StatusCode::Unauthenticated, "x").to_string(), "Unauthenticated: x");
  EXPECT_EQ(HvError(StatusCode::Ok, "fine").to_string(), "Ok: fine");
  // The colon and space stay even when the message is empty.
  EXPECT_EQ(HvError(StatusCode::InvalidArgument, "").to_string(), "InvalidArgument: ");
}

Result<int> fails() { return HvError::not_found("item not found"); }
Result<int> passes_through() {
  // On an error QV_TRY returns from this function at once, so the addition runs only with a value.
  int v = QV_TRY(fails());
  return v + 1;
}

TEST(HvError, PassesUpUnchanged) {
  auto r = passes_through();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, StatusCode::NotFound);
  EXPECT_EQ(r.error().message, "item not found");
}

}  // namespace status_test
}  // namespace base
