/*
 * Pins the exact text that values, domains, pods and seeds print as. Expected strings are mostly
 * assembled from code points with utf8, so a wrong or missing variation selector shows up as a
 * byte difference. The short display forms pick one field by precedence and may lose information,
 * while the debug texts spell out every field. Both the low-level helpers that append to a string
 * and the functions that return a new one are covered.
 */
#include "quorvane/hv/display.h"

#include <gtest/gtest.h>

#include "base/testing/text_testing.h"

#include <vector>

#include "quorvane/hv/sparse_segmented.h"

#include <climits>

namespace quorvane::hv {
namespace hv_display_test {

// Each glyph has to be the UTF-8 form of exactly one code point, with no variation selector after
// it. A failure prints the expected code point in hex.
TEST(Display, GlyphTable) {
  struct Row {
    std::string_view glyph;
    char32_t cp;
  };
  const Row rows[] = {
      {glyph::kBareCore, 0x1F361},     {glyph::kSparkle, 0x2728},       {glyph::kKnot, 0x1FAA2},
      {glyph::kParcel, 0x1F381},       {glyph::kSet, 0x1FAE7},          {glyph::kSequence, 0x1F4FF},
      {glyph::kOctopus, 0x1F419},      {glyph::kDart, 0x1F3AF},         {glyph::kIdentityDart, 0x1D7D9},
      {glyph::kDartArrow, 0x2192},     {glyph::kCyclone, 0x1F300},      {glyph::kLearner, 0x1F4AB},
      {glyph::kLearnerHash, 0x1F4DD},  {glyph::kExponent, 0x1F4AA},     {glyph::kSequenceStart, 0x1F3C1},
      {glyph::kNamedDomain, 0x1F517},  {glyph::kNumericDomain, 0x1F310}, {glyph::kPrewiredPod, 0x1F340},
      {glyph::kWordPod, 0x1F331},      {glyph::kNumericPod, 0x1FADB},
  };
  for (const auto& r : rows) EXPECT_EQ(r.glyph, utf8({r.cp})) << std::hex << uint32_t(r.cp);
}

// Only the low 16 bits are shown, as four lowercase hex digits padded with zeros. 0 and 0x10000
// therefore print alike, so the text is a reading aid and not a key.
TEST(Display, ShortHash) {
  struct Row {
    uint64_t v;
    std::string_view text;
  };
  const Row rows[] = {
      {0xBEEF, "0x..beef"}, {0x7, "0x..0007"}, {0, "0x..0000"}, {0x10000, "0x..0000"},
      {0xFFFFFFFFFFFF1A60, "0x..1a60"}, {0x34C0D99CF5A71A60, "0x..1a60"}, {0xABCD, "0x..abcd"},
  };
  for (const auto& r : rows) {
    std::string s;
    append_short_hash(s, r.v);
    EXPECT_EQ(s, r.text);
  }
}

TEST(Display, BareCoreShowsTheLowBitsOfItsHash) {
  // Cores searched for their stable hash: the form shows its low 16 bits, zero-padded.
  const Model m = Model::MODEL_64K_8BIT;
  // Tries one core after another until the low 16 bits of its hash match, which takes about 65,536
  // tries on average if the hash spreads evenly. The counter fills the first three offsets byte by
  // byte, so n = 0x010203 gives 3, 2, 1. The other offsets stay 1, which keeps every candidate
  // away from the all-zero identity and its IDENT text.
  auto core_with_low_bits = [&](uint16_t low) {
    std::vector<uint32_t> offsets(256, 1);
    for (uint32_t n = 0;; ++n) {
      offsets[0] = n & 0xFF, offsets[1] = (n >> 8) & 0xFF, offsets[2] = (n >> 16) & 0xFF;
      SparseSegmented c = SparseSegmented::from_offsets(m, offsets);
      if ((c.stable_hash() & 0xFFFF) == low) return c;
    }
  };
  const std::string dango = utf8({0x1F361});
  EXPECT_EQ(core_with_low_bits(0xBEEF).display_text(), dango + "H0x..beef");
  EXPECT_EQ(core_with_low_bits(0x0007).display_text(), dango + "H0x..0007");
  EXPECT_EQ(SparseSegmented::identity(m).display_text(), dango + "IDENT");
}

// The prefix is looked at first, then the name, then the id. An empty name after a prefix also
// drops the dot, and a domain with none of the three prints as (d0).
TEST(Display, DomainForms) {
  const std::string link = utf8({0x1F517});
  struct Row {
    Domain d;
    std::string text;
  };
  // The braced values set the fields directly, which reaches combinations such as a name with id 0
  // or a prefix number that has no label.
  const Row rows[] = {
      {Domain::from_prefix_and_name(DomainPrefix::LISP, "sym"), link + utf8({0x3BB}) + ".sym"},
      {Domain::from_prefix_and_name(DomainPrefix::LISP, ""), link + utf8({0x3BB})},
      {Domain::from_prefix_and_name(DomainPrefix::INTERNAL, "x"), link + utf8({0x2699, 0xFE0F}) + ".x"},
      {Domain::from_name("animals"), link + "animals"},
      {Domain::from_id(0x1234ABCD), utf8({0x1F310}) + "0x..abcd"},
      {Domain::from_id(0), "(d0)"},
      {Domain{}, "(d0)"},
      {Domain::from_name(""), "(d0)"},
      // Prefix set but without a label: "?" and nothing else.
      {Domain{42, static_cast<DomainPrefix>(9), "name"}, link + "?"},
      {Domain{0, static_cast<DomainPrefix>(-3), ""}, link + "?"},
      // A prefix wins over the id, a name over the id.
      {Domain{7, DomainPrefix::STAGE, "s"}, link + utf8({0x1F3AC}) + ".s"},
      {Domain{0, DomainPrefix::UNKNOWN, "n"}, link + "n"},
  };
  for (const auto& r : rows) EXPECT_EQ(to_display(r.d), r.text) << r.d.name;
}

// A prewired value wins over the word, and the word over the seed. Numbers without a label print
// as "?" and hide the word, even INT_MIN, which would be far out of bounds if it were used as a
// table index.
TEST(Display, PodForms) {
  const std::string clover = utf8({0x1F340});
  struct Row {
    Pod p;
    std::string text;
  };
  const Row rows[] = {
      {Pod::from_prewired(Prewired::SET_MARKER), clover + utf8({0x1FAE7})},
      {Pod::from_prewired(Prewired::LEFT), clover + utf8({0x2B05, 0xFE0F})},
      {Pod::from_prewired(Prewired::STEP), clover + utf8({0x1328D})},
      {Pod::from_seed(0x10000), utf8({0x1FADB}) + "0x..0000"},
      {Pod::from_seed(0xBEEF), utf8({0x1FADB}) + "0x..beef"},
      {Pod{}, "(p0)"},
      {Pod::from_prewired(Prewired::UNKNOWN), "(p0)"},
      {Pod::from_word("cat"), utf8({0x1F331}) + "cat"},
      {Pod{5, static_cast<Prewired>(13), "w"}, clover + "?"},
      {Pod{5, static_cast<Prewired>(INT_MIN), ""}, clover + "?"},
      {Pod{0, Prewired::UNKNOWN, "w"}, utf8({0x1F331}) + "w"},
  };
  for (const auto& r : rows) EXPECT_EQ(to_display(r.p), r.text) << r.p.word;
}

TEST(Display, Seed128Form) {
  EXPECT_EQ(to_display(Seed128(Domain{}, Pod::from_word("w"))), "Seed{(d0), " + utf8({0x1F331}) + "w}");
  EXPECT_EQ(to_display(Seed128::zero()), "Seed{(d0), (p0)}");
  EXPECT_EQ(to_display(Seed128(Domain::from_name("d"), Pod::from_prewired(Prewired::TRUE))),
            "Seed{" + utf8({0x1F517}) + "d, " + utf8({0x1F340, 0x2705}) + "}");
  // Forms append to what the sink already holds.
  std::string sink = "x=";
  // display adds to the caller's string and must leave the "x=" in place, while to_display returns
  // a string of its own.
  display(sink, Domain::from_name("a"));
  EXPECT_EQ(sink, "x=" + utf8({0x1F517}) + "a");
}

TEST(Display, QuotedForm) {
  struct Row {
    std::string_view in;
    std::string out;
  };
  const Row rows[] = {
      {"foo", "\"foo\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string_view("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"it's", "\"it's\""},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},                       // été
      {"\xC2\x85", "\"\\u{85}\""},                                         // C1 control
      {"\xE2\x80\xA8", "\"\\u{2028}\""},                                   // line separator
      {"\xE2\xAC\x85\xEF\xB8\x8F", "\"\xE2\xAC\x85\xEF\xB8\x8F\""},        // ⬅️ kept whole
      {"\xF0\x93\x8A\x8D", "\"\xF0\x93\x8A\x8D\""},                        // 𓊍
      {"a\xFF" "b", "\"a\\u{fffd}b\""},                                    // invalid byte
      {"\xE2\x82", "\"\\u{fffd}\\u{fffd}\""},                              // truncated sequence
      {"\xED\xA0\x80", "\"\\u{fffd}\\u{fffd}\\u{fffd}\""},                 // surrogate
      {"\xC0\xAF", "\"\\u{fffd}\\u{fffd}\""},                              // overlong
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                                // a real U+FFFD
  };
  for (const auto& r : rows) {
    std::string s;
    append_quoted(s, r.in);
    EXPECT_EQ(s, r.out);
  }
}

// A prefix or prewired value with a name prints that name, and one without prints its signed
// number, such as 9 or -4. Names and words go through the same escaping as quoted text, so a quote
// or newline inside cannot break the form.
TEST(Display, DebugTexts) {
  const Domain lisp = Domain::from_prefix_and_name(DomainPrefix::LISP, "sym");
  EXPECT_EQ(to_debug_text(lisp), "Domain { id: " + std::to_string(lisp.id) + ", prefix: Lisp, name: \"sym\" }");
  EXPECT_EQ(to_debug_text(Domain{}), "Domain { id: 0, prefix: Unknown, name: \"\" }");
  EXPECT_EQ(to_debug_text(Domain{18446744073709551615ull, static_cast<DomainPrefix>(9), "a\"b"}),
            "Domain { id: 18446744073709551615, prefix: 9, name: \"a\\\"b\" }");
  const Pod marker = Pod::from_prewired(Prewired::SET_MARKER);
  EXPECT_EQ(to_debug_text(marker),
            "Pod { seed: " + std::to_string(marker.seed) + ", prewired: SetMarker, word: \"\" }");
  EXPECT_EQ(to_debug_text(Pod::from_seed(5)), "Pod { seed: 5, prewired: Unknown, word: \"\" }");
  EXPECT_EQ(to_debug_text(Pod{1, static_cast<Prewired>(-4), "w\n"}),
            "Pod { seed: 1, prewired: -4, word: \"w\\n\" }");
}

}  // namespace hv_display_test
}  // namespace quorvane::hv
