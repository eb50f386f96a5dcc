// Runs under ThreadSanitizer in the test command; bounded by a fixed number of rounds.
#include "base/try_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace try_rw_lock_stress_test {

// Threads take the lock both ways; an exclusive holder must be alone, and data written under it
// must be seen by the next holder.
TEST(TryRwLockStress, ExclusiveHolderIsAlone) {
  TryRwLock lock;
  std::atomic<int> readers{0};
  int guarded = 0;  // written only under the exclusive hold
  std::atomic<int> violations{0}, writes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if ((i + t) % 4 == 0) {
          if (!lock.try_lock()) continue;
          if (readers.load() != 0) violations.fetch_add(1);
          ++guarded;
          writes.fetch_add(1, std::memory_order_relaxed);
          lock.unlock();
        } else {
          if (!lock.try_lock_shared()) continue;
          readers.fetch_add(1);
          volatile int seen = guarded;
          (void)seen;
          readers.fetch_sub(1);
          lock.unlock_shared();
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_TRUE(lock.try_lock());
  EXPECT_EQ(guarded, writes.load());
  lock.unlock();
}

}  // namespace try_rw_lock_stress_test
}  // namespace base
