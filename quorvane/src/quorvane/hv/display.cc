/*
 * Writes seed records as text in two styles: a short display form led by glyphs, and a debug form
 * with named fields. Both append to the caller's string, and a Seed128 is shown by running the
 * Domain and Pod forms in turn between fixed text. The debug texts quote free text by walking it
 * one UTF-8 sequence at a time: the decoder decides how far each step moves, and a predicate
 * decides which characters appear as code points.
 */
#include "quorvane/hv/display.h"

#include <iterator>

#include <fmt/format.h>

namespace quorvane::hv {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kShortHashLead = "0x..";
constexpr std::string_view kUnlabelled = "?";

// Decodes one UTF-8 sequence at the front of `s`; returns the code point and its length, or
// U+FFFD and 1 for a byte that does not start a valid sequence.
std::pair<char32_t, size_t> decode_utf8(std::string_view s) {
  // Reads the front byte without a size check, so `s` must not be empty; the loop in append_quoted
  // ensures that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut off by the end of the text counts as one bad byte, and the bytes after it are
  // decoded afresh.
  if (s.size() < len) return {0xFFFD, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: E2 86 92 starts as 0x2, becomes 0x86, then 0x2192.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below the two-byte minimum 0x80), values past the end
  // of Unicode, and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

// Characters the quoted form escapes besides the named ones: C0 and C1 controls, DEL, and the
// invisible separators and format characters that would hide or reorder text.
bool needs_unicode_escape(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case 0x00AD:                                   // soft hyphen
    case 0x200B: case 0x200E: case 0x200F:         // zero-width space, direction marks
    case 0x2028: case 0x2029:                      // line and paragraph separators
    case 0x202A: case 0x202B: case 0x202C: case 0x202D: case 0x202E:
    case 0x2066: case 0x2067: case 0x2068: case 0x2069:
    case 0xFEFF:                                   // byte order mark
      return true;
    default:
      return false;
  }
}

void append_label_or_unknown(std::string& sink, std::optional<std::string_view> label) {
  sink.append(label ? *label : kUnlabelled);
}

}  // namespace

void append_short_hash(std::string& sink, uint64_t v) {
  sink.append(kShortHashLead);
  // Takes the four low nibbles from high to low, so leading zeros stay and higher bits are
  // dropped: 0x12345 gives 2345.
  for (int shift = 12; shift >= 0; shift -= 4) sink.push_back(kHexDigits[(v >> shift) & 0xF]);
}

void append_quoted(std::string& sink, std::string_view text) { append_quoted(sink, text, &needs_unicode_escape); }

void append_quoted(std::string& sink, std::string_view text, bool (*escape)(char32_t cp)) {
  sink.push_back('"');
  while (!text.empty()) {
    auto [cp, len] = decode_utf8(text);
    // The named escapes are matched first, so `escape` is not asked about them and cannot change
    // how they are written.
    switch (cp) {
      case '"': sink.append("\\\""); break;
      case '\\': sink.append("\\\\"); break;
      case '\t': sink.append("\\t"); break;
      case '\r': sink.append("\\r"); break;
      case '\n': sink.append("\\n"); break;
      case 0: sink.append("\\0"); break;
      default:
        // The length tells a failed decode from a genuine U+FFFD, which takes three bytes and is
        // left to `escape`.
        if ((cp == 0xFFFD && len == 1) || escape(cp)) {  // control, or an invalid byte
          fmt::format_to(std::back_inserter(sink), "\\u{{{:x}}}", uint32_t(cp));
        } else {
          sink.append(text.substr(0, len));
        }
    }
    // The decoder returns a length of at least 1 even for a bad byte, so the loop ends, and each
    // invalid byte gets its own escape.
    text.remove_prefix(len);
  }
  sink.push_back('"');
}

void display(std::string& sink, const Domain& d) {
  // The first field that is set wins: prefix, then name, then id. A domain with a name therefore
  // does not show its id.
  if (d.prefix != DomainPrefix::UNKNOWN) {
    const auto label = domain_prefix_glyph(d.prefix);
    sink.append(glyph::kNamedDomain);
    append_label_or_unknown(sink, label);
    // The name follows only a known label; an undeclared prefix shows the question mark alone,
    // even when a name is set.
    if (label && !d.name.empty()) sink.append(".").append(d.name);
  } else if (!d.name.empty()) {
    sink.append(glyph::kNamedDomain).append(d.name);
  } else if (d.id != 0) {
    sink.append(glyph::kNumericDomain);
    append_short_hash(sink, d.id);
  } else {
    sink.append("(d0)");
  }
}

void display(std::string& sink, const Pod& p) {
  // Same precedence as for a domain: a prewired value hides the word, and a word hides the seed
  // number.
  if (p.prewired != Prewired::UNKNOWN) {
    sink.append(glyph::kPrewiredPod);
    append_label_or_unknown(sink, prewired_glyph(p.prewired));
  } else if (!p.word.empty()) {
    sink.append(glyph::kWordPod).append(p.word);
  } else if (p.seed != 0) {
    sink.append(glyph::kNumericPod);
    append_short_hash(sink, p.seed);
  } else {
    sink.append("(p0)");
  }
}

void display(std::string& sink, const Seed128& s) {
  sink.append("Seed{");
  display(sink, s.domain);
  sink.append(", ");
  display(sink, s.pod);
  sink.append("}");
}

namespace {

template <typename E>
void append_enum(std::string& sink, E value, std::optional<std::string_view> name) {
  if (name)
    sink.append(*name);
  else
    fmt::format_to(std::back_inserter(sink), "{}", static_cast<int32_t>(value));
}

}  // namespace

void debug_text(std::string& sink, const Domain& d) {
  fmt::format_to(std::back_inserter(sink), "Domain {{ id: {}, prefix: ", d.id);
  append_enum(sink, d.prefix, domain_prefix_text_name(d.prefix));
  sink.append(", name: ");
  append_quoted(sink, d.name);
  sink.append(" }");
}

void debug_text(std::string& sink, const Pod& p) {
  fmt::format_to(std::back_inserter(sink), "Pod {{ seed: {}, prewired: ", p.seed);
  append_enum(sink, p.prewired, prewired_text_name(p.prewired));
  sink.append(", word: ");
  append_quoted(sink, p.word);
  sink.append(" }");
}

}  // namespace quorvane::hv
