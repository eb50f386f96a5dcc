/*
 * Pins how names, words and built-in symbols become 64-bit seeds: the XXH64 hash of the exact
 * UTF-8 bytes, with a prefix glyph placed before the name where there is one. Glyphs are checked
 * first, because a changed code point would change every seed derived from it. Later tests build
 * Domain and Pod records by each route and compare their numbers and their text, and the last one
 * joins the two into a Seed128. Undeclared enum values are tried throughout: lookups return
 * nothing for them, while construction stops.
 */
#include "quorvane/hv/seed.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "base/testing/text_testing.h"

#include <climits>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/stop.h"

namespace quorvane::hv {
namespace hv_seed_test {

// Hashes literally listed bytes with seed 0, so an expected value depends neither on the glyph
// tables nor on how this source file is encoded.
uint64_t xxh(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> v(bytes);
  return base::xxh64(base::ByteView(v), 0);
}

TEST(Seed, GlyphsAreTheExactCodePoints) {
  struct P {
    Prewired v;
    std::string glyph;
  };
  // The trailing 0xFE0F on some entries is the emoji variation selector. It is hardly visible in
  // an editor but adds three bytes to the glyph, so dropping it would give a different seed.
  const P prewired[] = {
      {Prewired::NIL, utf8({0x2205})},          {Prewired::FALSE, utf8({0x274E})},
      {Prewired::TRUE, utf8({0x2705})},         {Prewired::BEGIN, utf8({0x1F680})},
      {Prewired::END, utf8({0x1F3C1})},         {Prewired::LEFT, utf8({0x2B05, 0xFE0F})},
      {Prewired::RIGHT, utf8({0x27A1, 0xFE0F})}, {Prewired::UP, utf8({0x2B06, 0xFE0F})},
      {Prewired::DOWN, utf8({0x2B07, 0xFE0F})}, {Prewired::MIDDLE, utf8({0x23FA, 0xFE0F})},
      {Prewired::STEP, utf8({0x1328D})},        {Prewired::SET_MARKER, utf8({0x1FAE7})},
      {Prewired::SEQUENCE_MARKER, utf8({0x1F4FF})},
  };
  for (const auto& p : prewired) EXPECT_EQ(prewired_glyph(p.v), p.glyph) << prewired_code(p.v);
  struct D {
    DomainPrefix v;
    std::string glyph;
  };
  const D prefixes[] = {
      {DomainPrefix::INTERNAL, utf8({0x2699, 0xFE0F})}, {DomainPrefix::USER, utf8({0x1F3AD})},
      {DomainPrefix::NLP, utf8({0x1F4AC})},             {DomainPrefix::LISP, utf8({0x03BB})},
      {DomainPrefix::STAGE, utf8({0x1F3AC})},
  };
  for (const auto& d : prefixes) EXPECT_EQ(domain_prefix_glyph(d.v), d.glyph) << domain_prefix_code(d.v);
  // Spells one glyph out in bytes as a check that does not go through utf8(): U+2699 becomes E2 9A
  // 99 and U+FE0F becomes EF B8 8F.
  EXPECT_EQ(domain_prefix_glyph(DomainPrefix::INTERNAL), "\xE2\x9A\x99\xEF\xB8\x8F");
  EXPECT_FALSE(domain_prefix_glyph(DomainPrefix::UNKNOWN));
  EXPECT_FALSE(domain_prefix_glyph(static_cast<DomainPrefix>(6)));
  EXPECT_FALSE(prewired_glyph(Prewired::UNKNOWN));
  // The declared Prewired values have a gap at 12 to 15, so a plain upper-bound test would not be
  // enough; the lookup must return nothing for those as well.
  for (int32_t v : {12, 13, 14, 15, 18, -1, INT_MAX}) EXPECT_FALSE(prewired_glyph(static_cast<Prewired>(v))) << v;
}

TEST(Seed, DeclaredValues) {
  // The sweep runs past both ends and across the gap: 11 is accepted, 12 to 15 are not, 16 and 17
  // are, 18 is not.
  for (int32_t v = -2; v <= 20; ++v) {
    const bool prewired_ok = (v >= 0 && v <= 11) || v == 16 || v == 17;
    EXPECT_EQ(prewired_from_i32(v).has_value(), prewired_ok) << v;
    if (prewired_ok) {
      EXPECT_EQ(prewired_code(*prewired_from_i32(v)), v);
    }
    EXPECT_EQ(domain_prefix_from_i32(v).has_value(), v >= 0 && v <= 5) << v;
  }
  EXPECT_FALSE(prewired_from_i32(INT_MIN));
  EXPECT_FALSE(domain_prefix_from_i32(INT_MAX));
  EXPECT_EQ(prewired_text_name(Prewired::SET_MARKER), "SetMarker");
  EXPECT_EQ(prewired_text_name(Prewired::NIL), "Nil");
  EXPECT_EQ(prewired_text_name(Prewired::UNKNOWN), "Unknown");
  // The number lies in the gap between declared values, so it has no name, unlike UNKNOWN, which
  // is declared and does have one.
  EXPECT_FALSE(prewired_text_name(static_cast<Prewired>(12)));
  EXPECT_EQ(domain_prefix_text_name(DomainPrefix::LISP), "Lisp");
  EXPECT_FALSE(domain_prefix_text_name(static_cast<DomainPrefix>(6)));
}

TEST(Seed, NamesAndWordsHashTheirBytes) {
  // The multi-byte samples show that the hash covers the UTF-8 bytes as given, and that the
  // original text is kept beside the number.
  for (std::string_view text : {"animals", "cat", "d", "𓊍", "with space", "Ünïcödé"}) {
    const uint64_t h = base::xxh64(text);
    const Domain d = Domain::from_name(text);
    EXPECT_EQ(d.id, h);
    EXPECT_EQ(d.name, text);
    EXPECT_EQ(d.prefix, DomainPrefix::UNKNOWN);
    const Pod p = Pod::from_word(text);
    EXPECT_EQ(p.seed, h);
    EXPECT_EQ(p.word, text);
    EXPECT_EQ(p.prewired, Prewired::UNKNOWN);
  }
  // Taken as given: no trimming or case folding.
  EXPECT_NE(Domain::from_name("cat").id, Domain::from_name("cat ").id);
  EXPECT_NE(Pod::from_word("cat").seed, Pod::from_word("Cat").seed);
}

// Empty text is a special case: it gives 0, whereas XXH64 of no bytes is not 0. That keeps a
// record built from empty text equal to a default one and to one built from the raw number 0.
TEST(Seed, EmptyTextGivesTheDefault) {
  EXPECT_EQ(hash_name(""), 0u);
  EXPECT_EQ(Domain::from_name(""), Domain{});
  EXPECT_EQ(Domain::from_name(""), Domain::from_id(0));
  EXPECT_TRUE(Domain::from_name("").is_default());
  EXPECT_EQ(Pod::from_word(""), Pod{});
  EXPECT_EQ(Pod::from_word(""), Pod::from_seed(0));
  EXPECT_TRUE(Pod::from_word("").is_default());
  EXPECT_FALSE(Domain::from_name("x").is_default());
  EXPECT_FALSE(Pod::from_word("x").is_default());
}

TEST(Seed, RawForms) {
  // A raw number carries no text and nothing is looked up for it, so the name stays empty even
  // when the id happens to be the hash of some known name.
  const Domain d = Domain::from_id(0xDEADBEEF);
  EXPECT_EQ(d.id, 0xDEADBEEFu);
  EXPECT_TRUE(d.name.empty());
  EXPECT_EQ(d.prefix, DomainPrefix::UNKNOWN);
  const Pod p = Pod::from_seed(~0ull);
  EXPECT_EQ(p.seed, ~0ull);
  EXPECT_TRUE(p.word.empty());
  EXPECT_EQ(p.prewired, Prewired::UNKNOWN);
}

// The zero prefix has no glyph to add and must not stop, so it behaves as if no prefix was given.
// With an empty name this still leads to the default domain.
TEST(Seed, PrefixZeroIsFromName) {
  for (std::string_view name : {"", "x", "concept", "λ"})
    EXPECT_EQ(Domain::from_prefix_and_name(DomainPrefix::UNKNOWN, name), Domain::from_name(name)) << name;
}

TEST(Seed, PrefixedNameHashesGlyphThenName) {
  const Domain lisp = Domain::from_prefix_and_name(DomainPrefix::LISP, "sym");
  // The first two bytes are the glyph U+03BB and the other three are "sym". Nothing separates
  // them, and the name field keeps "sym" without the glyph.
  EXPECT_EQ(lisp.id, xxh({0xCE, 0xBB, 0x73, 0x79, 0x6D}));
  EXPECT_EQ(lisp.name, "sym");
  EXPECT_EQ(lisp.prefix, DomainPrefix::LISP);

  const Domain nlp = Domain::from_prefix_and_name(DomainPrefix::NLP, "concept");
  EXPECT_EQ(nlp.id, xxh({0xF0, 0x9F, 0x92, 0xAC, 'c', 'o', 'n', 'c', 'e', 'p', 't'}));
  EXPECT_EQ(nlp.name, "concept");
  // The prefix takes part in the id, so the same name under two prefixes gives unrelated domains.
  EXPECT_NE(nlp.id, Domain::from_name("concept").id);

  // The empty-text rule does not apply once there is a prefix: the glyph alone is hashed, so the
  // id is not 0 and the record is not the default.
  const Domain bare = Domain::from_prefix_and_name(DomainPrefix::INTERNAL, "");
  EXPECT_EQ(bare.id, xxh({0xE2, 0x9A, 0x99, 0xEF, 0xB8, 0x8F}));
  EXPECT_EQ(bare.name, "");
  EXPECT_EQ(bare.prefix, DomainPrefix::INTERNAL);
  EXPECT_FALSE(bare.is_default());

  for (int32_t v = 1; v <= 5; ++v) {
    const auto p = static_cast<DomainPrefix>(v);
    EXPECT_EQ(Domain::from_prefix_and_name(p, "n").id, base::xxh64(std::string(*domain_prefix_glyph(p)) + "n"));
  }
}

TEST(Seed, UndeclaredPrefixStops) {
  // Starts at 6, the first value after the last declared prefix, and includes negatives, which a
  // check of the upper bound alone would let through.
  for (int32_t v : {6, 7, -1, INT_MIN}) {
    EXPECT_THROW((void)Domain::from_prefix_and_name(static_cast<DomainPrefix>(v), "x"), base::Stop) << v;
  }
}

TEST(Seed, PrewiredPods) {
  const Pod step = Pod::from_prewired(Prewired::STEP);
  // These four bytes are U+1328D in UTF-8. A prewired pod hashes its glyph but leaves the word
  // empty; the symbol is recorded in the prewired field.
  EXPECT_EQ(step.seed, xxh({0xF0, 0x93, 0x8A, 0x8D}));
  EXPECT_TRUE(step.word.empty());
  EXPECT_EQ(step.prewired, Prewired::STEP);
  const Pod word = Pod::from_word("𓊍");
  EXPECT_EQ(word.seed, step.seed);
  EXPECT_EQ(word.word, "𓊍");
  EXPECT_EQ(word.prewired, Prewired::UNKNOWN);
  // Typing the glyph as a word gives the same seed, yet the records differ, because equality also
  // looks at the word and prewired fields. Code that cares about the number alone must compare
  // seeds.
  EXPECT_NE(word, step);

  // UNKNOWN is the one value without a glyph that does not stop here; it yields the empty pod with
  // seed 0.
  EXPECT_EQ(Pod::from_prewired(Prewired::UNKNOWN), Pod{});
  EXPECT_EQ(Pod::from_prewired(Prewired::LEFT).seed, xxh({0xE2, 0xAC, 0x85, 0xEF, 0xB8, 0x8F}));
  EXPECT_EQ(Pod::from_prewired(Prewired::SET_MARKER).seed, base::xxh64(utf8({0x1FAE7})));
  EXPECT_EQ(Pod::from_prewired(Prewired::SEQUENCE_MARKER).seed, base::xxh64(utf8({0x1F4FF})));
}

TEST(Seed, UnknownPrewiredStops) {
  // 0 is missing from this list because it is the declared UNKNOWN value. The others are the gap
  // at 12 to 15 and values outside the declared range.
  for (int32_t v : {12, 13, 14, 15, 18, -1, INT_MAX})
    EXPECT_EQ(stop_message([v] { (void)Pod::from_prewired(static_cast<Prewired>(v)); }),
              "cannot hash unknown prewired")
        << v;
}

TEST(Seed, Seed128Halves) {
  const Seed128 s(Domain::from_name("animals"), Pod::from_word("cat"));
  // The domain id fills the high half and the pod seed the low half, unmixed, so either can be
  // read back and swapping them gives a different seed.
  EXPECT_EQ(s.high(), base::xxh64("animals"));
  EXPECT_EQ(s.low(), base::xxh64("cat"));
  EXPECT_EQ(s.domain.name, "animals");
  EXPECT_EQ(s.pod.word, "cat");

  const Seed128 z = Seed128::zero();
  EXPECT_EQ(z.high(), 0u);
  EXPECT_EQ(z.low(), 0u);
  EXPECT_EQ(z, Seed128(Domain::from_id(0), Pod::from_seed(0)));
  // Holds because empty text gives 0 and not a hash, so all three ways to build the zero seed
  // yield the same record.
  EXPECT_EQ(z, Seed128(Domain::from_name(""), Pod::from_word("")));

  const Seed128 r = Seed128::from_raw(7, 9);
  EXPECT_EQ(r.high(), 7u);
  EXPECT_EQ(r.low(), 9u);
  EXPECT_EQ(r, Seed128(Domain::from_id(7), Pod::from_seed(9)));
  // Records compare all fields; equal numbers with different text are different records.
  EXPECT_NE(Seed128(Domain::from_name("x"), Pod{}), Seed128::from_raw(base::xxh64("x"), 0));
}

}  // namespace hv_seed_test
}  // namespace quorvane::hv
