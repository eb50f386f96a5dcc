// Display texts: the short one-line forms (glyphs, names, abbreviated hashes) that values show
// in a console or a log, and the debug texts of the seed records.
//
// Every form appends its pieces to a text sink (a std::string); appending cannot fail. Forms
// of further kinds add their own overloads of `display` beside these, using the shared glyphs
// and rules below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvane/hv/seed.h"

namespace quorvane::hv {

// The glyphs of the display forms, as exact UTF-8 bytes.
namespace glyph {
inline constexpr std::string_view kBareCore = "\xF0\x9F\x8D\xA1";       // 🍡 U+1F361
inline constexpr std::string_view kSparkle = "\xE2\x9C\xA8";            // ✨ U+2728
inline constexpr std::string_view kKnot = "\xF0\x9F\xAA\xA2";           // 🪢 U+1FAA2
inline constexpr std::string_view kParcel = "\xF0\x9F\x8E\x81";         // 🎁 U+1F381
inline constexpr std::string_view kSet = "\xF0\x9F\xAB\xA7";            // 🫧 U+1FAE7
inline constexpr std::string_view kSequence = "\xF0\x9F\x93\xBF";       // 📿 U+1F4FF
inline constexpr std::string_view kOctopus = "\xF0\x9F\x90\x99";        // 🐙 U+1F419
inline constexpr std::string_view kDart = "\xF0\x9F\x8E\xAF";           // 🎯 U+1F3AF
inline constexpr std::string_view kIdentityDart = "\xF0\x9D\x9F\x99";   // 𝟙 U+1D7D9
inline constexpr std::string_view kDartArrow = "\xE2\x86\x92";          // → U+2192
inline constexpr std::string_view kCyclone = "\xF0\x9F\x8C\x80";        // 🌀 U+1F300
inline constexpr std::string_view kLearner = "\xF0\x9F\x92\xAB";        // 💫 U+1F4AB
inline constexpr std::string_view kLearnerHash = "\xF0\x9F\x93\x9D";    // 📝 U+1F4DD
inline constexpr std::string_view kExponent = "\xF0\x9F\x92\xAA";       // 💪 U+1F4AA
inline constexpr std::string_view kSequenceStart = "\xF0\x9F\x8F\x81";  // 🏁 U+1F3C1
inline constexpr std::string_view kNamedDomain = "\xF0\x9F\x94\x97";    // 🔗 U+1F517
inline constexpr std::string_view kNumericDomain = "\xF0\x9F\x8C\x90";  // 🌐 U+1F310
inline constexpr std::string_view kPrewiredPod = "\xF0\x9F\x8D\x80";    // 🍀 U+1F340
inline constexpr std::string_view kWordPod = "\xF0\x9F\x8C\xB1";        // 🌱 U+1F331
inline constexpr std::string_view kNumericPod = "\xF0\x9F\xAB\x9B";     // 🫛 U+1FADB
}  // namespace glyph

// "0x.." then the low 16 bits of v as exactly four lower-case hex digits (0x7 -> "0x..0007").
void append_short_hash(std::string& sink, uint64_t v);

// The quoted form of a text: between double quotes; '"', '\\', tab, CR, LF and NUL written as
// \" \\ \t \r \n \0; other control and invisible format characters as \u{hex} (a byte
// that is not valid UTF-8 as \u{fffd}); every other character as itself.
void append_quoted(std::string& sink, std::string_view text);
// The same with `escape` choosing the other characters written as \u{hex} in place of the
// control and invisible format characters (a byte that is not valid UTF-8 still is \u{fffd}).
// `escape` may throw; the sink then holds what was written so far.
void append_quoted(std::string& sink, std::string_view text, bool (*escape)(char32_t cp));

// Display forms: "🔗λ.sym", "🔗animals", "🌐0x..abcd", "(d0)"; "🍀🫧", "🌱cat", "🫛0x..0000",
// "(p0)"; "Seed{(d0), 🌱w}". An undeclared prefix or prewired value shows "?".
void display(std::string& sink, const Domain& d);
void display(std::string& sink, const Pod& p);
void display(std::string& sink, const Seed128& s);

// The display form as a new string.
template <typename T>
std::string to_display(const T& value) {
  std::string s;
  display(s, value);
  return s;
}

// Debug texts: `Domain { id: 7, prefix: Lisp, name: "sym" }`, `Pod { seed: 0, prewired:
// SetMarker, word: "" }`. Enum values by their text names; an undeclared value as its number.
void debug_text(std::string& sink, const Domain& d);
void debug_text(std::string& sink, const Pod& p);

template <typename T>
std::string to_debug_text(const T& value) {
  std::string s;
  debug_text(s, value);
  return s;
}

}  // namespace quorvane::hv
