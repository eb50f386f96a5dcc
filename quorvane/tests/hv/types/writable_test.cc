// Values whose message would not read back are refused before it is written: members of
// different models anywhere inside, nesting beyond the decoder's limit, or a Sequence whose
// content its message does not describe. Building them stays
// lazy and checks nothing.
#include "quorvane/hv/types/writable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvane/hv/composite.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/learner.h"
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
// The same Pod n times: an Octopus takes one key per value, and these cases depend on the models,
// not on the keys.
std::vector<Pod> keys(size_t n) { return std::vector<Pod>(n, Pod::from_word("k")); }

// Turns the Status into text, with the error code in front, so that accepted and refused values
// can be compared in one table.
std::string refusal(const HyperBinaryKind& v) {
  Status s = check_writable(v);
  return s.ok() ? "ok" : s.error().to_string();
}

// Each case is judged twice: by check_writable, and by really writing the message and reading it
// back. The two must agree, otherwise the check refuses too much or too little.
TEST(WritableTest, MembersOfDifferentModelsAreNamedAndRefused) {
  const HyperBinaryKind a = word(M1, "a"), b = word(M2, "b"), c = word(M5, "c");
  struct Case {
    const char* what;
    std::function<HyperBinaryKind()> make;
    std::string text;
  };
  // The earlier member's model is named first, so this prefix fits the cases where a model M1
  // value comes before a model M2 one.
  const std::string ab = "InvalidArgument: members of different models, MODEL_64K_8BIT and MODEL_1M_10BIT: ";
  // An Octopus made with an explicit model counts that model first, ahead of its values. With
  // members c, a, b the pair c and a already differs, so the model of b does not appear in the
  // text.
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
         // The clash sits in the Set two levels down, yet the text names the outer Sequence, since
         // its message is the one being written.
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
    // to_proto does not refuse a mixed value itself. It writes the message, and the failure shows
    // only when from_proto validates the members.
    if (c.text == "ok") EXPECT_TRUE(from_proto(to_proto(v)).ok());
    else EXPECT_EQ(from_proto(to_proto(v)).error().to_string(), "FailedPrecondition: member validation failed?");
  }
  // A zero power of a mixed Set keeps no members: it reads back.
  EXPECT_EQ(refusal(HyperBinaryKind(Set::from_members(seed(), list({a, b}))).power(0, 1)), "ok");
}

// A Sequence raised to a power and reset to another start reports exponent 1/1 while its
// content is the powered content bound with a step power: its message (members, start,
// exponent 1/1) would read back as another vector, so it is refused, at any depth. Exponent 1/1
// rebases read back unchanged.
TEST(WritableTest, RebasedPowersAreRefused) {
  // Ends just before the type name, so each expectation adds the outermost type: Sequence, Set or
  // Learner.
  const std::string refused = "InvalidArgument: a Sequence raised to a power and then reset to another start holds "
                              "content that its members, start and exponent do not describe: the message of this ";
  for (Model m : {M1, M2, Model::MODEL_16M_12BIT}) {
    SCOPED_TRACE(model_constant_name(m));
    const Sequence s = Sequence::from_members(seed(), 3, list({word(m, "a"), word(m, "b"), word(m, "c")}));
    for (int64_t e : {2, -1, 3}) {
      SCOPED_TRACE(e);
      // With e = 2, the members start at 3, are squared as a whole and are then moved to start 7.
      // Both steps are needed for a refusal: a power alone or a reset alone is accepted further
      // down.
      HyperBinaryKind x = Sequence::reset(s.power(e, 1), 7);
      EXPECT_EQ(refusal(x), refused + "Sequence would read back as another vector");
      // What the refusal prevents: the message reads back as the Sequence built at start 7.
      Result<HyperBinaryKind> back = from_proto(to_proto(x));
      ASSERT_TRUE(back.ok());
      // The read itself succeeds, so only the differing hash reveals that another vector came
      // back.
      EXPECT_NE(back->stable_hash(), x.stable_hash());
      // The Sequence is hidden under a Knot inside a Set, so the check has to walk down through
      // both.
      EXPECT_EQ(refusal(Set::from_members(seed(), list({word(m, "x"), Knot::make(seed(), list({x}))}))),
                refused + "Set would read back as another vector");
      // The check also looks into the value handed to a Learner, not only into members of
      // composites.
      Learner l = Learner::make(m, seed(), -1, &x);
      EXPECT_EQ(refusal(l), refused + "Learner would read back as another vector");
      // Rebuilt from the members: a power of it, or rebasing it once more.
      for (const HyperBinaryKind& ok : {x.power(2, 1), HyperBinaryKind(Sequence::reset(*x.get_if<Sequence>(), 9))}) {
        EXPECT_EQ(refusal(ok), "ok");
        // Equal hashes show that the message now describes the content, so accepting these values
        // is right.
        EXPECT_EQ(from_proto(to_proto(ok))->stable_hash(), ok.stable_hash());
      }
    }
    // Power 0 gets no exception here, unlike the zero power of a mixed Set, which is writable.
    EXPECT_EQ(refusal(Sequence::reset(s.power(0, 1), 7)), refused + "Sequence would read back as another vector");
    // The accepted forms: a reset without a power, to a later and to a negative start, a power
    // without a reset, and a power reset to 3, the start it already had.
    for (const HyperBinaryKind& ok : {HyperBinaryKind(Sequence::reset(s, 7)), HyperBinaryKind(Sequence::reset(s, -2)),
                                      HyperBinaryKind(s.power(2, 1)), HyperBinaryKind(Sequence::reset(s.power(2, 1), 3))}) {
      EXPECT_EQ(refusal(ok), "ok");
      Result<HyperBinaryKind> back = from_proto(to_proto(ok));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->stable_hash(), ok.stable_hash());
      // The start is compared as well, so a rebase to 7 or -2 must come back as that start and not
      // just as an equal hash.
      EXPECT_EQ(back->get_if<Sequence>()->start, ok.get_if<Sequence>()->start);
    }
  }
}

// Each nesting level costs two message levels, the composite's message and the member's inside it.
// 49 levels therefore make 98 messages below the outermost one, before the leaf's own fields,
// which is how a recursion limit of 100 leaves room for 49.
TEST(WritableTest, NestingBeyondTheDecodersLimitIsRefused) {
  HyperBinaryKind v = word(M1, "leaf");
  // The leaf counts as level 0, so kMaxNesting wraps give a value exactly at the limit.
  for (uint32_t i = 0; i < kMaxNesting; ++i) v = Set::from_members(seed(), list({v}));
  EXPECT_EQ(refusal(v), "ok");
  // One more wrap around the same value makes 50 levels, the smallest depth that is refused.
  v = Set::from_members(seed(), list({v}));
  EXPECT_EQ(refusal(v),
            "InvalidArgument: hypervector nests 50 levels deep; at most 49 levels can be written as a message and "
            "read back (the decoder's recursion limit is 100)");
}

// These are the names that the refusal texts print. MODEL_UNKNOWN has a name too, so the function
// gives text for that value as well.
TEST(WritableTest, ModelConstantNames) {
  const std::pair<Model, const char*> rows[] = {{Model::MODEL_UNKNOWN, "MODEL_UNKNOWN"},
                                                {Model::MODEL_64K_8BIT, "MODEL_64K_8BIT"},
                                                {Model::MODEL_1M_10BIT, "MODEL_1M_10BIT"},
                                                {Model::MODEL_16M_12BIT, "MODEL_16M_12BIT"},
                                                {Model::MODEL_256M_14BIT, "MODEL_256M_14BIT"},
                                                {Model::MODEL_4G_16BIT, "MODEL_4G_16BIT"}};
  // The names are C strings, so EXPECT_STREQ compares their characters and not their addresses.
  for (const auto& [m, name] : rows) EXPECT_STREQ(model_constant_name(m), name);
}

}  // namespace hv_types_writable_test
}  // namespace quorvane::hv::types
