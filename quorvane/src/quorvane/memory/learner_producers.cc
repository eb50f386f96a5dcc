/*
 * Creates blank learners in a view and trains stored ones. Training is a read, change and write
 * cycle: selectors supply the observation and the learner, a copy absorbs the observation, and the
 * write comes last, after the steps that can reject the input. Both kinds of updater share this
 * path and part only at what is bundled.
 */
#include "quorvane/memory/learner_producers.h"

#include <iterator>

#include <fmt/format.h>

#include "quorvane/hv/learner.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/operations.h"

namespace quorvane::memory {

// ---- LearnerProducer ----

void LearnerProducer::fmt(std::string& out) const { fmt_head(out, "LearnerProducer", head_); }

Result<Chunk> LearnerProducer::produce(MutableSubstrateView& view, const SubstrateIndex* index) const {
  const Model model = view.model();
  hv::Learner blank = hv::Learner::make(model, head_.target(), -1);
  Chunk chunk(std::move(blank), head_.note, head_.extra, false, head_.disable_id_indexing);
  return stage_built(view, index, std::move(chunk), false);
}

Result<ProducerMessage> LearnerProducer::to_proto() const {
  ProducerMessage m(ProducerKind::LearnerProducer);
  m.head = head_;
  return m;
}

// ---- the updaters ----

uint64_t LearnerUpdater::effective_multiple() const {
  // Absent and 0 both become 1, so a run never asks for a bundle of multiplicity 0: 5 stays 5, 0
  // gives 1.
  return head_.multiple && *head_.multiple != 0 ? *head_.multiple : 1;
}

void LearnerUpdater::fmt(std::string& out) const {
  out += semantic_ ? "SemanticUpdater(" : "ClusterUpdater(";
  learner_->fmt(out);
  out += ", ";
  observed_->fmt(out);
  fmt::format_to(std::back_inserter(out), ", multiple={})", effective_multiple());
}

Result<Chunk> LearnerUpdater::produce(MutableSubstrateView& view, const SubstrateIndex*) const {
  auto [observed, observed_extra] = QV_TRY(pick_first(view, *observed_));
  auto [stored, stored_extra] = QV_TRY(pick_first(view, *learner_));
  const hv::Learner* learner = stored.code.get_if<hv::Learner>();
  if (learner == nullptr) return hv::HvError::failed_precondition("not learner?");
  // `learner` points into `stored.code`, so it must not be used once the assignment below has
  // replaced that code.
  hv::Learner updated = *learner;
  if (semantic_) {
    QV_TRY_VOID(updated.bundle_multiple(observed.code, effective_multiple()));
  } else {
    QV_TRY_VOID(updated.bundle_multiple(hv::HyperBinaryKind(observed.id()), effective_multiple()));
  }
  stored.code = std::move(updated);
  QV_TRY_VOID(write_chunk(view, stored));
  return stored;
}

Result<ProducerMessage> LearnerUpdater::to_proto() const {
  ProducerMessage m(semantic_ ? ProducerKind::SemanticUpdater : ProducerKind::ClusterUpdater);
  m.head = head_;
  // Position alone tells the two selectors apart in the message: learner first, observed second,
  // the reverse of the order in which a run evaluates them.
  m.selectors.push_back(QV_TRY(learner_->to_proto()));
  m.selectors.push_back(QV_TRY(observed_->to_proto()));
  return m;
}

}  // namespace quorvane::memory
