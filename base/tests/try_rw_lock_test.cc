/*
 * Walks one lock through shared and exclusive holds on a single thread, checking that each
 * conflicting attempt returns false instead of waiting.
 */
#include "base/try_rw_lock.h"

#include <gtest/gtest.h>

namespace base {
namespace try_rw_lock_test {

TEST(TryRwLock, ConflictsFailAtOnce) {
  TryRwLock lock;
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  EXPECT_FALSE(lock.try_lock());  // one shared holder left
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock());
  // Not recursive: the holding thread is refused too.
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

}  // namespace try_rw_lock_test
}  // namespace base
