/*
 * Checks the two decisions behind writing YAML scalars: how float_text spells a double, and
 * whether plain_reads_as_non_string says that an unquoted text would be taken for something other
 * than a string. The second is tested on fixed lists, then compared with a regular expression over
 * thousands of generated texts, and last run on very long texts that the expression cannot handle.
 */
#include "quorvane/hv/yaml/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <regex>
#include <string>

namespace quorvane::hv::yaml {
namespace hv_yaml_scalar_test {

// The published regular expressions of the YAML 1.1 type repository and the YAML 1.2 core
// schema, as the reference for short texts (a backtracking engine cannot take long ones).
bool reference(const std::string& text) {
  // Static, so the large expression is compiled once and not for every text compared.
  static const std::regex re(
      "~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|<<|="
      "|[-+]?0b[01_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      "|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \\t]*Z|[ \\t]*[-+][0-9]{1,2}(:[0-9]{2})?)?",
      std::regex::ECMAScript | std::regex::nosubs);
  // No alternative matches the empty text, which YAML reads as null, so it is tested apart.
  // regex_match must cover the whole text, so the alternatives need no anchors.
  return text.empty() || std::regex_match(text, re);
}

TEST(YamlScalar, FloatTextKeepsAPointAndRoundTrips) {
  struct Case {
    double d;
    const char* text;
  };
  // YAML 1.1 takes a number as a float only with a point in it, so 1e16 becomes 1.0e+16. The
  // exponent has a sign and at least two digits, as in 1.0e-05.
  const Case cases[] = {
      {0.0, "0.0"},       {1.0, "1.0"},
      {-2.5, "-2.5"},     {0.1, "0.1"},
      {1e16, "1.0e+16"},  {1e-5, "1.0e-05"},
      {5e-324, "5.0e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.0, "123456789.0"},
      {std::numeric_limits<double>::quiet_NaN(), ".nan"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_text(c.d), c.text);
    // NaN never equals itself, and strtod does not know the spellings .nan and -.inf.
    if (std::isfinite(c.d)) {
      EXPECT_EQ(std::strtod(float_text(c.d).c_str(), nullptr), c.d) << c.text;
    }
  }
}

TEST(YamlScalar, PlainTextsThatReadAsOtherTypes) {
  // One schema is enough to count: 190:20:30 is a number only in YAML 1.1, and 0o7 and 12e4 only
  // in the 1.2 core schema.
  const char* other[] = {"",        "~",     "NULL",  "y",       "N",        "on",     "FALSE",   "0",
                         "-12",     "+7",    "017",   "0b101",   "0x_ff",    "190:20:30", "0o7",  "1.5",
                         "-.5",     "1.",    "1e+3",  "2E10",    "-.INF",    ".NaN",   "6.8523015e+5",
                         "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "=", "<<",
                         "0123456789", "12e4", "."};
  for (const char* t : other) EXPECT_TRUE(plain_reads_as_non_string(t)) << t;
  // Near misses: inf lacks the leading point, 1e has no exponent digits, and 0xg has no hex digit
  // after the prefix.
  const char* strings[] = {"a", "no way", "Nil", "NIL", "0a", "0xg", "1.2.3e", "1e", "e5", "inf", "nan",
                           "12e", "abcdef", "SPARKLE", "UNKNOWN(12)", "pod:0x00"};
  for (const char* t : strings) EXPECT_FALSE(plain_reads_as_non_string(t)) << t;
}

TEST(YamlScalar, AgreesWithThePublishedExpressions) {
  // Every text of up to three characters over the characters that matter, then random texts
  // built from the same characters and from pieces of the forms.
  const std::string alphabet = "0179_.:-+eEoxbZT \tan";
  std::vector<std::string> texts = {""};
  for (size_t len = 1; len <= 3; ++len) {
    // The vector grows inside the loop, so its size is fixed first. Only texts one character
    // shorter are extended, which gives 1 + 20 + 400 + 8000 = 8421 texts without repeats.
    const size_t before = texts.size();
    for (size_t i = 0; i < before; ++i)
      if (texts[i].size() == len - 1)
        for (char c : alphabet) texts.push_back(texts[i] + c);
  }
  const char* pieces[] = {"0", "1", "12", "123", "2001", "-", "+", ".", "_", ":", ":5", ":59", ":61", "e", "e+",
                          "E-", "0x", "0b", "0o", "1f", "7", "T", "t", " ", "\t", "Z", ".inf", ".NaN", "inf", "Yes"};
  // The fixed seed gives the same texts on every run, so a disagreement can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 30000; ++i) {
    std::string t;
    const int n = 1 + int(rng() % 6);
    for (int k = 0; k < n; ++k) t += pieces[rng() % std::size(pieces)];
    texts.push_back(t);
  }
  // Forms that random pieces would seldom build, with close failures among them: 2001-1-1 alone is
  // no date, but it is accepted with a time after it.
  for (const char* t : {"2001-12-14", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5",
                        "2001-12-15T02:59:43.1Z", "2001-1-1", "2001-1-1 1:02:03", "2001-12-14 21:59:43 Z",
                        "190:20:30", "190:20:30.15", "1:69", "1:6:7", "0x_1F", "-0b1_0", "+0o7", "0o8", "-0x1"})
    texts.push_back(t);
  size_t disagreements = 0;
  for (const std::string& t : texts) {
    if (plain_reads_as_non_string(t) != reference(t)) {
      ++disagreements;
      ADD_FAILURE() << "\"" << t << "\": ours " << plain_reads_as_non_string(t) << ", reference " << reference(t);
      // Ends the run at the 21st disagreement, so one broken rule does not flood the log.
      if (disagreements > 20) break;
    }
  }
}

TEST(YamlScalar, LongTextsInOnePass) {
  // A million digits is an integer; with one letter in the middle it is a string.
  std::string digits(1000000, '1');
  EXPECT_TRUE(plain_reads_as_non_string(digits));
  digits[500000] = 'a';
  EXPECT_FALSE(plain_reads_as_non_string(digits));
  EXPECT_TRUE(plain_reads_as_non_string("1." + std::string(1000000, '5') + "e+3"));
  // Builds 1:30:30 and so on with 100000 groups, which makes the repeated part of the base 60 form
  // long as well.
  std::string sexagesimal = "1";
  for (int i = 0; i < 100000; ++i) sexagesimal += ":30";
  EXPECT_TRUE(plain_reads_as_non_string(sexagesimal));
}

}  // namespace hv_yaml_scalar_test
}  // namespace quorvane::hv::yaml
