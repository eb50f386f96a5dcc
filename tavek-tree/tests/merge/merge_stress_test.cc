// Merged MVCC reads in both directions over memtables that writers fill at the same time, and a
// GC stream over the same memtables: each reader checks the order and that every key a writer
// had finished before the read began is there with its newest version. Built and run under
// ThreadSanitizer by the test command; ends on its own.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavek/tree/memtable/memtable.h"
#include "tavek/tree/merge/gc_stream.h"
#include "tavek/tree/merge/mvcc_stream.h"
#include "tavek/tree/testing/first_failure.h"

namespace tavek::tree::merge {
namespace merge_merge_stress_test {

constexpr int kMemtables = 3;
constexpr int kKeys = 3000;      // keys of writer w: every key gets a version in each memtable
constexpr int kMinPasses = 4;    // each reader makes at least this many passes

std::string key_of(int j) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key-%06d", j);
  return buf;
}

TEST(MergeStress, MergedReadsOverMemtablesBeingFilled) {
  std::vector<std::shared_ptr<memtable::Memtable>> memtables;
  for (int i = 0; i < kMemtables; ++i) memtables.push_back(std::make_shared<memtable::Memtable>(uint64_t(i)));
  // Writer i fills memtable i; its versions of key j carry seqno j * kMemtables + i + 1, so the
  // newest version of a key is the one of the highest memtable that holds it.
  std::atomic<int> progress[kMemtables];
  for (auto& p : progress) p.store(-1);
  std::atomic<int> writers_left{kMemtables};
  testing::FirstFailure failures;
  auto fail = [&](std::string what) { failures.fail(std::move(what)); };

  std::vector<std::thread> threads;
  for (int i = 0; i < kMemtables; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < kKeys; ++j) {
        const std::string k = key_of(j);
        memtables[i]->insert(InternalValue::from_components(base::as_bytes(k), base::as_bytes(std::to_string(i)),
                                                            uint64_t(j * kMemtables + i + 1), ValueType::Value));
        progress[i].store(j, std::memory_order_release);
      }
      writers_left.fetch_sub(1);
    });

  auto boxed_merge = [&] {
    std::vector<BoxedItemStream> sources;
    for (auto& m : memtables) sources.emplace_back(infallible(m->iter()));
    return BoxedMerge(std::move(sources));
  };

  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&, r] {
      for (int pass = 0; (pass < kMinPasses || writers_left.load() > 0) && !failures.failed(); ++pass) {
        int done[kMemtables];
        for (int i = 0; i < kMemtables; ++i) done[i] = progress[i].load(std::memory_order_acquire);
        const bool back = (r + pass) % 2 == 1;
        MvccStream s(boxed_merge());
        std::vector<int> seen;  // key numbers in the order read
        std::string last;
        for (;;) {
          ItemStep step = back ? s.next_back() : s.next();
          if (!step.ok()) return fail("stream error " + step.error().debug());
          if (!*step) break;
          const std::string k((*step)->user_key().chars());
          if (!last.empty() && (back ? k >= last : k <= last)) return fail("out of order at " + k);
          last = k;
          const int j = std::stoi(k.substr(4));
          // The newest version among memtables whose writer had passed j before this read.
          int want = -1;
          for (int i = 0; i < kMemtables; ++i)
            if (done[i] >= j) want = i;
          const int got = std::stoi(std::string((*step)->value.chars()));
          if (got < want) return fail("older version of " + k + " from memtable " + std::to_string(got));
          seen.push_back(j);
        }
        int known = -1;
        for (int i = 0; i < kMemtables; ++i) known = std::max(known, done[i]);
        if (int(seen.size()) < known + 1) return fail("keys missing: " + std::to_string(seen.size()));
      }
    });

  // A GC stream (the flush's form) that keeps only the newest versions, again and again.
  threads.emplace_back([&] {
    for (int pass = 0; (pass < kMinPasses || writers_left.load() > 0) && !failures.failed(); ++pass) {
      std::vector<MemtableSource> sources;
      for (auto& m : memtables) sources.emplace_back(m->iter());
      GcStream<MemtableSource> gc(MemtableMerge(std::move(sources)), UINT64_MAX >> 1);
      std::string last;
      for (;;) {
        ItemStep step = gc.next();
        if (!step.ok()) return fail("gc error " + step.error().debug());
        if (!*step) break;
        const std::string k((*step)->user_key().chars());
        if (k <= last) return fail("gc kept two versions of, or misordered, " + k);
        last = k;
      }
    }
  });

  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.message(), "");
}

}  // namespace merge_merge_stress_test
}  // namespace tavek::tree::merge
