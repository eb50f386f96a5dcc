// Test helpers shared by the GoogleTest suites: bytes and texts written out independently of
// the code under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.h"

// The UTF-8 encoding of the code points, written out here so glyph bytes are checked
// against an independent encoder.
inline std::string utf8(std::initializer_list<char32_t> cps) {
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Bytes from hexadecimal text; blanks between bytes are skipped ("0a 01 ff").
inline base::Bytes hex(std::string_view s) {
  base::Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(nib(s[i]) * 16 + nib(s[i + 1])));
    i += 2;
  }
  return out;
}
