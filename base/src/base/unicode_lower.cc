/*
 * Lower-cases UTF-8 text in two passes: the first splits it into units, the second maps each unit
 * and appends the result. The units are kept in a vector because the form of a capital sigma
 * depends on code points on both sides of it. Other code points are looked up in the
 * multi-code-point table, then in the single one; both must be sorted by ascending source for the
 * binary searches to work.
 */
#include "base/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/code_ranges.h"
#include "base/utf8.h"

namespace base {
namespace {

struct LowerSingle {
  char32_t from, to;
};
struct LowerMulti {
  char32_t from;
  uint8_t n;
  char32_t to[3];
};

#include "base/unicode_lower_tables.inc"

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;
// Lies above U+10FFFF, so it can't collide with a decoded code point.
constexpr char32_t kNotDecoded = 0xFFFFFFFF;  // a byte outside well-formed UTF-8

bool is_case_ignorable(char32_t c) { return in_code_ranges(kCaseIgnorable, c); }
bool is_cased(char32_t c) { return in_code_ranges(kCased, c); }

// One decoded unit: a code point with the bytes it came from, or a single stray byte.
struct Unit {
  char32_t cp;
  size_t begin, end;
};

// Decodes one unit at `p`; a malformed sequence yields its first byte alone.
Unit decode_at(std::string_view s, size_t p) {
  auto d = decode_utf8(as_bytes(s.substr(p)));
  if (!d) return {kNotDecoded, p, p + 1};
  return {d->code_point, p, p + d->length};
}

// The final-sigma context of the capital sigma at units[i].
bool is_final_sigma(const std::vector<Unit>& units, size_t i) {
  // Looks back, then ahead, past case-ignorable units. For alpha, sigma at the end of the text, j
  // stays 1 and k reaches the size, so the sigma is final; a sigma with nothing cased before it is
  // not.
  size_t j = i;
  while (j > 0 && is_case_ignorable(units[j - 1].cp)) --j;
  if (j == 0 || !is_cased(units[j - 1].cp)) return false;
  size_t k = i + 1;
  while (k < units.size() && is_case_ignorable(units[k].cp)) ++k;
  return k == units.size() || !is_cased(units[k].cp);
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  std::vector<Unit> units;
  // A unit covers at least one byte, so this is enough for every unit.
  units.reserve(text.size());
  for (size_t p = 0; p < text.size();) {
    units.push_back(decode_at(text, p));
    p = units.back().end;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (u.cp == kNotDecoded) {
      out += text[u.begin];
    } else if (u.cp == kCapitalSigma) {
      append_utf8(out, is_final_sigma(units, i) ? kFinalSigma : kSmallSigma);
    } else if (auto m = std::lower_bound(std::begin(kLowerMulti), std::end(kLowerMulti), u.cp,
                                         [](const LowerMulti& e, char32_t v) { return e.from < v; });
               m != std::end(kLowerMulti) && m->from == u.cp) {
      for (uint8_t k = 0; k < m->n; ++k) append_utf8(out, m->to[k]);
    } else if (auto s = std::lower_bound(std::begin(kLowerSingle), std::end(kLowerSingle), u.cp,
                                         [](const LowerSingle& e, char32_t v) { return e.from < v; });
               s != std::end(kLowerSingle) && s->from == u.cp) {
      append_utf8(out, s->to);
    } else {
      // No mapping: the source bytes are copied as they stand.
      out.append(text.substr(u.begin, u.end - u.begin));
    }
  }
  return out;
}

}  // namespace base
