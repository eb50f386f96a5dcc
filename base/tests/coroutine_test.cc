/*
 * Exercises a stackful coroutine: a body runs on its own stack, parks in suspend() and goes on at
 * the next resume(). The bodies write to logs owned by the test, so the order of entries shows
 * when code ran and when frames were unwound. Those logs are declared before the coroutine,
 * because destroying a suspended one still runs destructors that write to them.
 */
#include "base/coroutine.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace coroutine_test {

constexpr size_t kStack = 64 * 1024;

// Appends its tag to a log when it goes, so unwinding shows in the log.
struct Marker {
  std::vector<std::string>* log;
  std::string tag;
  ~Marker() { log->push_back("~" + tag); }
};

// Suspends once per level on the way down, from ever deeper frames.
void descend(Coroutine::Suspender& s, std::vector<std::string>& log, int depth) {
  // Built before the suspend, so a frame parked at this level already has a cleanup to run.
  Marker m{&log, std::to_string(depth)};
  log.push_back("at " + std::to_string(depth));
  s.suspend();
  if (depth > 1) descend(s, log, depth - 1);
}

TEST(Coroutine, StartsLazilyAndSuspendsFromAnyDepth) {
  std::vector<std::string> log;
  Coroutine co(kStack, [&](Coroutine::Suspender& s) { descend(s, log, 3); });
  EXPECT_TRUE(log.empty());
  // A body that has not started does not count as suspended.
  EXPECT_FALSE(co.suspended());
  EXPECT_TRUE(co.resume());
  EXPECT_EQ(log, (std::vector<std::string>{"at 3"}));
  EXPECT_TRUE(co.suspended());
  EXPECT_TRUE(co.resume());
  EXPECT_TRUE(co.resume());
  EXPECT_EQ(log, (std::vector<std::string>{"at 3", "at 2", "at 1"}));
  // Three levels suspend three times, so the fourth resume runs the body to its end and returns
  // false.
  EXPECT_FALSE(co.resume());
  EXPECT_TRUE(co.finished());
  EXPECT_FALSE(co.suspended());
  EXPECT_EQ(log, (std::vector<std::string>{"at 3", "at 2", "at 1", "~1", "~2", "~3"}));
}

TEST(Coroutine, ReleaseUnwindsASuspendedBody) {
  std::vector<std::string> log;
  auto held = std::make_shared<int>(7);
  {
    Coroutine co(kStack, [&, held](Coroutine::Suspender& s) { descend(s, log, 3); });
    // One count is the test's own and one is the body's capture, so any extra copy of the body
    // would show here.
    EXPECT_EQ(held.use_count(), 2);
    co.resume();
    // The second resume parks at depth 2. Depth 1 is never entered, so only markers 3 and 2 exist
    // to unwind.
    co.resume();
  }
  // Every frame ran its cleanups, innermost first, and the body's captures are gone.
  EXPECT_EQ(log, (std::vector<std::string>{"at 3", "at 2", "~2", "~3"}));
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Coroutine, ReleaseBeforeTheFirstResumeRunsNothing) {
  bool ran = false;
  auto held = std::make_shared<int>(7);
  {
    Coroutine co(kStack, [&ran, held](Coroutine::Suspender&) { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Coroutine, FailuresReachTheResumerOnce) {
  std::vector<std::string> log;
  Coroutine co(kStack, [&](Coroutine::Suspender& s) {
    Marker m{&log, "body"};
    s.suspend();
    throw std::runtime_error("broken");
  });
  EXPECT_TRUE(co.resume());
  try {
    co.resume();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken");
  }
  EXPECT_TRUE(co.finished());
  // The body's frame was unwound before the exception came out of resume().
  EXPECT_EQ(log, (std::vector<std::string>{"~body"}));
}

TEST(Coroutine, ABodyThatSwallowsCancellationCannotSuspendAgain) {
  int suspends_refused = 0;
  {
    Coroutine co(kStack, [&](Coroutine::Suspender& s) {
      // The first suspend parks, and destroying the coroutine makes it throw Cancelled. The other
      // two must throw at once instead of parking, which brings the count to 3.
      for (int i = 0; i < 3; ++i) {
        try {
          s.suspend();
        } catch (const Coroutine::Cancelled&) {
          ++suspends_refused;
        }
      }
    });
    co.resume();
  }
  EXPECT_EQ(suspends_refused, 3);
}

TEST(Coroutine, TwoCoroutinesInterleave) {
  std::string out;
  auto body = [&out](char c) {
    return [&out, c](Coroutine::Suspender& s) {
      for (int i = 0; i < 3; ++i) {
        out += c;
        s.suspend();
      }
    };
  };
  Coroutine a(kStack, body('a'));
  Coroutine b(kStack, body('b'));
  // The single | matters: || would skip b whenever a returned true, and the letters would not
  // alternate.
  while (a.resume() | b.resume()) {
  }
  EXPECT_EQ(out, "ababab");
}

// Deep enough to run through any stack of the size asked for.
int overflow(int depth) {
  // The volatile array, read again after the call returns, keeps each frame about 1 KiB in size
  // and stops the recursion from becoming a loop.
  volatile char frame[1024];
  frame[0] = char(depth);
  return depth > 0 ? overflow(depth - 1) + frame[0] : frame[0];
}

TEST(CoroutineDeathTest, OverflowHitsTheGuardPage) {
  // The threadsafe style runs the test binary afresh for the dying child instead of continuing
  // from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Coroutine co(kStack, [](Coroutine::Suspender&) { overflow(1 << 20); });
        co.resume();
      },
      "");
}

}  // namespace coroutine_test
}  // namespace base
