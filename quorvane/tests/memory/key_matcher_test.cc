/*
 * Tests three ways of selecting keys: by exact bytes, by leading bytes, and by a pattern whose
 * zero bytes match anything. Direct calls first fix what each matcher accepts. A helper then
 * writes keys to an in-memory store, commits them, scans with a matcher and returns the keys
 * visited. The scan tests rely on byte order, because a walk ends at the first key its matcher
 * rejects, even if a later one would match.
 */
#include "quorvane/memory/key_matcher.h"

#include <gtest/gtest.h>

#include "base/testing/text_testing.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "quorvane/memory/in_memory.h"

namespace quorvane::memory {
namespace memory_key_matcher_test {

using testing::RecordingSink;

// Bytes 4-5 and 8-9, counted from 0, are zero and accept any value; the other six must be equal.
// FE DC and BA 98 therefore fit the gaps, while 45 68 in place of 45 67 is a mismatch.
const char* kPattern = "38 6D 01 23 00 00 45 67 00 00";

TEST(KeyMatcher, MatchesTable) {
  ExactKey exact(hex("38 6D 01"));
  KeyPrefix prefix(hex("38 6D"));
  MaskedKey masked(hex(kPattern));
  struct Case {
    const KeyMatcher* m;
    const char* key;
    bool matches;
  };
  const Case cases[] = {
      {&exact, "38 6D 01", true},
      {&exact, "38 6D 01 00", false},  // longer
      {&exact, "38 6D", false},
      {&prefix, "38 6D", true},
      {&prefix, "38 6D 00 FF", true},
      {&prefix, "38", false},
      {&prefix, "38 6E", false},
      {&masked, "38 6D 01 23 FE DC 45 67 BA 98", true},
      {&masked, "38 6D 01 23 FE DC 45 67 BA 98 11 22", true},  // longer keys too
      {&masked, "38 6D 01 23 FE DC 45 68 BA 98", false},
      {&masked, "38 6D 01 23 FE DC 45 67 BA", false},  // shorter than the pattern
  };
  for (const Case& c : cases) EXPECT_EQ(c.m->matches(hex(c.key)), c.matches) << c.key;

  // The prefix stops at the first zero byte, so the fixed 45 67 after the gap is not part of it
  // and is checked only by matching.
  EXPECT_EQ(base::to_hex(masked.prefix()), "386d0123");
  EXPECT_EQ(base::to_hex(masked.seek_key()), "386d0123");
  EXPECT_EQ(base::to_hex(prefix.seek_key()), "386d");
  EXPECT_EQ(base::to_hex(*exact.exact_key()), "386d01");
  EXPECT_FALSE(prefix.exact_key().has_value());
  EXPECT_FALSE(masked.exact_key().has_value());
  for (const KeyMatcher* m : {static_cast<const KeyMatcher*>(&exact), static_cast<const KeyMatcher*>(&prefix),
                              static_cast<const KeyMatcher*>(&masked)})
    EXPECT_TRUE(m->stops_at_mismatch());
  // A pattern starting with zero has an empty prefix; one without zero is all prefix.
  EXPECT_TRUE(MaskedKey(hex("00 6D")).prefix().empty());
  EXPECT_EQ(MaskedKey(hex("38 6D")).prefix().size(), 2u);
}

// Walks over a store holding `keys` (all live) with `matcher`; the keys visited, as hex.
std::vector<std::string> walk(const std::vector<const char*>& keys, const KeyMatcher& matcher) {
  InMemorySubstrate store(hv::Model::MODEL_64K_8BIT, 0, 0);
  {
    // The inner scope ends the write view before the read view is opened, and the commit comes
    // first so that the scan sees the keys.
    auto v = testing::write_view(store);
    for (const char* k : keys) EXPECT_TRUE(v->set(hex(k), {}, 0).ok());
    EXPECT_TRUE(v->commit().ok());
  }
  auto v = testing::read_view(store);
  RecordingSink sink(false);
  EXPECT_TRUE(v->scan_prefix(matcher, sink).ok());
  std::vector<std::string> out;
  for (const ScanEntry& e : sink.entries) out.push_back(base::to_hex(e.key));
  return out;
}

TEST(KeyMatcher, MaskedWalkEndsAtFirstRejectedKey) {
  // The second key shares the prefix 38 6D 01 23 but has 99 99 where the pattern needs 45 67, so
  // it is inside the scanned range and still rejected.
  const std::vector<const char*> cells = {"38 6D 01 23 FE DC 45 67 BA 98", "38 6D 01 23 FF 00 99 99 00 01",
                                          "38 6D 01 23 FF 01 45 67 00 02"};
  // The third matches too, but the walk ended at the second.
  EXPECT_EQ(walk(cells, MaskedKey(hex(kPattern))), std::vector<std::string>{"386d0123fedc4567ba98"});
}

TEST(KeyMatcher, ExactWalkEndsAtLongerKey) {
  const std::vector<const char*> cells = {"38 6D 01", "38 6D 01 00", "38 6D 01 00 01", "38 6D 02"};
  EXPECT_EQ(walk(cells, ExactKey(hex("38 6D 01"))), std::vector<std::string>{"386d01"});
  EXPECT_EQ(walk(cells, ExactKey(hex("38 6D 01 00"))), std::vector<std::string>{"386d0100"});
  // 38 6D itself is not stored, and the keys that begin with it are longer, so none is an exact
  // match.
  EXPECT_TRUE(walk(cells, ExactKey(hex("38 6D"))).empty());
  // A prefix never rejects a key inside its own range.
  EXPECT_EQ(walk(cells, KeyPrefix(hex("38 6D 01"))),
            (std::vector<std::string>{"386d01", "386d0100", "386d010001"}));
}

}  // namespace memory_key_matcher_test
}  // namespace quorvane::memory
