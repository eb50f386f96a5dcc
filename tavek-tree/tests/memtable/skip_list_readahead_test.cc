#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tavek/tree/memtable/memtable.h"
#include "tavek/tree/memtable/skip_list.h"

namespace tavek::tree::memtable {
namespace skip_list_readahead_test {

// Key, sequence number, type and value of an entry, as text: "k0000012@3:Value=v12".
std::string text(const InternalValue& v) {
  return std::string(v.user_key().chars()) + "@" + std::to_string(v.seqno()) + ":" +
         std::string(debug_name(v.value_type())) + "=" + std::string(v.value.chars());
}

std::string key_of(size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%07zu", i);
  return buf;
}

enum class Order { Random, Ascending, Descending };

// A list of `n` distinct keys (two versions of every third one) inserted in `order`, with a
// replacement of every fifth entry (same key and sequence number, another type and value);
// the entries as text in InternalKey order.
std::vector<std::string> fill(SkipList& list, size_t n, Order order, uint64_t seed) {
  std::vector<std::pair<std::string, uint64_t>> keys;
  for (size_t i = 0; i < n; ++i) {
    keys.emplace_back(key_of(i), 7);
    if (i % 3 == 0) keys.emplace_back(key_of(i), 3);
  }
  if (order == Order::Random) std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
  if (order == Order::Descending) std::reverse(keys.begin(), keys.end());
  // Reference in InternalKey order: user key ascending, then sequence number descending.
  std::map<std::pair<std::string, uint64_t>, std::string> ref;
  size_t at = 0;
  for (const auto& [k, seqno] : keys) {
    const std::string value = "value " + std::to_string(at) + " of " + k + std::string(at % 150, '.');
    EXPECT_TRUE(list.insert(InternalValue::from_components(base::as_bytes(k), base::as_bytes(value), seqno,
                                                           ValueType::Value)));
    ref[{k, ~seqno}] = k + "@" + std::to_string(seqno) + ":Value=" + value;
    if (at % 5 == 0) {
      EXPECT_FALSE(list.insert(InternalValue::from_components(base::as_bytes(k), base::as_bytes(std::string("gone")),
                                                              seqno, ValueType::Tombstone)));
      ref[{k, ~seqno}] = k + "@" + std::to_string(seqno) + ":Tombstone=gone";
    }
    ++at;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : ref) out.push_back(v);
  return out;
}

// A cursor walk from `c`'s entry on, each step followed by the read-ahead when `ahead`.
std::vector<std::string> walk(SkipList::Cursor c, SkipList::Readahead* ahead) {
  std::vector<std::string> out;
  for (; c.valid(); c.next()) {
    out.push_back(text(c.entry()));
    if (ahead) ahead->step(c);
  }
  return out;
}

// Sizes on both sides of where the read-ahead watches, starts and adds lanes; lists filled at
// random (the read-ahead engages), in key order (it stays off) and backwards.
TEST(SkipListReadahead, WalksReturnWhatThePlainWalkReturns) {
  for (const size_t n : {size_t(0), size_t(1), size_t(2), size_t(31), size_t(32), size_t(33), size_t(48), size_t(49),
                         size_t(100), size_t(1000), size_t(20000)}) {
    for (const Order order : {Order::Random, Order::Ascending, Order::Descending}) {
      SCOPED_TRACE(std::to_string(n) + " entries, order " + std::to_string(int(order)));
      SkipList list;
      const std::vector<std::string> want = fill(list, n, order, n);
      SkipList::Cursor first(&list);
      first.seek_to_first();
      EXPECT_EQ(walk(first, nullptr), want);
      SkipList::Readahead ahead(&list);
      EXPECT_EQ(walk(first, &ahead), want);
      // From inside the list, as a range read starts.
      if (n > 1) {
        const std::string mid = key_of(n / 3);
        SkipList::Cursor from(&list);
        from.seek(base::as_bytes(mid), kMaxSeqno);
        const auto at = std::find_if(want.begin(), want.end(), [&](const std::string& e) { return e.starts_with(mid); });
        SkipList::Readahead inner(&list);
        EXPECT_EQ(walk(from, &inner), std::vector<std::string>(at, want.end()));
      }
    }
  }
}

// Inserts between the steps of a walk, before and after it and between the lanes' bounds:
// the walk still returns, in order, every entry that was there before it began, and only
// entries that are in the list.
TEST(SkipListReadahead, InsertsDuringAWalkKeepItInOrder) {
  SkipList list;
  const std::vector<std::string> before = fill(list, 5000, Order::Random, 5);
  std::mt19937_64 rng(11);
  SkipList::Cursor c(&list);
  c.seek_to_first();
  SkipList::Readahead ahead(&list);
  std::vector<std::string> seen;
  std::vector<std::string> added;
  for (; c.valid(); c.next()) {
    seen.push_back(text(c.entry()));
    ahead.step(c);
    // New keys sort between old ones ("k0001234+"), each with a sequence number of its own.
    const std::string k = key_of(rng() % 5000) + "+";
    const uint64_t seqno = 100 + seen.size();
    list.insert(InternalValue::from_components(base::as_bytes(k), base::as_bytes(std::string("new")), seqno,
                                               ValueType::Value));
    added.push_back(k + "@" + std::to_string(seqno) + ":Value=new");
  }
  // Key order of the texts equals InternalKey order here: every key has one version.
  std::vector<std::string> old_seen;
  for (const std::string& e : seen)
    if (!e.ends_with(":Value=new")) old_seen.push_back(e);
  EXPECT_EQ(old_seen, before);
  for (size_t i = 1; i < seen.size(); ++i) {
    const std::string a = seen[i - 1].substr(0, seen[i - 1].find('@')), b = seen[i].substr(0, seen[i].find('@'));
    ASSERT_LE(a, b) << i;
  }
  std::sort(added.begin(), added.end());
  for (const std::string& e : seen) {
    if (e.ends_with(":Value=new")) {
      EXPECT_TRUE(std::binary_search(added.begin(), added.end(), e)) << e;
    }
  }
}

// A memtable's range over a list filled at random, walked far enough to engage the read-ahead,
// lends and copies the same entries a plain cursor walk gives.
TEST(SkipListReadahead, MemtableRangesMatchThePlainWalk) {
  auto m = std::make_shared<Memtable>(1);
  std::vector<size_t> order(3000);
  std::iota(order.begin(), order.end(), size_t(0));
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  std::vector<std::string> want;
  for (const size_t i : order) {
    const std::string k = key_of(i), v = "v" + std::to_string(i) + std::string(i % 90, '-');
    m->insert(InternalValue::from_components(base::as_bytes(k), base::as_bytes(v), i + 1, ValueType::Value));
  }
  for (size_t i = 0; i < order.size(); ++i)
    want.push_back(key_of(i) + "@" + std::to_string(i + 1) + ":Value=v" + std::to_string(i) + std::string(i % 90, '-'));
  for (const bool borrow : {false, true}) {
    auto r = m->iter();
    if (borrow) r.borrow_items();
    std::vector<std::string> got;
    while (auto e = r.next()) got.push_back(text(*e));
    EXPECT_EQ(got, want) << borrow;
  }
}

}  // namespace skip_list_readahead_test
}  // namespace tavek::tree::memtable
