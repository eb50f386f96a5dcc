// Writers, point readers and cursors in both directions on one memtable at once, checked
// against what each writer is known to have inserted. Built and run under ThreadSanitizer by
// the test command; ends on its own.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavek/tree/memtable/memtable.h"
#include "tavek/tree/testing/first_failure.h"

namespace tavek::tree::memtable {
namespace memtable_memtable_stress_test {

constexpr int kWriters = 4;
constexpr int kPerWriter = 15000;
constexpr int kMinReads = 2000;   // each point reader reads at least this often
constexpr int kMinPasses = 3;     // each cursor reader makes at least this many passes
constexpr int kShared = 200;  // keys every writer inserts, so that equal inserts race

// Writer w's j-th key; keys of different writers interleave in the order.
std::string key_of(int w, int j) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key-%06d-%d", j, w);
  return buf;
}
std::string value_of(const std::string& key) { return "value-of-" + key + std::string(12, '.'); }
std::string shared_key(int j) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "shared-%04d", j);
  return buf;
}

// With `fingers`, each writer inserts through its own finger: its keys ascend between the other
// writers' keys, and its shared keys sort after them, so fingers move forward, restart from the
// top and meet equal inserts racing.
void writers_readers_and_cursors_agree(bool fingers) {
  auto m = std::make_shared<Memtable>(1);
  std::atomic<int> progress[kWriters];
  for (auto& p : progress) p.store(-1);
  std::atomic<int> writers_left{kWriters};
  testing::FirstFailure failures;
  auto fail = [&](std::string what) { failures.fail(std::move(what)); };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      SkipList::Finger finger;
      auto insert = [&](InternalValue v) {
        if (fingers) {
          m->insert(std::move(v), finger);
        } else {
          m->insert(std::move(v));
        }
      };
      for (int j = 0; j < kPerWriter; ++j) {
        const std::string k = key_of(w, j);
        insert(InternalValue::from_components(base::as_bytes(k), base::as_bytes(value_of(k)), uint64_t(j + 1),
                                                 ValueType::Value));
        progress[w].store(j, std::memory_order_release);
        if (j % (kPerWriter / kShared) == 0) {
          // Every writer inserts the same (key, 7), with its own type: one entry remains.
          const std::string s = shared_key(j / (kPerWriter / kShared));
          insert(InternalValue::from_components(base::as_bytes(s), base::as_bytes(w % 2 ? "" : "v"), 7,
                                                   w % 2 ? ValueType::Tombstone : ValueType::Value));
        }
      }
      writers_left.fetch_sub(1);
    });

  // Point readers: every key a writer has finished inserting is found with its value.
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      unsigned x = 12345u + unsigned(r);
      for (int n = 0; (n < kMinReads || writers_left.load() > 0) && !failures.failed(); ++n) {
        x = x * 1103515245u + 12345u;
        const int w = int(x >> 8) % kWriters;
        const int done = progress[w].load(std::memory_order_acquire);
        if (done < 0) continue;
        const int j = int(x >> 12) % (done + 1);
        const std::string k = key_of(w, j);
        auto got = m->get(base::as_bytes(k), UINT64_MAX);
        if (!got || got->value.chars() != value_of(k) || got->seqno() != uint64_t(j + 1))
          fail("point read of " + k + " found " + (got ? got->user_key().debug() : "nothing"));
      }
    });

  // Cursors: each pass is strictly ordered and holds every key finished before it began.
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      const bool backwards = r == 1;
      for (int n = 0; (n < kMinPasses || writers_left.load() > 0) && !failures.failed(); ++n) {
        int before[kWriters];
        for (int w = 0; w < kWriters; ++w) before[w] = progress[w].load(std::memory_order_acquire);
        std::vector<int> seen(kWriters, 0);
        auto range = m->iter();
        std::optional<InternalValue> last;
        while (auto v = backwards ? range.next_back() : range.next()) {
          if (last && (backwards ? !(*v < *last) : !(*last < *v))) fail("out of order: " + v->user_key().debug());
          const std::string_view k = v->user_key().chars();
          if (k.substr(0, 4) == "key-") {
            const int w = k.back() - '0';
            const int j = std::stoi(std::string(k.substr(4, 6)));
            if (j <= before[w]) ++seen[size_t(w)];
            if (v->value.chars() != value_of(std::string(k))) fail("wrong value for " + std::string(k));
          }
          last = std::move(v);
        }
        for (int w = 0; w < kWriters; ++w)
          if (seen[size_t(w)] != before[w] + 1)
            fail("a pass saw " + std::to_string(seen[size_t(w)]) + " keys of writer " + std::to_string(w) +
                 ", not " + std::to_string(before[w] + 1));
      }
    });

  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.message(), "");
  EXPECT_EQ(m->len(), uint64_t(kWriters * kPerWriter + kShared));
  EXPECT_EQ(m->highest_seqno(), uint64_t(kPerWriter));
  for (int j = 0; j < kShared; ++j) {
    auto got = m->get(base::as_bytes(shared_key(j)), 8);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value.chars(), got->value_type() == ValueType::Value ? "v" : "");
  }
  // Everything, in order, once.
  auto range = m->iter();
  uint64_t n = 0;
  std::optional<InternalValue> last;
  while (auto v = range.next()) {
    if (last) {
      ASSERT_LT(*last, *v);
    }
    last = std::move(v);
    ++n;
  }
  EXPECT_EQ(n, m->len());
}

// The only writer inserts batches that share buffers (as replay does) with plain link stores,
// while readers look up and walk what it has finished; then the memtable's last holder drops
// it while a reader still holds values copied out of it.
TEST(MemtableStress, ASoleWriterWithReaders) {
  constexpr int kBatches = 150, kPerBatch = 100;
  auto m = std::make_shared<Memtable>(1);
  std::atomic<int> done{-1};  // the last batch inserted
  testing::FirstFailure failures;
  auto key = [](int b, int i) { return key_of(i, b); };
  auto value = [](int b, int i) { return std::string(size_t(20 + (b * 31 + i) % 1200), char('a' + i % 26)); };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int b = 0; b < kBatches; ++b) {
      // One buffer for all of the batch's values, each a piece of it.
      std::string all;
      std::vector<size_t> at;
      for (int i = 0; i < kPerBatch; ++i) {
        at.push_back(all.size());
        all += value(b, i);
      }
      const Slice window(all);
      std::vector<InternalValue> batch;
      for (int i = 0; i < kPerBatch; ++i)
        batch.push_back(InternalValue::from_components(Slice(key(b, i)), window.slice(at[size_t(i)], at[size_t(i)] + value(b, i).size()),
                                                       uint64_t(b + 1), ValueType::Value));
      m->insert_all(batch, true);
      done.store(b, std::memory_order_release);
    }
  });
  std::vector<InternalValue> kept;
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      std::vector<InternalValue> mine;
      for (int n = 0; (n < kMinReads || done.load() < kBatches - 1) && !failures.failed(); ++n) {
        const int last = done.load(std::memory_order_acquire);
        if (last < 0) continue;
        const int b = n % (last + 1), i = (n * 7) % kPerBatch;
        auto got = m->get(base::as_bytes(key(b, i)), UINT64_MAX);
        if (!got || got->value.chars() != value(b, i)) failures.fail("point read of " + key(b, i));
        if (r == 1 && n % 64 == 0) {
          int seen = 0;
          std::optional<InternalValue> prev;
          for (auto range = m->iter(); auto v = range.next();) {
            if (prev && !(*prev < *v)) failures.fail("out of order: " + v->user_key().debug());
            prev = std::move(v);
            ++seen;
          }
          if (seen < (last + 1) * kPerBatch) failures.fail("a walk missed finished entries");
        }
        if (got && n % 50 == 0) mine.push_back(std::move(*got));
      }
      if (r == 0) kept = std::move(mine);
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.message(), "");
  EXPECT_EQ(m->len(), uint64_t(kBatches * kPerBatch));
  m.reset();
  EXPECT_FALSE(kept.empty());
  for (const InternalValue& v : kept) {
    const std::string k(v.user_key().chars());  // "key-{batch:06}-{i}"
    const int b = std::stoi(k.substr(4, 6)), i = std::stoi(k.substr(11));
    EXPECT_EQ(v.value.chars(), value(b, i));
  }
}

// A bulk load with readers: entries added in key order are found as soon as they are added;
// a walk at any time yields entries in key order, each whole; once finish has returned, every
// entry, those added out of order (linked by finish) included.
TEST(MemtableStress, ABulkLoadWithReaders) {
  constexpr int kOrdered = 8000, kLater = 2000;
  auto m = std::make_shared<Memtable>(1);
  auto key = [](int i) { return key_of(0, i); };
  std::atomic<int> added{-1};  // the last entry added in order
  std::atomic<bool> finishing{false}, finished{false};
  testing::FirstFailure failures;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    Memtable::BulkLoad load(m);
    for (int i = 0; i < kOrdered; ++i) {
      load.add(InternalValue::from_components(base::as_bytes(key(2 * i)), base::as_bytes(value_of(key(2 * i))), 1,
                                              ValueType::Value));
      added.store(i, std::memory_order_release);
    }
    for (int j = 0; j < kLater; ++j) {
      const std::string k = key(2 * ((j * 7919) % kOrdered) + 1);
      load.add(InternalValue::from_components(base::as_bytes(k), base::as_bytes(value_of(k)), 1, ValueType::Value));
    }
    finishing.store(true);
    load.finish();
    finished.store(true);
  });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      for (int n = 0; (n < kMinReads || !finished.load()) && !failures.failed(); ++n) {
        const int last = added.load(std::memory_order_acquire);
        if (last < 0) continue;
        const std::string k = key(2 * (n * 13 % (last + 1)));
        const auto got = m->get(base::as_bytes(k), UINT64_MAX);
        if (got && got->value.chars() != value_of(k)) failures.fail("a torn entry: " + k);
        // A read that ended before finish began finds every entry added in order.
        if (!got && !finishing.load()) failures.fail("point read of " + k);
        if (r == 1 && n % 256 == 0) {
          std::optional<InternalValue> prev;
          for (auto range = m->iter(); auto v = range.next();) {
            if (prev && !(*prev < *v)) failures.fail("out of order: " + v->user_key().debug());
            if (v->value.chars() != value_of(std::string(v->user_key().chars())))
              failures.fail("a torn entry in a walk: " + v->user_key().debug());
            prev = std::move(v);
          }
        }
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.message(), "");
  std::set<std::string> want;
  for (int i = 0; i < kOrdered; ++i) want.insert(key(2 * i));
  for (int j = 0; j < kLater; ++j) want.insert(key(2 * ((j * 7919) % kOrdered) + 1));
  EXPECT_EQ(m->len(), want.size());
  std::vector<std::string> walked;
  for (auto range = m->iter(); auto v = range.next();) walked.emplace_back(v->user_key().chars());
  EXPECT_EQ(walked, std::vector<std::string>(want.begin(), want.end()));
}

// A memtable filled in random key order, so that long forward walks load ahead of themselves,
// walked while writers keep inserting keys between its entries at random: every pass is
// strictly ordered, holds each entry of the fill once with its value, and ends.
TEST(MemtableStress, WalksLoadingAheadWhileWritersInsertAtRandom) {
  constexpr int kFill = 20000, kInserts = 10000, kWalkers = 2;
  auto m = std::make_shared<Memtable>(1);
  std::vector<int> order(kFill);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (const int i : order) {
    const std::string k = key_of(0, i);
    m->insert(InternalValue::from_components(base::as_bytes(k), base::as_bytes(value_of(k)), 1, ValueType::Value));
  }
  std::atomic<int> writers_left{2};
  testing::FirstFailure failures;
  std::vector<std::thread> threads;
  for (int w = 1; w <= 2; ++w)
    threads.emplace_back([&, w] {
      std::mt19937 rng{unsigned(w)};
      for (int n = 0; n < kInserts && !failures.failed(); ++n) {
        // "key-{j}-{w}" sorts right after the fill's "key-{j}-0".
        const std::string k = key_of(w, int(rng() % kFill));
        m->insert(InternalValue::from_components(base::as_bytes(k), base::as_bytes(value_of(k)), uint64_t(n + 2),
                                                 ValueType::Value));
      }
      writers_left.fetch_sub(1);
    });
  for (int r = 0; r < kWalkers; ++r)
    threads.emplace_back([&] {
      for (int n = 0; (n < kMinPasses || writers_left.load() > 0) && !failures.failed(); ++n) {
        int filled = 0;
        std::optional<InternalValue> last;
        for (auto range = m->iter(); auto v = range.next();) {
          if (last && !(*last < *v)) failures.fail("out of order: " + v->user_key().debug());
          if (v->value.chars() != value_of(std::string(v->user_key().chars())))
            failures.fail("wrong value for " + v->user_key().debug());
          if (v->user_key().chars().ends_with("-0")) ++filled;
          last = std::move(v);
        }
        if (filled != kFill) failures.fail("a pass saw " + std::to_string(filled) + " entries of the fill");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.message(), "");
}

TEST(MemtableStress, WritersReadersAndCursorsAgree) { writers_readers_and_cursors_agree(false); }

TEST(MemtableStress, WritersWithFingersReadersAndCursorsAgree) { writers_readers_and_cursors_agree(true); }

}  // namespace memtable_memtable_stress_test
}  // namespace tavek::tree::memtable
