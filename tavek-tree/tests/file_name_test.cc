/*
 * Checks two functions on file names: is_foreign_file_name, which picks out .DS_Store and names
 * beginning with "._", and parse_file_id, which turns a decimal name into a 64-bit id or reports
 * why it cannot.
 */
#include "tavek/tree/file_name.h"

#include <gtest/gtest.h>

namespace tavek::tree {
namespace file_name_test {

TEST(FileName, ForeignNames) {
  for (const char* name : {".DS_Store", "._7", "._", "._x.y"}) EXPECT_TRUE(is_foreign_file_name(name)) << name;
  for (const char* name : {"7", ".", "_", ".DS_Store2", "x._7", ".DS_store"})
    EXPECT_FALSE(is_foreign_file_name(name)) << name;
}

TEST(FileName, ParsesDecimalIds) {
  struct Case {
    const char* name;
    // Ids are not unique to a name: "7" and "007" both give 7.
    uint64_t id;
  } ok[] = {{"0", 0}, {"7", 7}, {"+12", 12}, {"007", 7}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& c : ok) {
    auto id = parse_file_id(c.name);
    ASSERT_TRUE(id.ok()) << c.name;
    EXPECT_EQ(*id, c.id) << c.name;
  }
  using K = ParseIntError::Kind;
  // Digits are taken from left to right and the first problem decides the kind: twenty nines
  // already exceed UINT64_MAX, so the last row reports PosOverflow before its x is reached.
  struct Bad {
    const char* name;
    K kind;
  } bad[] = {{"", K::Empty},           {"+", K::InvalidDigit},  {"12abc", K::InvalidDigit},
             {"-1", K::InvalidDigit},  {"++1", K::InvalidDigit}, {" 1", K::InvalidDigit},
             {"1.0", K::InvalidDigit}, {"18446744073709551616", K::PosOverflow},
             {"99999999999999999999x", K::PosOverflow}};
  for (const auto& c : bad) {
    auto id = parse_file_id(c.name);
    ASSERT_FALSE(id.ok()) << c.name;
    EXPECT_EQ(id.error().kind, c.kind) << c.name;
  }
  EXPECT_EQ(ParseIntError{K::InvalidDigit}.debug(), "ParseIntError { kind: InvalidDigit }");
  EXPECT_EQ(ParseIntError{K::Empty}.debug(), "ParseIntError { kind: Empty }");
  EXPECT_EQ(ParseIntError{K::PosOverflow}.debug(), "ParseIntError { kind: PosOverflow }");
}

}  // namespace file_name_test
}  // namespace tavek::tree
