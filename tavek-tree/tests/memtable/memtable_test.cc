#include "tavek/tree/memtable/memtable.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

namespace tavek::tree::memtable {
namespace memtable_memtable_test {

using Kind = Bound<InternalKey>::Kind;

InternalValue entry(std::string_view key, uint64_t seqno, ValueType type = ValueType::Value,
                    std::string_view value = "") {
  return InternalValue::from_components(base::as_bytes(key), base::as_bytes(value), seqno, type);
}

std::shared_ptr<Memtable> make(uint64_t id = 0) { return std::make_shared<Memtable>(id); }

// Key, sequence number and type of an entry, as text: "a@5:Value".
std::string text(const InternalValue& v) {
  return std::string(v.user_key().chars()) + "@" + std::to_string(v.seqno()) + ":" +
         std::string(debug_name(v.value_type()));
}
std::string text(const std::optional<InternalValue>& v) { return v ? text(*v) : "none"; }

TEST(Memtable, NewIsEmpty) {
  auto m = make(7);
  EXPECT_EQ(m->id(), 7u);
  EXPECT_EQ(m->len(), 0u);
  EXPECT_TRUE(m->is_empty());
  EXPECT_EQ(m->size(), 0u);
  EXPECT_EQ(m->highest_seqno(), 0u);
  EXPECT_EQ(m->get_highest_seqno(), std::nullopt);
  EXPECT_EQ(text(m->get(base::as_bytes("a"), UINT64_MAX)), "none");
  auto r = m->iter();
  EXPECT_EQ(r.next(), std::nullopt);
  EXPECT_EQ(r.next_back(), std::nullopt);
}

TEST(Memtable, InsertReturnsItemSizeAndRunningSize) {
  auto m = make();
  // Three-byte key, ten-byte value: 3 + 10 + 64.
  EXPECT_EQ(m->insert(entry("abc", 1, ValueType::Value, "0123456789")), std::make_pair(uint64_t(77), uint64_t(77)));
  EXPECT_EQ(m->insert(entry("k", 2, ValueType::Tombstone)), std::make_pair(uint64_t(65), uint64_t(142)));
  const std::string big_value(1000, 'v');
  EXPECT_EQ(m->insert(entry("key", 3, ValueType::Value, big_value)), std::make_pair(uint64_t(1067), uint64_t(1209)));
  EXPECT_EQ(m->size(), 1209u);
  EXPECT_EQ(m->len(), 3u);
}

TEST(Memtable, GetSeesTheNewestVersionBelowTheReadSequenceNumber) {
  auto m = make();
  m->insert(entry("A", 5, ValueType::Value, "five"));
  m->insert(entry("A", 9, ValueType::Value, "nine"));
  m->insert(entry("B", 1, ValueType::Tombstone));
  m->insert(entry("AB", 3, ValueType::Value, "ab"));
  struct Case {
    const char* key;
    uint64_t seqno;
    const char* want;
  };
  const Case cases[] = {
      {"A", 0, "none"},  // a read at 0 sees nothing, even a present key
      {"A", 10, "A@9:Value"},
      {"A", UINT64_MAX, "A@9:Value"},
      {"A", 9, "A@5:Value"},
      {"A", 6, "A@5:Value"},
      {"A", 5, "none"},
      {"A", 1, "none"},
      {"B", 2, "B@1:Tombstone"},  // tombstones come back like any entry
      {"B", 1, "none"},
      {"AB", 4, "AB@3:Value"},
      {"", 4, "none"},
      {"AA", 100, "none"},  // between A and AB
      {"C", 100, "none"},   // past the last key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "@" + std::to_string(c.seqno));
    EXPECT_EQ(text(m->get(base::as_bytes(c.key), c.seqno)), c.want);
  }
  EXPECT_EQ(m->get(base::as_bytes("A"), 10)->value.chars(), "nine");
  EXPECT_EQ(m->get(base::as_bytes("A"), 7)->value.chars(), "five");
}

TEST(Memtable, GetDoesNotMatchALongerKey) {
  auto m = make();
  m->insert(entry("A\x01", 3));
  EXPECT_EQ(text(m->get(base::as_bytes("A"), 10)), "none");
  EXPECT_EQ(text(m->get(base::as_bytes("A\x01"), 10)), std::string("A\x01") + "@3:Value");
}

TEST(Memtable, EqualKeyReplacesWithoutGrowingTheCount) {
  auto m = make();
  m->insert(entry("A", 7, ValueType::Value, "payload"));
  m->insert(entry("A", 7, ValueType::Tombstone));
  EXPECT_EQ(m->len(), 1u);
  EXPECT_EQ(m->size(), (1 + 7 + 64) + (1 + 0 + 64));
  auto got = m->get(base::as_bytes("A"), 8);
  EXPECT_EQ(text(got), "A@7:Tombstone");
  EXPECT_TRUE(got->value.empty());
  auto r = m->iter();
  EXPECT_EQ(text(r.next()), "A@7:Tombstone");
  EXPECT_EQ(r.next(), std::nullopt);
}

TEST(Memtable, ReplacedValueStaysReadableThroughAHeldCopy) {
  auto m = make();
  const std::string long_value(100, 'x');
  m->insert(entry("A", 7, ValueType::Value, long_value));
  auto held = m->get(base::as_bytes("A"), 8);
  m->insert(entry("A", 7, ValueType::Value, "short"));
  EXPECT_EQ(held->value.chars(), long_value);
  EXPECT_EQ(m->get(base::as_bytes("A"), 8)->value.chars(), "short");
}

TEST(Memtable, HighestSequenceNumberIsTheLargestInserted) {
  auto m = make();
  for (uint64_t s : {4, 9, 2}) m->insert(entry("k" + std::to_string(s), s));
  EXPECT_EQ(m->highest_seqno(), 9u);
  EXPECT_EQ(m->get_highest_seqno(), 9u);
  // An entry at sequence number 0 makes the memtable non-empty with highest 0.
  auto z = make();
  z->insert(entry("k", 0));
  EXPECT_EQ(z->get_highest_seqno(), 0u);
}

TEST(Memtable, OversizedKeysStop) {
  auto m = make();
  const std::string too_long(65536, 'k');
  EXPECT_EQ(stop_message([&] { m->get(base::as_bytes(too_long), 5); }), "keys can be 65535 bytes in length");
  // An entry built around the construction checks: the size grows before the check stops.
  InternalValue v;
  v.key.user_key = Slice(too_long);
  v.key.seqno = 1;
  EXPECT_EQ(stop_message([&] { m->insert(v); }), "keys can be 65535 bytes in length");
  EXPECT_EQ(m->size(), 65536u + 64);
  EXPECT_EQ(m->len(), 0u);
  const std::string longest(65535, 'k');
  m->insert(entry(longest, 1));
  EXPECT_EQ(m->get(base::as_bytes(longest), 2)->user_key().size(), 65535u);
}

// The reference: entries as (user key, sequence number) in the same order, built without the
// engine's comparison.
using RefKey = std::tuple<std::string, uint64_t>;
struct RefLess {
  bool operator()(const RefKey& a, const RefKey& b) const {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);  // unsigned bytes
    return std::get<1>(a) > std::get<1>(b);
  }
};

std::vector<std::string> drain(MemtableRange r, bool backwards) {
  std::vector<std::string> out;
  while (auto v = backwards ? r.next_back() : r.next()) out.push_back(text(*v));
  return out;
}

TEST(Memtable, RangesFollowTheirBoundsInBothDirections) {
  auto m = make();
  // a@9 a@3 b@5 b@4 d@1 d@0 (keys in order; insertion shuffled)
  for (auto [k, s] : std::vector<std::pair<const char*, uint64_t>>{
           {"d", 1}, {"a", 3}, {"b", 4}, {"a", 9}, {"d", 0}, {"b", 5}})
    m->insert(entry(k, s));
  auto ik = [](const char* k, uint64_t s) { return InternalKey(Slice(k), s, ValueType::Value); };
  using B = Bound<InternalKey>;
  struct Case {
    const char* name;
    B lower, upper;
    std::vector<std::string> want;  // ascending
  };
  const std::vector<std::string> all = {"a@9:Value", "a@3:Value", "b@5:Value", "b@4:Value", "d@1:Value", "d@0:Value"};
  const Case cases[] = {
      {"open", B::unbounded(), B::unbounded(), all},
      {"included present", B::included(ik("a", 3)), B::included(ik("b", 4)),
       {"a@3:Value", "b@5:Value", "b@4:Value"}},
      {"excluded present", B::excluded(ik("a", 3)), B::excluded(ik("b", 4)), {"b@5:Value"}},
      {"absent keys", B::included(ik("a", 5)), B::excluded(ik("c", 0)), {"a@3:Value", "b@5:Value", "b@4:Value"}},
      {"user key as bounds", B::included(ik("b", UINT64_MAX)), B::included(ik("b", 0)), {"b@5:Value", "b@4:Value"}},
      {"empty between", B::excluded(ik("b", 4)), B::excluded(ik("d", 1)), {}},
      {"inverted", B::included(ik("d", 0)), B::included(ik("a", 9)), {}},
      {"single", B::included(ik("d", 1)), B::included(ik("d", 1)), {"d@1:Value"}},
      {"past the end", B::included(ik("e", 9)), B::unbounded(), {}},
      {"before the start", B::unbounded(), B::excluded(ik("a", 9)), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drain(m->range(c.lower, c.upper), false), c.want);
    std::vector<std::string> rev(c.want.rbegin(), c.want.rend());
    EXPECT_EQ(drain(m->range(c.lower, c.upper), true), rev);
  }
}

TEST(Memtable, BothEndsMeetWithoutRepeating) {
  auto m = make();
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) {
    std::string k(1, char('a' + i));
    m->insert(entry(k, 1));
    want.push_back(k + "@1:Value");
  }
  // Every pattern of front and back steps yields each entry once.
  for (unsigned pattern = 0; pattern < 128; ++pattern) {
    auto r = m->iter();
    std::vector<std::string> front, back;
    for (int step = 0; step < 10; ++step) {
      bool from_back = (pattern >> (step % 7)) & 1;
      auto v = from_back ? r.next_back() : r.next();
      if (!v) break;
      (from_back ? back : front).push_back(text(*v));
    }
    SCOPED_TRACE(pattern);
    std::vector<std::string> got = front;
    got.insert(got.end(), back.rbegin(), back.rend());
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.next(), std::nullopt);
    EXPECT_EQ(r.next_back(), std::nullopt);
  }
}

TEST(Memtable, RangeKeepsTheMemtableAlive) {
  auto m = make();
  m->insert(entry("key-longer-than-twenty-bytes", 1, ValueType::Value, std::string(50, 'v')));
  auto r = m->iter();
  m.reset();
  auto v = r.next();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->user_key().chars(), "key-longer-than-twenty-bytes");
  EXPECT_EQ(v->value.chars(), std::string(50, 'v'));
}

TEST(Memtable, BorrowedItemsShareTheBytesAndTheirCopiesOutliveTheMemtable) {
  auto m = make();
  const std::string key = "key-longer-than-twenty-bytes";
  m->insert(entry(key, 1, ValueType::Value, std::string(50, 'a')));
  m->insert(entry(key, 2, ValueType::Value, std::string(50, 'b')));
  m->insert(entry("short", 3, ValueType::Tombstone));
  std::optional<MemtableRange> r(m->iter());
  r->borrow_items();
  std::vector<InternalValue> kept;
  for (bool back : {false, true, false, true}) {
    auto v = back ? r->next_back() : r->next();
    if (!v) {
      EXPECT_EQ(kept.size(), 3u);
      break;
    }
    // Long keys and values are lent; short ones are inline copies.
    EXPECT_EQ(v->user_key().borrowed(), v->user_key().size() > Slice::kInlineSize);
    EXPECT_EQ(v->value.borrowed(), v->value.size() > Slice::kInlineSize);
    kept.push_back(*v);
    EXPECT_FALSE(kept.back().user_key().borrowed() || kept.back().value.borrowed());
  }
  r.reset();  // the last holders of the memtable go
  m.reset();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(text(kept[0]) + "=" + std::string(kept[0].value.chars()), key + "@2:Value=" + std::string(50, 'b'));
  EXPECT_EQ(text(kept[1]), "short@3:Tombstone");
  EXPECT_EQ(text(kept[2]) + "=" + std::string(kept[2].value.chars()), key + "@1:Value=" + std::string(50, 'a'));
}

TEST(Memtable, ManyEntriesMatchAReferenceMap) {
  auto m = make();
  std::map<RefKey, std::string, RefLess> ref;
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Keys over the whole byte range, so that signed comparison would misorder them.
    std::string key(1 + rng() % 24, '\0');
    for (char& c : key) c = char(rng() % 4 == 0 ? 0xff - rng() % 3 : rng() % 4);
    const uint64_t seqno = rng() % 50;
    const std::string value = std::to_string(i);
    m->insert(entry(key, seqno, ValueType::Value, value));
    ref[{key, seqno}] = value;
  }
  ASSERT_EQ(m->len(), ref.size());
  // The reference compares std::string, whose bytes compare as unsigned chars.
  auto r = m->iter();
  for (const auto& [k, v] : ref) {
    auto got = r.next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->user_key().chars(), std::get<0>(k));
    ASSERT_EQ(got->seqno(), std::get<1>(k));
    ASSERT_EQ(got->value.chars(), v);
  }
  EXPECT_EQ(r.next(), std::nullopt);
  auto back = m->iter();
  for (auto it = ref.rbegin(); it != ref.rend(); ++it) {
    auto got = back.next_back();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->user_key().chars(), std::get<0>(it->first));
    ASSERT_EQ(got->seqno(), std::get<1>(it->first));
  }
  EXPECT_EQ(back.next_back(), std::nullopt);
  // Point reads: the newest version below each probe.
  for (int i = 0; i < 2000; ++i) {
    auto it = std::next(ref.begin(), long(rng() % ref.size()));
    const std::string& key = std::get<0>(it->first);
    const uint64_t read = rng() % 52;
    auto want = ref.lower_bound({key, read == 0 ? 0 : read - 1});
    auto got = m->get(base::as_bytes(key), read);
    if (read == 0 || want == ref.end() || std::get<0>(want->first) != key) {
      EXPECT_FALSE(got) << text(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->seqno(), std::get<1>(want->first));
      EXPECT_EQ(got->value.chars(), want->second);
    }
  }
}

TEST(Memtable, LongWalksFromAnyStartMatchTheReference) {
  // A memtable filled in random order, walked far enough forward that the walk loads ahead:
  // from the start, from lower bounds anywhere, and meeting a walk from the back.
  auto m = make();
  std::vector<std::string> keys;
  std::mt19937_64 rng(9);
  for (int i = 0; i < 5000; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "k%07d", int(rng() % 1000000));
    keys.push_back(buf);
  }
  for (const std::string& k : keys) m->insert(entry(k, 1, ValueType::Value, "value of " + k + " long enough"));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto walk_from = [&](size_t first) {
    auto r = first == 0 ? m->iter()
                        : m->range(Bound<InternalKey>::included(InternalKey(Slice(keys[first]), kMaxSeqno, ValueType::Value)),
                                   Bound<InternalKey>::unbounded());
    for (size_t i = first; i < keys.size(); ++i) {
      auto got = r.next();
      ASSERT_TRUE(got) << keys[i];
      ASSERT_EQ(got->user_key().chars(), keys[i]);
      ASSERT_EQ(got->value.chars(), "value of " + keys[i] + " long enough");
    }
    EXPECT_EQ(r.next(), std::nullopt);
  };
  for (size_t first : {size_t(0), size_t(1), size_t(17), keys.size() / 2, keys.size() - 20, keys.size() - 1})
    walk_from(first);
  for (int pass = 0; pass < 5; ++pass) {
    auto r = m->iter();
    std::vector<std::string> front, back;
    const unsigned back_every = 2 + unsigned(pass);
    for (unsigned step = 0;; ++step) {
      const bool from_back = step % back_every == 0;
      auto got = from_back ? r.next_back() : r.next();
      if (!got) break;
      (from_back ? back : front).emplace_back(got->user_key().chars());
    }
    front.insert(front.end(), back.rbegin(), back.rend());
    EXPECT_EQ(front, keys);
  }
}

// Inserts through a finger, one by one or all at once, give the memtable every insert without
// one gives: the same entries, count, size and highest sequence number, whatever order the run
// comes in.
TEST(Memtable, InsertsThroughAFingerMatchPlainInserts) {
  struct Write {
    std::string key;
    uint64_t seqno;
    ValueType type;
    std::string value;
  };
  auto key = [](int i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "user%012d", i);
    return std::string(buf);
  };
  std::mt19937_64 rng(7);
  struct Run {
    const char* name;
    std::vector<Write> writes;
  };
  std::vector<Run> runs(6);
  runs[0].name = "ascending";
  for (int i = 0; i < 3000; ++i) runs[0].writes.push_back({key(i), 5, ValueType::Value, "v" + std::to_string(i)});
  runs[1].name = "descending";
  for (int i = 3000; i-- > 0;) runs[1].writes.push_back({key(i), 5, ValueType::Value, "v" + std::to_string(i)});
  runs[2].name = "random, keys of any length";
  for (int i = 0; i < 3000; ++i) {
    std::string k(1 + rng() % 30, '\0');
    for (char& c : k) c = char(rng() % 4 == 0 ? 0xff - rng() % 3 : rng() % 4);
    runs[2].writes.push_back({k, rng() % 20, ValueType::Value, std::to_string(i)});
  }
  // In InternalKey order: each key's versions newest first, as replay sorts them.
  runs[3].name = "sorted, several sequence numbers per key";
  for (int i = 0; i < 1000; ++i)
    for (uint64_t s = 9; s >= 7; --s)
      runs[3].writes.push_back({key(i), s, s == 8 ? ValueType::Tombstone : ValueType::Value, s == 8 ? "" : "x"});
  // Equal keys and sequence numbers in a row and far apart: the later replaces the earlier.
  runs[4].name = "equal keys and sequence numbers";
  for (int i = 0; i < 2000; ++i) {
    const int k = i % 3 == 0 ? i : i - 1;
    runs[4].writes.push_back({key(k), 3, i % 2 ? ValueType::WeakTombstone : ValueType::Value, std::to_string(i)});
    if (i % 97 == 0) runs[4].writes.push_back({key(0), 3, ValueType::Value, "again" + std::to_string(i)});
  }
  // Sorted runs of widely spread keys after dense ones, so that the finger lags behind at the
  // lower levels and climbs before it descends.
  runs[5].name = "sparse runs over a dense fill";
  for (int i = 0; i < 4000; i += 2) runs[5].writes.push_back({key(i), 1, ValueType::Value, "even"});
  for (int pass = 0; pass < 4; ++pass)
    for (int i = 1 + pass * 2; i < 4000; i += 1 + int(rng() % 400)) runs[5].writes.push_back({key(i), 2, ValueType::Value, "odd"});

  for (const Run& run : runs) {
    // The same writes one by one, through a finger, and all at once (insert_all), also as the
    // only writer.
    auto plain = make(), fingered = make(), all = make(), sole = make();
    SkipList::Finger finger;
    std::vector<InternalValue> batch, sole_batch;
    for (const Write& w : run.writes) {
      const auto a = plain->insert(entry(w.key, w.seqno, w.type, w.value));
      const auto b = fingered->insert(entry(w.key, w.seqno, w.type, w.value), finger);
      ASSERT_EQ(a, b) << run.name;
      batch.push_back(entry(w.key, w.seqno, w.type, w.value));
      sole_batch.push_back(entry(w.key, w.seqno, w.type, w.value));
    }
    all->insert_all(batch);
    sole->insert_all(sole_batch, true);
    for (const auto& m : {fingered, all, sole}) {
      EXPECT_EQ(m->len(), plain->len()) << run.name;
      EXPECT_EQ(m->size(), plain->size()) << run.name;
      EXPECT_EQ(m->highest_seqno(), plain->highest_seqno()) << run.name;
      auto want = plain->iter(), got = m->iter();
      size_t n = 0;
      for (;; ++n) {
        auto x = want.next(), y = got.next();
        ASSERT_EQ(x.has_value(), y.has_value()) << run.name << " at " << n;
        if (!x) break;
        ASSERT_EQ(text(*y), text(*x)) << run.name << " at " << n;
        ASSERT_EQ(y->value.chars(), x->value.chars()) << run.name << " at " << n;
      }
      EXPECT_EQ(n, plain->len()) << run.name;
      // Point reads find the newest version through the upper levels the finger linked.
      for (const Write& w : run.writes) {
        auto x = plain->get(base::as_bytes(w.key), UINT64_MAX), y = m->get(base::as_bytes(w.key), UINT64_MAX);
        ASSERT_EQ(text(y), text(x)) << run.name;
      }
    }
  }
}

TEST(Memtable, AFingerMovedToAnotherMemtableStartsOver) {
  auto a = make(), b = make();
  SkipList::Finger finger;
  for (int i = 0; i < 100; ++i) a->insert(entry("k" + std::to_string(100 + i), 1), finger);
  // The same finger on another memtable, with keys sorting before and after its last one.
  for (const char* k : {"a", "k150", "z", "k1"}) b->insert(entry(k, 1), finger);
  a->insert(entry("k0", 1), finger);
  std::vector<std::string> keys;
  for (auto r = b->iter(); auto e = r.next();) keys.emplace_back(e->user_key().chars());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "k1", "k150", "z"}));
  EXPECT_EQ(a->len(), 101u);
  EXPECT_EQ(text(a->get(base::as_bytes("k0"), 2)), "k0@1:Value");
}

// Bytes of every length class the memtable keeps: inline (up to 20), copied into its chunks
// (21 to 1024), kept in their own buffer (longer), across chunk boundaries.
std::string pattern(size_t len, size_t seed) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = char('a' + (i * 7 + seed) % 26);
  return s;
}

TEST(Memtable, KeysAndValuesOfEveryLengthOutliveTheMemtableThroughCopies) {
  const size_t lengths[] = {0, 1, 20, 21, 64, 1023, 1024, 1025, 5000, 70000};
  auto m = make();
  std::vector<std::pair<std::string, std::string>> want;
  size_t n = 0;
  for (int round = 0; round < 40; ++round)
    for (size_t klen : {size_t(4), size_t(21), size_t(300)})
      for (size_t vlen : lengths) {
        std::string k = pattern(klen, n) + std::to_string(n);
        std::string v = pattern(vlen, n + 3);
        {
          // The caller's Slices go before the memtable is read.
          m->insert(entry(k, 1, ValueType::Value, v));
        }
        want.emplace_back(std::move(k), std::move(v));
        ++n;
      }
  // A replacement keeps the new bytes, and a copy of the old value stays whole.
  const std::string old_key = want[5].first, old_value = want[5].second;
  auto old = m->get(base::as_bytes(old_key), 2);
  ASSERT_TRUE(old);
  m->insert(entry(old_key, 1, ValueType::Value, pattern(900, 1)));
  std::sort(want.begin(), want.end());
  std::vector<InternalValue> got, borrowed_then_copied, points;
  {
    auto r = m->iter();
    while (auto v = r.next()) got.push_back(std::move(*v));
    auto b = m->iter();
    b.borrow_items();
    while (auto v = b.next()) borrowed_then_copied.push_back(*v);  // a copy of a borrowed item counts
    for (const auto& [k, v] : want) points.push_back(*m->get(base::as_bytes(k), 2));
  }
  m.reset();  // every node, chunk and held buffer of the memtable goes
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string v = want[i].first == old_key ? pattern(900, 1) : want[i].second;
    for (const auto* list : {&got, &borrowed_then_copied}) {
      ASSERT_EQ((*list)[i].user_key().chars(), want[i].first) << i;
      ASSERT_EQ((*list)[i].value.chars(), v) << i;
    }
    const InternalValue& p = *std::find_if(points.begin(), points.end(),
                                           [&](const InternalValue& x) { return x.user_key().chars() == want[i].first; });
    ASSERT_EQ(p.value.chars(), v) << i;
  }
  EXPECT_EQ(old->value.chars(), old_value);
  EXPECT_EQ(old_value.size(), 1023u);
}

// insert_all keeps what its entries share (a journal's read windows) whole instead of copying:
// the windows may be dropped by their reader at once, and the memtable's bytes stay right.
TEST(Memtable, EntriesSharingBuffersKeepThemPastTheirReader) {
  for (const bool sole_writer : {false, true}) {
    SCOPED_TRACE(sole_writer);
    auto m = make();
    std::vector<std::pair<std::string, std::string>> want;
    std::vector<InternalValue> batch;
    {
      // Three windows of bytes, entries cut from them in an order that jumps between them.
      std::vector<Slice> windows;
      for (size_t w = 0; w < 3; ++w) windows.emplace_back(pattern(4096, w));
      for (size_t i = 0; i < 300; ++i) {
        const Slice& win = windows[i % 3];
        const size_t at = (i * 13) % 3000, klen = 10 + i % 30, vlen = i % 5 == 0 ? 5 : 40 + i % 200;
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%05zu", i);
        Slice key = Slice::concat(base::as_bytes(std::string_view(prefix)), win.slice(at, at + klen).view());
        Slice value = win.slice(at + 1, at + 1 + vlen);
        want.emplace_back(std::string(key.chars()), std::string(value.chars()));
        batch.push_back(InternalValue::from_components(std::move(key), std::move(value), 3, ValueType::Value));
      }
    }
    m->insert_all(batch, sole_writer);
    batch.clear();  // the last references of the windows outside the memtable
    std::sort(want.begin(), want.end());
    std::vector<InternalValue> kept;
    size_t i = 0;
    for (auto r = m->iter(); auto v = r.next(); ++i) {
      ASSERT_LT(i, want.size());
      ASSERT_EQ(v->user_key().chars(), want[i].first);
      ASSERT_EQ(v->value.chars(), want[i].second);
      kept.push_back(std::move(*v));
    }
    EXPECT_EQ(i, want.size());
    m.reset();
    for (size_t j = 0; j < kept.size(); ++j) ASSERT_EQ(kept[j].value.chars(), want[j].second);
  }
}

}  // namespace memtable_memtable_test
}  // namespace tavek::tree::memtable
