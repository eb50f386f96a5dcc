// The producers that store and train Learners in the memory: LearnerProducer writes a fresh,
// empty Learner at its target; the two updaters read a stored learner chunk and an observed
// chunk through selectors, bundle the observation into the learner and write it back in place.
// An updater reads the learner from the view on every run, so two updaters run in one view
// act on one learner in turn (the second reads the first one's staged write).
#pragma once

#include "quorvane/memory/producer.h"
#include "quorvane/memory/selector_impls.h"

namespace quorvane::memory {

// A blank Learner of (the view's model, target, the process's default generator). The chunk
// takes the head's note, extra and disable_id_indexing, with enable_semantic_indexing false
// whatever the head holds; only its identity is indexed (band Id, unless disabled).
// Display: "LearnerProducer(<debug of the optional domain message>, <... pod message>)".
class LearnerProducer final : public Producer {
 public:
  explicit LearnerProducer(ProducerHead head) : head_(std::move(head)) {}
  LearnerProducer(const hv::Domain& domain, const hv::Pod& pod, ProducerOptions options)
      : head_(make_head(domain, pod, std::move(options))) {}

  void fmt(std::string& out) const override;
  Result<Chunk> produce(MutableSubstrateView& view, const SubstrateIndex* index) const override;
  Result<ProducerMessage> to_proto() const override;

 private:
  ProducerHead head_;
};

// The two updaters differ only in what they bundle: the observed chunk's identity
// (ClusterUpdater) or its code (SemanticUpdater). A run:
//   1. pick_first of `observed`; its error is returned and `learner` is not run;
//   2. pick_first of `learner`; its error is returned;
//   3. a learner chunk whose code is not a Learner: Error FailedPrecondition "not learner?";
//   4. a copy of the Learner bundles the observation with the effective multiplicity (the
//      head's multiple when present and not 0, else 1); the bundle's error is returned;
//   5. the learner chunk with that code (its note, extra and flags kept) is written over its
//      item cell; no index cell is written or removed. Returns it.
// Nothing is staged on any error. The index argument is ignored.
// Display: "ClusterUpdater(<learner>, <observed>, multiple=<effective>)" and likewise
// "SemanticUpdater(...)".
class LearnerUpdater : public Producer {
 public:
  void fmt(std::string& out) const override;
  Result<Chunk> produce(MutableSubstrateView& view, const SubstrateIndex* index) const override;
  Result<ProducerMessage> to_proto() const override;
  uint64_t effective_multiple() const;

 protected:
  LearnerUpdater(bool semantic, ProducerHead head, SelectorPtr learner, SelectorPtr observed)
      : semantic_(semantic), head_(std::move(head)), learner_(std::move(learner)), observed_(std::move(observed)) {}

 private:
  bool semantic_;
  ProducerHead head_;
  SelectorPtr learner_;
  SelectorPtr observed_;
};

class ClusterUpdater final : public LearnerUpdater {
 public:
  ClusterUpdater(ProducerHead head, SelectorPtr learner, SelectorPtr observed)
      : LearnerUpdater(false, std::move(head), std::move(learner), std::move(observed)) {}
};

class SemanticUpdater final : public LearnerUpdater {
 public:
  SemanticUpdater(ProducerHead head, SelectorPtr learner, SelectorPtr observed)
      : LearnerUpdater(true, std::move(head), std::move(learner), std::move(observed)) {}
};

}  // namespace quorvane::memory
