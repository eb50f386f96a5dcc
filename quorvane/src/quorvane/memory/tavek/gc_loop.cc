/*
 * Runs two compactions in turn on a background thread until the owner stops it. The constructor
 * clamps the interval and gives the thread its own callables and span, plus a flag shared with the
 * owner. The thread alternates between a timed wait on that flag and a compaction pass, while
 * stop() sets the flag, wakes the wait and joins.
 */
#include "quorvane/memory/tavek/gc_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/stop.h"

namespace quorvane::memory::tavek {

namespace {

constexpr const char* kGcLoopTarget = "quorvane::memory::tavek::substrate";
constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr int64_t kMaxIntervalSecs = INT32_MAX;

}  // namespace

// Set once, by stop(); the condition wakes a thread that waits for its next pass.
struct GcLoop::StopFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;

  // Waits until `deadline` in steps of kPoll; true when the flag was set meanwhile.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    // wait_for releases mu while it sleeps, which lets stop() take it; a flag already set returns
    // true without sleeping.
    std::unique_lock hold(mu);
    while (!set && std::chrono::steady_clock::now() < deadline) cv.wait_for(hold, kPoll, [&] { return set; });
    // Returns the flag rather than the reason for waking, so a stop that arrives right at the
    // deadline still prevents another pass.
    return set;
  }
};

namespace {

void compact(const GcLoop::Compaction& compaction, const char* keyspace, const StoreSpan& span) {
  auto done = compaction();
  if (!done.ok())
    QV_WARN(kGcLoopTarget, "{}",
            span.event(fmt::format("{} major_compact failed error={}", keyspace, done.error().debug())));
}

void run(const std::shared_ptr<GcLoop::StopFlag>& flag, std::chrono::seconds interval, GcLoop::Compaction& items,
         GcLoop::Compaction& index, const StoreSpan& span) {
  QV_INFO(kGcLoopTarget, "{}", span.event(fmt::format("gc loop started interval_secs={}", interval.count())));
  // The deadline is computed afresh after each pass: with a 60 s interval and 20 s passes, passes
  // start about 80 s apart.
  while (!flag->wait_until(std::chrono::steady_clock::now() + interval)) {
    compact(items, "items", span);
    compact(index, "index", span);
    QV_DEBUG(kGcLoopTarget, "{}", span.event("gc compaction completed"));
  }
  QV_INFO(kGcLoopTarget, "{}", span.event("gc loop stopping"));
}

}  // namespace

GcLoop::GcLoop(int64_t interval_secs, Compaction items, Compaction index, StoreSpan span)
    : flag_(std::make_shared<StopFlag>()) {
  // Zero or a negative interval becomes 1, so the loop cannot run passes back to back without
  // waiting.
  const auto interval = std::chrono::seconds(std::clamp<int64_t>(interval_secs, 1, kMaxIntervalSecs));
  try {
    thread_ = std::thread([flag = flag_, interval, items = std::move(items), index = std::move(index),
                           span = std::move(span)]() mutable {
      // The thread's outcome is nobody's to receive: a stop ends it here, never the process.
      try {
        run(flag, interval, items, index, span);
      } catch (const std::exception& e) {
        QV_ERROR(kGcLoopTarget, "{}", span.event(fmt::format("gc loop ended by a stop: {}", e.what())));
      } catch (...) {
        QV_ERROR(kGcLoopTarget, "{}", span.event("gc loop ended by a stop: unknown"));
      }
    });
  } catch (const std::system_error& e) {
    base::stopf("failed to start the gc thread: {}", e.what());
  }
}

GcLoop::~GcLoop() { stop(); }

void GcLoop::stop() {
  {
    std::lock_guard hold(flag_->mu);
    // Set under mu so that it cannot fall between the waiter's check and its sleep, where the
    // notify would be missed.
    flag_->set = true;
  }
  flag_->cv.notify_all();
  // After the first join the thread is no longer joinable, so the destructor may follow an
  // explicit stop().
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvane::memory::tavek
