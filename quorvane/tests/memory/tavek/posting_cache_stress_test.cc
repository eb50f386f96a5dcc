// Several threads commit index cells under a few shared posting prefixes and scan those
// prefixes through one posting cache at once, as views of one store on several threads do.
// Every scan must show each thread's cells as that thread left them after some commit that
// had not ended before the scan began: a list cached from before or during any commit would
// show an older state. Runs under ThreadSanitizer in the test command; bounded by a fixed
// number of rounds.
#include "quorvane/memory/tavek/posting_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/memory/tavek/merged_scan.h"
#include "quorvane/memory/tavek/testing/tavek_testing.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_posting_cache_stress_test {

using memory::testing::bytes;
using memory::testing::RecordingSink;
using testing::index_key;
using testing::SharedCells;

constexpr int kThreads = 4;
constexpr int kRounds = 250;
constexpr uint64_t kIdsPerThread = 1u << 20;
constexpr size_t kPrefixCount = 3;

const std::array<std::string, kPrefixCount> kPrefixes{
    std::string("8i\x00\x00\x00\x01", 6), std::string("8i\x00\x00\x00\x02", 6), std::string("AI\x00\x00\x00\x03", 6)};

// One thread's commits, worked out before the threads start: commit r writes `puts` (id,
// stored value) and erases `erases` under prefix `which`; states[k] holds the thread's ids
// under each prefix once k commits have ended.
struct Plan {
  struct Commit {
    size_t which;
    std::vector<std::pair<uint64_t, std::string>> puts;
    std::vector<uint64_t> erases;
  };
  std::vector<Commit> commits;
  std::vector<std::array<std::set<uint64_t>, kPrefixCount>> states;
};

Plan plan_for(int t) {
  Plan plan;
  std::array<std::set<uint64_t>, kPrefixCount> mine;
  plan.states.push_back(mine);
  const uint64_t base_id = uint64_t(t) * kIdsPerThread;
  for (int round = 0; round < kRounds; ++round) {
    Plan::Commit c{size_t(round * 7 + t) % kPrefixCount, {}, {}};
    std::set<uint64_t>& ids = mine[c.which];
    if (round % 4 == 3 && !ids.empty()) {
      c.erases.push_back(*ids.begin());
      ids.erase(ids.begin());
    } else {
      const uint64_t id = base_id + uint64_t(round);
      // Now and then a cell that keeps the prefix out of the cache until it is rewritten.
      c.puts.emplace_back(id, round % 9 == 5 ? "payload" : "");
      ids.insert(id);
      if (round % 9 == 6)
        for (uint64_t own : ids) c.puts.emplace_back(own, "");
    }
    plan.commits.push_back(std::move(c));
    plan.states.push_back(mine);
  }
  return plan;
}

// The keys under `p` through the cache, or through the general scan when it declines.
std::vector<std::string> scan(PostingCache& cache, SharedCells& cells, const std::string& p) {
  RecordingSink sink(false);
  const Staging staging;
  std::optional<Status> served = cache.offer(bytes(p), cells.open(p), staging, KeyPrefix(bytes(p)), sink);
  if (!served) {
    sink.entries.clear();
    auto stored = cells.open(p)();
    served = scan_merged(*stored, staging, KeyspaceKind::Index, bytes(p), KeyPrefix(bytes(p)), sink);
  }
  EXPECT_TRUE(served->ok());
  return sink.keys();
}

TEST(PostingCacheStress, CommitsAndScansOnSeveralThreadsNeverLeaveAStaleList) {
  std::vector<Plan> plans;
  for (int t = 0; t < kThreads; ++t) plans.push_back(plan_for(t));
  std::array<std::atomic<int>, kThreads> ended{};  // commits each thread has ended

  PostingCache cache;
  SharedCells cells(/*pausing=*/true);
  std::atomic<int> stale{0}, checked{0};

  // Scans `which` and checks every thread's ids against the states it may show.
  auto check = [&](size_t which) {
    std::array<int, kThreads> before;
    for (int u = 0; u < kThreads; ++u) before[u] = ended[u].load();
    const std::vector<std::string> keys = scan(cache, cells, kPrefixes[which]);
    std::array<std::set<uint64_t>, kThreads> seen;
    for (const std::string& key : keys) {
      const uint64_t id = base::load_be64(base::as_bytes(key).data() + 6);
      seen[id / kIdsPerThread].insert(id);
    }
    for (int u = 0; u < kThreads; ++u) {
      // A commit of u may have been writing while the scan read, so one past its count too.
      const int last = std::min(ended[u].load() + 1, kRounds);
      bool fits = false;
      for (int k = before[u]; k <= last && !fits; ++k) fits = plans[u].states[k][which] == seen[u];
      if (!fits) stale.fetch_add(1);
    }
    checked.fetch_add(1);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const Plan::Commit& c : plans[t].commits) {
        const std::string& p = kPrefixes[c.which];
        {
          PostingCache::CommitScope commit(cache, {p});
          for (const auto& [id, stored] : c.puts) cells.put(index_key(p, id), stored);
          for (uint64_t id : c.erases) cells.erase(index_key(p, id));
        }
        ended[t].fetch_add(1);
        for (size_t which = 0; which < kPrefixCount; ++which) check(which);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(checked.load(), kThreads * kRounds * int(kPrefixCount));
  EXPECT_EQ(cache.generation(), uint64_t(2 * kThreads * kRounds));
}

}  // namespace memory_tavek_posting_cache_stress_test
}  // namespace quorvane::memory::tavek
