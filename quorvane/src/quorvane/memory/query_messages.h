// The message forms of selectors and producers (what their `to_proto` returns), and the text
// forms that their display texts share: the debug form of an optional Domain or Pod, in record
// or message form, and a 64-bit number in hex.
//
// A message form is a kind tag and that kind's payload; nested selectors and producers appear
// as their own message forms, owned by the outer one. The forms are plain records: nothing
// encodes, sends or decodes them, so only the kind tags and the payloads are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/hv/seed.h"
#include "quorvane/proto/any.h"
#include "quorvane/proto/hv_messages.h"
#include "quorvane/proto/memory_messages.h"

namespace quorvane::memory {

enum class SelectorKind : uint32_t {
  Literal = 16,
  WithSparkle = 17,
  Joiner = 18,
  Range = 20,
  OnlyDomain = 21,
  ByItemKey = 23,
  NearNeighborSearch = 24,
  SetMembersAttractor = 32,
  SequenceMemberAttractor = 33,
  TentacleAttractor = 34,
  SetAttractor = 35,
  SequenceAttractor = 36,
  OctopusAttractor = 37,
  SequenceShiftAttractor = 38,
  AnalogicalReasoner = 39,
  WithCodeModifier = 42,
  WithIDModifier = 43,
  Similar = 45,
};

// The message form of a selector. Each kind fills the fields its payload names and leaves the
// others empty:
//   Literal                 chunks
//   WithSparkle             domain, pod
//   Joiner                  inner (the selectors in order)
//   Range                   inner, start, limit (low 32 bits of each)
//   OnlyDomain              domain, inner
//   ByItemKey               domain, pod (each optional)
//   NearNeighborSearch      min_overlap (optional), inner (the attractor)
//   SetMembersAttractor     inner
//   SequenceMemberAttractor inner, pos
//   TentacleAttractor       key, inner
//   SetAttractor            domain (the candidate domain), inner (the member)
//   SequenceAttractor       domain, inner, pos
//   OctopusAttractor        key, inner (the value)
//   SequenceShiftAttractor  inner (the sequence), shift (low 32 bits)
//   AnalogicalReasoner      inner (dst), vectors (src, feature)
//   WithCodeModifier        inner, vectors (modifier)
//   WithIDModifier          inner, vectors (modifier)
//   Similar                 inner (the attractor)
// Domains and pods are in their one-name message form (domain_message, pod_message).
struct SelectorMessage {
  explicit SelectorMessage(SelectorKind k) : kind(k) {}

  SelectorKind kind;
  std::vector<SelectorMessage> inner;
  std::vector<proto::Chunk> chunks;
  std::optional<proto::Domain> domain;
  std::optional<proto::Pod> pod;
  std::optional<int32_t> start;
  std::optional<int32_t> limit;
  std::optional<int32_t> pos;
  std::optional<int32_t> shift;
  std::optional<uint32_t> min_overlap;
  std::string key;
  std::vector<proto::HyperBinaryProto> vectors;

  friend bool operator==(const SelectorMessage&, const SelectorMessage&) = default;
};

enum class ProducerKind : uint32_t {
  Producers = 15,
  Terminal = 16,
  SetProducer = 17,
  SequenceProducer = 18,
  OctopusProducer = 19,
  LearnerProducer = 20,
  ClusterUpdater = 21,
  SemanticUpdater = 22,
  DartProducer = 28,
};

// The state every producer but the composite carries, which is also its message head: what the
// chunk it writes gets (note, extra, the two flags), its target in one-name message form, and
// the multiplicity that only the learner updaters use.
struct ProducerHead {
  std::string note;
  std::optional<proto::Domain> domain;
  std::optional<proto::Pod> pod;
  std::optional<proto::Any> extra;
  std::optional<uint32_t> multiple;
  bool enable_semantic_indexing = false;
  bool disable_id_indexing = false;

  // The target rebuilt from the message forms (ids derived from names again); an absent domain
  // or pod gives the default one.
  hv::Seed128 target() const;

  friend bool operator==(const ProducerHead&, const ProducerHead&) = default;
};

// The message form of a producer: the head (absent only for Producers), the kind tag and:
//   Producers                              producers (the primary, then the others in order)
//   Terminal, LearnerProducer              nothing
//   SetProducer                            selectors (members)
//   SequenceProducer                       selectors (members), start
//   OctopusProducer                        keys (one Pod message per key), selectors (values)
//   ClusterUpdater, SemanticUpdater        selectors (learner, observed)
//   DartProducer                           selectors (tail, head)
struct ProducerMessage {
  explicit ProducerMessage(ProducerKind k) : kind(k) {}

  ProducerKind kind;
  std::optional<ProducerHead> head;
  std::vector<ProducerMessage> producers;
  std::vector<SelectorMessage> selectors;
  std::optional<int32_t> start;
  std::vector<proto::Pod> keys;

  friend bool operator==(const ProducerMessage&, const ProducerMessage&) = default;
};

// One-name message forms: a Domain by its prefix and name when the prefix is not 0, else its
// name when not empty, else its id, and absent for id 0; a Pod by its word, else its prewired
// value, else its seed, and absent for seed 0.
std::optional<proto::Domain> domain_message(const hv::Domain& domain);
std::optional<proto::Pod> pod_message(const hv::Pod& pod);

// Debug forms of optional values: "None", or "Some(" + the value's debug form + ")". Records use
// their debug texts (`Domain { id: .., prefix: .., name: ".." }`); messages use the same rule
// over their own fields in message order (`Domain { prefix: .., name: "..", id: .. }`, `Pod {
// word: "..", prewired: .., seed: .. }`), enum numbers by their text names where declared.
void append_debug(std::string& sink, const std::optional<hv::Domain>& domain);
void append_debug(std::string& sink, const std::optional<hv::Pod>& pod);
void append_debug(std::string& sink, const std::optional<proto::Domain>& domain);
void append_debug(std::string& sink, const std::optional<proto::Pod>& pod);
void append_message_debug(std::string& sink, const proto::Domain& domain);
void append_message_debug(std::string& sink, const proto::Pod& pod);

// "0x" and the 16 lower-case hex digits of `v`, leading zeros kept.
void append_hex64(std::string& sink, uint64_t v);

}  // namespace quorvane::memory
