// Background compaction threads started and stopped from several threads at once, stopped
// while waiting and while a pass runs, with their compactions writing state the stopping
// thread reads afterwards. Runs under ThreadSanitizer in the test command; bounded by a fixed
// number of loops (the passes take a second each, so only a few loops wait for one).
#include "quorvane/memory/tavek/gc_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/testing/capture_events.h"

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
// pass goes on until the releaser has come to the release, however the threads are scheduled.
TEST(GcLoopStress, StoppedFromAnotherThreadDuringAPass) {
  std::atomic<bool> in_pass{false}, releasing{false};
  auto loop = std::make_unique<GcLoop>(
      1,
      [&]() -> ::tavek::TavekResult<void> {
        in_pass.store(true);
        while (!releasing.load()) std::this_thread::yield();
        return {};
      },
      []() -> ::tavek::TavekResult<void> { return {}; }, StoreSpan());
  while (!in_pass.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the first pass: 1 s
  std::thread releaser([&] {
    releasing.store(true);
    loop.reset();
  });
  releaser.join();
  EXPECT_EQ(loop, nullptr);
}

}  // namespace memory_tavek_gc_loop_stress_test
}  // namespace quorvane::memory::tavek
