#include "tavek/tree/merge/merge_iterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tavek/tree/merge/interval_heap.h"
#include "tavek/tree/merge/mvcc_stream.h"
#include "tavek/tree/testing/item_streams.h"

namespace tavek::tree::merge {
namespace merge_merge_iterator_test {

using namespace tavek::tree::testing;
using Strings = std::vector<std::string>;

BoxedMerge merge_of(std::vector<std::vector<InternalValue>> sources) {
  std::vector<BoxedItemStream> boxed;
  for (auto& s : sources) boxed.emplace_back(VectorStream::of(std::move(s)));
  return BoxedMerge(std::move(boxed));
}
BoxedMerge merge_of_steps(std::vector<std::vector<ItemStep>> sources) {
  std::vector<BoxedItemStream> boxed;
  for (auto& s : sources) boxed.emplace_back(VectorStream(std::move(s)));
  return BoxedMerge(std::move(boxed));
}
ItemStep ok(InternalValue v) { return std::optional<InternalValue>(std::move(v)); }

TEST(IntervalHeap, PopsMinimaAndMaximaLikeASortedMultiset) {
  struct Less {
    bool operator()(const std::pair<int, int>& a, const std::pair<int, int>& b) const { return a.first < b.first; }
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    IntervalHeap<std::pair<int, int>, Less> heap;
    std::multiset<int> model;
    const int ops = 1 + int(rng() % 200);
    for (int i = 0; i < ops; ++i) {
      const unsigned op = rng() % 5;
      if (op < 3 || model.empty()) {
        // Few distinct keys, so that equal items meet often.
        const int key = int(rng() % 20);
        heap.push({key, i});
        model.insert(key);
      } else if (op == 3) {
        auto got = heap.pop_min();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->first, *model.begin());
        model.erase(model.begin());
      } else {
        auto got = heap.pop_max();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->first, *model.rbegin());
        model.erase(std::prev(model.end()));
      }
      ASSERT_EQ(heap.size(), model.size());
    }
    // Drain alternately from both ends.
    for (bool low = true; !model.empty(); low = !low) {
      auto got = low ? heap.pop_min() : heap.pop_max();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->first, low ? *model.begin() : *model.rbegin());
      model.erase(low ? model.begin() : std::prev(model.end()));
    }
    EXPECT_FALSE(heap.pop_min().has_value());
    EXPECT_FALSE(heap.pop_max().has_value());
  }
}

TEST(MergeIterator, NoSourcesEndAtOnceBothWays) {
  BoxedMerge m(std::vector<BoxedItemStream>{});
  EXPECT_EQ(text(m.next()), "end");
  EXPECT_EQ(text(m.next_back()), "end");
  BoxedMerge b(std::vector<BoxedItemStream>{});
  EXPECT_EQ(text(b.next_back()), "end");
  EXPECT_EQ(text(b.next()), "end");
}

TEST(MergeIterator, VersionsOfOneKeyComeNewestFirstBothWays) {
  auto sources = [] {
    return std::vector<std::vector<InternalValue>>{{item("a", 5)}, {item("a", 7)}, {item("b", 1)}};
  };
  auto forward = merge_of(sources());
  EXPECT_EQ(drain(forward), (Strings{"a@7", "a@5", "b@1", "end"}));
  auto backward = merge_of(sources());
  EXPECT_EQ(drain(backward, true), (Strings{"b@1", "a@5", "a@7", "end"}));

  MvccStream mvcc_forward(merge_of(sources()));
  EXPECT_EQ(drain(mvcc_forward), (Strings{"a@7", "b@1", "end"}));
  MvccStream mvcc_backward(merge_of(sources()));
  EXPECT_EQ(drain(mvcc_backward, true), (Strings{"b@1", "a@7", "end"}));
}

TEST(MergeIterator, EqualKeyAndSeqnoInTwoSourcesYieldsBoth) {
  auto sources = [] {
    return std::vector<std::vector<InternalValue>>{{item("k", 3, ValueType::Value, "x")},
                                                   {item("k", 3, ValueType::Tombstone)}};
  };
  for (bool back : {false, true}) {
    auto m = merge_of(sources());
    Strings got = drain(m, back);
    ASSERT_EQ(got.size(), 3u);
    std::sort(got.begin(), got.end() - 1);
    EXPECT_EQ(got, (Strings{"k@3:Tombstone", "k@3=x", "end"}));

    // The MVCC stream keeps exactly one of them, whole: its own type with its own value.
    MvccStream mvcc(merge_of(sources()));
    Strings one = drain(mvcc, back);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_TRUE(one[0] == "k@3=x" || one[0] == "k@3:Tombstone") << one[0];
    EXPECT_EQ(one[1], "end");
  }
}

TEST(MergeIterator, OneSourceReadFromBothEnds) {
  // One source takes the pass-through path, two the heap: both read the same.
  for (bool with_empty_second : {false, true}) {
    std::vector<std::vector<InternalValue>> sources{{item("a", 1), item("b", 1), item("c", 1)}};
    if (with_empty_second) sources.push_back({});
    auto m = merge_of(std::move(sources));
    EXPECT_EQ(text(m.next()), "a@1");
    EXPECT_EQ(text(m.next_back()), "c@1");
    EXPECT_EQ(text(m.next()), "b@1");
    EXPECT_EQ(text(m.next()), "end");
    EXPECT_EQ(text(m.next_back()), "end");
  }
}

// A stream read from its front only, as the compaction's table scanners are.
struct FrontOnly {
  VectorStream s;
  ItemStep next() { return s.next(); }
};

TEST(MergeIterator, ForwardOnlySourcesMergeForwards) {
  std::vector<BoxedForwardStream> sources;
  sources.emplace_back(FrontOnly{VectorStream::of({item("a", 5), item("c", 1)})});
  sources.emplace_back(FrontOnly{VectorStream::of({item("a", 7), item("b", 1)})});
  ForwardMerge m(std::move(sources));
  EXPECT_EQ(drain(m), (Strings{"a@7", "a@5", "b@1", "c@1", "end"}));
}

TEST(MergeIterator, ReadsNothingWhenMadeAndOneEndOnly) {
  auto c1 = std::make_shared<StepCounts>(), c2 = std::make_shared<StepCounts>();
  std::vector<BoxedItemStream> sources;
  sources.emplace_back(VectorStream::of({item("a", 1), item("c", 1)}, c1));
  sources.emplace_back(VectorStream::of({item("b", 1)}, c2));
  BoxedMerge m(std::move(sources));
  EXPECT_EQ(c1->front + c1->back + c2->front + c2->back, 0);
  EXPECT_EQ(drain(m), (Strings{"a@1", "b@1", "c@1", "end"}));
  EXPECT_EQ(c1->back + c2->back, 0);
  // Initialization took one item of each, then each yielded item took one more of its source.
  EXPECT_EQ(c1->front, 3);
  EXPECT_EQ(c2->front, 2);
}

TEST(MergeIterator, ErrorDuringInitializationIsReturned) {
  auto m = merge_of_steps({{ok(item("a", 1))}, {failure(3)}, {ok(item("c", 1))}});
  EXPECT_EQ(text(m.next()), "error InvalidTag((\"Test\", 3))");
  // The back end is unaffected by the front's failure until it meets the error itself.
  auto b = merge_of_steps({{ok(item("a", 1))}, {ok(item("b", 1)), failure(4)}});
  EXPECT_EQ(text(b.next_back()), "error InvalidTag((\"Test\", 4))");
}

TEST(MergeIterator, ErrorWhileRefillingComesAtTheNextStep) {
  // a@1 is popped and yielded; its source is stepped only by the next step, which fails: no
  // item is lost.
  auto m = merge_of_steps({{ok(item("a", 1)), failure(5)}, {ok(item("b", 1))}});
  EXPECT_EQ(text(m.next()), "a@1");
  EXPECT_EQ(text(m.next()), "error InvalidTag((\"Test\", 5))");
  // The same when the other sources are used up and the failing one is the last left, from
  // either end.
  auto last = merge_of_steps({{}, {ok(item("a", 1)), failure(5)}});
  EXPECT_EQ(text(last.next()), "a@1");
  EXPECT_EQ(text(last.next()), "error InvalidTag((\"Test\", 5))");
  auto last_back = merge_of_steps({{failure(6), ok(item("b", 1))}, {}});
  EXPECT_EQ(text(last_back.next_back()), "b@1");
  EXPECT_EQ(text(last_back.next_back()), "error InvalidTag((\"Test\", 6))");
  // A single source passes its steps through: the item first, then the error.
  auto one = merge_of_steps({{ok(item("a", 1)), failure(5)}});
  EXPECT_EQ(drain(one), (Strings{"a@1", "error InvalidTag((\"Test\", 5))"}));
}

TEST(MvccStream, ErrorAfterAHeadLosesTheHead) {
  MvccStream m(merge_of_steps({{ok(item("a", 7)), failure(6)}}));
  EXPECT_EQ(text(m.next()), "error InvalidTag((\"Test\", 6))");
  // From the back: the peek behind a tail fails, and the tail is lost.
  MvccStream b(merge_of_steps({{failure(8), ok(item("z", 1))}}));
  EXPECT_EQ(text(b.next_back()), "error InvalidTag((\"Test\", 8))");
}

TEST(MvccStream, TombstonesPassAsTheNewestVersion) {
  MvccStream m(merge_of({{item("a", 9, ValueType::Tombstone), item("b", 2, ValueType::WeakTombstone)},
                         {item("a", 4, ValueType::Value, "old"), item("b", 1, ValueType::Value, "old")},
                         {item("c", 5, ValueType::Indirection, "ptr")}}));
  EXPECT_EQ(drain(m), (Strings{"a@9:Tombstone", "b@2:WeakTombstone", "c@5:Indirection=ptr", "end"}));
}

// Random sources read in random directions: the merge yields exactly the sorted union, and the
// MVCC stream exactly the newest version of each key, whatever the mix of ends.
TEST(MergeIterator, RandomSourcesAndDirectionsAgreeWithAModel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const int source_count = int(rng() % 5);
    std::vector<std::vector<InternalValue>> sources(source_count);
    std::vector<InternalValue> all;
    uint64_t seqno = 1;
    for (auto& s : sources) {
      std::set<std::string> keys;
      const int n = int(rng() % 8);
      for (int i = 0; i < n; ++i) keys.insert(std::string(1, char('a' + rng() % 10)));
      for (const auto& k : keys) {
        // Distinct seqnos across sources, so that the order is total.
        s.push_back(item(k, seqno, ValueType(rng() % 3)));
        ++seqno;
      }
      std::sort(s.begin(), s.end());
      all.insert(all.end(), s.begin(), s.end());
    }
    std::sort(all.begin(), all.end());
    Strings want_merge, want_mvcc;
    for (size_t i = 0; i < all.size(); ++i) {
      want_merge.push_back(text(all[i]));
      if (i == 0 || !(all[i].user_key() == all[i - 1].user_key())) want_mvcc.push_back(text(all[i]));
    }

    for (int stage = 0; stage < 2; ++stage) {
      auto merge = merge_of(sources);
      std::optional<MvccStream> mvcc;
      if (stage == 1) mvcc.emplace(std::move(merge));
      Strings front, back;
      bool front_done = false, back_done = false;
      const unsigned bias = rng() % 3;  // front only, back only, mixed
      while (!front_done || !back_done) {
        bool from_back = bias == 1 || (bias == 2 && rng() % 2 == 1);
        if (front_done) from_back = true;
        if (back_done) from_back = false;
        ItemStep s = stage == 1 ? (from_back ? mvcc->next_back() : mvcc->next())
                                : (from_back ? merge.next_back() : merge.next());
        ASSERT_TRUE(s.ok());
        if (!*s) {
          (from_back ? back_done : front_done) = true;
          continue;
        }
        (from_back ? back : front).push_back(text(**s));
      }
      front.insert(front.end(), back.rbegin(), back.rend());
      EXPECT_EQ(front, stage == 1 ? want_mvcc : want_merge) << "round " << round << " stage " << stage;
    }
  }
}

}  // namespace merge_merge_iterator_test
}  // namespace tavek::tree::merge
