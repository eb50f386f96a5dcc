// Parcel weights read from a message: kept bit for bit when this system wrote them (already
// divided by their sum), divided by their sum otherwise.
#include <gtest/gtest.h>

#include <vector>

#include "quorvane/hv/parcel.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/types/convert.h"

namespace quorvane::hv::types {
namespace hv_types_parcel_weights_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

HyperBinaryKind word(const char* w) { return Sparkle::from_word(M1, Domain::from_name("d"), w); }
Seed128 seed() { return Seed128(Domain::from_name("s"), Pod::from_word("p")); }

TEST(ParcelWeightsTest, ReadAndWrittenAgainKeepTheirBits) {
  // Weights whose normalised sum is not exactly 1 drift when divided by it again.
  std::vector<HyperBinaryKind> parts = std::vector<HyperBinaryKind>{word("a"), word("b"), word("c")};
  Parcel p = Parcel::make(seed(), parts, {0.1, 0.1, 0.6});
  double sum = -0.0;
  for (double w : *p.weights) sum += w;
  ASSERT_NE(sum, 1.0);
  base::Bytes first = to_proto(HyperBinaryKind(p)).encode_to_vec();
  base::Bytes bytes = first;
  for (int round = 0; round < 3; ++round) {
    auto read = from_proto(proto::HyperBinaryProto::decode(bytes).value());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read.value().get_if<Parcel>()->weights, *p.weights);
    bytes = to_proto(read.value()).encode_to_vec();
    EXPECT_EQ(bytes, first);
  }
}

TEST(ParcelWeightsTest, WeightsNotSummingToOneAreStillDivided) {
  proto::HyperBinaryProto m = to_proto(HyperBinaryKind(Parcel::from_members(seed(), {word("a"), word("b")})));
  m.parcel->weights = {1.0, 3.0};
  auto read = from_proto(m);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read.value().get_if<Parcel>()->weights, (std::vector<double>{0.25, 0.75}));
}

}  // namespace hv_types_parcel_weights_test
}  // namespace quorvane::hv::types
