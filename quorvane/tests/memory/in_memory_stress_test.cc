// Several threads open views of one in-process store, put, read and commit at once. Runs under
// ThreadSanitizer in the test command; bounded by a fixed number of rounds.
#include "quorvane/memory/in_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/memory/testing/memory_testing.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/operations.h"

namespace quorvane::memory {
namespace {

using testing::bytes;
using testing::text;

constexpr int kThreads = 4;
constexpr int kRounds = 400;

// Each writer commits the same counter value under two keys in one view; a reader that ever
// sees them differ has seen a partly applied commit.
TEST(InMemoryStress, ViewsPutsReadsCommits) {
  InMemorySubstrate store(hv::Model::MODEL_64K_8BIT, 0, 0);
  std::atomic<int> commits{0}, dropped{0}, reads{0}, refused{0}, torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Chunk chunk = testing::sparkle_chunk(hv::Model::MODEL_64K_8BIT, "stress", std::to_string(t));
      for (int round = 0; round < kRounds; ++round) {
        if ((round + t) % 3 == 0) {
          auto w = store.new_mutable_view(std::nullopt);
          if (!w.ok()) {
            refused.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          MutableSubstrateView& v = **w;
          const std::string n = std::to_string(t * kRounds + round);
          (void)v.set(bytes("pair/a"), bytes(n), 0);
          (void)v.set(bytes("pair/b"), bytes(n), 0);
          if (round % 5 == 0) (void)v.del(KeyPrefix(bytes("scratch/")));
          (void)v.set(bytes("scratch/" + std::to_string(t)), bytes(n), 0);
          (void)stage_chunk(v, store.index(), chunk, chunk.id(), {});
          if (round % 7 != 0) {
            (void)v.commit();
            commits.fetch_add(1, std::memory_order_relaxed);
          } else {  // released without commit
            dropped.fetch_add(1, std::memory_order_relaxed);
          }
        } else {
          auto r = store.new_view(std::nullopt);
          if (!r.ok()) {
            refused.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          const SubstrateView& v = **r;
          auto a = v.get(bytes("pair/a"));
          auto b = v.get(bytes("pair/b"));
          if (a.ok() && b.ok() && *a != *b) torn.fetch_add(1, std::memory_order_relaxed);
          (void)testing::count_cells(v, bytes("scratch/"));
          (void)read_chunk_at(v, chunk.domain_id(), chunk.pod_seed());
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(commits.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(commits.load() + dropped.load() + reads.load() + refused.load(), kThreads * kRounds);

  // Every lock was given back: the store opens exclusively again, and what the last commits left
  // is consistent.
  auto w = store.new_mutable_view(std::nullopt);
  ASSERT_TRUE(w.ok());
  auto a = (*w)->get(bytes("pair/a"));
  auto b = (*w)->get(bytes("pair/b"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

// Views handed to another thread and released there; the store handle released first.
TEST(InMemoryStress, ViewsReleasedOnOtherThreads) {
  for (int round = 0; round < 50; ++round) {
    auto store = std::make_unique<InMemorySubstrate>(hv::Model::MODEL_64K_8BIT, 0, 0);
    std::vector<std::unique_ptr<SubstrateView>> views;
    for (int i = 0; i < kThreads; ++i) views.push_back(std::move(store->new_view(std::nullopt)).value());
    store.reset();
    std::vector<std::thread> threads;
    for (auto& v : views)
      threads.emplace_back([view = std::move(v)]() mutable {
        EXPECT_FALSE(view->key_exists(bytes("k")));
        view.reset();
      });
    for (std::thread& th : threads) th.join();
  }
}

// One thread opens views and hands them over; another gives their locks back and keeps them
// unreleased, as a view released on a thread it is not bound to is; two more open views and
// commit meanwhile. Every commit is seen whole, nothing staged in a handed-over view ever
// lands, and in the end the store opens exclusively and no given-back view gives back twice.
TEST(InMemoryStress, LocksGivenBackOnOtherThreads) {
  InMemorySubstrate store(hv::Model::MODEL_64K_8BIT, 0, 0);
  std::mutex mu;
  std::deque<std::unique_ptr<SubstrateView>> handed;  // guarded by mu
  std::atomic<bool> opening{true};
  std::atomic<int> given{0}, commits{0}, torn{0}, leaked{0};
  std::vector<std::unique_ptr<SubstrateView>> kept;  // the giver's only

  // A view can be refused while another holds the store: a busy machine can refuse every one of
  // a thread's rounds, so each thread goes on until it has done its part at least once (within
  // a bound, so that a lock never given back fails the test instead of hanging it).
  constexpr int kMostRounds = kRounds * 1000;
  std::thread opener([&] {
    bool handed_one = false;
    for (int round = 0; round < kRounds * 2 || (!handed_one && round < kMostRounds); ++round) {
      std::unique_ptr<SubstrateView> view;
      if (round % 2 == 0) {
        auto w = store.new_mutable_view(std::nullopt);
        if (!w.ok()) continue;
        const std::string n = "o" + std::to_string(round);
        (void)(*w)->set(bytes("pair/a"), bytes(n), 0);
        (void)(*w)->set(bytes("pair/b"), bytes(n), 0);
        (void)(*w)->commit();
        (void)(*w)->set(bytes("never"), bytes(n), 0);  // handed over uncommitted
        view = std::move(*w);
      } else {
        auto r = store.new_view(std::nullopt);
        if (!r.ok()) continue;
        view = std::move(*r);
      }
      std::lock_guard<std::mutex> hold(mu);
      handed.push_back(std::move(view));
      handed_one = true;
    }
    opening.store(false);
  });
  std::thread giver([&] {
    for (;;) {
      std::unique_ptr<SubstrateView> view;
      {
        std::lock_guard<std::mutex> hold(mu);
        if (!handed.empty()) {
          view = std::move(handed.front());
          handed.pop_front();
        }
      }
      if (view) {
        give_back_view_lock(*view);
        kept.push_back(std::move(view));
        given.fetch_add(1, std::memory_order_relaxed);
      } else if (!opening.load()) {
        std::lock_guard<std::mutex> hold(mu);
        if (handed.empty()) return;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> others;
  for (int t = 0; t < 2; ++t) {
    others.emplace_back([&, t] {
      bool committed = false;
      for (int round = 0; round < kRounds || (!committed && round < kMostRounds); ++round) {
        if ((round + t) % 2 == 0) {
          auto w = store.new_mutable_view(std::nullopt);
          if (!w.ok()) continue;
          const std::string n = std::to_string(t) + "/" + std::to_string(round);
          (void)(*w)->set(bytes("pair/a"), bytes(n), 0);
          (void)(*w)->set(bytes("pair/b"), bytes(n), 0);
          if (!(*w)->commit().ok()) continue;
          committed = true;
          commits.fetch_add(1, std::memory_order_relaxed);
        } else {
          auto r = store.new_view(std::nullopt);
          if (!r.ok()) continue;
          auto a = (*r)->get(bytes("pair/a"));
          auto b = (*r)->get(bytes("pair/b"));
          if (a.ok() && b.ok() && *a != *b) torn.fetch_add(1, std::memory_order_relaxed);
          if ((*r)->key_exists(bytes("never"))) leaked.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  opener.join();
  giver.join();
  for (std::thread& th : others) th.join();
  EXPECT_GT(given.load(), 0);
  EXPECT_GT(commits.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(leaked.load(), 0);

  // Every lock is back, and releasing the given-back views gives nothing back twice: a mutable
  // view opened first keeps the store to itself.
  auto w = store.new_mutable_view(std::nullopt);
  ASSERT_TRUE(w.ok());
  kept.clear();
  EXPECT_FALSE(store.new_view(std::nullopt).ok());
  EXPECT_FALSE((*w)->key_exists(bytes("never")));
}

}  // namespace
}  // namespace quorvane::memory
