// Values whose message would not read back are refused before it is written: members of
// different models anywhere inside, or nesting beyond the decoder's limit. Building them stays
// lazy and checks nothing.
#include "quorvane/hv/types/writable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvane/hv/composite.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/types/convert.h"
#include "quorvane/hv/types/nesting.h"

namespace quorvane::hv::types {
namespace hv_types_writable_test {

constexpr Model M1 = Model::MODEL_64K_8BIT;
constexpr Model M2 = Model::MODEL_1M_10BIT;
constexpr Model M5 = Model::MODEL_4G_16BIT;

HyperBinaryKind word(Model m, const char* w) { return Sparkle::from_word(m, Domain::from_name("d"), w); }
Seed128 seed() { return Seed128(Domain::from_name("s"), Pod::from_word("p")); }
std::vector<HyperBinaryKind> list(std::initializer_list<HyperBinaryKind> values) { return values; }
std::vector<Pod> keys(size_t n) { return std::vector<Pod>(n, Pod::from_word("k")); }

std::string refusal(const HyperBinaryKind& v) {
  Status s = check_writable(v);
  return s.ok() ? "ok" : s.error().to_string();
}

TEST(WritableTest, MembersOfDifferentModelsAreNamedAndRefused) {
  const HyperBinaryKind a = word(M1, "a"), b = word(M2, "b"), c = word(M5, "c");
  struct Case {
    const char* what;
    std::function<HyperBinaryKind()> make;
    std::string text;
  };
  const std::string ab = "InvalidArgument: members of different models, MODEL_64K_8BIT and MODEL_1M_10BIT: ";
  const std::vector<Case> cases = {
      {"one model", [&] { return HyperBinaryKind(Set::from_members(seed(), list({a, word(M1, "x")}))); }, "ok"},
      {"Set", [&] { return HyperBinaryKind(Set::from_members(seed(), list({a, b}))); },
       ab + "the message of this Set could not be read back"},
      {"Sequence", [&] { return HyperBinaryKind(Sequence::from_members(seed(), 3, list({a, a, b}))); },
       ab + "the message of this Sequence could not be read back"},
      {"Knot", [&] { return HyperBinaryKind(Knot::make(seed(), list({a, b}))); },
       ab + "the message of this Knot could not be read back"},
      {"Octopus values", [&] { return HyperBinaryKind(Octopus::from_members(seed(), keys(2), list({a, b}))); },
       ab + "the message of this Octopus could not be read back"},
      {"Octopus of another model than its values",
       [&] { return HyperBinaryKind(Octopus::make(M2, seed(), keys(1), PartList(list({a})), 1, 1)); },
       "InvalidArgument: members of different models, MODEL_1M_10BIT and MODEL_64K_8BIT: "
       "the message of this Octopus could not be read back"},
      {"Dart", [&] { return HyperBinaryKind(Dart::make(seed(), a, b)); },
       ab + "the message of this Dart could not be read back"},
      {"the first pair found, the earlier member's model first",
       [&] { return HyperBinaryKind(Set::from_members(seed(), list({c, a, b}))); },
       "InvalidArgument: members of different models, MODEL_4G_16BIT and MODEL_64K_8BIT: "
       "the message of this Set could not be read back"},
      {"deep inside a composite of one model",
       [&] {
         HyperBinaryKind inner = Set::from_members(seed(), list({a, b}));
         HyperBinaryKind middle = Knot::make(seed(), list({inner, a}));
         return HyperBinaryKind(Sequence::from_members(seed(), 0, list({word(M1, "y"), middle})));
       },
       ab + "the message of this Sequence could not be read back"},
      {"a power keeps its members", [&] { return HyperBinaryKind(Set::from_members(seed(), list({a, b}))).power(3, 1); },
       ab + "the message of this Set could not be read back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HyperBinaryKind v = c.make();  // construction stays lazy: nothing stops here
    EXPECT_EQ(refusal(v), c.text);
    if (c.text == "ok") EXPECT_TRUE(from_proto(to_proto(v)).ok());
    else EXPECT_EQ(from_proto(to_proto(v)).error().to_string(), "FailedPrecondition: member validation failed?");
  }
  // A zero power of a mixed Set keeps no members: it reads back.
  EXPECT_EQ(refusal(HyperBinaryKind(Set::from_members(seed(), list({a, b}))).power(0, 1)), "ok");
}

TEST(WritableTest, NestingBeyondTheDecodersLimitIsRefused) {
  HyperBinaryKind v = word(M1, "leaf");
  for (uint32_t i = 0; i < kMaxNesting; ++i) v = Set::from_members(seed(), list({v}));
  EXPECT_EQ(refusal(v), "ok");
  v = Set::from_members(seed(), list({v}));
  EXPECT_EQ(refusal(v),
            "InvalidArgument: hypervector nests 50 levels deep; at most 49 levels can be written as a message and "
            "read back (the decoder's recursion limit is 100)");
}

TEST(WritableTest, ModelConstantNames) {
  const std::pair<Model, const char*> rows[] = {{Model::MODEL_UNKNOWN, "MODEL_UNKNOWN"},
                                                {Model::MODEL_64K_8BIT, "MODEL_64K_8BIT"},
                                                {Model::MODEL_1M_10BIT, "MODEL_1M_10BIT"},
                                                {Model::MODEL_16M_12BIT, "MODEL_16M_12BIT"},
                                                {Model::MODEL_256M_14BIT, "MODEL_256M_14BIT"},
                                                {Model::MODEL_4G_16BIT, "MODEL_4G_16BIT"}};
  for (const auto& [m, name] : rows) EXPECT_STREQ(model_constant_name(m), name);
}

}  // namespace hv_types_writable_test
}  // namespace quorvane::hv::types
