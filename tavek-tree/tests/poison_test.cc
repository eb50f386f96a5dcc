#include "tavek/tree/poison.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

namespace tavek::tree {
namespace {

TEST(PoisonMutex, AStopWhileHeldPoisons) {
  PoisonMutex<int> m(1);
  { *m.lock() += 1; }
  EXPECT_EQ(*m.lock(), 2);
  // A guard released normally leaves the lock healthy.
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(stop_message([&] {
              auto g = m.lock();
              *g = 3;
              base::stop("table missing from history");
            }),
            "table missing from history");
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_EQ(stop_message([&] { (void)m.lock(); }), "lock is poisoned");
  EXPECT_FALSE(m.lock_unless_poisoned().has_value());
  // The lock itself was released: a try from here does not hang.
  EXPECT_FALSE(m.lock_unless_poisoned().has_value());
}

TEST(PoisonRwLock, OnlyAStoppedWriterPoisons) {
  PoisonRwLock<std::string> l("v1");
  {
    auto r1 = l.read();
    auto r2 = l.read();  // readers share
    EXPECT_EQ(*r1, "v1");
    EXPECT_EQ(r2->size(), 2u);
  }
  EXPECT_EQ(stop_message([&] {
              auto r = l.read();
              base::stop("reader stopped");
            }),
            "reader stopped");
  EXPECT_FALSE(l.is_poisoned());
  { *l.write() = "v2"; }
  EXPECT_EQ(*l.read(), "v2");
  EXPECT_EQ(stop_message([&] {
              auto w = l.write();
              base::stop("writer stopped");
            }),
            "writer stopped");
  EXPECT_TRUE(l.is_poisoned());
  EXPECT_EQ(stop_message([&] { (void)l.read(); }), "lock is poisoned");
  EXPECT_EQ(stop_message([&] { (void)l.write(); }), "lock is poisoned");
  EXPECT_FALSE(l.read_unless_poisoned().has_value());
  EXPECT_FALSE(l.write_unless_poisoned().has_value());
}

}  // namespace
}  // namespace tavek::tree
