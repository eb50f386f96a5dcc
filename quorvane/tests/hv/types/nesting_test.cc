// How deeply values nest, and that every value within the limit is written as a message the
// decoder reads back; copies of a composite share its list of parts.
#include "quorvane/hv/types/nesting.h"

#include <gtest/gtest.h>

#include <vector>

#include "quorvane/hv/composite.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/learner.h"
#include "quorvane/hv/parcel.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/types/convert.h"

namespace quorvane::hv::types {
namespace hv_types_nesting_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;

HyperBinaryKind word(const char* w) { return Sparkle::from_word(M1, Domain::from_name("d"), w); }
Seed128 seed() { return Seed128(Domain::from_name("s"), Pod::from_word("p")); }

std::vector<HyperBinaryKind> list(std::initializer_list<HyperBinaryKind> values) { return values; }

// A chain of `depth` composites of `kind` (0 Knot, 1 Set, 2 Sequence, 3 Parcel, 4 Dart,
// 5 Octopus) around a seeded Sparkle.
HyperBinaryKind chain(int kind, uint32_t depth) {
  HyperBinaryKind v = word("leaf");
  for (uint32_t i = 0; i < depth; ++i) {
    switch (kind) {
      case 0: v = Knot::make(seed(), list({v, word("x")})); break;
      case 1: v = Set::from_members(seed(), list({v})); break;
      case 2: v = Sequence::from_members(seed(), 1, list({v})); break;
      case 3: v = Parcel::from_members(seed(), list({v, word("x")})); break;
      case 4: v = Dart::make(seed(), word("t"), v); break;
      default: v = Octopus::from_members(seed(), {Pod::from_word("k")}, list({v})); break;
    }
  }
  return v;
}

TEST(NestingTest, CountsLevelsOfMembers) {
  EXPECT_EQ(word("a").nesting(), 0u);
  EXPECT_EQ(HyperBinaryKind(SparseSegmented::identity(M1)).nesting(), 0u);
  for (int kind = 0; kind < 6; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(chain(kind, 1).nesting(), 1u);
    EXPECT_EQ(chain(kind, 7).nesting(), 7u);
  }
  // The deepest member counts.
  HyperBinaryKind mixed = Set::from_members(seed(), list({word("a"), chain(0, 3), chain(1, 1)}));
  EXPECT_EQ(mixed.nesting(), 4u);
  // A zero power keeps a payload level without members.
  EXPECT_EQ(chain(1, 2).power(0, 1).nesting(), 1u);
}

TEST(NestingTest, EveryValueWithinTheLimitReadsBackAndTheLimitIsTheDecoders) {
  static_assert(kMaxNesting == 49);
  for (int kind = 0; kind < 6; ++kind) {
    SCOPED_TRACE(kind);
    HyperBinaryKind deepest = chain(kind, kMaxNesting);
    ASSERT_TRUE(fits_message(deepest));
    base::Bytes bytes = to_proto(deepest).encode_to_vec();
    auto decoded = proto::HyperBinaryProto::decode(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    auto value = from_proto(decoded.value());
    ASSERT_TRUE(value.ok()) << value.error().to_string();
    EXPECT_EQ(value.value().nesting(), kMaxNesting);
    EXPECT_EQ(to_proto(value.value()).encode_to_vec(), bytes);

    // One level more is what the decoder refuses: the limit is not looser than it needs to be.
    HyperBinaryKind deeper = chain(kind, kMaxNesting + 1);
    EXPECT_FALSE(fits_message(deeper));
    auto refused = proto::HyperBinaryProto::decode(to_proto(deeper).encode_to_vec());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("recursion limit reached"), std::string::npos);
  }
}

TEST(PartListTest, CopiesShareOneList) {
  Knot k = Knot::make(seed(), list({word("a"), word("b")}));
  Knot copy = k;
  EXPECT_EQ(&copy.parts[0], &k.parts[0]);
  HyperBinaryKind as_value = k;
  EXPECT_EQ(&as_value.get_if<Knot>()->parts[0], &k.parts[0]);
  // Deriving a changed list leaves the shared one as it was.
  Knot expanded = Knot::expand(k, list({word("c")}));
  EXPECT_EQ(k.parts.size(), 2u);
  EXPECT_EQ(expanded.parts.size(), 3u);
  PartList empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_TRUE(empty.vector().empty());
}

}  // namespace hv_types_nesting_test
}  // namespace quorvane::hv::types
