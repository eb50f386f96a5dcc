// Attractors: selectors that turn the chunks an inner selector picks into query chunks for the
// near-neighbour search. Each query code binds the picked chunk's identity or code with other
// vectors, so that its set bits fall where the index cells of the wanted chunks lie. A query
// chunk keeps the note, extra and flags of its pick and reaches the sink with the pick's extra,
// one per pick (SequenceMemberAttractor skips a Sequence without the position), in pick order.
// Attractors read nothing from storage themselves.
//
// Terms, with m the view's model: marker(D, v) is the Sparkle of (m, domain D, the prewired pod
// of v); word(key) the Sparkle of (m, the default domain, the pod of the word key); STEP is
// marker(default domain, PREWIRED_STEP); x^k is x raised to k/1; knot(...) the Knot of its
// parts under the zero seed (their binding); id(c) and code(c) a pick's identity and code.
//
//   kind                     query code for a pick c
//   SetAttractor             knot(id(c), marker(candidate_domain, SET_MARKER))
//   SequenceAttractor        knot(id(c), knot(marker(candidate_domain, SEQUENCE_MARKER), STEP^pos))
//   OctopusAttractor         knot(id(c), word(key))
//   WithIDModifier           knot(id(c), modifier)
//   WithCodeModifier         knot(code(c), modifier)
//   TentacleAttractor        knot(code(c), word(key)^-1)
//   SequenceShiftAttractor   knot(code(c), STEP^shift)
//   AnalogicalReasoner       knot(code(c), knot(feature, src^-1))
//   SetMembersAttractor      knot(code(c), marker(D, SET_MARKER)^-1), D the domain of code(c)
//   SequenceMemberAttractor  knot(code(c), marker(D, SEQUENCE_MARKER)^-1, STEP^-pos), the last
//                            part left out for pos 0; none for a Sequence without position pos
// The first four build their second part once per select, the others anew for each pick.
//
// A query code that parts of different models meet in, or that nests beyond what a message
// reads back (a chain of attractors around a deep code), ends the walk at that pick:
// Error InvalidArgument: hv::types::check_writable's text. Its content is never computed.
// Errors of the inner selector and of the sink (Aborted included) are returned unchanged.
// An interrupt requested (base/interrupt.h) ends the walk before a pick is made into a query
// chunk, asked every eighth pick: Error Cancelled: "selection interrupted".
#pragma once

#include <cstdint>
#include <string>

#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/seed.h"
#include "quorvane/memory/selector_impls.h"

namespace quorvane::memory {

// Display: "SetMembersAttractor(<inner>)".
// Error FailedPrecondition: "not Set instance?" at a pick whose code is not a Set (the picks
// before it have reached the sink).
class SetMembersAttractor final : public Selector {
 public:
  explicit SetMembersAttractor(SelectorPtr inner) : inner_(std::move(inner)) {}
  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  SelectorPtr inner_;
};

// Display: "SequenceMemberAttractor(<inner>, <pos>)".
// A picked Sequence without a member at pos (member i sits at start + i, wrapping in 32 bits)
// gives no query chunk: its content repeats every 2^b positions, so the query would find the
// member at an aliased position.
// Error FailedPrecondition: "not Sequence instance?" at a pick whose code is not a Sequence.
class SequenceMemberAttractor final : public Selector {
 public:
  SequenceMemberAttractor(SelectorPtr inner, int32_t pos) : inner_(std::move(inner)), pos_(pos) {}
  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  SelectorPtr inner_;
  int32_t pos_;
};

// Display: "TentacleAttractor(<inner>, <key>)".
class TentacleAttractor final : public Selector {
 public:
  // Stops: "tentacle key must not be empty".
  TentacleAttractor(SelectorPtr inner, std::string key);
  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  SelectorPtr inner_;
  std::string key_;
};

// Display: "SetAttractor(<member>, <candidate domain id hex>)".
class SetAttractor final : public Selector {
 public:
  SetAttractor(SelectorPtr member, hv::Domain candidate_domain)
      : member_(std::move(member)), candidate_domain_(std::move(candidate_domain)) {}
  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  SelectorPtr member_;
  hv::Domain candidate_domain_;
};

// Display: "SequenceAttractor(<member>, <pos>, <candidate domain id hex>)".
class SequenceAttractor final : public Selector {
 public:
  SequenceAttractor(SelectorPtr member, int32_t pos, hv::Domain candidate_domain)
      : member_(std::move(member)), pos_(pos), candidate_domain_(std::move(candidate_domain)) {}
  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  SelectorPtr member_;
  int32_t pos_;
  hv::Domain candidate_domain_;
};

// Display: "OctopusAttractor(<key>, <value>)".
class OctopusAttractor final : public Selector {
 public:
  OctopusAttractor(std::string key, SelectorPtr value) : key_(std::move(key)), value_(std::move(value)) {}
  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  std::string key_;
  SelectorPtr value_;
};

// Display: "SequenceShiftAttractor(<shift>, <sequence>)".
// Stops: the algebra's exponent stop for a shift outside the signed 32-bit range.
class SequenceShiftAttractor final : public Selector {
 public:
  SequenceShiftAttractor(int64_t shift, SelectorPtr sequence) : shift_(shift), sequence_(std::move(sequence)) {}
  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  int64_t shift_;
  SelectorPtr sequence_;
};

// feature is to src as the answer is to dst.
// Display: "AnalogicalReasoner(<dst>, <src>, <feature>)" (the vectors' display texts).
class AnalogicalReasoner final : public Selector {
 public:
  AnalogicalReasoner(SelectorPtr dst, hv::HyperBinaryKind src, hv::HyperBinaryKind feature)
      : dst_(std::move(dst)), src_(std::move(src)), feature_(std::move(feature)) {}
  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  SelectorPtr dst_;
  hv::HyperBinaryKind src_;
  hv::HyperBinaryKind feature_;
};

// Display: "WithCodeModifier(<inner>, <modifier>)".
class WithCodeModifier final : public Selector {
 public:
  WithCodeModifier(SelectorPtr inner, hv::HyperBinaryKind modifier)
      : inner_(std::move(inner)), modifier_(std::move(modifier)) {}
  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  SelectorPtr inner_;
  hv::HyperBinaryKind modifier_;
};

// Display: "WithIDModifier(<inner>, <modifier>)".
class WithIDModifier final : public Selector {
 public:
  WithIDModifier(SelectorPtr inner, hv::HyperBinaryKind modifier)
      : inner_(std::move(inner)), modifier_(std::move(modifier)) {}
  void fmt(std::string& out) const override;
  Status select(const SubstrateView& view, const ChunkSink& sink) const override;
  Result<SelectorMessage> to_proto() const override;

 private:
  SelectorPtr inner_;
  hv::HyperBinaryKind modifier_;
};

}  // namespace quorvane::memory
