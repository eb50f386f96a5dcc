// The YAML mirror of a hypervector message: the message's fields already in display form
// (names for enum numbers, hexadecimal summaries for bytes), as a tree of mappings, sequences
// and scalars that the emitter writes as it stands (quorvane/hv/yaml/text.h).
//
// Keys and their order are fixed; a key whose field is unset is left out. The mirror never
// fails: a message that makes no sense (a payload beside the wrong hint) is mirrored field by
// field all the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "quorvane/proto/hv_messages.h"

namespace quorvane::hv::yaml {

// One node of the mirror. Mapping keys are static texts; everything else is owned.
class YamlNode {
 public:
  enum class Kind : uint8_t { Text, Unsigned, Signed, Double, Mapping, Sequence };

  static YamlNode text(std::string value);
  static YamlNode unsigned_int(uint64_t value);
  static YamlNode signed_int(int64_t value);
  static YamlNode real(double value);
  static YamlNode mapping();
  static YamlNode sequence();

  Kind kind() const { return kind_; }
  // REQUIRES: the node is of the kind each accessor names.
  const std::string& text_value() const { return text_; }
  uint64_t unsigned_value() const { return u_; }
  int64_t signed_value() const { return i_; }
  double double_value() const { return d_; }
  // Entries of a mapping in insertion order; items of a sequence.
  const std::vector<std::pair<std::string_view, YamlNode>>& entries() const { return entries_; }
  const std::vector<YamlNode>& items() const { return items_; }

  // REQUIRES: a mapping; `key` lives as long as the program (a literal).
  void add(std::string_view key, YamlNode value) { entries_.emplace_back(key, std::move(value)); }
  // REQUIRES: a sequence.
  void push(YamlNode value) { items_.push_back(std::move(value)); }

  // The value under `key` of a mapping, or nullptr.
  const YamlNode* find(std::string_view key) const;

 private:
  explicit YamlNode(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double d_ = 0;
  std::string text_;
  std::vector<std::pair<std::string_view, YamlNode>> entries_;
  std::vector<YamlNode> items_;
};

// The mirror of `message`: a mapping with, in this order and each only when its field is set,
// hint (always), model, stable_hash, domain, pod, exponent, offsets, learner, set, sequence,
// octopus, knot, parcel, cyclone. Nested hypervector messages are mirrored by the same rules,
// to any depth, in list order.
YamlNode yaml_mirror(const proto::HyperBinaryProto& message);

// Display texts of the mirror, for its tests and for callers that show single fields.
// "SPARKLE" ... "DART" for 0 to 9, "UNKNOWN(<signed value>)" otherwise.
std::string hint_name(int32_t hint);
// "MODEL_64K_8BIT" ... "MODEL_4G_16BIT" for 1 to 5; nothing otherwise.
std::optional<std::string_view> model_name(int32_t model);
// "NIL" ... "STEP", "SET_MARKER", "SEQUENCE_MARKER" for the declared values 1..11, 16, 17.
std::optional<std::string_view> prewired_name(int32_t prewired);
// The first min(n, 32) bytes as lower-case hexadecimal, then "... (<n> bytes)".
std::string offsets_summary(base::ByteView offsets);
// "🌱<word>", "🍀<prewired as signed decimal>", "IDENT" or "🫛<seed as 16 hex digits>", by the
// first rule that applies in that order.
std::string octopus_key_text(const proto::Pod& key);

}  // namespace quorvane::hv::yaml
