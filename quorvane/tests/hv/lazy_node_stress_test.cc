// Shared values of every kind, composites built from each other and a Learner holding some of
// them, read, compared, hashed and compacted by several threads at once. Every answer must be
// the one a single thread gets from an identical, separately built set of values; no thread may
// wait on another forever (the CTest timeout ends a program whose threads do: a deadline of its
// own would also end a slow machine's run). Runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/testing/thread_testing.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/cyclone.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/learner.h"
#include "quorvane/hv/parcel.h"
#include "quorvane/hv/similarity.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/types/convert.h"

namespace quorvane::hv {
namespace hv_lazy_node_stress_test {

constexpr Model kModel = Model::MODEL_64K_8BIT;

// Values that contain each other: each later one is built from earlier ones, so a thread that
// reads one while another computes a value built from it meets the same nodes from both ends.
std::vector<HyperBinaryKind> build_values() {
  auto word = [](const char* w) { return HyperBinaryKind(Sparkle::from_word(kModel, Domain::from_name("stress"), w)); };
  auto seed = [](const char* pod) { return Seed128(Domain::from_name("stress"), Pod::from_word(pod)); };
  std::vector<HyperBinaryKind> v;
  v.push_back(word("a"));                                                              // 0
  v.push_back(word("b"));                                                              // 1
  v.push_back(Set::from_members(seed("set"), {v[0], v[1]}));                           // 2
  v.push_back(Knot::make(seed("knot"), {v[2], v[0]}));                                 // 3
  v.push_back(Sequence::from_members(seed("seq"), 2, {v[3], v[2], v[1]}));             // 4
  v.push_back(Octopus::from_members(seed("oct"), {Pod::from_word("k1"), Pod::from_word("k2")}, {v[4], v[3]}));  // 5
  v.push_back(Dart::make(seed("dart"), v[2], v[5]));                                   // 6
  v.push_back(Parcel::make(seed("parcel"), {v[6], v[4], v[0]}, {0.5, 0.25, 0.25}));    // 7
  v.push_back(*Cyclone::make(kModel, seed("cyc"), 4));                                 // 8
  v.push_back(Set::from_members(seed("outer"), {v[7], v[8], v[6]}).power(3, 1));       // 9
  v.push_back(v[3].power(-1, 1));                                                      // 10
  Learner learner = Learner::make(kModel, seed("learner"), -1, &v[9]);
  EXPECT_TRUE(learner.bundle_multiple(v[5], 2).ok());
  EXPECT_TRUE(learner.bundle(v[10]).ok());
  v.push_back(std::move(learner));                                                     // 11
  Learner spilled = Learner::make(kModel, seed("spilled"), -1);
  for (uint32_t i = 0; i <= learner_capacity(kModel); ++i) EXPECT_TRUE(spilled.bundle(v[i % 11]).ok());
  EXPECT_TRUE(spilled.offsets_mode());
  v.push_back(std::move(spilled));                                                     // 12
  v.push_back(Dart::make(seed("dart2"), v[2], v[11]));                                 // 13
  return v;
}

struct Reference {
  std::vector<uint64_t> hash;
  std::vector<uint64_t> content;  // XXH64 of the packed offsets
  std::vector<std::vector<uint32_t>> overlap;          // the similarity measure
  std::vector<std::vector<uint32_t>> learner_overlap;  // HyperBinaryKind::overlap
  std::vector<std::vector<uint8_t>> equal;
};

Reference reference_of(const std::vector<HyperBinaryKind>& v) {
  Reference r;
  const size_t n = v.size();
  r.overlap.assign(n, std::vector<uint32_t>(n));
  r.learner_overlap = r.overlap;
  r.equal.assign(n, std::vector<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    r.hash.push_back(v[i].stable_hash());
    r.content.push_back(base::xxh64(v[i].core().packed()));
    for (size_t j = 0; j < n; ++j) {
      r.overlap[i][j] = overlap(v[i], v[j]);
      r.learner_overlap[i][j] = HyperBinaryKind::overlap(v[i], v[j]);
      r.equal[i][j] = HyperBinaryKind::equal(v[i], v[j]);
    }
  }
  return r;
}

TEST(LazyNodeStress, ThreadsReadCompareAndCompactSharedValues) {
  const std::vector<HyperBinaryKind> values = build_values();
  const Reference ref = reference_of(build_values());
  const size_t n = values.size();
  constexpr int kThreads = 4;
  constexpr int kOps = 3000;
  std::atomic<int> wrong{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 gen(uint32_t(t) * 7919u + 1);
        for (int op = 0; op < kOps; ++op) {
          const size_t i = gen() % n, j = gen() % n;
          const HyperBinaryKind& a = values[i];
          const HyperBinaryKind& b = values[j];
          bool ok = true;
          switch (gen() % 7) {
            case 0: a.compact(); break;
            case 1: ok = a.stable_hash() == ref.hash[i]; break;
            case 2: ok = base::xxh64(a.core().packed()) == ref.content[i]; break;
            case 3: ok = overlap(a, b) == ref.overlap[i][j]; break;
            case 4: ok = HyperBinaryKind::overlap(a, b) == ref.learner_overlap[i][j]; break;
            case 5: ok = HyperBinaryKind::equal(a, b) == bool(ref.equal[i][j]); break;
            // Lazy equality may not prove what holds, but never claims what does not.
            case 6: ok = !HyperBinaryKind::equal_lazy(a, b) || ref.equal[i][j]; break;
          }
          if (!ok) wrong.fetch_add(1);
        }
      });
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // Every value still answers as the reference does once the threads are gone.
  for (size_t i = 0; i < n; ++i) {
    values[i].compact();
    EXPECT_EQ(values[i].stable_hash(), ref.hash[i]) << kind_name(values[i].kind());
    EXPECT_EQ(base::xxh64(values[i].core().packed()), ref.content[i]) << kind_name(values[i].kind());
  }
}

// Values read from their messages (whose parts are consumed parts): threads hash them, compact
// them and read their members through detached copies, at once. Every answer is the one the
// values written give.
TEST(LazyNodeStress, ThreadsReadMembersOfValuesReadFromMessages) {
  const std::vector<HyperBinaryKind> written = build_values();
  std::vector<HyperBinaryKind> values;
  for (const HyperBinaryKind& v : written) {
    Result<HyperBinaryKind> back = types::from_proto(types::to_proto(v));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    values.push_back(std::move(back).value());
  }
  const Reference ref = reference_of(written);
  // Each value's children, as the accessors would hand them out: hashes from the written values.
  std::vector<std::vector<uint64_t>> child_hashes(values.size());
  for (size_t i = 0; i < written.size(); ++i)
    for_each_child(written[i], [&](const HyperBinaryKind& c) { child_hashes[i].push_back(c.stable_hash()); });
  constexpr int kThreads = 4;
  constexpr int kOps = 1500;
  std::atomic<int> wrong{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 gen(uint32_t(t) * 104729u + 3);
        for (int op = 0; op < kOps; ++op) {
          const size_t i = gen() % values.size();
          const HyperBinaryKind& a = values[i];
          switch (gen() % 3) {
            case 0: a.compact(); break;
            case 1:
              if (a.stable_hash() != ref.hash[i]) wrong.fetch_add(1);
              break;
            case 2: {
              size_t k = 0;
              for_each_child(a, [&](const HyperBinaryKind& c) {
                if (c.detached().stable_hash() != child_hashes[i][k++]) wrong.fetch_add(1);
              });
              break;
            }
          }
        }
      });
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

// The pair that hung: one thread reads a value's content while computing another built from
// it, the other compacts both and computes the composite, whose recipe needs the first value.
TEST(LazyNodeStress, CompactAndOverlapOfAValueAndOneBuiltFromIt) {
  auto seed = Seed128(Domain::from_name("stress"), Pod::from_word("pair"));
  const HyperBinaryKind base = Set::from_members(seed, {HyperBinaryKind(Sparkle::from_seed(kModel, Domain(), 5)),
                                                        HyperBinaryKind(Sparkle::from_seed(kModel, Domain(), 6))});
  const HyperBinaryKind built = Knot::make(seed, {base, HyperBinaryKind(Sparkle::from_seed(kModel, Domain(), 7))});
  const uint32_t expected = overlap(base.clone(), built.clone());
  std::atomic<int> wrong{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int k = 0; k < 2000; ++k) {
          if ((k + t) % 2 == 0) {
            built.compact();
            base.compact();
          }
          if (overlap(base, built) != expected) wrong.fetch_add(1);
          if (overlap(built, base) != expected) wrong.fetch_add(1);
        }
      });
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

// Content read in place while other threads compact the same nodes and compute them again: every
// read sees whole, unchanging bytes (a core freed under a reader would show here, and to the
// sanitizers), and once the threads are done no compacted core is kept aside.
TEST(LazyNodeStress, InPlaceReadsWhileNodesAreCompactedAndRecomputed) {
  std::vector<HyperBinaryKind> values;
  std::vector<uint64_t> content;
  for (uint64_t pod = 1; pod <= 3; ++pod) {
    values.push_back(Sparkle::from_seed(kModel, Domain::from_name("published"), pod));
    content.push_back(base::xxh64(values.back().core().packed()));
  }
  values.push_back(Set::from_members(Seed128(Domain::from_name("published"), Pod::from_word("set")), {values[0], values[1]}));
  content.push_back(base::xxh64(values.back().core().packed()));
  std::atomic<int> wrong{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 gen(uint32_t(t) * 31u + 5);
        for (int op = 0; op < 6000; ++op) {
          const size_t i = gen() % values.size();
          const LazyNode& node = *values[i].node();
          if (t == 0 && op % 3 == 0) {
            node.compact();
            continue;
          }
          if (gen() % 2 == 0) {
            // Two nodes read at once, as a measure's operands are.
            const size_t j = gen() % values.size();
            LazyNode::ReadingTwo both;
            LazyNode::read_two(node, *values[j].node(), both);
            if (both) {
              const uint64_t first = base::xxh64(both.first().packed());
              pause_briefly();
              if (first != content[i] || base::xxh64(both.first().packed()) != content[i] ||
                  base::xxh64(both.second().packed()) != content[j])
                wrong.fetch_add(1);
              continue;
            }
          }
          if (LazyNode::Reading r = node.read()) {
            // Read the bytes twice, the second time after the others had a chance to compact.
            const uint64_t first = base::xxh64(r->packed());
            pause_briefly();
            if (first != content[i] || base::xxh64(r->packed()) != content[i]) wrong.fetch_add(1);
          } else {
            ContentView v = values[i].content();  // computes it again
            if (base::xxh64(v->packed()) != content[i]) wrong.fetch_add(1);
          }
        }
      });
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  for (const HyperBinaryKind& v : values) EXPECT_EQ(v.node()->kept_aside(), 0u);
}

// Threads that hold several reads at once, more than their read slots (the rest are counted),
// of nodes another thread compacts, in rounds of fresh threads that take over the slots of the
// threads gone: every read sees its whole bytes, and none is kept aside at the end.
TEST(LazyNodeStress, ManyReadsAtOnceByThreadsComingAndGoing) {
  std::vector<HyperBinaryKind> values;
  std::vector<uint64_t> content;
  for (uint64_t pod = 1; pod <= 5; ++pod) {
    values.push_back(Sparkle::from_seed(kModel, Domain::from_name("slots"), pod));
    content.push_back(base::xxh64(values.back().core().packed()));
  }
  std::atomic<int> wrong{0};
  {
    for (int round = 0; round < 8; ++round) {
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t, round] {
          std::mt19937 gen(uint32_t(round * 17 + t) * 131u + 7);
          for (int op = 0; op < 400; ++op) {
            if (t == 0) {
              values[gen() % values.size()].node()->compact();
              continue;
            }
            std::vector<std::pair<size_t, std::unique_ptr<LazyNode::Reading>>> held;
            const size_t depth = 1 + gen() % 7;
            for (size_t k = 0; k < depth; ++k) {
              const size_t i = gen() % values.size();
              auto r = std::make_unique<LazyNode::Reading>(values[i].node()->read());
              if (!*r) {
                ContentView v = values[i].content();  // computes it again
                if (base::xxh64(v->packed()) != content[i]) wrong.fetch_add(1);
                continue;
              }
              held.emplace_back(i, std::move(r));
            }
            pause_briefly();
            // Ended in a random order: slots and counts are given back out of order too.
            std::shuffle(held.begin(), held.end(), gen);
            for (auto& [i, r] : held)
              if (base::xxh64((*r)->packed()) != content[i]) wrong.fetch_add(1);
            while (!held.empty()) held.pop_back();
          }
        });
      for (auto& th : threads) th.join();
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  for (const HyperBinaryKind& v : values) EXPECT_EQ(v.node()->kept_aside(), 0u);
}

}  // namespace hv_lazy_node_stress_test
}  // namespace quorvane::hv
