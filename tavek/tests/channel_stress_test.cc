// Many senders and receivers on one bounded channel at once. Built and run under
// ThreadSanitizer by the test command; ends on its own.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavek/channel.h"

namespace tavek {
namespace channel_stress_test {

constexpr int kProducers = 4;
constexpr int kConsumers = 4;
constexpr int kPerProducer = 5000;

struct Msg {
  int producer;
  int index;
};

TEST(ChannelStress, EveryMessageArrivesOnceAndInSenderOrder) {
  std::vector<std::vector<std::vector<int>>> got(kConsumers, std::vector<std::vector<int>>(kProducers));
  std::vector<std::thread> threads;
  {
    auto [tx, rx] = bounded_channel<Msg>(16);
    for (int c = 0; c < kConsumers; ++c)
      threads.emplace_back([&, c, rx = rx]() mutable {
        // Waiting and non-waiting receives by turns, until the last sender is gone.
        for (int turn = 0;; ++turn) {
          std::optional<Msg> m = turn % 3 == 0 ? rx.try_recv() : rx.recv();
          if (!m) {
            if (turn % 3 == 0) continue;
            return;
          }
          got[size_t(c)][size_t(m->producer)].push_back(m->index);
        }
      });
    for (int p = 0; p < kProducers; ++p)
      threads.emplace_back([p, tx = tx]() mutable {
        for (int i = 0; i < kPerProducer; ++i) {
          if (i % 2 == 0) {
            ASSERT_TRUE(tx.send(Msg{p, i}));
          } else {
            // A non-waiting send is retried until it finds room.
            TrySend r;
            while ((r = tx.try_send(Msg{p, i})) == TrySend::Full) std::this_thread::yield();
            ASSERT_EQ(r, TrySend::Sent);
          }
        }
      });
  }  // the first handles go; the producers' copies keep the channel open until they finish
  for (auto& t : threads) t.join();

  for (int p = 0; p < kProducers; ++p) {
    std::vector<int> seen(kPerProducer, 0);
    for (int c = 0; c < kConsumers; ++c) {
      const auto& list = got[size_t(c)][size_t(p)];
      for (size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);  // FIFO per sender
      for (int v : list) ++seen[size_t(v)];
    }
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[size_t(i)], 1) << p << " " << i;
  }
}

TEST(ChannelStress, ReceiversLeavingReleaseBlockedSenders) {
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = bounded_channel<int>(2);
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s)
      senders.emplace_back([&, tx = tx]() mutable {
        for (int i = 0; i < 100; ++i)
          if (!tx.send(i)) {
            refused.fetch_add(1);
            return;
          }
      });
    std::thread receiver([rx = std::move(rx)]() mutable {
      for (int i = 0; i < 37; ++i) (void)rx.recv();
    });  // takes a few, then leaves: every sender ends, none hangs
    receiver.join();
    for (auto& t : senders) t.join();
    EXPECT_EQ(refused.load(), 4);
  }
}

}  // namespace channel_stress_test
}  // namespace tavek
