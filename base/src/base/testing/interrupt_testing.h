// Test helper shared by the GoogleTest suites: an interrupt poll (base/interrupt.h) that says
// where a long operation was asked to stop.
#pragma once

// A base::InterruptPoll that requests an interrupt at the `stop_at`-th ask since `reset` (never
// when `stop_at` is 0), and counts every ask in `asks`.
struct CountingPoll {
  static inline int asks = 0;
  static inline int stop_at = 0;
  static void reset(int at) {
    asks = 0;
    stop_at = at;
  }
  static bool poll() { return ++asks == stop_at; }
};
