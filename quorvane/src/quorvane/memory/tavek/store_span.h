// The embedded store's logging span: "tavek" with the fields path and realm. The log facade
// has no spans of its own, so an event inside the span carries the span's text in front of its
// message ("tavek{path=/data/s realm=0}: gc loop started interval_secs=600"), the form the
// in-process store's events use too. Like a span of a structured log, it is made only when
// INFO events are enabled at that moment; otherwise the store holds a disabled span, and its
// events carry their message alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::memory::tavek {

class StoreSpan {
 public:
  // A disabled span.
  StoreSpan() = default;
  // The span of the store at `path` with index realm `realm`, disabled unless INFO events are
  // enabled now.
  static StoreSpan open(std::string_view path, uint32_t realm);

  bool enabled() const { return !prefix_.empty(); }
  // The text of an event inside the span: "tavek{path=<path> realm=<realm>}: " + `message`,
  // or `message` alone for a disabled span.
  std::string event(std::string_view message) const;

 private:
  std::string prefix_;
};

}  // namespace quorvane::memory::tavek
