// Several threads search one in-process store at once, each through read views of its own,
// with nested searches (an attractor whose inner selector is itself a search, or a search run
// from each ask for an interrupt), while another thread writes between them whenever it can
// take the store. Every thread has its own pool of
// hit-count maps; every answer must equal the one computed alone. Runs under ThreadSanitizer in
// the test command; bounded by a fixed number of rounds.
#include "quorvane/memory/near_neighbor_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/interrupt.h"
#include "quorvane/hv/composite.h"
#include "quorvane/memory/attractors.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory {
namespace memory_near_neighbor_search_stress_test {

using hv::Model;
constexpr Model M1 = Model::MODEL_64K_8BIT;
constexpr int kReaders = 4;
constexpr int kRounds = 60;
constexpr int kNestingRounds = 6;  // each of some thirty asks, and as many searches nested

using testing::notes_of;

TEST(NearNeighborSearchStress, ConcurrentSearches) {
  InMemorySubstrate store(M1, 0, 0);
  std::vector<hv::HyperBinaryKind> ids;
  for (int i = 0; i < 40; ++i) {
    const Chunk c = testing::sparkle_chunk(M1, "fruits", "f" + std::to_string(i), "f" + std::to_string(i));
    ASSERT_TRUE(put_chunk(store, c, c.id(), {}).ok());
    ids.push_back(c.id());
  }
  const Chunk set(hv::Set::from_members(hv::Seed128(hv::Domain::from_name("sets"), hv::Pod::from_word("s")),
                                        {ids[1], ids[2], ids[3]}),
                  "set");
  ASSERT_TRUE(put_chunk(store, set, set.id(), {.enable_semantic_indexing = true}).ok());

  // Members of the set, then the sets holding the members found (a search inside an attractor).
  auto members = [] {
    return std::make_unique<NearNeighborSearch>(
        std::nullopt, std::make_unique<SetMembersAttractor>(
                          std::make_unique<ByItemKey>(hv::Domain::from_name("sets"), hv::Pod::from_word("s"))));
  };
  const auto back_to_sets = [&] { return Similar(std::make_unique<SetAttractor>(members(), hv::Domain::from_name("sets"))); };
  std::vector<std::string> want_members, want_sets;
  {
    auto v = testing::read_view(store);
    want_members = notes_of(*members(), *v);
    want_sets = notes_of(back_to_sets(), *v);
  }
  ASSERT_EQ(want_members.size(), 3u);
  ASSERT_EQ(want_sets, std::vector<std::string>{"set"});  // three query chunks, one candidate

  std::atomic<int> searches{0}, wrong{0}, writes{0}, stuck{0};
  std::atomic<bool> done{false};
  testing::LockTraffic traffic;
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t)
    threads.emplace_back([&] {
      // Rounds count only when a view was had. A view refused waits until the writer's view has
      // gone; the writer's rounds are bounded, and once it is done every view is had: the
      // readers end however long the writer held the store (a view refused with no view open,
      // a lock never given back, ends them too).
      for (int round = 0; round < kRounds;) {
        testing::LockTraffic::Party party = traffic.enter();  // released after the view
        auto v = store.new_view(std::nullopt);
        if (!v.ok()) {  // the writer holds the store
          if (traffic.refused(std::move(party), /*wait=*/true)) continue;
          stuck.fetch_add(1);
          break;
        }
        ++round;
        if (notes_of(*members(), **v) != want_members) wrong.fetch_add(1);
        if (notes_of(back_to_sets(), **v) != want_sets) wrong.fetch_add(1);
        searches.fetch_add(2);
      }
    });
  threads.emplace_back([&] {
    for (int round = 0; !done.load() && round < 10 * kRounds; ++round) {
      testing::LockTraffic::Party party = traffic.enter();
      auto w = store.new_mutable_view(std::nullopt);
      if (!w.ok()) {
        if (traffic.refused(std::move(party), /*wait=*/false)) continue;
        stuck.fetch_add(1);
        break;
      }
      const Chunk other = testing::sparkle_chunk(M1, "other", std::to_string(round));
      (void)write_chunk(**w, other);  // an item without index cells: no search result changes
      (void)(*w)->commit();
      writes.fetch_add(1);
      w->reset();
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < kReaders; ++t) threads[size_t(t)].join();
  done.store(true);
  threads.back().join();
  EXPECT_EQ(stuck.load(), 0) << "views refused with no view open";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(searches.load(), 2 * kReaders * kRounds);
}

NearNeighborSearch nested_search() {
  return NearNeighborSearch(std::nullopt, std::make_unique<Literal>(std::vector<Chunk>{
                                              testing::sparkle_chunk(M1, "more", "m3"),
                                              testing::sparkle_chunk(M1, "more", "m9")}));
}

// What a thread's poll nests: a search over another store at every ask, but not at the asks of
// that search itself; it counts the nested answers that differ from the one computed alone.
struct NestedSearches {
  InMemorySubstrate* store = nullptr;
  std::vector<std::string> want;
  int runs = 0, wrong = 0;
  bool busy = false;
};
thread_local NestedSearches t_nested;

bool nest_a_search() {
  NestedSearches& n = t_nested;
  if (n.busy) return false;
  n.busy = true;
  auto v = n.store->new_view(std::nullopt);
  if (v.ok()) {
    ++n.runs;
    if (notes_of(nested_search(), **v) != n.want) ++n.wrong;
  }
  n.busy = false;
  return false;
}

// Several threads search one store at once, each running another search from every ask for an
// interrupt of its own (as a signal handler may), in a larger store that all of them share;
// every answer, nested or not, equals the one computed alone.
TEST(NearNeighborSearchStress, SearchesNestedInTheirAsks) {
  InMemorySubstrate store(M1, 0, 0), larger(M1, 0, 0);
  for (int i = 0; i < 40; ++i) {
    const Chunk c = testing::sparkle_chunk(M1, "fruits", "f" + std::to_string(i), "f" + std::to_string(i));
    ASSERT_TRUE(put_chunk(store, c, c.id(), {}).ok());
  }
  for (int i = 0; i < 120; ++i) {
    const Chunk c = testing::sparkle_chunk(M1, "more", "m" + std::to_string(i), "m" + std::to_string(i));
    ASSERT_TRUE(put_chunk(larger, c, c.id(), {}).ok());
  }
  std::vector<Chunk> queries;
  for (int i = 0; i < 6; ++i) queries.push_back(testing::sparkle_chunk(M1, "fruits", "f" + std::to_string(i)));
  const NearNeighborSearch outer(std::nullopt, std::make_unique<Literal>(queries));
  const std::vector<std::string> want_outer = notes_of(outer, *testing::read_view(store));
  const std::vector<std::string> want_nested = notes_of(nested_search(), *testing::read_view(larger));
  ASSERT_EQ(want_outer.size(), 6u);
  ASSERT_FALSE(want_nested.empty());

  std::atomic<int> wrong{0}, nested{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t)
    threads.emplace_back([&] {
      t_nested = {&larger, want_nested};
      base::InterruptScope asking(nest_a_search);
      for (int round = 0; round < kNestingRounds; ++round) {
        auto v = store.new_view(std::nullopt);
        ASSERT_TRUE(v.ok());
        if (notes_of(outer, **v) != want_outer) wrong.fetch_add(1);
      }
      wrong.fetch_add(t_nested.wrong);
      nested.fetch_add(t_nested.runs);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(nested.load(), kReaders * kNestingRounds);
}

}  // namespace memory_near_neighbor_search_stress_test
}  // namespace quorvane::memory
