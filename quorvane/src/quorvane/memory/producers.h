// The producers that write a fresh chunk at their target (the head's domain and pod, rebuilt
// from their message forms at every run): a terminal Sparkle, or a composite of the
// identities of the chunks their selectors pick. And the composite producer that runs several.
//
// Every one but Terminal and Producers builds its code, then stages as stage_built with the
// head's flags: the identity into band Id unless disable_id_indexing, the code into band
// Semantic when enable_semantic_indexing, the item cell. The chunk carries the head's note,
// extra and both flags. Errors of inner selectors (but an Aborted that ends a collection), of
// pick_first, of the index and of the view are returned unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvane/memory/producer.h"
#include "quorvane/memory/selector_impls.h"

namespace quorvane::memory {

// The Sparkle of (the view's model, target, 1/1). Its code is its own identity, so no Semantic
// cell is ever written; the chunk still carries both flags.
// Display: "Terminal(<debug of the optional domain message>, <debug of the optional pod message>)".
class Terminal final : public Producer {
 public:
  explicit Terminal(ProducerHead head) : head_(std::move(head)) {}
  // `Terminal::new`.
  Terminal(const hv::Domain& domain, const hv::Pod& pod, ProducerOptions options)
      : head_(make_head(domain, pod, std::move(options))) {}

  void fmt(std::string& out) const override;
  Result<Chunk> produce(MutableSubstrateView& view, const SubstrateIndex* index) const override;
  Result<ProducerMessage> to_proto() const override;
  const ProducerHead& head() const { return head_; }

 private:
  ProducerHead head_;
};

// The Set of the identities of every chunk `members` picks, in pick order (duplicates stay).
// Stops: "Set: no members" for an empty selection.
// Display: "SetProducer(<members>)".
class SetProducer final : public Producer {
 public:
  SetProducer(const hv::Domain& domain, const hv::Pod& pod, SelectorPtr members, ProducerOptions options)
      : head_(make_head(domain, pod, std::move(options))), members_(std::move(members)) {}

  void fmt(std::string& out) const override;
  Result<Chunk> produce(MutableSubstrateView& view, const SubstrateIndex* index) const override;
  Result<ProducerMessage> to_proto() const override;

 private:
  ProducerHead head_;
  SelectorPtr members_;
};

// The Sequence of the picked identities in pick order, the first at `start`.
// Stops: "Sequence: no members" for an empty selection.
// Display: "SequenceProducer(<members>, start=<start>)".
class SequenceProducer final : public Producer {
 public:
  SequenceProducer(const hv::Domain& domain, const hv::Pod& pod, SelectorPtr members, int32_t start,
                   ProducerOptions options)
      : head_(make_head(domain, pod, std::move(options))), members_(std::move(members)), start_(start) {}

  void fmt(std::string& out) const override;
  Result<Chunk> produce(MutableSubstrateView& view, const SubstrateIndex* index) const override;
  Result<ProducerMessage> to_proto() const override;

 private:
  ProducerHead head_;
  SelectorPtr members_;
  int32_t start_;
};

// The Octopus binding key i to the identity of the i-th chunk `values` picks.
// Error FailedPrecondition: "keys/values not matched" when the counts differ (nothing staged).
// Stops: "Octopus: no values" with no keys and no values.
// Display: "OctopusProducer(<[debug of each key]>, <values>)".
class OctopusProducer final : public Producer {
 public:
  OctopusProducer(const hv::Domain& domain, const hv::Pod& pod, std::vector<hv::Pod> keys, SelectorPtr values,
                  ProducerOptions options)
      : head_(make_head(domain, pod, std::move(options))), keys_(std::move(keys)), values_(std::move(values)) {}

  void fmt(std::string& out) const override;
  Result<Chunk> produce(MutableSubstrateView& view, const SubstrateIndex* index) const override;
  Result<ProducerMessage> to_proto() const override;

 private:
  ProducerHead head_;
  std::vector<hv::Pod> keys_;
  SelectorPtr values_;
};

// The Dart from the identity of the first chunk `tail` picks to that of the first `head`
// picks (the head is not run when the tail fails, for example NotFound "nothing picked").
// Display: "DartProducer(<tail> → <head>)".
class DartProducer final : public Producer {
 public:
  DartProducer(const hv::Domain& domain, const hv::Pod& pod, SelectorPtr tail, SelectorPtr head,
               ProducerOptions options)
      : head_(make_head(domain, pod, std::move(options))), tail_sel_(std::move(tail)), head_sel_(std::move(head)) {}

  void fmt(std::string& out) const override;
  Result<Chunk> produce(MutableSubstrateView& view, const SubstrateIndex* index) const override;
  Result<ProducerMessage> to_proto() const override;

 private:
  ProducerHead head_;
  SelectorPtr tail_sel_;
  SelectorPtr head_sel_;
};

// Runs the primary, then each other in order, with the same view and index; returns the
// primary's chunk. The first error is returned; what was staged before it stays staged.
// Display: "Producers(<primary>, <n> others)".
class Producers final : public Producer {
 public:
  Producers(ProducerPtr primary, std::vector<ProducerPtr> others)
      : primary_(std::move(primary)), others_(std::move(others)) {}

  void fmt(std::string& out) const override;
  Result<Chunk> produce(MutableSubstrateView& view, const SubstrateIndex* index) const override;
  Result<ProducerMessage> to_proto() const override;

 private:
  ProducerPtr primary_;
  std::vector<ProducerPtr> others_;
};

}  // namespace quorvane::memory
