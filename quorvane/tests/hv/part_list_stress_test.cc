// Composites whose copies share one list of parts, copied, read, compacted and released from
// several threads at once: every thread computes the same contents, and the last holder of a
// list releases it once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quorvane/hv/composite.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/parcel.h"
#include "quorvane/hv/sparkle.h"

namespace quorvane::hv {
namespace hv_part_list_stress_test {

constexpr Model M = Model::MODEL_1M_10BIT;

HyperBinaryKind word(const char* w) { return Sparkle::from_word(M, Domain::from_name("d"), w); }

TEST(PartListStressTest, SharedListsAcrossThreads) {
  Seed128 seed(Domain::from_name("s"), Pod::from_word("p"));
  std::vector<HyperBinaryKind> leaves = {word("a"), word("b"), word("c"), word("d")};
  HyperBinaryKind knot = Knot::make(seed, leaves);
  HyperBinaryKind set = Set::from_members(seed, {knot, leaves[0]});
  HyperBinaryKind top = Parcel::from_members(seed, {set, knot, Sequence::from_members(seed, 3, leaves)});
  const uint64_t expected = top.stable_hash();
  top.compact();

  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        HyperBinaryKind copy = top;  // shares every list
        if ((i + t) % 3 == 0) copy.compact();
        if (copy.stable_hash() != expected) ++mismatches;
        // A fresh composite over the shared parts, released while others still hold them.
        HyperBinaryKind again = Parcel::from_members(seed, copy.get_if<Parcel>()->parts.copy());
        if (again.stable_hash() != expected) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(top.stable_hash(), expected);
}

}  // namespace hv_part_list_stress_test
}  // namespace quorvane::hv
