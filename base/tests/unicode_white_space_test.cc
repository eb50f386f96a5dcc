#include "base/unicode_white_space.h"

#include <gtest/gtest.h>

namespace base {
namespace unicode_white_space_test {

TEST(UnicodeWhiteSpace, ExactlyTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << uint32_t(c);
  // Separators by other definitions that are not White_Space: the information separators that
  // Python's str.isspace takes, the former Mongolian vowel separator, zero-width characters.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1C, 0x1D, 0x1E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x200B, 0x200C,
                     0x2027, 0x202A, 0x2060, 0xFEFF, 0x2FFF, 0x3001, 0x10FFFF})
    EXPECT_FALSE(is_white_space(c)) << std::hex << uint32_t(c);
  EXPECT_FALSE(is_white_space('('));
  EXPECT_FALSE(is_white_space('a'));
}

}  // namespace unicode_white_space_test
}  // namespace base
