// Receivers replaced and uninstalled while other threads are delivering events to them: every
// receiver is still alive for each event it receives, and each event reaches at most one of
// them. Runs under ThreadSanitizer (and AddressSanitizer, which would catch a freed receiver).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/thread_testing.h"

namespace base::log {
namespace log_stress_test {

class CanaryReceiver : public Receiver {
 public:
  static constexpr uint64_t kAlive = 0x5ca1ab1e5ca1ab1e;
  explicit CanaryReceiver(std::atomic<int>* dead_reads, std::atomic<int>* received)
      : dead_reads_(dead_reads), received_(received) {}
  ~CanaryReceiver() override { canary_.store(0, std::memory_order_relaxed); }
  void receive(const Event& event) override {
    // Stay inside long enough for the receiver to be swapped out meanwhile (on the processor: a
    // yield would wait out other processes on a loaded machine).
    for (int i = 0; i < 50; ++i) pause_briefly();
    if (canary_.load(std::memory_order_relaxed) != kAlive || event.text != "tick") dead_reads_->fetch_add(1);
    received_->fetch_add(1);
  }

 private:
  std::atomic<uint64_t> canary_{kAlive};
  std::atomic<int>* dead_reads_;
  std::atomic<int>* received_;
};

TEST(LogStress, ReceiversSwappedWhileEventsAreDelivered) {
  constexpr int kEmitters = 3;
  constexpr int kEvents = 2000;
  constexpr int kSwaps = 500;
  std::atomic<int> dead_reads{0}, received{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < kEmitters; ++t)
    emitters.emplace_back([&] {
      for (int i = 0; i < kEvents && !stop.load(); ++i) QV_INFO("base::log::stress", "tick");
    });
  for (int s = 0; s < kSwaps; ++s) {
    // Every second swap uninstalls; the replaced receiver is released here at once.
    if (s % 2 == 0)
      set_receiver(std::make_shared<CanaryReceiver>(&dead_reads, &received), Level::Info);
    else
      set_receiver(nullptr);
    pause_briefly();
  }
  stop.store(true);
  for (auto& th : emitters) th.join();
  set_receiver(nullptr);
  EXPECT_EQ(dead_reads.load(), 0);
  EXPECT_LE(received.load(), kEmitters * kEvents);
  EXPECT_FALSE(enabled(Level::Error));
}

}  // namespace log_stress_test
}  // namespace base::log
