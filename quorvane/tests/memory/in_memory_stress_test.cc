// Several threads open views of one in-process store, put, read and commit at once. Runs under
// ThreadSanitizer in the test command; each thread runs a fixed number of rounds, and past them
// only until it has done its part once (a busy machine can refuse it every view meanwhile). Past
// its fixed rounds, a thread refused a view waits until a view that was open has gone; one
// refused with no view open (a lock never given back) ends its rounds and fails the test.
#include "quorvane/memory/in_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/coroutine.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/view_holders.h"

namespace quorvane::memory {
namespace memory_in_memory_stress_test {

using testing::bytes;
using testing::LockTraffic;
using testing::text;

constexpr int kThreads = 4;
constexpr int kRounds = 400;

// Each writer commits the same counter value under two keys in one view; a reader that ever
// sees them differ has seen a partly applied commit. A view can be refused while another holds
// the store, and a busy machine can refuse every one the threads ask for in their rounds, so
// they go on until the store has taken a commit and given a read (a view refused with no view
// open ends them).
TEST(InMemoryStress, ViewsPutsReadsCommits) {
  InMemorySubstrate store(hv::Model::MODEL_64K_8BIT, 0, 0);
  LockTraffic traffic;
  std::atomic<int> commits{0}, dropped{0}, reads{0}, refused{0}, torn{0}, rounds{0}, stuck{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Chunk chunk = testing::sparkle_chunk(hv::Model::MODEL_64K_8BIT, "stress", std::to_string(t));
      for (int round = 0; round < kRounds || commits.load() == 0 || reads.load() == 0; ++round) {
        rounds.fetch_add(1, std::memory_order_relaxed);
        LockTraffic::Party party = traffic.enter();  // released after the view
        if ((round + t) % 3 == 0) {
          auto w = store.new_mutable_view(std::nullopt);
          if (!w.ok()) {
            refused.fetch_add(1, std::memory_order_relaxed);
            if (traffic.refused(std::move(party), round >= kRounds)) continue;
            stuck.fetch_add(1);
            break;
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
            if (traffic.refused(std::move(party), round >= kRounds)) continue;
            stuck.fetch_add(1);
            break;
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
  EXPECT_EQ(stuck.load(), 0) << "views refused with no view open";
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(commits.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(commits.load() + dropped.load() + reads.load() + refused.load(), rounds.load());
  EXPECT_GE(rounds.load(), kThreads * kRounds);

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

// Two threads that each commit a pair of cells, or read it through a read view, every other
// round while the test hands views around: a view can be refused while another holds the store,
// and a busy machine can refuse every one of a thread's rounds, so each goes on until it has
// committed once (a view refused with no view open, a lock never given back, ends it). Torn
// pairs and reads of the cell "never" (staged only in handed-over views) are counted.
struct PairTraffic {
  std::atomic<int> commits{0}, torn{0}, leaked{0}, stuck{0};
  std::vector<std::thread> threads;

  PairTraffic(InMemorySubstrate& store, LockTraffic& traffic) {
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([this, &store, &traffic, t] {
        bool committed = false;
        for (int round = 0; round < kRounds || !committed; ++round) {
          LockTraffic::Party party = traffic.enter();  // released after the view
          if ((round + t) % 2 == 0) {
            auto w = store.new_mutable_view(std::nullopt);
            if (!w.ok()) {
              if (traffic.refused(std::move(party), round >= kRounds)) continue;
              stuck.fetch_add(1);
              break;
            }
            const std::string n = std::to_string(t) + "/" + std::to_string(round);
            (void)(*w)->set(bytes("pair/a"), bytes(n), 0);
            (void)(*w)->set(bytes("pair/b"), bytes(n), 0);
            if (!(*w)->commit().ok()) continue;
            committed = true;
            commits.fetch_add(1, std::memory_order_relaxed);
          } else {
            auto r = store.new_view(std::nullopt);
            if (!r.ok()) {
              if (traffic.refused(std::move(party), round >= kRounds)) continue;
              stuck.fetch_add(1);
              break;
            }
            auto a = (*r)->get(bytes("pair/a"));
            auto b = (*r)->get(bytes("pair/b"));
            if (a.ok() && b.ok() && *a != *b) torn.fetch_add(1, std::memory_order_relaxed);
            if ((*r)->key_exists(bytes("never"))) leaked.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
  }
  // Waits for both threads: each committed, no pair was read torn, "never" was never read.
  void join_and_check() {
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(stuck.load(), 0) << "views refused with no view open";
    EXPECT_GT(commits.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(leaked.load(), 0);
  }
};

// Values one thread hands to another, which takes each in turn until the giver is done and
// none is left.
template <typename T>
class Handover {
 public:
  void give(T value) {
    std::lock_guard<std::mutex> hold(mu_);
    values_.push_back(std::move(value));
  }
  void done() { giving_.store(false); }
  // Calls `take` with each value given, in order, until done() and every value is taken.
  template <typename Take>
  void take_all(Take take) {
    for (;;) {
      std::optional<T> value;
      {
        std::lock_guard<std::mutex> hold(mu_);
        if (!values_.empty()) {
          value.emplace(std::move(values_.front()));
          values_.pop_front();
        } else if (!giving_.load()) {
          return;
        }
      }
      if (value) {
        take(std::move(*value));
      } else {
        std::this_thread::yield();
      }
    }
  }

 private:
  std::mutex mu_;
  std::deque<T> values_;  // guarded by mu_
  std::atomic<bool> giving_{true};
};

// One thread opens views and hands them over; another gives their locks back and keeps them
// unreleased, as a view released on a thread it is not bound to is; two more open views and
// commit meanwhile. Every commit is seen whole, nothing staged in a handed-over view ever
// lands, and in the end the store opens exclusively and no given-back view gives back twice.
TEST(InMemoryStress, LocksGivenBackOnOtherThreads) {
  InMemorySubstrate store(hv::Model::MODEL_64K_8BIT, 0, 0);
  LockTraffic traffic;
  // A view with its party, released once its lock is back.
  struct Handed {
    LockTraffic::Party party;
    std::unique_ptr<SubstrateView> view;
  };
  Handover<Handed> handed;
  std::atomic<int> given{0}, stuck{0};
  std::vector<std::unique_ptr<SubstrateView>> kept;  // the giver's only

  // A view can be refused while another holds the store: a busy machine can refuse every one of
  // a thread's rounds, so each thread goes on until it has done its part at least once (a view
  // refused with no view open, a lock never given back, ends it).
  std::thread opener([&] {
    bool handed_one = false;
    for (int round = 0; round < kRounds * 2 || !handed_one; ++round) {
      LockTraffic::Party party = traffic.enter();
      std::unique_ptr<SubstrateView> view;
      if (round % 2 == 0) {
        auto w = store.new_mutable_view(std::nullopt);
        if (!w.ok()) {
          if (traffic.refused(std::move(party), round >= kRounds * 2)) continue;
          stuck.fetch_add(1);
          break;
        }
        const std::string n = "o" + std::to_string(round);
        (void)(*w)->set(bytes("pair/a"), bytes(n), 0);
        (void)(*w)->set(bytes("pair/b"), bytes(n), 0);
        (void)(*w)->commit();
        (void)(*w)->set(bytes("never"), bytes(n), 0);  // handed over uncommitted
        view = std::move(*w);
      } else {
        auto r = store.new_view(std::nullopt);
        if (!r.ok()) {
          if (traffic.refused(std::move(party), round >= kRounds * 2)) continue;
          stuck.fetch_add(1);
          break;
        }
        view = std::move(*r);
      }
      handed.give(Handed{std::move(party), std::move(view)});
      handed_one = true;
    }
    handed.done();
  });
  std::thread giver([&] {
    handed.take_all([&](Handed h) {
      give_back_view_lock(*h.view);
      kept.push_back(std::move(h.view));
      given.fetch_add(1, std::memory_order_relaxed);
    });
  });
  PairTraffic others(store, traffic);
  opener.join();
  giver.join();
  others.join_and_check();
  EXPECT_EQ(stuck.load(), 0) << "views refused with no view open";
  EXPECT_GT(given.load(), 0);

  // Every lock is back, and releasing the given-back views gives nothing back twice: a mutable
  // view opened first keeps the store to itself.
  auto w = store.new_mutable_view(std::nullopt);
  ASSERT_TRUE(w.ok());
  kept.clear();
  EXPECT_FALSE(store.new_view(std::nullopt).ok());
  EXPECT_FALSE((*w)->key_exists(bytes("never")));
}

// A view's thread opens views, runs two selections over each and hands one to another thread,
// which abandons it as an iterator released there is; the view's thread lets go of the rest in
// three orders, and two more threads commit meanwhile. Every lock goes back, nothing staged in
// a view lands, and no selection is unwound off the view's thread. The selections never start:
// ThreadSanitizer is not told of stack switches, and what the threads share (the holders'
// count, the abandoned selections, the lock) is the same for a selection that never ran.
TEST(InMemoryStress, SelectionsAbandonedOnOtherThreadsGiveLocksBack) {
  InMemorySubstrate store(hv::Model::MODEL_64K_8BIT, 0, 0);
  LockTraffic traffic;
  // The view's party goes with its last share, once its lock is back.
  struct Handed {
    std::shared_ptr<LockTraffic::Party> party;
    ViewHold hold;
    std::unique_ptr<base::Coroutine> selection;
  };
  Handover<Handed> handed;
  std::atomic<int> abandoned{0}, unwound_elsewhere{0}, stuck{0};

  // A selection's captures go where it is released; they tell whether that is its own thread.
  struct Where {
    std::thread::id owner = std::this_thread::get_id();
    std::atomic<int>* elsewhere;
    ~Where() {
      if (std::this_thread::get_id() != owner) elsewhere->fetch_add(1, std::memory_order_relaxed);
    }
  };
  auto selection_over = [&](std::shared_ptr<const SubstrateView> view) {
    auto where = std::make_shared<Where>();
    where->elsewhere = &unwound_elsewhere;
    return std::make_unique<base::Coroutine>(
        16 * 1024, [view = std::move(view), where = std::move(where)](base::Coroutine::Suspender&) {});
  };

  std::thread owner([&] {
    bool handed_one = false;
    for (int round = 0; round < kRounds || !handed_one; ++round) {
      auto party = std::make_shared<LockTraffic::Party>(traffic.enter());
      std::shared_ptr<SubstrateView> view;
      if (round % 2 == 0) {
        auto w = store.new_mutable_view(std::nullopt);
        if (!w.ok()) {
          if (traffic.refused(std::move(*party), round >= kRounds)) continue;
          stuck.fetch_add(1);
          break;
        }
        (void)(*w)->set(bytes("never"), bytes(std::to_string(round)), 0);
        view = std::move(*w);
      } else {
        auto r = store.new_view(std::nullopt);
        if (!r.ok()) {
          if (traffic.refused(std::move(*party), round >= kRounds)) continue;
          stuck.fetch_add(1);
          break;
        }
        view = std::move(*r);
      }
      ViewHold hold = ViewHold::first(view);
      Handed a{party, hold.another(), selection_over(view)};
      ViewHold b_hold = hold.another();
      std::unique_ptr<base::Coroutine> b = selection_over(view);
      auto hand_a = [&] {
        handed.give(std::move(a));
        handed_one = true;
      };
      auto let_go_of_view = [&] {
        view.reset();
        hold.release();
      };
      auto let_go_of_b = [&] {
        b.reset();
        b_hold.release();
      };
      switch (round % 3) {
        case 0:  // handed first: the view's thread unwinds it if it came back in time
          hand_a();
          let_go_of_view();
          let_go_of_b();
          break;
        case 1:  // handed last: its abandonment gives the lock back
          let_go_of_view();
          let_go_of_b();
          hand_a();
          break;
        default:  // handed while the view is open, which unwinds what came back before it goes
          hand_a();
          let_go_of_b();
          hold.unwind_abandoned();
          let_go_of_view();
          break;
      }
    }
    handed.done();
  });
  std::thread abandoner([&] {
    std::vector<ViewHold> kept;  // as the value of an object released on a thread it is not bound to
    handed.take_all([&](Handed h) {
      h.hold.abandon(std::move(h.selection));
      kept.push_back(std::move(h.hold));
      abandoned.fetch_add(1, std::memory_order_relaxed);
    });
  });
  PairTraffic others(store, traffic);
  owner.join();
  abandoner.join();
  others.join_and_check();
  EXPECT_EQ(stuck.load(), 0) << "views refused with no view open";
  EXPECT_GT(abandoned.load(), 0);
  EXPECT_EQ(unwound_elsewhere.load(), 0);
  // Every lock is back.
  auto w = store.new_mutable_view(std::nullopt);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE((*w)->key_exists(bytes("never")));
}

}  // namespace memory_in_memory_stress_test
}  // namespace quorvane::memory
