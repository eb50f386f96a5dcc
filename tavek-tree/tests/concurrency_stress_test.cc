// Many threads at once on the shared counter and the poisonable locks. Built and run under
// ThreadSanitizer by the test command; ends on its own.
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavek/tree/poison.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/slice.h"

namespace tavek::tree {
namespace concurrency_stress_test {

// Eight threads of 2000 rounds make 16000 operations. kRounds has to stay a multiple of 8, since
// the lock test expects exactly 2000 / 8 = 250 writes per thread.
constexpr int kThreads = 8;
constexpr int kRounds = 2000;

TEST(Stress, CounterHandsOutEveryNumberOnce) {
  SequenceNumberCounter counter(100);
  SequenceNumberCounter visible(0);
  // Sized before the threads start, so the outer vector never moves and each thread appends to its
  // own list without a lock.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      SequenceNumberCounter mine = counter;  // copies are one counter
      for (int i = 0; i < kRounds; ++i) {
        uint64_t n = mine.next();
        got[size_t(t)].push_back(n);
        visible.fetch_max(n + 1);
      }
    });
  for (auto& th : threads) th.join();
  std::vector<bool> seen(kThreads * kRounds, false);
  for (const auto& list : got)
    for (uint64_t n : list) {
      ASSERT_GE(n, 100u);
      ASSERT_FALSE(seen[size_t(n - 100)]) << n;
      seen[size_t(n - 100)] = true;
    }
  // The 16000 numbers run from 100 to 16099, so the next is 16100. The visible counter ends there
  // too, as the largest n + 1.
  EXPECT_EQ(counter.get(), 100u + kThreads * kRounds);
  EXPECT_EQ(visible.get(), 100u + kThreads * kRounds);
}

TEST(Stress, LocksGuardTheirValueAndPoisonOnce) {
  PoisonMutex<uint64_t> m(0);
  PoisonRwLock<std::vector<int>> l;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        *m.lock() += 1;
        if (i % 8 == 0) {
          l.write()->push_back(t);
        } else {
          auto r = l.read();
          // The volatile keeps the compiler from dropping the read that should run against the
          // writers.
          volatile size_t n = r->size();
          (void)n;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(*m.lock(), uint64_t(kThreads) * kRounds);
  EXPECT_EQ(l.read()->size(), size_t(kThreads) * (kRounds / 8));

  // One writer stops; every thread after it sees the poison, none hangs.
  std::atomic<int> refused{0};
  std::thread failing([&] {
    try {
      auto g = m.lock();
      // Unwinding destroys g while the exception is in flight, which poisons m; the catch then
      // keeps the exception from ending the process.
      throw std::runtime_error("worker failed");
    } catch (const std::exception&) {
    }
  });
  failing.join();
  // These threads were joined above; destroying one that is still joinable would terminate the
  // program.
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      if (!m.lock_unless_poisoned()) refused.fetch_add(1);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), kThreads);
}

TEST(Stress, SlicesSharedAcrossThreads) {
  Slice shared(std::string(64, 'x'));
  std::vector<std::thread> threads;
  std::atomic<size_t> total{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Slice copy = shared;           // reference count up
        Slice part = copy.slice(8, 40);  // and again
        // The slice runs from 8 up to 40, so each round adds 32 bytes. Relaxed order is enough
        // because the joins put all additions before the final load.
        total.fetch_add(part.size(), std::memory_order_relaxed);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(total.load(), size_t(kThreads) * kRounds * 32);
  EXPECT_EQ(shared, std::string(64, 'x'));
}

}  // namespace concurrency_stress_test
}  // namespace tavek::tree
