#include "quorvane/memory/tavek/gc_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "base/testing/capture_events.h"
#include "base/testing/thread_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_gc_loop_test {

using ::tavek::TavekError;
using ::tavek::TavekResult;

constexpr const char* kTarget = "quorvane::memory::tavek::substrate";

// What the compactions did, in order, and a wait for a number of them that gives up after a
// generous bound instead of hanging the suite.
class Journal {
 public:
  void note(std::string what) {
    {
      std::lock_guard hold(mu_);
      entries_.push_back(std::move(what));
    }
    cv_.notify_all();
  }
  bool wait_for_entries(size_t n) {
    std::unique_lock hold(mu_);
    return cv_.wait_for(hold, std::chrono::seconds(60), [&] { return entries_.size() >= n; });
  }
  std::vector<std::string> entries() {
    std::lock_guard hold(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

GcLoop::Compaction noting(Journal& journal, std::string name, TavekResult<void> result = {}) {
  return [&journal, name, result] {
    journal.note(name);
    return result;
  };
}

TEST(GcLoop, StopWhileWaitingRunsNoPassAndReturnsAtOnce) {
  CaptureEvents events;
  Journal journal;
  {
    GcLoop loop(3600, noting(journal, "items"), noting(journal, "index"), StoreSpan());
  }
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_EQ(events.of(kTarget),
            (std::vector<std::string>{"INFO gc loop started interval_secs=3600", "INFO gc loop stopping"}));
}

TEST(GcLoop, EveryPassCompactsItemsThenIndexAndLogsFailuresWithoutStopping) {
  CaptureEvents events;
  Journal journal;
  GcLoop loop(1, noting(journal, "items", TavekError(TavekError::Poisoned{})), noting(journal, "index"),
              StoreSpan::open("/data/s", 7));
  ASSERT_TRUE(journal.wait_for_entries(4));
  loop.stop();
  const std::vector<std::string> entries = journal.entries();
  ASSERT_EQ(entries.size() % 2, 0u);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], i % 2 ? "index" : "items");

  const std::string span = "tavek{path=/data/s realm=7}: ";
  std::vector<std::string> expected = {"INFO " + span + "gc loop started interval_secs=1"};
  for (size_t pass = 0; pass < entries.size() / 2; ++pass) {
    expected.push_back("WARN " + span + "items major_compact failed error=Poisoned");
    expected.push_back("DEBUG " + span + "gc compaction completed");
  }
  expected.push_back("INFO " + span + "gc loop stopping");
  EXPECT_EQ(events.of(kTarget), expected);
}

// The first pass's items compaction is held until the stopper waits in its stop for the loop's
// thread to end, which it does only once it has set the stop flag. Later passes (a faulty stop
// that did not end the loop) note nothing, so that the order noted is the same however the
// threads were scheduled.
TEST(GcLoop, StopDuringAPassWaitsForBothKeyspaces) {
  Journal journal;
  std::promise<void> release_items;
  std::shared_future<void> items_may_end = release_items.get_future().share();
  int items_passes = 0, index_passes = 0;  // the loop thread's only
  std::atomic<pid_t> loop_id{0}, stopper_id{0};
  GcLoop loop(
      1,
      [&, items_may_end]() -> TavekResult<void> {
        if (items_passes++ > 0) return {};
        loop_id.store(thread_id());
        journal.note("items started");
        items_may_end.wait();
        journal.note("items ended");
        return {};
      },
      [&]() -> TavekResult<void> {
        if (index_passes++ == 0) journal.note("index");
        return {};
      },
      StoreSpan());
  ASSERT_TRUE(journal.wait_for_entries(1));
  std::thread stopper([&] {
    stopper_id.store(thread_id());
    journal.note("stopping");
    loop.stop();
    journal.note("stop returned");
  });
  // A stop that returned meanwhile ends the wait.
  const std::optional<bool> waiting =
      wait_to_join(stopper_id, loop_id.load(), [&] { return journal.entries().back() == "stop returned"; });
  EXPECT_EQ(waiting, std::optional<bool>(true))
      << "false: the stop returned; nothing: /proc/self/task/<id>/syscall does not tell";
  release_items.set_value();
  stopper.join();
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"items started", "stopping", "items ended", "index", "stop returned"}));
  loop.stop();  // a second stop does nothing
}

TEST(GcLoop, AStopInsideACompactionEndsTheThreadOnly) {
  CaptureEvents events;
  Journal journal;
  GcLoop loop(
      1,
      [&]() -> TavekResult<void> {
        journal.note("items");
        base::stop("lock is poisoned");
      },
      noting(journal, "index"), StoreSpan());
  ASSERT_TRUE(journal.wait_for_entries(1));
  loop.stop();
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"items"});
  EXPECT_EQ(events.of(kTarget), (std::vector<std::string>{"INFO gc loop started interval_secs=1",
                                                          "ERROR gc loop ended by a stop: lock is poisoned"}));
}

TEST(GcLoop, SpanIsMadeOnlyWhenInfoEventsAreEnabled) {
  EXPECT_FALSE(StoreSpan::open("/p", 0).enabled());
  EXPECT_EQ(StoreSpan::open("/p", 0).event("gc loop stopping"), "gc loop stopping");
  CaptureEvents events;
  const StoreSpan span = StoreSpan::open("/p", 255);
  EXPECT_TRUE(span.enabled());
  EXPECT_EQ(span.event("gc loop stopping"), "tavek{path=/p realm=255}: gc loop stopping");
  EXPECT_EQ(StoreSpan().event("x"), "x");
}

}  // namespace memory_tavek_gc_loop_test
}  // namespace quorvane::memory::tavek
