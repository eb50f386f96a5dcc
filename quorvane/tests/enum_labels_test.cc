/*
 * Checks the enum label lookups against handwritten rows and against each other. Some tests pin
 * chosen labels, counts and glyphs, while others walk all_enum_label_tables() and require the
 * single lookup, the list lookup and the table itself to agree. Expected glyphs are mostly built
 * from code points by utf8(), so they don't depend on the encoding of this source. The last test
 * ties the glyph functions of hv/seed.h to the same labels.
 */
#include "proto/enum_labels.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "hv/seed.h"

namespace quorvane::proto {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Encodes each code point as a lead byte plus continuation bytes of six bits each. 0x2728 takes
// the three-byte branch and gives E2 9C A8; 0x1F500 takes the last one and gives F0 9F 94 80. The
// input is not validated, so pass real code points only.
std::string utf8(std::initializer_list<char32_t> cps) {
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

TEST(EnumLabels, SpotChecks) {
  struct Row {
    std::string_view name;
    int32_t value;
    std::optional<Pair> expect;
  };
  // Pair holds string views, so these strings need names that outlive the rows; a view of a
  // temporary from utf8() would dangle.
  const std::string spark = utf8({0x2728}), left = utf8({0x2B05, 0xFE0F}), nil = utf8({0x2205}),
                    lambda = utf8({0x3BB});
  // The nullopt rows cover zero, values past the end, gaps between labelled values and names that
  // match no table. DependencyLabel 38 and 99, for instance, are the two edges of the gap between
  // 37 and 100.
  const Row rows[] = {
      {"quorvane.nlp.Language.E", 1, Pair{"Language", "en"}},
      {"quorvane.nlp.Language.E", 5, Pair{"Language", "ja"}},
      {"quorvane.nlp.Language.E", 0, std::nullopt},
      {"quorvane.nlp.Language.E", 6, std::nullopt},
      {"quorvane.api.v1.HyperBinaryProto.Hint", 0, Pair{"Hint", spark}},
      {"quorvane.api.v1.HyperBinaryProto.Hint", 10, std::nullopt},
      {"quorvane.api.v1.Prewired.E", 6, Pair{"Prewired", left}},
      {"quorvane.api.v1.Prewired.E", 1, Pair{"Prewired", nil}},
      {"quorvane.api.v1.Prewired.E", 0, std::nullopt},
      {"quorvane.api.v1.Prewired.E", 12, std::nullopt},
      {"quorvane.api.v1.Prewired.E", 15, std::nullopt},
      {"quorvane.api.v1.Prewired.E", 18, std::nullopt},
      {"quorvane.api.v1.DomainPrefix.E", 4, Pair{"DomainPrefix", lambda}},
      {"quorvane.api.v1.DomainPrefix.E", 6, std::nullopt},
      {"quorvane.nlp.Typo.E", 1, std::nullopt},
      {"quorvane.nlp.Typo.E", 2, Pair{"Typo", "Yes"}},
      {"quorvane.nlp.Abbreviation.E", 1, std::nullopt},
      {"quorvane.nlp.Abbreviation.E", 2, Pair{"Abbreviation", "Yes"}},
      {"quorvane.nlp.Foreign.E", 1, Pair{"Foreign", "Yes"}},
      {"quorvane.nlp.Foreign.E", 2, std::nullopt},
      {"quorvane.nlp.Reflexive.E", 1, Pair{"Reflexive", "Yes"}},
      {"quorvane.nlp.Possessive.E", 1, Pair{"Possessive", "Yes"}},
      {"quorvane.nlp.Person.E", 1, Pair{"Person", "Person0"}},
      {"quorvane.nlp.Person.E", 5, Pair{"Person", "Person4"}},
      {"quorvane.nlp.Polarity.E", 1, Pair{"Polarity", "PolarityNeg"}},
      {"quorvane.nlp.NumValue.E", 3, Pair{"NumValue", "3"}},
      {"quorvane.nlp.Case.E", 35, Pair{"Case", "Sbe3"}},
      {"quorvane.nlp.Case.E", 37, Pair{"Case", "Tem"}},
      {"quorvane.nlp.Case.E", 38, std::nullopt},
      {"quorvane.nlp.UniversalPartOfSpeech.E", 17, Pair{"UniversalPartOfSpeech", "X"}},
      {"quorvane.nlp.NamedEntityLabel.E", 10, Pair{"NamedEntityLabel", "WORK_OF_ART"}},
      {"quorvane.nlp.DependencyLabel.E", 247, Pair{"DependencyLabel", "ccomp.obl"}},
      {"quorvane.nlp.DependencyLabel.E", 245, Pair{"DependencyLabel", "iboj:agent"}},
      {"quorvane.nlp.DependencyLabel.E", 38, std::nullopt},
      {"quorvane.nlp.DependencyLabel.E", 99, std::nullopt},
      {"quorvane.nlp.DependencyLabel.E", 118, std::nullopt},
      {"quorvane.nlp.PartOfSpeechTag.E", 5, Pair{"PartOfSpeechTag", "``"}},
      {"quorvane.nlp.PartOfSpeechTag.E", 6, Pair{"PartOfSpeechTag", "\"\""}},
      {"quorvane.nlp.PartOfSpeechTag.E", 7, Pair{"PartOfSpeechTag", "''"}},
      {"quorvane.nlp.PartOfSpeechTag.E", 32, Pair{"PartOfSpeechTag", "PRP$"}},
      {"quorvane.nlp.PartOfSpeechTag.E", 56, Pair{"PartOfSpeechTag", "_SP"}},
      {"quorvane.memory.Color", 2, Pair{"Color", "purple"}},
      {"quorvane.memory.Number", 4, Pair{"Number", "four"}},
      {"quorvane.nlp.Number.E", 11, Pair{"Number", "Coll"}},
      // Names match byte for byte only.
      {"quorvane.memory.Color.E", 2, std::nullopt},
      {".quorvane.nlp.Case.E", 1, std::nullopt},
      {"Quorvane.nlp.Case.E", 1, std::nullopt},
      {"quorvane.nlp.Case.E ", 1, std::nullopt},
      {"quorvane.nlp.Case", 1, std::nullopt},
      {"quorvane.api.v1.Model", 1, std::nullopt},
      {"quorvane.api.v1.RngHint", 1, std::nullopt},
      {"", 1, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(enum_label(r.name, r.value), r.expect) << r.name << " " << r.value;
  // Spells the bytes out without utf8(), so a mistake in that helper cannot hide here. The label
  // is two code points, 0x2B05 as E2 AC 85 and 0xFE0F as EF B8 8F.
  EXPECT_EQ(enum_label("quorvane.api.v1.Prewired.E", 6)->second, "\xE2\xAC\x85\xEF\xB8\x8F");
}

TEST(EnumLabels, NegativeAndHugeValuesHaveNoLabel) {
  for (const auto& t : all_enum_label_tables()) {
    // The extremes catch a lookup that uses the value as an index or does overflowing arithmetic
    // on it.
    for (int32_t v : {-1, -2, INT_MIN, INT_MAX, 1000}) EXPECT_FALSE(enum_label(t.full_name, v)) << t.full_name;
  }
}

TEST(EnumLabels, TableShape) {
  const auto tables = all_enum_label_tables();
  // Adding or removing a table means changing this count, and also the nlp count below if its name
  // starts with that prefix; the other seven tables lie outside it.
  ASSERT_EQ(tables.size(), 43u);
  std::set<std::string_view> names;
  size_t nlp = 0;
  for (const auto& t : tables) {
    // insert() reports false for a name already seen, so this fails on duplicate table names.
    EXPECT_TRUE(names.insert(t.full_name).second) << t.full_name;
    // Compares addresses, not contents: the lookup must return the very table that the walk
    // visits.
    EXPECT_EQ(find_enum_label_table(t.full_name), &t);
    if (t.full_name.starts_with("quorvane.nlp.")) ++nlp;
    // Outer name: the wrapper of a nested `E`, else the last name component.
    std::string_view rest = t.full_name;
    // "quorvane.nlp.Case.E" is cut to "quorvane.nlp.Case" and gives "Case", while
    // "quorvane.memory.Color" has no suffix to drop and gives "Color".
    if (rest.ends_with(".E")) rest.remove_suffix(2);
    EXPECT_EQ(t.outer_name, rest.substr(rest.rfind('.') + 1)) << t.full_name;
    ASSERT_FALSE(t.entries.empty()) << t.full_name;
    // Strictly ascending order also rules out two entries with the same value.
    for (size_t i = 1; i < t.entries.size(); ++i) EXPECT_LT(t.entries[i - 1].value, t.entries[i].value);
    for (const auto& e : t.entries) {
      EXPECT_FALSE(e.label.empty());
      // Hint is the exception because its value 0 has a label; in the other tables zero must stay
      // unlabelled.
      if (t.full_name != kHintEnum) {
        EXPECT_NE(e.value, 0) << t.full_name;
      }
    }
  }
  EXPECT_EQ(nlp, 36u);
  EXPECT_FALSE(find_enum_label_table("quorvane.nlp.Case"));
}

TEST(EnumLabels, LabelAndLabelsAgree) {
  for (const auto& t : all_enum_label_tables()) {
    auto list = enum_labels(t.full_name);
    ASSERT_TRUE(list);
    // Equal pointers show that the list is a view of the table's own entries and not a copy.
    EXPECT_EQ(list->data(), t.entries.data());
    std::set<int64_t> listed;
    for (const auto& e : *list) {
      listed.insert(e.value);
      EXPECT_EQ(enum_label(t.full_name, int32_t(e.value)), (Pair{t.outer_name, e.label}));
    }
    // The loop above proves that listed values have labels; this one proves the reverse, that no
    // other value in the range has one. The range runs past 257, the last DependencyLabel value.
    for (int32_t v = -3; v <= 300; ++v) EXPECT_EQ(enum_label(t.full_name, v).has_value(), listed.count(v) == 1);
  }
}

TEST(EnumLabels, Lists) {
  EXPECT_FALSE(enum_labels("quorvane.nlp.Case"));
  EXPECT_FALSE(enum_labels("nothing"));
  struct Row {
    std::string_view name;
    size_t count;
  };
  const Row rows[] = {
      {"quorvane.api.v1.HyperBinaryProto.Hint", 10}, {"quorvane.api.v1.Prewired.E", 13},
      {"quorvane.api.v1.DomainPrefix.E", 5},         {"quorvane.nlp.Case.E", 37},
      {"quorvane.nlp.DependencyLabel.E", 113},       {"quorvane.nlp.PartOfSpeechTag.E", 56},
      {"quorvane.nlp.Mood.E", 14},                   {"quorvane.nlp.NamedEntityLabel.E", 19},
      {"quorvane.nlp.UniversalPartOfSpeech.E", 17},  {"quorvane.nlp.Typo.E", 1},
      {"quorvane.memory.Shading", 4},
  };
  for (const auto& r : rows) EXPECT_EQ(enum_labels(r.name)->size(), r.count) << r.name;

  // The positions checked below, together with the ascending order that TableShape requires, leave
  // no room for gaps inside the blocks: 1 to 37 fill indexes 0 to 36, 100 to 117 fill 37 to 54,
  // and 200 to 257 fill 55 to 112. That makes 37 + 18 + 58 = 113 entries, the count in the row
  // above.
  const auto dep = *enum_labels("quorvane.nlp.DependencyLabel.E");
  EXPECT_EQ(dep[0].value, 1);
  EXPECT_EQ(dep[0].label, "nsubj");
  EXPECT_EQ(dep[36].value, 37);
  EXPECT_EQ(dep[36].label, "dep");
  EXPECT_EQ(dep[37].value, 100);
  EXPECT_EQ(dep[37].label, utf8({0x1F500}) + "acomp");
  EXPECT_EQ(dep[54].value, 117);
  EXPECT_EQ(dep[54].label, utf8({0x1F500}) + "quantmod");
  EXPECT_EQ(dep[55].value, 200);
  EXPECT_EQ(dep[55].label, "acl:relcl");
  EXPECT_EQ(dep.back().value, 257);
  EXPECT_EQ(dep.back().label, "dep:comp");

  const auto hint = *enum_labels("quorvane.api.v1.HyperBinaryProto.Hint");
  const char32_t hint_glyphs[] = {0x2728, 0x1F361, 0x1F4AB, 0x1FAE7, 0x1F4FF, 0x1F419, 0x1FAA2, 0x1F381, 0x1F300, 0x1F3AF};
  // Hint values start at 0 and have no gaps, so the index doubles as the value. The ten glyphs
  // match the count of 10 expected above.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(hint[i].value, int64_t(i));
    EXPECT_EQ(hint[i].label, utf8({hint_glyphs[i]}));
  }
  // Hint 3 and 4 share their glyphs with the Set and Sequence markers.
  EXPECT_EQ(hint_label(3), prewired_label(16));
  EXPECT_EQ(hint_label(4), prewired_label(17));
}

TEST(EnumLabels, SeedGlyphsComeFromThisTable) {
  // The range starts below the first value and ends beyond Prewired 17, so unlabelled values such
  // as 12 and 18 are compared as well; for those both sides must be nullopt.
  for (int32_t v = -1; v <= 20; ++v) {
    auto p = enum_label(kPrewiredEnum, v);
    // The glyph functions return the label alone, so the expected value is the second half of the
    // pair.
    EXPECT_EQ(hv::prewired_glyph(static_cast<hv::Prewired>(v)), p ? std::optional(p->second) : std::nullopt);
    EXPECT_EQ(prewired_label(v), p ? std::optional(p->second) : std::nullopt);
    auto d = enum_label(kDomainPrefixEnum, v);
    EXPECT_EQ(hv::domain_prefix_glyph(static_cast<hv::DomainPrefix>(v)), d ? std::optional(d->second) : std::nullopt);
    EXPECT_EQ(domain_prefix_label(v), d ? std::optional(d->second) : std::nullopt);
    auto h = enum_label(kHintEnum, v);
    EXPECT_EQ(hint_label(v), h ? std::optional(h->second) : std::nullopt);
  }
}

}  // namespace
}  // namespace quorvane::proto
