// Environments on several threads at once, each with its own store: every result is exact, no
// thread's results ever hold another thread's symbols, and the pair identities that the
// threads' own generators draw never coincide.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/lisp/env.h"
#include "quorvane/lisp/testing/lisp_testing.h"

namespace quorvane::lisp {
namespace lisp_stress_test {

using testing::eval_text;
using testing::new_env;

TEST(LispStress, EnvironmentsOnSeveralThreads) {
  constexpr int kThreads = 4;
  // A fresh environment every so many rounds keeps each store small, and makes environments
  // on several threads at once too.
  constexpr int kRoundsPerEnvironment = 4;
  // A fixed amount of work, whatever the machine's speed: two environments a thread, the second
  // made while the other threads evaluate.
  constexpr int kRounds = 2 * kRoundsPerEnvironment;
  std::atomic<int> ready{0};
  std::vector<std::vector<uint64_t>> seeds(kThreads);
  std::vector<std::string> foreign(kThreads);  // a result naming another thread's symbol
  std::vector<std::string> wrong(kThreads);  // the first result that was not the expected one
  std::vector<int> evaluated(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "N" + std::to_string(t);
      const std::pair<std::string, std::string> program[] = {
          {"(CONS " + name + " (QUOTE (B C)))", "(" + name + " B C)"},
          {"(CAR (CDR (QUOTE (A " + name + "))))", name},
          {"(DEFINE SWAP (LAMBDA (X Y) (CONS Y X)))", "NIL"},
          {"(SWAP " + name + " Z)", "(Z . " + name + ")"},
      };
      // Started together, so that the threads' rounds overlap however slowly they were created.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      std::optional<LispEnv> env;
      for (int round = 0; round < kRounds; ++round) {
        if (round % kRoundsPerEnvironment == 0) env.emplace(new_env(Model::MODEL_64K_8BIT, t % 2 ? "odd" : "even"));
        for (const auto& [text, expected] : program) {
          const std::string got = eval_text(*env, text);
          ++evaluated[t];
          if (got != expected && wrong[t].empty()) wrong[t] = text + " gave " + got;
          for (int other = 0; other < kThreads; ++other)
            if (other != t && got.find("N" + std::to_string(other)) != std::string::npos && foreign[t].empty())
              foreign[t] = text + " gave " + got;
        }
        seeds[t].push_back(env->fresh_pair_identity().node->pod().seed);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  size_t drawn = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(foreign[t], "") << "thread " << t;
    EXPECT_EQ(evaluated[t], kRounds * 4) << "thread " << t;
    EXPECT_EQ(wrong[t], "") << "thread " << t;
    all.insert(seeds[t].begin(), seeds[t].end());
    drawn += seeds[t].size();
  }
  EXPECT_EQ(all.size(), drawn);
}

}  // namespace lisp_stress_test
}  // namespace quorvane::lisp
