#include "tavek/tree/poison.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/stop_testing.h"

namespace tavek::tree {
namespace poison_test {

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

// The try forms answer at once: nothing while another holder has the lock (the caller reports
// it instead of waiting), the guard once it is free, and the poisoned text like the others.
TEST(PoisonLocks, TryFormsNeverWait) {
  // Whether `try_take` gets the lock on another thread (which releases it again).
  auto taken_elsewhere = [](auto try_take) {
    bool taken = false;
    std::thread([&] { taken = try_take().has_value(); }).join();
    return taken;
  };
  PoisonMutex<int> m(1);
  {
    auto held = m.lock();
    EXPECT_FALSE(taken_elsewhere([&] { return m.try_lock(); }));
  }
  EXPECT_TRUE(taken_elsewhere([&] { return m.try_lock(); }));
  {
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(**g, 1);
  }

  PoisonRwLock<int> l(7);
  {
    auto r = l.read();
    EXPECT_TRUE(taken_elsewhere([&] { return l.try_read(); }));  // readers share
    EXPECT_FALSE(taken_elsewhere([&] { return l.try_write(); }));
  }
  {
    auto w = l.write();
    EXPECT_FALSE(taken_elsewhere([&] { return l.try_read(); }));
    EXPECT_FALSE(taken_elsewhere([&] { return l.try_write(); }));
  }
  EXPECT_EQ(**l.try_write(), 7);

  EXPECT_EQ(stop_message([&] {
              auto g2 = m.lock();
              base::stop("flush failed");
            }),
            "flush failed");
  EXPECT_EQ(stop_message([&] { (void)m.try_lock(); }), "lock is poisoned");
  EXPECT_EQ(stop_message([&] {
              auto w = l.write();
              base::stop("upgrade failed");
            }),
            "upgrade failed");
  EXPECT_EQ(stop_message([&] { (void)l.try_read(); }), "lock is poisoned");
  EXPECT_EQ(stop_message([&] { (void)l.try_write(); }), "lock is poisoned");
  // A poisoned try releases what it took: the plain forms still answer.
  EXPECT_FALSE(m.lock_unless_poisoned().has_value());
  EXPECT_FALSE(l.write_unless_poisoned().has_value());
}

}  // namespace poison_test
}  // namespace tavek::tree
