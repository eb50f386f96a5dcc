/*
 * Checks the measures that compare two Parcels, or a Parcel and a single value, as weighted sums
 * over pairs of parts. With S the sum of overlap times both weights on the 256 segments of M1, the
 * inner product is (S - 1) / 255 and the cross is (256 - S) / 255, so the two add up to 1.
 */
#include "quorvane/hv/parcel_measures.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

#include <cmath>

#include "quorvane/hv/operators.h"
#include "quorvane/hv/parcel.h"
#include "quorvane/hv/similarity.h"
#include "quorvane/hv/sparkle.h"

namespace quorvane::hv {
namespace hv_parcel_measures_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

HyperBinaryKind word(Model m, const char* w) { return Sparkle::from_word(m, Domain::from_name("sim"), w); }

TEST(Frames, OnePartFrame) {
  HyperBinaryKind x = word(M1, "x");
  Parcel p = bundle(Seed128::zero(), {x});
  // The part agrees with itself in all 256 segments, so S = 256 and (256 - 1) / 255 = 1.
  EXPECT_DOUBLE_EQ(frame_inner_product(p, p), 1.0);
  EXPECT_DOUBLE_EQ(frame_cross(p, p), 0.0);
  EXPECT_DOUBLE_EQ(frame_coefficient(p, x), 1.0);
  EXPECT_DOUBLE_EQ(frame_correlation(p, p), 1.0);
  EXPECT_DOUBLE_EQ(frame_cross_noise(p, p), 0.0);
}

TEST(Frames, EmptyFrameHasNoPairs) {
  HyperBinaryKind x = word(M1, "x");
  Parcel p = bundle(Seed128::zero(), {x});
  // A zero power drops the parts, which gives an empty Parcel although bundle itself refuses an
  // empty list.
  Parcel empty = p.power(0, 1);
  ASSERT_TRUE(empty.parts.empty());
  // With no pairs S is 0, and the formula still applies: (0 - 1) / 255. No special value stands in
  // for an empty frame.
  EXPECT_DOUBLE_EQ(frame_inner_product(empty, p), -1.0 / 255.0);
  EXPECT_DOUBLE_EQ(frame_cross(p, empty), 256.0 / 255.0);
  EXPECT_DOUBLE_EQ(frame_coefficient(empty, x), -1.0 / 255.0);
  // The noise is the number of part pairs minus the inner product: 0 * 1 + 1/255.
  EXPECT_DOUBLE_EQ(frame_cross_noise(empty, p), 1.0 / 255.0);
}

TEST(Frames, WeightedSums) {
  HyperBinaryKind a = word(M1, "a"), b = word(M1, "b"), c = word(M1, "c");
  Parcel p = Parcel::make(Seed128::zero(), {a, b}, {3, 1});  // weights 0.75, 0.25
  Parcel q = bundle(Seed128::zero(), {a, c});                 // 1/2 each
  double ab = overlap(a, b), ac = overlap(a, c), bc = overlap(b, c);
  // The terms follow p's parts outside and q's inside. The shared part a overlaps itself in 256
  // segments, with weight 0.75 * 0.5.
  double s = ((256 * 0.75) * 0.5 + (ac * 0.75) * 0.5) + ((ab * 0.25) * 0.5 + (bc * 0.25) * 0.5);
  EXPECT_DOUBLE_EQ(frame_inner_product(p, q), (s - 1) / 255);
  EXPECT_DOUBLE_EQ(frame_cross(p, q), (256 - s) / 255);
  // Two parts on each side make the 4 pairs; their weights do not change that count.
  EXPECT_DOUBLE_EQ(frame_cross_noise(p, q), 4 - (s - 1) / 255);
  // The single value acts as a frame of one part with weight 1.
  EXPECT_DOUBLE_EQ(frame_coefficient(p, b), (ab * 0.75 + 256 * 0.25 - 1) / 255);
  double pp = frame_inner_product(p, p), qq = frame_inner_product(q, q);
  // A frame's product with itself is usually below 1, so it has to be divided out. If a and b
  // agreed in one segment, pp would be 0.75^2 + 0.25^2 = 0.625.
  EXPECT_DOUBLE_EQ(frame_correlation(p, q), frame_inner_product(p, q) / std::sqrt(qq * pp));
}

TEST(Frames, ModelMismatch) {
  // Each Parcel is consistent in itself, so the mismatch can only be found when the two meet in a
  // measure.
  Parcel p = bundle(Seed128::zero(), {word(M1, "a")});
  Parcel q = bundle(Seed128::zero(), {word(Model::MODEL_1M_10BIT, "a")});
  EXPECT_EQ(stop_message([&] { frame_inner_product(p, q); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { frame_cross(p, q); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { frame_correlation(p, q); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { frame_cross_noise(p, q); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { frame_coefficient(p, word(Model::MODEL_1M_10BIT, "a")); }), "model mismatch");
}

}  // namespace hv_parcel_measures_test
}  // namespace quorvane::hv
