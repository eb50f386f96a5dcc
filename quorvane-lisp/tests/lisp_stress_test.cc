// Environments on several threads at once, each with its own store: every thread's results are
// exact, and the pair identities that the threads' own generators draw never coincide.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/lisp/env.h"
#include "quorvane/lisp/testing/lisp_testing.h"

namespace quorvane::lisp {
namespace {

using testing::eval_text;
using testing::new_env;

TEST(LispStress, EnvironmentsOnSeveralThreads) {
  constexpr int kThreads = 4;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::vector<std::vector<uint64_t>> seeds(kThreads);
  std::vector<std::string> failures(kThreads);
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LispEnv env = new_env(Model::MODEL_64K_8BIT, t % 2 ? "odd" : "even");
      const std::string name = "N" + std::to_string(t);
      const std::pair<std::string, std::string> program[] = {
          {"(CONS " + name + " (QUOTE (B C)))", "(" + name + " B C)"},
          {"(CAR (CDR (QUOTE (A " + name + "))))", name},
          {"(DEFINE SWAP (LAMBDA (X Y) (CONS Y X)))", "NIL"},
          {"(SWAP " + name + " Z)", "(Z . " + name + ")"},
      };
      do {
        for (const auto& [text, expected] : program) {
          std::string got = eval_text(env, text);
          if (got != expected && failures[t].empty()) failures[t] = text + " gave " + got;
        }
        seeds[t].push_back(env.fresh_pair_identity().node->pod().seed);
        rounds.fetch_add(1, std::memory_order_relaxed);
      } while (std::chrono::steady_clock::now() < deadline);
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  size_t drawn = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    all.insert(seeds[t].begin(), seeds[t].end());
    drawn += seeds[t].size();
  }
  EXPECT_EQ(all.size(), drawn);
  EXPECT_GE(rounds.load(), kThreads);
}

}  // namespace
}  // namespace quorvane::lisp
