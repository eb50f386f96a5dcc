/*
 * Builds a tree of YamlNode values that shows a message in readable form. yaml_mirror walks the
 * top-level fields and hands payloads to helpers; lists of hypervectors come back to yaml_mirror,
 * so members are mirrored at full depth, while octopus keys and a learner's deferred entries
 * shrink to one text each. Many fields holding their default are left out, and long bytes are
 * shortened, so the message cannot be rebuilt from the tree. Nothing is validated: a code outside
 * the name tables gets a fallback text or no key.
 */
#include "quorvane/hv/yaml/mirror.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "quorvane/hv/display.h"

namespace quorvane::hv::yaml {

// Each factory sets the kind and the one field that belongs to it, so a reader of the node must
// look at the kind before choosing a field.
YamlNode YamlNode::text(std::string value) {
  YamlNode n(Kind::Text);
  n.text_ = std::move(value);
  return n;
}
YamlNode YamlNode::unsigned_int(uint64_t value) {
  YamlNode n(Kind::Unsigned);
  n.u_ = value;
  return n;
}
YamlNode YamlNode::signed_int(int64_t value) {
  YamlNode n(Kind::Signed);
  n.i_ = value;
  return n;
}
YamlNode YamlNode::real(double value) {
  YamlNode n(Kind::Double);
  n.d_ = value;
  return n;
}
YamlNode YamlNode::mapping() { return YamlNode(Kind::Mapping); }
YamlNode YamlNode::sequence() { return YamlNode(Kind::Sequence); }

// Searches in list order, so the first entry wins if a key occurs twice. The pointer leads into
// this node's own entries and must not outlive them.
const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

std::string hint_name(int32_t hint) {
  static constexpr std::string_view kNames[] = {"SPARKLE", "SPARSE_SEGMENTED", "LEARNER", "SET",     "SEQUENCE",
                                                "OCTOPUS", "KNOT",             "PARCEL",  "CYCLONE", "DART"};
  // Hints count from 0 and index the table directly: 9 gives DART, while 10 and -1 give
  // UNKNOWN(10) and UNKNOWN(-1).
  if (hint >= 0 && hint < int32_t(std::size(kNames))) return std::string(kNames[hint]);
  return fmt::format("UNKNOWN({})", hint);
}

std::optional<std::string_view> model_name(int32_t model) {
  static constexpr std::string_view kNames[] = {"MODEL_64K_8BIT", "MODEL_1M_10BIT", "MODEL_16M_12BIT",
                                                "MODEL_256M_14BIT", "MODEL_4G_16BIT"};
  // Models count from 1, hence the shift by one below: 1 reads entry 0 and 5 reads entry 4. For 0
  // or 6 there is no name, and yaml_mirror then leaves the key out.
  if (model < 1 || model > int32_t(std::size(kNames))) return std::nullopt;
  return kNames[model - 1];
}

std::optional<std::string_view> prewired_name(int32_t prewired) {
  static constexpr std::string_view kNames[] = {"NIL", "FALSE", "TRUE",  "BEGIN", "END",   "LEFT",
                                                "RIGHT", "UP",  "DOWN",  "MIDDLE", "STEP"};
  // The codes have a gap: 1 to 11 come from the table, 16 and 17 are handled apart, and 0 and 12
  // to 15 have no name.
  if (prewired >= 1 && prewired <= int32_t(std::size(kNames))) return kNames[prewired - 1];
  if (prewired == 16) return "SET_MARKER";
  if (prewired == 17) return "SEQUENCE_MARKER";
  return std::nullopt;
}

std::string offsets_summary(base::ByteView offsets) {
  // The minimum keeps the slice within the buffer. For 40 bytes the hex covers the first 32 and
  // the text ends in "... (40 bytes)"; a 10-byte buffer is shown whole but still gets the dots.
  const size_t shown = std::min<size_t>(offsets.size(), 32);
  std::string s = base::to_hex(offsets.first(shown));
  fmt::format_to(std::back_inserter(s), "... ({} bytes)", offsets.size());
  return s;
}

// The order of the tests decides what is shown when several fields are set: the word, then the
// prewired code, then the seed. The empty Pod that the writer makes for a key of seed 0 passes all
// three and reads IDENT.
std::string octopus_key_text(const proto::Pod& key) {
  if (!key.word.empty()) return std::string(glyph::kWordPod) + key.word;
  if (key.prewired != 0) return fmt::format("{}{}", glyph::kPrewiredPod, key.prewired);
  if (key.seed == 0) return "IDENT";
  return fmt::format("{}{:016x}", glyph::kNumericPod, key.seed);
}

namespace {

// An empty list gives an empty sequence node, so the key it is stored under still appears.
YamlNode mirror_list(const std::vector<proto::HyperBinaryProto>& list) {
  YamlNode seq = YamlNode::sequence();
  for (const proto::HyperBinaryProto& m : list) seq.push(yaml_mirror(m));
  return seq;
}

// A domain that is present but holds defaults gives an empty mapping, which keeps it apart from an
// absent one.
YamlNode mirror_domain(const proto::Domain& d) {
  YamlNode n = YamlNode::mapping();
  if (!d.name.empty()) n.add("name", YamlNode::text(d.name));
  if (d.id != 0) n.add("id", YamlNode::unsigned_int(d.id));
  return n;
}

YamlNode mirror_pod(const proto::Pod& p) {
  YamlNode n = YamlNode::mapping();
  if (!p.word.empty()) n.add("word", YamlNode::text(p.word));
  // A prewired code without a name leaves no trace here, whereas octopus_key_text prints the
  // number.
  if (auto name = prewired_name(p.prewired)) n.add("prewired", YamlNode::text(std::string(*name)));
  if (p.seed != 0) n.add("seed", YamlNode::unsigned_int(p.seed));
  return n;
}

// The parts are shown as stored, with zero ones left out and no value worked out from them.
YamlNode mirror_exponent(const proto::Exponent& e) {
  YamlNode n = YamlNode::mapping();
  if (e.numerator != 0) n.add("numerator", YamlNode::signed_int(e.numerator));
  if (e.denominator_ls != 0) n.add("denominator_ls", YamlNode::signed_int(e.denominator_ls));
  if (e.denominator != 0) n.add("denominator", YamlNode::signed_int(e.denominator));
  return n;
}

// The learner's stored hash, generator hint and buffer bytes are not shown.
YamlNode mirror_learner(const proto::LearnerPayload& l) {
  YamlNode n = YamlNode::mapping();
  n.add("age", YamlNode::unsigned_int(l.age));
  n.add("rng_state", YamlNode::text(base::to_hex(l.rng_state.view())));
  n.add("buffer_len", YamlNode::unsigned_int(l.buffer.size()));
  if (!l.deferred_data.empty()) {
    YamlNode data = YamlNode::sequence();
    // Entries are reduced to their seed rather than mirrored. One without a pod prints sixteen
    // zeros, the same as a pod of seed 0.
    for (const proto::HyperBinaryProto& entry : l.deferred_data)
      data.push(YamlNode::text(fmt::format("pod:0x{:016x}", entry.pod ? entry.pod->seed : 0)));
    n.add("deferred_data", std::move(data));
  }
  if (!l.deferred_weights.empty()) {
    YamlNode weights = YamlNode::sequence();
    for (uint64_t w : l.deferred_weights) weights.push(YamlNode::unsigned_int(w));
    n.add("deferred_weights", std::move(weights));
  }
  return n;
}

YamlNode mirror_octopus(const proto::OctopusPayload& o) {
  YamlNode keys = YamlNode::sequence();
  for (const proto::Pod& k : o.keys) keys.push(YamlNode::text(octopus_key_text(k)));
  YamlNode n = YamlNode::mapping();
  n.add("keys", std::move(keys));
  n.add("values", mirror_list(o.values));
  return n;
}

YamlNode mirror_parcel(const proto::ParcelPayload& p) {
  YamlNode n = YamlNode::mapping();
  n.add("parts", mirror_list(p.parts));
  // The key appears just when weights are stored, so a parcel without them differs from one with
  // equal weights.
  if (!p.weights.empty()) {
    YamlNode weights = YamlNode::sequence();
    for (double w : p.weights) weights.push(YamlNode::real(w));
    n.add("weights", std::move(weights));
  }
  return n;
}

}  // namespace

// Payloads are shown by presence, not by hint, so a message whose hint and payload disagree shows
// both as they are.
YamlNode yaml_mirror(const proto::HyperBinaryProto& m) {
  YamlNode n = YamlNode::mapping();
  n.add("hint", YamlNode::text(hint_name(m.hint)));
  if (auto name = model_name(m.model)) n.add("model", YamlNode::text(std::string(*name)));
  if (m.stable_hash != 0) n.add("stable_hash", YamlNode::unsigned_int(m.stable_hash));
  if (m.domain) n.add("domain", mirror_domain(*m.domain));
  if (m.pod) n.add("pod", mirror_pod(*m.pod));
  if (m.exponent) n.add("exponent", mirror_exponent(*m.exponent));
  if (!m.offsets.empty()) n.add("offsets", YamlNode::text(offsets_summary(m.offsets.view())));
  if (m.learner) n.add("learner", mirror_learner(*m.learner));
  if (m.set) {
    YamlNode set = YamlNode::mapping();
    set.add("members", mirror_list(m.set->members));
    n.add("set", std::move(set));
  }
  if (m.sequence) {
    YamlNode seq = YamlNode::mapping();
    seq.add("members", mirror_list(m.sequence->members));
    // Added even when 0, unlike the seed or the stable hash.
    seq.add("start", YamlNode::signed_int(m.sequence->start));
    n.add("sequence", std::move(seq));
  }
  if (m.octopus) n.add("octopus", mirror_octopus(*m.octopus));
  // The parts sit directly under this key, with no inner mapping as set and sequence have.
  if (m.knot) n.add("knot", mirror_list(m.knot->parts));
  if (m.parcel) n.add("parcel", mirror_parcel(*m.parcel));
  if (m.cyclone) {
    YamlNode cyclone = YamlNode::mapping();
    // Shown signed, as the field is stored, although the reader takes it as an unsigned number.
    cyclone.add("period", YamlNode::signed_int(m.cyclone->period));
    n.add("cyclone", std::move(cyclone));
  }
  return n;
}

}  // namespace quorvane::hv::yaml
