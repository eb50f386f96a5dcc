#include "quorvane/hv/lazy_node.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/sparkle.h"

namespace quorvane::hv {
namespace hv_lazy_node_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

SparseSegmented constant_core(Model m, uint32_t value) {
  return SparseSegmented::from_offsets(m, std::vector<uint32_t>(segment_size(m), value));
}

NodeRef counting_node(std::atomic<int>& runs, uint32_t value, Exponent e = Exponent()) {
  return LazyNode::with_recipe(M1, Domain::from_name("d"), Pod::from_word("p"), e, [&runs, value, e](const LazyNode&) {
    ++runs;
    auto c = constant_core(M1, value);
    c.set_seed(Domain::from_name("d"), Pod::from_word("p"));
    c.set_exponent(e);
    return c;
  });
}

TEST(LazyNode, PendingThenComputedOnce) {
  std::atomic<int> runs{0};
  NodeRef n = counting_node(runs, 5);
  EXPECT_TRUE(n->has_recipe());
  EXPECT_FALSE(n->is_cached());
  EXPECT_EQ(n->known_hash(), 0u);
  EXPECT_EQ(runs.load(), 0);
  uint64_t h = n->stable_hash();
  EXPECT_EQ(h, constant_core(M1, 5).stable_hash());
  EXPECT_EQ(n->known_hash(), h);
  EXPECT_EQ(n->stable_hash(), h);
  (void)n->core();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(n->domain().name, "d");
  EXPECT_EQ(n->pod().word, "p");
  EXPECT_EQ(n->model(), M1);
}

// A read in place finds the content once it is published, holds it through a compaction, and
// the compacted core goes when the last read ends; a node without content has nothing to read.
TEST(LazyNode, ReadsInPlaceOutlastACompaction) {
  std::atomic<int> runs{0};
  NodeRef n = counting_node(runs, 5);
  EXPECT_FALSE(n->read());
  const uint64_t h = n->stable_hash();
  {
    LazyNode::Reading first = n->read();
    ASSERT_TRUE(first);
    LazyNode::Reading second = n->read();
    EXPECT_EQ(first.get(), second.get());
    n->compact();
    EXPECT_FALSE(n->is_cached());
    EXPECT_FALSE(n->read());  // unpublished
    EXPECT_EQ(n->kept_aside(), 1u);
    EXPECT_EQ(first->stable_hash(), h);
    EXPECT_EQ(first->offset(3), 5u);
    // Computed again while the old core is still read: both stand.
    ContentView again = HyperBinaryKind(Sparkle{n}).content();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_NE(&*again, first.get());
    EXPECT_EQ(again->stable_hash(), h);
    EXPECT_EQ(n->kept_aside(), 1u);
  }
  EXPECT_EQ(n->kept_aside(), 0u);
  EXPECT_TRUE(n->read());  // the recomputed core is published
  n->compact();
  EXPECT_EQ(n->kept_aside(), 0u);  // nobody read it: freed at once
  // A node without recipe publishes its core from the start and never lets it go.
  NodeRef fixed = LazyNode::from_core(constant_core(M1, 9));
  ASSERT_TRUE(fixed->read());
  fixed->compact();
  EXPECT_EQ(fixed->read()->offset(0), 9u);
}

// More reads at once than a thread has read slots: the reads past them are counted instead, and
// a compaction keeps its core aside until the last read of either way ends, in any order.
TEST(LazyNode, ReadsPastTheThreadsSlotsAreCountedAndHoldTheCoreToo) {
  std::atomic<int> runs{0};
  NodeRef n = counting_node(runs, 6);
  const uint64_t h = n->stable_hash();
  for (bool end_slot_reads_first : {true, false}) {
    SCOPED_TRACE(end_slot_reads_first);
    (void)n->materialize();
    std::vector<std::unique_ptr<LazyNode::Reading>> reads;
    for (int i = 0; i < 10; ++i) {
      reads.push_back(std::make_unique<LazyNode::Reading>(n->read()));
      ASSERT_TRUE(*reads.back());
    }
    n->compact();
    EXPECT_EQ(n->kept_aside(), 1u);
    if (!end_slot_reads_first) std::reverse(reads.begin(), reads.end());
    while (!reads.empty()) {
      EXPECT_EQ(n->kept_aside(), 1u);
      EXPECT_EQ((*reads.back())->stable_hash(), h);
      EXPECT_EQ((*reads.back())->offset(7), 6u);
      reads.pop_back();
    }
    EXPECT_EQ(n->kept_aside(), 0u);
  }
  // Reads of other nodes taking the slots leave this node's core to be freed at once.
  NodeRef other = counting_node(runs, 8);
  (void)other->materialize();
  (void)n->materialize();
  {
    std::vector<std::unique_ptr<LazyNode::Reading>> reads;
    for (int i = 0; i < 6; ++i) reads.push_back(std::make_unique<LazyNode::Reading>(other->read()));
    n->compact();
    EXPECT_EQ(n->kept_aside(), 0u);
    EXPECT_FALSE(n->read());
  }
  EXPECT_EQ(other->kept_aside(), 0u);
}

// Two nodes read at once: both published contents, held through a compaction of either and
// freed when the pair ends; nothing when one is not computed or fewer than two slots are free
// (the thread has four), and the slots come back for reads after.
TEST(LazyNode, TwoReadsAtOnce) {
  std::atomic<int> runs{0};
  NodeRef x = counting_node(runs, 3);
  NodeRef y = counting_node(runs, 4);
  {
    LazyNode::ReadingTwo none;
    LazyNode::read_two(*x, *y, none);
    EXPECT_FALSE(none);
  }
  (void)x->materialize();
  {
    LazyNode::ReadingTwo half;
    LazyNode::read_two(*x, *y, half);
    EXPECT_FALSE(half);  // y has nothing published
  }
  (void)y->materialize();
  for (int held : {0, 1, 2, 3}) {
    SCOPED_TRACE(held);
    std::vector<std::unique_ptr<LazyNode::Reading>> reads;
    for (int i = 0; i < held; ++i) reads.push_back(std::make_unique<LazyNode::Reading>(x->read()));
    {
      LazyNode::ReadingTwo both;
      LazyNode::read_two(*x, *y, both);
      ASSERT_EQ(bool(both), held <= 2);
      if (both) {
        EXPECT_EQ(both.first().offset(5), 3u);
        EXPECT_EQ(both.second().offset(5), 4u);
        y->compact();
        EXPECT_EQ(y->kept_aside(), 1u);
        EXPECT_EQ(both.second().offset(9), 4u);
        EXPECT_EQ(both.second().stable_hash(), constant_core(M1, 4).stable_hash());
      }
    }
    EXPECT_EQ(y->kept_aside(), 0u);
    (void)y->materialize();
  }
  // Every slot is free again: four reads at once each take one, and a compaction frees at once.
  {
    std::vector<std::unique_ptr<LazyNode::Reading>> reads;
    for (int i = 0; i < 4; ++i) reads.push_back(std::make_unique<LazyNode::Reading>(y->read()));
  }
  x->compact();
  EXPECT_EQ(x->kept_aside(), 0u);
}

// A read in a thread-local destructor that runs after the thread gave its read slots back (a
// holder made before the thread's first read goes after them) is counted instead, and sees the
// whole content.
struct ReadsAtThreadEnd {
  ~ReadsAtThreadEnd() {
    if (node == nullptr) return;
    LazyNode::Reading r = node->read();
    *offset = r ? int(r->offset(1)) : -1;
  }
  const LazyNode* node = nullptr;
  int* offset = nullptr;
};

TEST(LazyNode, ReadsAfterTheThreadGaveItsSlotsBack) {
  std::atomic<int> runs{0};
  NodeRef n = counting_node(runs, 4);
  (void)n->materialize();
  int offset_at_end = 0;
  std::thread([&] {
    thread_local ReadsAtThreadEnd holder;  // made before the first read
    holder.node = n.get();
    holder.offset = &offset_at_end;
    EXPECT_TRUE(n->read());
  }).join();
  EXPECT_EQ(offset_at_end, 4);
  n->compact();
  EXPECT_EQ(n->kept_aside(), 0u);
}

TEST(LazyNode, ConcurrentReadersRunTheRecipeOnce) {
  std::atomic<int> runs{0};
  NodeRef n = counting_node(runs, 7);
  std::vector<std::thread> threads;
  std::atomic<uint64_t> bad{0};
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (n->core().offset(3) != 7) ++bad;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(bad.load(), 0u);
}

TEST(LazyNode, CompactKeepsTheHashAndRecomputesBitIdentically) {
  std::atomic<int> runs{0};
  NodeRef n = counting_node(runs, 9);
  SparseSegmented before = n->core();
  n->compact();
  EXPECT_FALSE(n->is_cached());
  EXPECT_EQ(n->stable_hash(), before.stable_hash());
  EXPECT_EQ(runs.load(), 1);
  SparseSegmented after = n->core();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(after, before);
  // A pending node stays pending when compacted.
  std::atomic<int> r2{0};
  NodeRef p = counting_node(r2, 1);
  p->compact();
  EXPECT_FALSE(p->is_cached());
  EXPECT_EQ(p->known_hash(), 0u);
}

TEST(LazyNode, NodeWithoutRecipeIsNeverEmptied) {
  auto c = constant_core(M1, 3);
  NodeRef n = LazyNode::from_core(c);
  EXPECT_FALSE(n->has_recipe());
  EXPECT_EQ(n->known_hash(), c.stable_hash());
  n->compact();
  EXPECT_TRUE(n->is_cached());
  EXPECT_FALSE(n->is_fixed_identity());
  EXPECT_TRUE(LazyNode::from_core(SparseSegmented::identity(M1))->is_fixed_identity());
}

TEST(LazyNode, CoreReadsOneOneButKeepsSeedAndOffsets) {
  std::atomic<int> runs{0};
  NodeRef n = counting_node(runs, 4, Exponent{2, 1});
  auto c = n->core();
  EXPECT_EQ(c.exponent(), Exponent());
  EXPECT_EQ(n->materialize()->exponent(), (Exponent{2, 1}));
  EXPECT_EQ(c.domain().name, "d");
  EXPECT_EQ(c.offset(0), 4u);
  EXPECT_EQ(n->exponent(), (Exponent{2, 1}));
}

TEST(LazyNode, EffectiveExponentIsOneOnceTheContentIsKnownToBeIdentity) {
  NodeRef n = LazyNode::with_recipe(M1, Domain(), Pod(), Exponent{3, 1}, [](const LazyNode&) { return SparseSegmented::identity(M1); });
  EXPECT_EQ(n->exponent(), (Exponent{3, 1}));
  (void)n->stable_hash();
  EXPECT_EQ(n->exponent(), Exponent());
  EXPECT_EQ(n->stored_exponent(), (Exponent{3, 1}));
}

TEST(LazyNode, StopInsideRecipeLeavesLockReleasedAndCacheUnchanged) {
  std::atomic<int> runs{0};
  NodeRef n = LazyNode::with_recipe(M1, Domain(), Pod(), Exponent(), [&runs](const LazyNode&) {
    if (++runs == 1) base::stop("invalid model");
    return constant_core(M1, 2);
  });
  EXPECT_EQ(stop_message([&] { (void)n->stable_hash(); }), "invalid model");
  EXPECT_FALSE(n->is_cached());
  EXPECT_EQ(n->known_hash(), 0u);
  n->compact();  // takes the write lock: would hang if the stop had kept it
  EXPECT_EQ(n->core().offset(0), 2u);
  EXPECT_EQ(runs.load(), 2);
  // Another thread can read it too.
  std::thread t([&] { EXPECT_EQ(n->core().offset(1), 2u); });
  t.join();
}

TEST(LazyNode, RecipeReadingOtherNodesNests) {
  std::atomic<int> runs{0};
  NodeRef inner = counting_node(runs, 10);
  NodeRef outer = LazyNode::with_recipe(M1, Domain(), Pod(), Exponent(), [inner](const LazyNode&) {
    auto c = inner->core();
    return c.apply_exponent(2, 1);
  });
  EXPECT_EQ(outer->core().offset(0), 20u);
  EXPECT_TRUE(inner->is_cached());
}

}  // namespace hv_lazy_node_test
}  // namespace quorvane::hv
