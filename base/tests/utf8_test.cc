#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace utf8_test {

TEST(Utf8, AcceptsWellFormed) {
  const std::vector<std::string> good = {
      "",
      "plain ascii, long enough for the eight-byte step",
      "\xC2\x80",                  // U+0080
      "\xDF\xBF",                  // U+07FF
      "\xE0\xA0\x80",              // U+0800
      "\xED\x9F\xBF",              // U+D7FF, below the surrogates
      "\xEE\x80\x80",              // U+E000, above them
      "\xEF\xBF\xBF",              // U+FFFF
      "\xF0\x90\x80\x80",          // U+10000
      "\xF4\x8F\xBF\xBF",          // U+10FFFF
      "\xE2\xAC\x85\xEF\xB8\x8F",  // U+2B05 U+FE0F
      "abcdefgh\xF0\x9F\x8D\xA1ijklmnop",
  };
  for (const auto& s : good) EXPECT_TRUE(is_valid_utf8(s)) << to_hex(as_bytes(s));
}

TEST(Utf8, RejectsMalformed) {
  const std::vector<std::string> bad = {
      "\x80",              // continuation without lead
      "\xBF",              //
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x9F\xBF",      // overlong three-byte
      "\xED\xA0\x80",      // surrogate U+D800
      "\xED\xBF\xBF",      // surrogate U+DFFF
      "\xF0\x8F\xBF\xBF",  // overlong four-byte
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // invalid lead
      "\xFF",              //
      "\xC2",              // truncated
      "\xE2\xAC",          // truncated
      "\xF0\x9F\x8D",      // truncated
      "\xC2\x41",          // bad continuation
      "\xE2\x41\x85",      //
      "abcdefgh\xFFijklmnop",
      std::string("ab\0c\xC0", 5),
  };
  for (const auto& s : bad) EXPECT_FALSE(is_valid_utf8(s)) << to_hex(as_bytes(s));
  EXPECT_TRUE(is_valid_utf8(std::string("ab\0c", 4)));  // NUL is a valid character
}

}  // namespace utf8_test
}  // namespace base

namespace base {
namespace utf8_test {

TEST(Utf8, DecodesOneCodePoint) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t length;
  };
  const Case good[] = {
      {"A", U'A', 1},       {"\xC2\x80rest", 0x80, 2},   {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3}, {"\xEF\xBF\xBF", 0xFFFF, 3}, {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
  };
  for (const Case& c : good) {
    auto d = decode_utf8(as_bytes(c.in));
    ASSERT_TRUE(d) << to_hex(as_bytes(c.in));
    EXPECT_EQ(d->code_point, c.cp);
    EXPECT_EQ(d->length, c.length);
  }
  const std::string bad[] = {"", "\x80", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82",
                             "\xF5\x80\x80\x80", "\xC2\x41"};
  for (const std::string& b : bad) EXPECT_FALSE(decode_utf8(as_bytes(b))) << to_hex(as_bytes(b));
}

// Every length boundary encodes to the bytes that decode back to it.
TEST(Utf8, AppendsTheEncodingOfOneCodePoint) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x0, std::string("\0", 1)}, {0x7F, "\x7F"},        {0x80, "\xC2\x80"},           {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},   {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    std::string out = "x";
    append_utf8(out, cp);
    EXPECT_EQ(out, "x" + bytes) << std::hex << uint32_t(cp);
    auto d = decode_utf8(as_bytes(bytes));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->code_point, cp);
  }
}

TEST(Utf8, LossyFormReplacesEachMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"v12", "v12"},
      {"caf\xC3\xA9 \xF0\x9F\x8D\x95", "caf\xC3\xA9 \xF0\x9F\x8D\x95"},
      {"7\xFF", "7" + r},
      // A truncated sequence is one replacement; a byte that cannot continue it starts afresh.
      {"\xF0\x9F\x8D", r},
      {"\xE2\x41\x85", r + "A" + r},
      // Overlong and surrogate leads stop at their first byte.
      {"\xC0\x80", r + r},
      {"\xED\xA0\x80", r + r + r},
      // The example of the Unicode standard's substitution practice.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << to_hex(as_bytes(c.in));
}

}  // namespace utf8_test
}  // namespace base
