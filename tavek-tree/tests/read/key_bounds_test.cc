#include "tavek/tree/read/key_bounds.h"

#include <gtest/gtest.h>

#include <string>

namespace tavek::tree::read {
namespace {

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

}  // namespace
}  // namespace tavek::tree::read
