// The error record below every component: a status code and a message. An operation that can
// fail returns it as the error side of a Result (base/result.h); a broken invariant stops
// instead (base/stop.h). Components whose failures need fields of their own define records of
// their own in the same style: a small value with a `to_string`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The seventeen canonical status codes, numbered as gRPC numbers them.
enum class StatusCode : int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};
constexpr int kStatusCodeCount = 17;

// The code's name, exactly as spelled above ("FailedPrecondition"); "Unknown" for a number
// outside the seventeen.
std::string_view status_code_name(StatusCode code);

// The record. Passed by value and moved up unchanged through every layer.
struct HvError {
  std::string message;
  StatusCode code = StatusCode::Unknown;

  HvError() = default;
  HvError(StatusCode c, std::string m) : message(std::move(m)), code(c) {}

  // The text form: the code's name, ": ", the message ("FailedPrecondition: missing set payload").
  std::string to_string() const;

  static HvError failed_precondition(std::string m) { return {StatusCode::FailedPrecondition, std::move(m)}; }
  static HvError not_found(std::string m) { return {StatusCode::NotFound, std::move(m)}; }
  static HvError internal(std::string m) { return {StatusCode::Internal, std::move(m)}; }
  static HvError invalid_argument(std::string m) { return {StatusCode::InvalidArgument, std::move(m)}; }
  static HvError unimplemented(std::string m) { return {StatusCode::Unimplemented, std::move(m)}; }
};

}  // namespace base
