// A core's stable hash is taken by whichever thread asks first; threads that ask at once (and
// copy the core meanwhile) all see XXH64 of its buffer. Runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv {
namespace hv_stable_hash_stress_test {

TEST(LazyStableHashStress, ThreadsAskingAtOnceAllGetTheHash) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  const Model m = Model::MODEL_1M_10BIT;
  std::mt19937 gen(9);
  std::vector<base::Bytes> buffers(kRounds, base::Bytes(offsets_total_byte(m)));
  for (auto& b : buffers)
    for (auto& x : b) x = uint8_t(gen() | 1);
  std::vector<SparseSegmented> cores;
  for (const auto& b : buffers) cores.push_back(SparseSegmented::from_packed(m, Domain(), Pod(), b));
  std::atomic<int> wrong{0};
  std::atomic<int> round{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        while (round.load(std::memory_order_acquire) < r) std::this_thread::yield();
        const SparseSegmented& c = cores[size_t(r)];
        if (c.stable_hash() != base::xxh64(buffers[size_t(r)])) wrong.fetch_add(1);
        SparseSegmented copy = c;  // copying reads the cell while others may write it
        if (copy.known_hash() != base::xxh64(buffers[size_t(r)])) wrong.fetch_add(1);
        if (t == 0) round.store(r + 1, std::memory_order_release);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace hv_stable_hash_stress_test
}  // namespace quorvane::hv
