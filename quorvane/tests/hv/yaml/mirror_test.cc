/*
 * Fills HyperBinaryProto messages field by field, turns them into YamlNode trees with yaml_mirror
 * and checks which keys appear, in what order and with what values. The messages need not describe
 * a valid hypervector, since the mirror shows the fields as they are set. The helpers that produce
 * single texts, for models, prewired numbers, offsets and Octopus keys, are also tested directly,
 * because their edge cases decide whether a key is shown or left out.
 */
#include "quorvane/hv/yaml/mirror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/text_testing.h"

namespace quorvane::hv::yaml {
namespace hv_yaml_mirror_test {

using proto::HyperBinaryProto;

// Returns views and not copies of the key texts, so the node should still be alive when the result
// is compared.
std::vector<std::string_view> keys(const YamlNode& n) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : n.entries()) out.push_back(k);
  return out;
}

TEST(YamlMirror, KeysInFixedOrderAndOnlyWhenSet) {
  HyperBinaryProto m;
  // The fields are set in the reverse of the expected order, so a mirror that followed the order
  // of assignment would fail.
  m.cyclone.emplace();
  m.parcel.emplace();
  m.knot.emplace();
  m.octopus.emplace();
  m.sequence.emplace();
  m.set.emplace();
  m.learner.emplace();
  m.offsets = proto::SharedBytes(hex("01"));
  m.exponent.emplace();
  m.pod.emplace();
  m.domain.emplace();
  m.stable_hash = 1;
  m.model = 5;
  m.dart.emplace();  // a Dart shows its hint and the common fields only
  // "hint" leads although it was never assigned: it is shown even at its default of 0, and the
  // Dart adds no key of its own.
  const std::vector<std::string_view> all = {"hint", "model",    "stable_hash", "domain", "pod",
                                             "exponent", "offsets", "learner",  "set",    "sequence",
                                             "octopus", "knot",    "parcel",   "cyclone"};
  EXPECT_EQ(keys(yaml_mirror(m)), all);

  HyperBinaryProto blank;
  blank.model = 6;  // not a model: no key
  EXPECT_EQ(keys(yaml_mirror(blank)), std::vector<std::string_view>{"hint"});
}

TEST(YamlMirror, HintAndModelNames) {
  struct Case {
    int32_t hint;
    const char* name;
  };
  // A hint without a name keeps its number in the text, so the value is not lost.
  const Case cases[] = {{0, "SPARKLE"}, {1, "SPARSE_SEGMENTED"}, {8, "CYCLONE"}, {9, "DART"},
                        {12, "UNKNOWN(12)"}, {-1, "UNKNOWN(-1)"}, {10, "UNKNOWN(10)"}};
  for (const Case& c : cases) {
    HyperBinaryProto m;
    m.hint = c.hint;
    EXPECT_EQ(yaml_mirror(m).find("hint")->text_value(), c.name);
  }
  // Unlike hints, numbers without a model or prewired name give no text at all, and the caller
  // leaves the key out. The prewired numbers have gaps, so 12 and 15 fail just as 0 and 18 do.
  EXPECT_EQ(model_name(1), "MODEL_64K_8BIT");
  EXPECT_EQ(model_name(5), "MODEL_4G_16BIT");
  EXPECT_FALSE(model_name(0));
  EXPECT_FALSE(model_name(-1));
  EXPECT_EQ(prewired_name(11), "STEP");
  EXPECT_EQ(prewired_name(16), "SET_MARKER");
  EXPECT_EQ(prewired_name(17), "SEQUENCE_MARKER");
  for (int32_t v : {0, 12, 15, 18, -3}) EXPECT_FALSE(prewired_name(v)) << v;
}

TEST(YamlMirror, OffsetsSummary) {
  std::vector<uint8_t> full(256);
  // Each byte equals its index, so the expected text runs from 00 to 1f and a wrong cut would
  // show.
  for (size_t i = 0; i < full.size(); ++i) full[i] = uint8_t(i);
  std::string first32;
  for (int i = 0; i < 32; ++i) first32 += base::to_hex(base::ByteView(&full[i], 1));
  EXPECT_EQ(offsets_summary(full), first32 + "... (256 bytes)");
  // The dots and the byte count are added even when nothing was cut off.
  EXPECT_EQ(offsets_summary(hex("deadbeef")), "deadbeef... (4 bytes)");
  EXPECT_EQ(offsets_summary(base::ByteView(full).first(32)), first32 + "... (32 bytes)");

  HyperBinaryProto m;
  m.stable_hash = 99;
  const YamlNode n = yaml_mirror(m);
  EXPECT_EQ(n.find("stable_hash")->unsigned_value(), 99u);
  EXPECT_EQ(n.find("offsets"), nullptr);
}

TEST(YamlMirror, SeedMappingsLeaveOutUnsetFields) {
  HyperBinaryProto m;
  // A seed that is present but has nothing to show gives an empty mapping, not a missing key.
  // Prewired 12 has no name, so it is left out too.
  m.domain = proto::Domain{4, "", 0};  // the prefix is never shown
  m.pod = proto::Pod{"", 12, 0};
  const YamlNode n = yaml_mirror(m);
  EXPECT_TRUE(n.find("domain")->entries().empty());
  EXPECT_TRUE(n.find("pod")->entries().empty());

  // The highest id must come out as a large unsigned number and not as -1.
  m.domain = proto::Domain{0, "d", ~uint64_t(0)};
  m.pod = proto::Pod{"w", 17, 5};
  const YamlNode full = yaml_mirror(m);
  EXPECT_EQ(keys(*full.find("domain")), (std::vector<std::string_view>{"name", "id"}));
  EXPECT_EQ(full.find("domain")->find("id")->unsigned_value(), ~uint64_t(0));
  EXPECT_EQ(keys(*full.find("pod")), (std::vector<std::string_view>{"word", "prewired", "seed"}));
  EXPECT_EQ(full.find("pod")->find("prewired")->text_value(), "SEQUENCE_MARKER");
}

TEST(YamlMirror, OctopusKeyTexts) {
  struct Case {
    proto::Pod key;
    std::string text;
  };
  // The word wins over the prewired number, and that over the seed: {"x", 3, 9} shows only x.
  // Prewired numbers are printed in decimal, seeds as 16 hex digits with leading zeros, and a key
  // with nothing set is IDENT.
  const Case cases[] = {
      {{"x", 3, 9}, utf8({0x1F331}) + "x"},
      {{"", 3, 9}, utf8({0x1F340}) + "3"},
      {{"", -2, 0}, utf8({0x1F340}) + "-2"},
      {{"", 0, 0}, "IDENT"},
      {{"", 0, 1}, utf8({0x1FADB}) + "0000000000000001"},
      {{"", 0, 0xFEDCBA9876543210}, utf8({0x1FADB}) + "fedcba9876543210"},
  };
  for (const Case& c : cases) EXPECT_EQ(octopus_key_text(c.key), c.text);
}

TEST(YamlMirror, LearnerKeys) {
  HyperBinaryProto m;
  m.learner.emplace();
  // find returns a pointer, so the mirror is kept in a variable that outlives its use.
  const YamlNode mirror = yaml_mirror(m);
  const YamlNode* l = mirror.find("learner");
  EXPECT_EQ(keys(*l), (std::vector<std::string_view>{"age", "rng_state", "buffer_len"}));
  EXPECT_EQ(l->find("rng_state")->text_value(), "");

  // The buffer is shown by its length only. The hash and rng_hint set below add no key, while
  // deferred_weights appears once it is not empty.
  m.learner->buffer = proto::SharedBytes(std::vector<uint8_t>(256, 1));
  m.learner->hash = 5;
  m.learner->rng_hint = 3;
  m.learner->deferred_weights = {4};
  const YamlNode mirror2 = yaml_mirror(m);
  const YamlNode* l2 = mirror2.find("learner");
  EXPECT_EQ(keys(*l2), (std::vector<std::string_view>{"age", "rng_state", "buffer_len", "deferred_weights"}));
  EXPECT_EQ(l2->find("buffer_len")->unsigned_value(), 256u);
}

TEST(YamlMirror, NestedMirrorsFollowTheSameRules) {
  HyperBinaryProto inner;
  inner.hint = 3;
  // The one member is a blank message, so its hint is 0 and reads SPARKLE.
  inner.set.emplace().members.resize(1);
  HyperBinaryProto m;
  m.hint = 4;
  m.sequence.emplace().members = {inner, inner};
  m.sequence->start = -3;
  const YamlNode mirror = yaml_mirror(m);
  const YamlNode* seq = mirror.find("sequence");
  ASSERT_EQ(seq->find("members")->items().size(), 2u);
  EXPECT_EQ(seq->find("start")->signed_value(), -3);
  // Looks at the second member, so mirroring only the first would not be enough.
  const YamlNode& member = seq->find("members")->items()[1];
  EXPECT_EQ(member.find("hint")->text_value(), "SET");
  EXPECT_EQ(member.find("set")->find("members")->items()[0].find("hint")->text_value(), "SPARKLE");
}

}  // namespace hv_yaml_mirror_test
}  // namespace quorvane::hv::yaml
