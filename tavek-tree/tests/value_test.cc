/*
 * Pins down the rules for single entries that lookups build on: which type bytes are valid, which
 * keys and values may form an entry, how keys sort, and which writes a read sees. The order and
 * the visibility rule belong together: versions of a key sort newest first and a read at S sees
 * only numbers below S, so a search for S - 1 finds the right version. The numbers come from a
 * counter whose copies share one state. Broken preconditions end in a stop, whose message the
 * tests compare.
 */
#include "tavek/tree/value.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "tavek/tree/seqno.h"

namespace tavek::tree {
namespace value_test {

// Bytes 0, 1, 2 and 4 are types, and 3 is a gap that must be refused like everything from 5 up.
// The three decoders have to agree on this and differ only in how they refuse: an empty optional,
// an error naming the byte, or a stop.
TEST(ValueType, EveryByte) {
  // An int, because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    bool valid = b <= 2 || b == 4;
    EXPECT_EQ(value_type_from_byte(uint8_t(b)).has_value(), valid);
    auto decoded = decode_value_type(uint8_t(b));
    if (valid) {
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(uint8_t(*decoded), b);
      EXPECT_EQ(value_type_checked(uint8_t(b)), *decoded);
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().debug(), "InvalidTag((\"ValueType\", " + std::to_string(b) + "))");
      EXPECT_EQ(stop_message([&] { value_type_checked(uint8_t(b)); }), "should be valid value type");
    }
  }
  EXPECT_EQ(debug_name(ValueType::Value), "Value");
  EXPECT_EQ(debug_name(ValueType::Tombstone), "Tombstone");
  EXPECT_EQ(debug_name(ValueType::WeakTombstone), "WeakTombstone");
  EXPECT_EQ(debug_name(ValueType::Indirection), "Indirection");
  EXPECT_FALSE(is_tombstone(ValueType::Value));
  EXPECT_TRUE(is_tombstone(ValueType::Tombstone));
  EXPECT_TRUE(is_tombstone(ValueType::WeakTombstone));
  EXPECT_FALSE(is_tombstone(ValueType::Indirection));
}

// The checks run in a fixed order: empty key, key length, value length. Cases that break two rules
// at once show which message wins.
TEST(InternalValue, ConstructionChecksInOrder) {
  const std::string max_key(65535, 'k'), long_key(65536, 'k'), huge_key(70000, 'k');
  // A value one byte past the limit, without allocating 4 GiB: only its length is looked at first.
  const base::ByteView oversized(reinterpret_cast<const uint8_t*>(max_key.data()), size_t(kMaxValueSize) + 1);
  struct Case {
    const char* what;
    std::function<void()> build;
    const char* stop;
  };
  // Takes the string by reference because the view it returns points into that string.
  auto bytes = [](const std::string& s) { return base::as_bytes(s); };
  // The oversized view claims far more bytes than the string behind it has, so construction must
  // refuse it by length before touching its contents. An empty key is refused by InternalValue
  // only, while InternalKey accepts it.
  const Case cases[] = {
      {"longest key", [&] { InternalValue::from_components(bytes(max_key), {}, 1, ValueType::Value); }, "<no stop>"},
      {"key one too long", [&] { InternalValue::from_components(bytes(long_key), {}, 1, ValueType::Value); },
       "keys can be 65535 bytes in length"},
      {"empty key", [&] { InternalValue::from_components(base::ByteView{}, {}, 1, ValueType::Value); },
       "key may not be empty"},
      {"empty key, oversized value",
       [&] { InternalValue::from_components(base::ByteView{}, oversized, 1, ValueType::Value); },
       "key may not be empty"},
      {"long key, oversized value",
       [&] { InternalValue::from_components(bytes(huge_key), oversized, 1, ValueType::Value); },
       "keys can be 65535 bytes in length"},
      {"oversized value", [&] { InternalValue::from_components(base::as_bytes("k"), oversized, 1, ValueType::Value); },
       "values can be 2^32 bytes in length"},
      {"InternalKey alone takes an empty key", [&] { InternalKey(Slice(), 1, ValueType::Tombstone); }, "<no stop>"},
      {"InternalKey refuses a long key", [&] { InternalKey(Slice(long_key), 1, ValueType::Value); },
       "keys can be 65535 bytes in length"},
      {"InternalValue::new: empty key", [&] { InternalValue(InternalKey(Slice(), 1, ValueType::Value), Slice("v")); },
       "key may not be empty"},
      {"from slices: empty key", [&] { InternalValue::from_components(Slice(), Slice("v"), 1, ValueType::Value); },
       "key may not be empty"},
      {"from slices: long key", [&] { InternalValue::from_components(Slice(long_key), Slice(), 1, ValueType::Value); },
       "keys can be 65535 bytes in length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "<no stop>" is what `stop_message` gives for a call that returns normally.
    EXPECT_EQ(stop_message(c.build), c.stop);
  }
}

TEST(InternalValue, Accessors) {
  auto v = InternalValue::from_components(base::as_bytes("key"), base::as_bytes("value"), 42, ValueType::Indirection);
  EXPECT_EQ(v.user_key(), "key");
  EXPECT_EQ(v.value, "value");
  EXPECT_EQ(v.seqno(), 42u);
  EXPECT_EQ(v.value_type(), ValueType::Indirection);
  EXPECT_FALSE(v.is_tombstone());
  InternalValue t(InternalKey(Slice("key"), 7, ValueType::WeakTombstone), Slice());
  EXPECT_TRUE(t.is_tombstone());
  EXPECT_TRUE(t.value.empty());
}

TEST(InternalKey, Order) {
  auto k = [](std::string_view key, uint64_t seqno, ValueType t = ValueType::Value) {
    return InternalKey(Slice(key), seqno, t);
  };
  // Same key and number, different types: equal.
  EXPECT_EQ(k("a", 5, ValueType::Value) <=> k("a", 5, ValueType::Tombstone), std::strong_ordering::equal);
  // Equality has to ignore the type just as the ordering does, or two keys could be unequal with
  // neither sorting before the other.
  EXPECT_EQ(k("a", 5, ValueType::Value), k("a", 5, ValueType::Tombstone));
  // Newest first within one key.
  EXPECT_LT(k("a", 9), k("a", 3));
  // Keys first: a prefix before its extensions, "ab" before "b".
  EXPECT_LT(k("a", 0), k("ab", 100));
  // The sequence number counts only when the keys are equal: 100 would sort before 0 within one
  // key, yet "ab" still comes first.
  EXPECT_LT(k("ab", 0), k("b", 100));

  std::vector<InternalKey> keys = {k("b", 1), k("a", 3), k("ab", 2), k("a", 9), k("b", 8)};
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& key : keys) got.push_back({std::string(key.user_key.chars()), key.seqno});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"a", 9}, {"a", 3}, {"ab", 2}, {"b", 8}, {"b", 1}}));
  // A search for (key, S - 1) lands on the newest version older than S.
  auto at = std::lower_bound(keys.begin(), keys.end(), k("a", 8 - 1));
  // With S = 8 the search key is "a" at 7. "a" at 9 sorts before it, so the search lands on "a" at
  // 3. S must be at least 1, since 0 - 1 wraps around to the largest number.
  EXPECT_EQ(at->seqno, 3u);
}

// The comparison is strict, so a write at 5 is hidden from a read at 5 and first seen by a read at
// 6.
TEST(Snapshot, ReadsSeeOnlyOlderWrites) {
  EXPECT_FALSE(seqno_visible(0, 0));  // a read at 0 sees nothing
  EXPECT_TRUE(seqno_visible(0, 1));
  EXPECT_FALSE(seqno_visible(5, 5));
  EXPECT_TRUE(seqno_visible(4, 5));
  EXPECT_TRUE(seqno_visible(kMaxSeqno - 1, kMaxSeqno));
}

// `next` returns the current number and then adds one, so after handing out 10 and 11 the counter
// stands at 12.
TEST(SequenceNumberCounter, Operations) {
  SequenceNumberCounter c(10);
  SequenceNumberCounter same = c;  // one counter
  EXPECT_EQ(c.next(), 10u);
  EXPECT_EQ(same.next(), 11u);
  EXPECT_EQ(c.get(), 12u);
  c.fetch_max(5);
  EXPECT_EQ(same.get(), 12u);  // never lowered
  c.fetch_max(20);
  EXPECT_EQ(same.get(), 20u);
  // Unlike `fetch_max`, `set` can lower the counter, and the other copy sees that too.
  same.set(3);
  EXPECT_EQ(c.get(), 3u);

  SequenceNumberCounter last(kMaxSeqno);
  EXPECT_EQ(last.next(), kMaxSeqno);
  // The stop comes after the increment. The first call moved the counter to kMaxSeqno + 1 and this
  // one to kMaxSeqno + 2, so later calls find it past the limit as well.
  EXPECT_EQ(stop_message([&] { last.next(); }), "Ran out of sequence numbers");
  EXPECT_EQ(last.get(), kMaxSeqno + 2);  // incremented all the same
}

}  // namespace value_test
}  // namespace tavek::tree
