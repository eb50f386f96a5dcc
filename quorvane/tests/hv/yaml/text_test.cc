/*
 * Pins the exact YAML that to_yaml_text writes for a HyperBinaryProto by comparing whole output
 * strings instead of parsing them back. Most messages are filled in field by field in memory,
 * which allows combinations such as several payloads at once; one test starts from a built Sparkle
 * and goes through types::to_proto. The expected strings fix the key order, which unset fields are
 * left out, when a scalar is quoted, and what comes back when emitting fails.
 */
#include "quorvane/hv/yaml/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/testing/text_testing.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/types/convert.h"

namespace quorvane::hv::yaml {
namespace hv_yaml_text_test {

using proto::HyperBinaryProto;

TEST(YamlText, DefaultMessageIsTheHintAlone) { EXPECT_EQ(to_yaml_text(HyperBinaryProto{}), "hint: SPARKLE\n"); }

TEST(YamlText, WholeDocuments) {
  struct Case {
    const char* what;
    HyperBinaryProto m;
    std::string text;
  };
  std::vector<Case> cases;
  {
    HyperBinaryProto m;
    m.hint = 1;
    m.model = 1;
    m.stable_hash = 7;
    // Bytes here appear as a hex prefix, dots and the total size; the dots stay even though these
    // four bytes are shown in full.
    m.offsets = proto::SharedBytes(hex("00010203"));
    m.domain = proto::Domain{0, "animals", 12};
    // A declared prewired value is written by name, and TRUE needs quotes or a YAML reader would
    // take it for a boolean.
    m.pod = proto::Pod{"cat", 3, 0};
    m.exponent = proto::Exponent{-1, 0, 3};
    cases.push_back({"core with seeds", m,
                     "hint: SPARSE_SEGMENTED\n"
                     "model: MODEL_64K_8BIT\n"
                     "stable_hash: 7\n"
                     "domain:\n  name: animals\n  id: 12\n"
                     "pod:\n  word: cat\n  prewired: 'TRUE'\n"
                     "exponent:\n  numerator: -1\n  denominator: 3\n"
                     "offsets: 00010203... (4 bytes)\n"});
  }
  {
    HyperBinaryProto m;
    m.hint = 6;
    // parts[0] stays a default message and still prints its hint, so the list keeps its length and
    // each part its index.
    m.knot.emplace().parts.resize(2);
    m.knot->parts[1].model = 2;
    cases.push_back({"knot parts directly under the key", m,
                     "hint: KNOT\nknot:\n- hint: SPARKLE\n- hint: SPARKLE\n  model: MODEL_1M_10BIT\n"});
  }
  {
    HyperBinaryProto m;
    m.hint = 2;
    proto::LearnerPayload& l = m.learner.emplace();
    l.rng_state = proto::SharedBytes(hex("0102"));
    l.age = 3;
    l.deferred_data.resize(2);
    // Deferred data is written in a compact form with the seed as 16 hex digits: 0xabc becomes
    // 0000000000000abc, and the untouched first element becomes all zeros.
    l.deferred_data[1].pod = proto::Pod{"", 0, 0xabc};
    l.deferred_weights = {1, 2};
    cases.push_back({"learner: digit-only hex is quoted", m,
                     "hint: LEARNER\nlearner:\n  age: 3\n  rng_state: '0102'\n  buffer_len: 0\n"
                     "  deferred_data:\n  - pod:0x0000000000000000\n  - pod:0x0000000000000abc\n"
                     "  deferred_weights:\n  - 1\n  - 2\n"});
  }
  {
    HyperBinaryProto m;
    m.hint = 7;
    // Each weight must read back as a double: 1.0 keeps its fraction, infinity uses the YAML
    // spelling, negative zero keeps its sign and 1e300 gains a decimal point.
    m.parcel.emplace().weights = {0.5, 1.0, std::numeric_limits<double>::infinity(), -0.0, 1e300};
    cases.push_back({"parcel weights", m,
                     "hint: PARCEL\nparcel:\n  parts: []\n  weights:\n  - 0.5\n  - 1.0\n  - .inf\n  - -0.0\n"
                     "  - 1.0e+300\n"});
  }
  {
    HyperBinaryProto m;
    m.hint = 4;
    // Payloads are written whenever present, whatever the hint says, and in a fixed order: set
    // comes out before sequence although it is filled in last.
    m.sequence.emplace();
    m.cyclone.emplace();
    m.set.emplace();
    cases.push_back({"empty payloads keep their always-present keys", m,
                     "hint: SEQUENCE\nset:\n  members: []\nsequence:\n  members: []\n  start: 0\n"
                     "cyclone:\n  period: 0\n"});
  }
  {
    HyperBinaryProto m;
    m.domain.emplace();
    // 12 has no declared name, so nothing of the pod is printable; it stays present as an empty
    // map.
    m.pod = proto::Pod{"", 12, 0};
    cases.push_back({"empty domain and a pod of an undeclared prewired value", m,
                     "hint: SPARKLE\ndomain: {}\npod: {}\n"});
  }
  for (const Case& c : cases) EXPECT_EQ(to_yaml_text(c.m), c.text) << c.what;
}

TEST(YamlText, TextsThatWouldReadAsOtherTypesAreQuoted) {
  struct Case {
    std::string word;
    std::string shown;
  };
  // The whole text decides: "yes" alone is a boolean to YAML 1.1 readers, but "yes please" and
  // "1a" can only be strings and stay plain. "x: y" and "-" are quoted because they would read as
  // structure.
  const Case cases[] = {
      {"yes", "'yes'"},     {"Off", "'Off'"},         {"null", "'null'"},   {"~", "'~'"},
      {"12", "'12'"},       {"0x1F", "'0x1F'"},       {"0o17", "'0o17'"},   {"1_000", "'1_000'"},
      {"1e5", "'1e5'"},     {".inf", "'.inf'"},       {"3:25", "'3:25'"},   {"2001-12-14", "'2001-12-14'"},
      {"<<", "'<<'"},       {"cat", "cat"},           {"yes please", "yes please"},
      {"1a", "1a"},         {"x: y", "'x: y'"},       {"-", "'-'"},
  };
  for (const Case& c : cases) {
    HyperBinaryProto m;
    m.pod = proto::Pod{c.word, 0, 0};
    EXPECT_EQ(to_yaml_text(m), "hint: SPARKLE\npod:\n  word: " + c.shown + "\n") << c.word;
  }
}

TEST(YamlText, LongNumberLikeTextsAreQuoted) {
  HyperBinaryProto m;
  m.pod = proto::Pod{std::string(200000, '7'), 0, 0};
  // The 200000 digits must come out whole, on one line and in quotes, so neither folding nor a
  // length cutoff may apply.
  EXPECT_EQ(to_yaml_text(m), "hint: SPARKLE\npod:\n  word: '" + m.pod->word + "'\n");
}

TEST(YamlText, GlyphsReadBackAsThemselves) {
  HyperBinaryProto m;
  m.hint = 5;
  proto::OctopusPayload& o = m.octopus.emplace();
  // A key is shown as a glyph followed by its word, or by its seed in 16 hex digits when it has no
  // word.
  o.keys = {proto::Pod{"x", 3, 0}, proto::Pod{"", 0, 1}};
  o.values.resize(2);
  m.domain = proto::Domain{0, utf8({0x2B05, 0xFE0F}), 0};
  // Characters of the basic plane stand as they are; libyaml escapes the ones above it.
  EXPECT_EQ(to_yaml_text(m), "hint: OCTOPUS\ndomain:\n  name: " + utf8({0x2B05, 0xFE0F}) +
                                 "\noctopus:\n  keys:\n  - \"\\U0001F331x\"\n  - \"\\U0001FADB0000000000000001\"\n"
                                 "  values:\n  - hint: SPARKLE\n  - hint: SPARKLE\n");
}

TEST(YamlText, ConvertedValue) {
  Sparkle s = Sparkle::from_word(Model::MODEL_64K_8BIT, Domain::from_name("d"), "w");
  const std::string text = to_yaml_text(types::to_proto(HyperBinaryKind(s)));
  EXPECT_EQ(text, "hint: SPARKLE\nmodel: MODEL_64K_8BIT\ndomain:\n  name: d\npod:\n  word: w\n");
}

TEST(YamlText, EmitterFailureIsACommentLine) {
  HyperBinaryProto m;
  m.pod = proto::Pod{"\xff", 0, 0};  // not UTF-8: only a message built in memory can hold it
  const std::string text = to_yaml_text(m);
  EXPECT_EQ(text.rfind("# yaml error: ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  // The first newline is also the last character, so the error text cannot spill onto a second
  // line that would be read as YAML.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

}  // namespace hv_yaml_text_test
}  // namespace quorvane::hv::yaml
