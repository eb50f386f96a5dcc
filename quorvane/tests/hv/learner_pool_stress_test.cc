#include "quorvane/hv/learner_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvane/hv/sparkle.h"

namespace quorvane::hv {
namespace hv_learner_pool_stress_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

HyperBinaryKind word(const std::string& w) { return Sparkle::from_word(M1, Domain::from_name("data"), w); }

TEST(LearnerPoolStress, CircleReadsAgreeWhileCachesAreDropped) {
  // Reads over a circle take the pool shared: several threads read the same members, whose
  // learned vectors are computed under their own locks while other threads drop them.
  LearnerPool pool = LearnerPool::make(M1, Domain::from_name("pool"), 3, 3);
  pool.init();
  const SparseSegmented addr = Sparkle::from_word(M1, Domain::from_name("addr"), "a").node->core();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(pool.bundle(word("d" + std::to_string(i % 5)), addr).ok());
  const AccessCircle circle = pool.access_circle(addr);
  ASSERT_FALSE(circle.ids.empty());
  for (uint32_t id : circle.ids) pool.member(id)->compact();
  const HyperBinaryKind probe = word("d1");
  std::vector<uint64_t> counts(4);
  std::vector<uint64_t> hashes(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        counts[t] = pool.count(circle, probe);
        hashes[t] = pool.read_members(circle).front().stable_hash();
        // Dropping the cached learned vectors meanwhile makes the others compute them again.
        if (t % 2 == 1)
          for (uint32_t id : circle.ids) pool.member(id)->compact();
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(counts[t], pool.count(circle, probe));
    EXPECT_EQ(hashes[t], pool.read_members(circle).front().stable_hash());
  }
}

}  // namespace hv_learner_pool_stress_test
}  // namespace quorvane::hv
