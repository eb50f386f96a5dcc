/*
 * Checks how a key prefix, or a bound on user keys, becomes the range that a read covers. Prefix
 * results are compared as hex bytes, internal-key results as their display form of user key, seqno
 * and type. Both go through a text overload, so the kind of each bound is compared along with its
 * value.
 */
#include "tavek/tree/read/key_bounds.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/stop_testing.h"

namespace tavek::tree::read {
namespace read_key_bounds_test {

std::string hex(const Slice& s) {
  std::string out;
  for (uint8_t b : s.view()) out += fmt::format("{:02X}", b);
  return out;
}

std::string text(const Bound<Slice>& b) {
  using K = Bound<Slice>::Kind;
  switch (b.kind) {
    case K::Included: return "Included " + hex(b.value);
    case K::Excluded: return "Excluded " + hex(b.value);
    case K::Unbounded: return "Unbounded";
  }
  return "?";
}

TEST(PrefixToRange, Examples) {
  struct Case {
    std::string prefix;
    std::string lower, upper;
  };
  // The upper end is the prefix with its last byte raised by one. A trailing FF cannot be raised,
  // so it is dropped and the byte before it goes up: 61 FF gives 62, 01 FE FF gives 01 FF. A
  // prefix that is empty or all FF leaves no upper end.
  const Case cases[] = {
      {"", "Unbounded", "Unbounded"},
      {"ab", "Included 6162", "Excluded 6163"},
      {"a\xff", "Included 61FF", "Excluded 62"},
      {"a\xff\xff", "Included 61FFFF", "Excluded 62"},
      {"\xff\xff", "Included FFFF", "Unbounded"},
      {"\xff", "Included FF", "Unbounded"},
      {std::string("a\0", 2), "Included 6100", "Excluded 6101"},
      {"\x01\xfe\xff", "Included 01FEFF", "Excluded 01FF"},
  };
  for (const auto& c : cases) {
    const KeyBounds r = prefix_to_range(base::as_bytes(c.prefix));
    EXPECT_EQ(text(r.lower), c.lower) << hex(Slice(c.prefix));
    EXPECT_EQ(text(r.upper), c.upper) << hex(Slice(c.prefix));
  }
}

std::string text(const Bound<InternalKey>& b) {
  using K = Bound<InternalKey>::Kind;
  switch (b.kind) {
    case K::Included: return "Included " + b.value.display();
    case K::Excluded: return "Excluded " + b.value.display();
    case K::Unbounded: return "Unbounded";
  }
  return "?";
}

// Bounds over InternalKeys place an included key's every version inside, an excluded one's
// outside.
TEST(InternalKeyBounds, FromUserKeyBounds) {
  const Bound<Slice> included = Bound<Slice>::included(Slice("k"));
  const Bound<Slice> excluded = Bound<Slice>::excluded(Slice("k"));
  const Bound<Slice> open = Bound<Slice>::unbounded();
  // 107 is the byte of k. Versions of a key sort by falling seqno, so the largest uint64_t stands
  // ahead of them and 0 behind.
  EXPECT_EQ(text(internal_lower_bound(included)), "Included Slice([107]):18446744073709551615:T");
  EXPECT_EQ(text(internal_lower_bound(excluded)), "Excluded Slice([107]):0:T");
  EXPECT_EQ(text(internal_lower_bound(open)), "Unbounded");
  EXPECT_EQ(text(internal_upper_bound(included)), "Included Slice([107]):0:V");
  EXPECT_EQ(text(internal_upper_bound(excluded)), "Excluded Slice([107]):18446744073709551615:V");
  EXPECT_EQ(text(internal_upper_bound(open)), "Unbounded");

  // A key of the greatest length keeps all its bytes; one byte more stops.
  const std::string longest(65535, 'k');
  EXPECT_EQ(internal_lower_bound(Bound<Slice>::included(Slice(longest))).value.user_key.size(), 65535u);
  EXPECT_EQ(stop_message([] { internal_upper_bound(Bound<Slice>::excluded(Slice(std::string(65536, 'k')))); }),
            "keys can be 65535 bytes in length");
}

}  // namespace read_key_bounds_test
}  // namespace tavek::tree::read
