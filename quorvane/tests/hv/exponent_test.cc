/*
 * Checks the fraction used as a power: it is kept in lowest terms, with a positive denominator and
 * both terms in 32 bits. make and checked apply the same rules to 64-bit input, but make stops the
 * program where checked returns an error with the same message. product multiplies two fractions
 * and then reduces.
 */
#include "quorvane/hv/exponent.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <climits>

#include "base/stop.h"

namespace quorvane::hv {
namespace hv_exponent_test {

TEST(Exponent, DefaultIsOne) {
  Exponent e;
  EXPECT_EQ(e.numerator, 1);
  EXPECT_EQ(e.denominator, 1);
  EXPECT_TRUE(e.is_one());
}

// The range is checked after reduction, so large input can still fit: 4 / 2^32 becomes 1 / 2^30.
// The sign moves to the numerator, where -2^31 fits although 2^31 does not.
TEST(Exponent, ReducesToLowestTermsWithPositiveDenominator) {
  struct Row {
    int64_t n, d;
    int32_t rn, rd;
  };
  const Row rows[] = {
      {2, -4, -1, 2},
      {-3, -6, 1, 2},
      {0, 5, 0, 1},
      {0, -7, 0, 1},
      {6, 3, 2, 1},
      {7, 10, 7, 10},
      {-1, 1, -1, 1},
      {INT32_MIN, 1, INT32_MIN, 1},
      {INT32_MAX, INT32_MAX, 1, 1},
      {INT64_MIN, INT64_MIN, 1, 1},
      {4, int64_t(1) << 32, 1, 1 << 30},
      {int64_t(1) << 40, int64_t(1) << 39, 2, 1},
      {int64_t(1) << 31, -1, INT32_MIN, 1},  // -2^31 fits
  };
  for (const auto& r : rows) {
    Exponent e = Exponent::make(r.n, r.d);
    EXPECT_EQ(e.numerator, r.rn) << r.n << "/" << r.d;
    EXPECT_EQ(e.denominator, r.rd) << r.n << "/" << r.d;
    auto c = Exponent::checked(r.n, r.d);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, e);
  }
}

// A denominator of -2^31 is refused because making it positive gives 2^31, one more than an
// int32_t holds. Zero denominators are refused whatever the numerator, 0/0 included.
TEST(Exponent, RefusesZeroDenominatorAndTermsBeyond32Bits) {
  struct Row {
    int64_t n, d;
    const char* message;
  };
  const Row rows[] = {
      {0, 0, "hv::Exponent::new: zero denominator"},
      {5, 0, "hv::Exponent::new: zero denominator"},
      {int64_t(1) << 31, 1, "hv::Exponent::new: numerator out of range"},
      {INT32_MIN, -1, "hv::Exponent::new: numerator out of range"},
      {INT64_MIN, -1, "hv::Exponent::new: numerator out of range"},
      {INT64_MIN, 1, "hv::Exponent::new: numerator out of range"},
      {1, int64_t(1) << 31, "hv::Exponent::new: denominator out of range"},
      {-1, INT32_MIN, "hv::Exponent::new: denominator out of range"},
      {3, INT64_MIN, "hv::Exponent::new: denominator out of range"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(stop_message([&] { (void)Exponent::make(r.n, r.d); }), r.message) << r.n << "/" << r.d;
    auto c = Exponent::checked(r.n, r.d);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().code, StatusCode::InvalidArgument);
    EXPECT_EQ(c.error().message, r.message);
  }
}

TEST(Exponent, ProductIsExactThenReduced) {
  EXPECT_EQ(Exponent::product(2, 1, 1, 2), (Exponent{1, 1}));
  // -3 * 2 over 4 * -9 is -6 / -36, which reduces to 1/6.
  EXPECT_EQ(Exponent::product(-3, 4, 2, -9), (Exponent{1, 6}));
  EXPECT_EQ(Exponent::product(INT32_MAX, 1, INT32_MAX, INT32_MAX), (Exponent{INT32_MAX, 1}));
  // The products overflow 64 bits before reduction and still reduce exactly.
  EXPECT_EQ(Exponent::product(INT64_MAX, INT64_MAX, 3, 5), (Exponent{3, 5}));
  EXPECT_EQ(stop_message([] { (void)Exponent::product(1, 2, 3, 0); }), "hv::Exponent::new: zero denominator");
  // 2^20 * 2^20 is 2^40, and over 1 there is nothing to cancel, so the numerator stays too large.
  EXPECT_EQ(stop_message([] { (void)Exponent::product(1 << 20, 1, 1 << 20, 1); }),
            "hv::Exponent::new: numerator out of range");
}

TEST(Exponent, Display) {
  std::string s;
  // A denominator of 1 is left out of the text.
  display(s, Exponent{2, 1});
  s += " ";
  display(s, Exponent{-1, 2});
  s += " ";
  display(s, Exponent{0, 1});
  EXPECT_EQ(s, "2 -1/2 0");
}

}  // namespace hv_exponent_test
}  // namespace quorvane::hv
