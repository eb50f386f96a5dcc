#include "base/unicode_upper.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace unicode_upper_test {

// Expected texts are what Python's str.upper returns for the same inputs.
TEST(UnicodeUpper, MatchesPythonStrUpper) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"a.b", "A.B"},
      {".5", ".5"},
      {"Hello World", "HELLO WORLD"},
      {"stra\u00dfe", "STRASSE"},                       // one code point becomes two
      {"\u1e9e", "\u1e9e"},                             // capital sharp s stays
      {"\u0149", "\u02bcN"},                            // n preceded by apostrophe
      {"\u0390", "\u0399\u0308\u0301"},                 // one becomes three
      {"\u1fb3", "\u0391\u0399"},                       // alpha with ypogegrammeni
      {"\u01c6", "\u01c4"},                             // digraph dz with caron
      {"\u00ff", "\u0178"},                             // two bytes become two bytes
      {"\u0131", "I"},                                  // dotless i shrinks to one byte
      {"\uff41", "\uff21"},                             // full-width a
      {"\U00010428", "\U00010400"},                     // Deseret, four-byte sequences
      {"\u03c2\u03c3", "\u03a3\u03a3"},                 // both sigmas
      {"\u4e2d\u6587", "\u4e2d\u6587"},                 // uncased
      {"\u2c65", "\u023a"},                             // three bytes become two
  };
  for (const Case& c : cases) EXPECT_EQ(to_upper_full(c.in), c.out) << c.in;
}

TEST(UnicodeUpper, CopiesMalformedBytesUnchanged) {
  EXPECT_EQ(to_upper_full(std::string("a\xff" "b", 3)), std::string("A\xff" "B", 3));
  EXPECT_EQ(to_upper_full(std::string("\xc3", 1)), std::string("\xc3", 1));  // truncated
  EXPECT_EQ(to_upper_full(std::string("\xed\xa0\x80z", 4)), std::string("\xed\xa0\x80Z", 4));  // surrogate
}

TEST(UnicodeUpper, UpperCasingTwiceChangesNothing) {
  for (const char* s : {"stra\u00dfe", "\u0390", "\u1fb3x", "\u0149"})
    EXPECT_EQ(to_upper_full(to_upper_full(s)), to_upper_full(s)) << s;
}

}  // namespace unicode_upper_test
}  // namespace base
