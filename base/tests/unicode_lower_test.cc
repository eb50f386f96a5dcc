#include "base/unicode_lower.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace unicode_lower_test {

// Expected texts are what Python's str.lower returns for the same inputs.
TEST(UnicodeLower, MatchesPythonStrLower) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"123", "123"},
      {"The", "the"},
      {"HELLO World", "hello world"},
      {"Stra\u00dfe", "stra\u00dfe"},
      {"\u1e9e", "\u00df"},                    // capital sharp s
      {"\u01c5", "\u01c6"},                    // title-case digraph
      {"\uff21", "\uff41"},                    // full-width A
      {"\U00010400", "\U00010428"},            // Deseret, four-byte sequences
      {"\u0130stanbul", "i\u0307stanbul"},     // one code point becomes two
      // Capital sigma: final after a cased letter with no cased letter following.
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"\u03a3\u0391", "\u03c3\u03b1"},
      {"\u03a3", "\u03c3"},                    // nothing cased before it
      {"\u03a3\u03a3", "\u03c3\u03c2"},
      {"A\u03a3.", "a\u03c2."},                // '.' is case-ignorable
      {"A\u03a3.B", "a\u03c3.b"},
      {"A\u03a3\u0301", "a\u03c2\u0301"},      // combining mark after
      {"A\u0301\u03a3", "a\u0301\u03c2"},      // combining mark before
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(UnicodeLower, CopiesMalformedBytesUnchanged) {
  EXPECT_EQ(to_lower_full(std::string("A\xff" "B", 3)), std::string("a\xff" "b", 3));
  EXPECT_EQ(to_lower_full(std::string("\xce", 1)), std::string("\xce", 1));       // truncated
  EXPECT_EQ(to_lower_full(std::string("\xed\xa0\x80", 3)), std::string("\xed\xa0\x80", 3));  // surrogate
  // A stray byte is neither cased nor ignorable: the sigma before it is final.
  EXPECT_EQ(to_lower_full(std::string("A\xce\xa3\xff", 4)), std::string("a\xcf\x82\xff", 4));
}

}  // namespace unicode_lower_test
}  // namespace base
