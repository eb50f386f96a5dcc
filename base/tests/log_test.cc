/*
 * Checks that events are formatted only when a receiver wants them, that a capturing receiver
 * keeps what passes its level, and how durations print as text.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace base::log {
namespace log_test {

struct Counted {
  int* n;
};
}  // namespace log_test
}  // namespace base::log

// Specialized at global scope because base::log does not enclose fmt, and ahead of the first use
// with Counted. Formatting bumps the pointed-to counter, so a skipped format leaves it at 0.
template <>
struct fmt::formatter<base::log::log_test::Counted> : fmt::formatter<int> {
  auto format(base::log::log_test::Counted c, format_context& ctx) const { return fmt::formatter<int>::format(++*c.n, ctx); }
};

namespace base::log {
namespace log_test {

TEST(Log, DisabledEventsAreNotFormatted) {
  int formatted = 0;
  QV_INFO("quorvane::test", "value {}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_FALSE(enabled(Level::Error));
}

TEST(Log, CapturesUpToItsLevel) {
  auto cap = std::make_shared<CapturingReceiver>();
  set_receiver(cap, Level::Info);
  QV_WARN("tavek::journal", "rotated {} files", 3);
  QV_DEBUG("tavek::journal", "hidden");
  // Uninstalling before reading the events also keeps the receiver from leaking into other tests.
  set_receiver(nullptr);
  QV_ERROR("tavek::journal", "after uninstall");
  auto events = cap->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "tavek::journal");
  EXPECT_EQ(events[0].text, "rotated 3 files");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
}

TEST(Log, DurationDebugForm) {
  using std::chrono::nanoseconds;
  // The largest unit that reaches 1 is used, without trailing zeros: 20250000 ns / 1000000 gives
  // 20.25ms.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0ns"},           {999, "999ns"},      {1000, "1µs"}, {1500, "1.5µs"},
      {20250000, "20.25ms"}, {3200000000, "3.2s"}, {60000000000, "60s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(duration_debug(nanoseconds(ns)), text) << ns;
}

}  // namespace log_test
}  // namespace base::log
