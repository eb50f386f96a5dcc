#include "base/platform.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace base::platform {
namespace {

// The count follows the affinity mask, not the machine: narrowed to one processor, it is 1.
TEST(Platform, AvailableProcessorsFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  auto before = available_processors();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, unsigned(CPU_COUNT(&saved)));

  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &saved)) first = cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(available_processors(), std::optional<unsigned>(1));
  EXPECT_EQ(processor_count(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(available_processors(), before);
}

}  // namespace
}  // namespace base::platform
