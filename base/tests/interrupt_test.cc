#include "base/interrupt.h"

#include <gtest/gtest.h>

namespace base {
namespace interrupt_test {

int g_polls = 0;
bool never() { return ++g_polls, false; }
bool always() { return ++g_polls, true; }

TEST(Interrupt, ScopesInstallAndRestoreThePoll) {
  g_polls = 0;
  EXPECT_FALSE(interrupt_requested());  // none installed
  {
    InterruptScope outer(never);
    EXPECT_FALSE(interrupt_requested());
    {
      InterruptScope inner(always);
      EXPECT_TRUE(interrupt_requested());
    }
    EXPECT_FALSE(interrupt_requested());
  }
  EXPECT_FALSE(interrupt_requested());
  EXPECT_EQ(g_polls, 3);
}

// A poll per full batch: units that stop short of one are carried into the next, units that
// exceed one are not.
TEST(Interrupt, BatchesAskOncePerBatch) {
  g_polls = 0;
  InterruptScope scope(always);
  InterruptBatches batches(10);
  EXPECT_FALSE(batches.count(4));
  EXPECT_FALSE(batches.count(5));
  EXPECT_TRUE(batches.count(1));  // 10 done
  EXPECT_EQ(g_polls, 1);
  EXPECT_TRUE(batches.count(25));  // one ask however far past the batch
  EXPECT_FALSE(batches.count(9));
  EXPECT_EQ(g_polls, 2);
  InterruptScope none(nullptr);
  EXPECT_FALSE(batches.count(1));  // a batch ends with no poll installed
  EXPECT_EQ(g_polls, 2);
}

}  // namespace interrupt_test
}  // namespace base
