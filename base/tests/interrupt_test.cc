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

}  // namespace interrupt_test
}  // namespace base
