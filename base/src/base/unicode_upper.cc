/*
 * Upper-cases UTF-8 text in one pass, since no mapping depends on neighbouring code points. A
 * decoded code point is tried in the multi-code-point table, then in the single one, and its own
 * bytes are copied when neither has it.
 */
#include "base/unicode_upper.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace base {
namespace {

struct UpperSingle {
  char32_t from, to;
};
struct UpperMulti {
  char32_t from;
  uint8_t n;
  char32_t to[3];
};

#include "base/unicode_upper_tables.inc"

template <typename Entry, size_t N>
const Entry* find_entry(const Entry (&table)[N], char32_t c) {
  // The table must be sorted by ascending from; the search stops at the first entry not below c,
  // which may belong to a larger code point.
  const Entry* it = std::lower_bound(table, table + N, c, [](const Entry& e, char32_t v) { return e.from < v; });
  return it != table + N && it->from == c ? it : nullptr;
}

}  // namespace

std::string to_upper_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t p = 0; p < text.size();) {
    auto d = decode_utf8(as_bytes(text.substr(p)));
    if (!d) {
      out += text[p++];
      continue;
    }
    if (const UpperMulti* m = find_entry(kUpperMulti, d->code_point)) {
      for (uint8_t k = 0; k < m->n; ++k) append_utf8(out, m->to[k]);
    } else if (const UpperSingle* s = find_entry(kUpperSingle, d->code_point)) {
      append_utf8(out, s->to);
    } else {
      out.append(text.substr(p, d->length));
    }
    p += d->length;
  }
  return out;
}

}  // namespace base
