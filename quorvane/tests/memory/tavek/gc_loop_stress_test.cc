// Background compaction threads started and stopped from several threads at once, stopped
// while waiting and while a pass runs, with their compactions writing state the stopping
// thread reads afterwards. Runs under ThreadSanitizer in the test command; bounded by a fixed
// number of loops (the passes take a second each, so only a few loops wait for one).
#include "quorvane/memory/tavek/gc_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/capture_events.h"
#include "base/testing/thread_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_gc_loop_stress_test {

constexpr int kThreads = 4;
constexpr int kLoopsPerThread = 40;

TEST(GcLoopStress, StartsAndStopsFromManyThreads) {
  CaptureEvents events;  // the loops' events are formatted and delivered from their threads
  std::atomic<int> compactions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLoopsPerThread; ++i) {
        auto counted = std::make_shared<int>(0);  // written by the loop's thread, read after stop
        GcLoop loop(
            1,
            [counted, &compactions]() -> ::tavek::TavekResult<void> {
              ++*counted;
              compactions.fetch_add(1, std::memory_order_relaxed);
              return {};
            },
            [counted]() -> ::tavek::TavekResult<void> {
              ++*counted;
              return {};
            },
            StoreSpan::open("/stress", uint32_t(t)));
        // The last loop of each thread lives long enough for one pass to begin.
        if (i + 1 == kLoopsPerThread)
          while (compactions.load(std::memory_order_relaxed) <= t) std::this_thread::yield();
        loop.stop();
        EXPECT_EQ(*counted % 2, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GE(compactions.load(), kThreads);
}

// The owner is released on another thread than the one that made it, while a pass runs: the
// pass holds until the releaser waits in the stop for the loop's thread to end, which it does
// only once it has set the stop flag, so that every run stops the loop during a pass. A stop
// that returned, or a loop that ended, ends the waits too.
TEST(GcLoopStress, StoppedFromAnotherThreadDuringAPass) {
  CaptureEvents events;
  // What the first pass met: kRunning while it runs, then one of the others.
  enum Met : int { kRunning, kStopWaiting, kStopReturned, kUntold };
  std::atomic<int> met{kRunning};
  std::atomic<bool> in_pass{false}, stop_returned{false};
  std::atomic<pid_t> releaser_id{0};
  int passes = 0;  // the loop thread's only
  auto loop = std::make_unique<GcLoop>(
      1,
      [&]() -> ::tavek::TavekResult<void> {
        if (passes++ > 0) return {};
        in_pass.store(true);
        const std::optional<bool> waiting = wait_to_join(releaser_id, thread_id(), [&] { return stop_returned.load(); });
        met.store(!waiting ? kUntold : *waiting ? kStopWaiting : kStopReturned);
        return {};
      },
      []() -> ::tavek::TavekResult<void> { return {}; }, StoreSpan());
  // The first pass comes a second after the start; a loop that ended can no longer run it.
  const auto ended = [&] {
    for (const std::string& e : events.of("quorvane::memory::tavek::substrate"))
      if (e.find("gc loop stopping") != std::string::npos || e.find("gc loop ended") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return in_pass.load(); }, ended)) << "the loop ended before its first pass";
  std::thread releaser([&] {
    releaser_id.store(thread_id());
    loop.reset();
    stop_returned.store(true);
  });
  releaser.join();
  EXPECT_EQ(loop, nullptr);
  EXPECT_EQ(met.load(), kStopWaiting)
      << "0: the pass still runs, 2: the stop returned during it, 3: /proc/self/task/<id>/syscall does not tell";
}

}  // namespace memory_tavek_gc_loop_stress_test
}  // namespace quorvane::memory::tavek
