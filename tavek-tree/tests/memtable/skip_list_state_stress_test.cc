// Replacements of entries racing inserts linked right after those entries, and walks reading
// them: a walk sees each entry whole (a type with the value written with it), in order, and
// every insert lands. Built and run under ThreadSanitizer by the test command; ends on its own.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavek/tree/memtable/skip_list.h"
#include "tavek/tree/testing/first_failure.h"

namespace tavek::tree::memtable {
namespace skip_list_state_stress_test {

constexpr int kBase = 128;       // entries replaced over and over
constexpr int kRounds = 200;     // replacements of each by each replacer
constexpr int kReplacers = 2;
constexpr int kInserters = 2;
constexpr int kPerInserter = 15000;
constexpr int kMinWalks = 3;
constexpr ValueType kTypes[] = {ValueType::Value, ValueType::Tombstone, ValueType::WeakTombstone,
                                ValueType::Indirection};

std::string base_key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "b%04d", i);
  return buf;
}
// Sorts right after base_key(j % kBase): inserts link onto the replaced entries.
std::string inserted_key(int w, int j) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "b%04d/%d/%05d", j % kBase, w, j);
  return buf;
}
// The type a value was written with is its first byte, so a walk can check it whole.
std::string value_of(int type_index, int round, int replacer) {
  std::string v = std::to_string(type_index) + "-" + std::to_string(round) + "-" + std::to_string(replacer);
  return round % 2 ? v + std::string(30, '.') : v;
}
int type_index(ValueType t) {
  for (int i = 0; i < 4; ++i)
    if (kTypes[i] == t) return i;
  return -1;
}

TEST(SkipListStateStress, ReplacementsRaceInsertsLinkedAfterThem) {
  SkipList list;
  for (int i = 0; i < kBase; ++i)
    ASSERT_TRUE(list.insert(InternalValue::from_components(base::as_bytes(base_key(i)),
                                                           base::as_bytes(value_of(0, 0, 0)), 3, kTypes[0])));
  std::atomic<int> writers_left{kReplacers + kInserters};
  testing::FirstFailure failures;
  std::vector<std::thread> threads;
  for (int r = 0; r < kReplacers; ++r)
    threads.emplace_back([&, r] {
      for (int round = 1; round <= kRounds; ++round)
        for (int i = 0; i < kBase; ++i) {
          const int t = (round + i + r) % 4;
          if (list.insert(InternalValue::from_components(base::as_bytes(base_key(i)),
                                                         base::as_bytes(value_of(t, round, r)), 3, kTypes[t])))
            failures.fail("replacement of " + base_key(i) + " made a new entry");
        }
      writers_left.fetch_sub(1);
    });
  for (int w = 0; w < kInserters; ++w)
    threads.emplace_back([&, w] {
      for (int j = 0; j < kPerInserter; ++j)
        if (!list.insert(InternalValue::from_components(base::as_bytes(inserted_key(w, j)), base::as_bytes("x"), 5,
                                                        ValueType::Value)))
          failures.fail("insert of " + inserted_key(w, j) + " replaced an entry");
      writers_left.fetch_sub(1);
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      for (int n = 0; (n < kMinWalks || writers_left.load() > 0) && !failures.failed(); ++n) {
        SkipList::Cursor c(&list);
        std::string last;
        int base_seen = 0;
        for (c.seek_to_first(); c.valid(); c.next()) {
          const InternalValue v = c.entry_borrowed();
          const std::string k(v.user_key().chars());
          if (!last.empty() && !(last < k)) failures.fail("out of order: " + k + " after " + last);
          last = k;
          if (k.size() != 5) continue;
          ++base_seen;
          const std::string_view value = v.value.chars();
          if (value.empty() || value[0] - '0' != type_index(v.value_type()))
            failures.fail(k + " read as " + std::string(debug_name(v.value_type())) + " with " + std::string(value));
        }
        if (base_seen != kBase) failures.fail("a walk saw " + std::to_string(base_seen) + " replaced entries");
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.message(), "");
  EXPECT_EQ(list.len(), uint64_t(kBase + kInserters * kPerInserter));
  // Each replaced entry holds one replacer's last round, every insert is there once.
  SkipList::Cursor c(&list);
  int inserted = 0;
  for (c.seek_to_first(); c.valid(); c.next()) {
    const InternalValue v = c.entry();
    const std::string k(v.user_key().chars());
    if (k.size() != 5) {
      ++inserted;
      EXPECT_EQ(v.value.chars(), "x");
      continue;
    }
    const int i = std::stoi(k.substr(1));
    const int t = type_index(v.value_type());
    const bool by0 = t == (kRounds + i) % 4 && v.value.chars() == value_of(t, kRounds, 0);
    const bool by1 = t == (kRounds + i + 1) % 4 && v.value.chars() == value_of(t, kRounds, 1);
    EXPECT_TRUE(by0 || by1) << k << " ends as " << debug_name(v.value_type()) << " " << v.value.chars();
  }
  EXPECT_EQ(inserted, kInserters * kPerInserter);
}

}  // namespace skip_list_state_stress_test
}  // namespace tavek::tree::memtable
