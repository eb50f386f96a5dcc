/*
 * Runs the producers that build a chunk at a target, and the composite that runs several in turn.
 * A run rebuilds the target from the head, evaluates the inner selectors over the view, makes a
 * code from the picked identities, wraps it with chunk_of and hands it to stage_built. Selection
 * comes before staging, so a selector that fails leaves nothing written by that producer. The
 * methods are const and work on copies of the members, which is what lets a producer run again.
 */
#include "quorvane/memory/producers.h"

#include <iterator>

#include <fmt/format.h>

#include "quorvane/hv/composite.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/operations.h"

namespace quorvane::memory {
namespace {

using hv::HyperBinaryKind;

// The chunk a producer writes for `code`: the head's note, extra and flags.
Chunk chunk_of(HyperBinaryKind code, const ProducerHead& head) {
  // The head's target is already part of `code`, and its `multiple` has no place in a chunk, so
  // neither is passed on.
  return Chunk(std::move(code), head.note, head.extra, head.enable_semantic_indexing, head.disable_id_indexing);
}

// Reduces a selection to identities, since a composite refers to its members by identity and not
// by their full codes. Pick order and duplicates are kept, because the position of an identity
// matters to the Sequence and Octopus producers.
Result<std::vector<HyperBinaryKind>> selected_identities(const SubstrateView& view, const Selector& selector) {
  std::vector<Chunk> picked = QV_TRY(collect_selected(view, selector));
  std::vector<HyperBinaryKind> ids;
  ids.reserve(picked.size());
  for (const Chunk& c : picked) ids.emplace_back(c.id());
  return ids;
}

ProducerMessage headed(ProducerKind kind, const ProducerHead& head) {
  ProducerMessage m(kind);
  m.head = head;
  return m;
}

}  // namespace

// ---- Terminal ----

void Terminal::fmt(std::string& out) const { fmt_head(out, "Terminal", head_); }

Result<Chunk> Terminal::produce(MutableSubstrateView& view, const SubstrateIndex* index) const {
  const hv::Seed128 target = head_.target();
  return stage_built(view, index, chunk_of(hv::Sparkle::from_domain_pod(view.model(), target.domain, target.pod), head_),
                     false);
}

Result<ProducerMessage> Terminal::to_proto() const { return headed(ProducerKind::Terminal, head_); }

// ---- SetProducer ----

void SetProducer::fmt(std::string& out) const {
  // Unlike Terminal's, this display leaves out the target, so two producers with the same selector
  // and different targets read alike.
  out += "SetProducer(";
  members_->fmt(out);
  out += ")";
}

Result<Chunk> SetProducer::produce(MutableSubstrateView& view, const SubstrateIndex* index) const {
  const hv::Seed128 target = head_.target();
  // The inner selector runs again at each call, so a later run may see other members than an
  // earlier one did.
  std::vector<HyperBinaryKind> ids = QV_TRY(selected_identities(view, *members_));
  return stage_built(view, index, chunk_of(hv::Set::from_members(target, std::move(ids)), head_),
                     head_.enable_semantic_indexing);
}

Result<ProducerMessage> SetProducer::to_proto() const {
  ProducerMessage m = headed(ProducerKind::SetProducer, head_);
  m.selectors.push_back(QV_TRY(members_->to_proto()));
  return m;
}

// ---- SequenceProducer ----

void SequenceProducer::fmt(std::string& out) const {
  out += "SequenceProducer(";
  members_->fmt(out);
  fmt::format_to(std::back_inserter(out), ", start={})", start_);
}

Result<Chunk> SequenceProducer::produce(MutableSubstrateView& view, const SubstrateIndex* index) const {
  const hv::Seed128 target = head_.target();
  std::vector<HyperBinaryKind> ids = QV_TRY(selected_identities(view, *members_));
  // With start_ 5 and three picks, the members stand at positions 5, 6 and 7.
  return stage_built(view, index, chunk_of(hv::Sequence::from_members(target, start_, std::move(ids)), head_),
                     head_.enable_semantic_indexing);
}

Result<ProducerMessage> SequenceProducer::to_proto() const {
  ProducerMessage m = headed(ProducerKind::SequenceProducer, head_);
  m.selectors.push_back(QV_TRY(members_->to_proto()));
  m.start = start_;
  return m;
}

// ---- OctopusProducer ----

void OctopusProducer::fmt(std::string& out) const {
  out += "OctopusProducer([";
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (i > 0) out += ", ";
    hv::debug_text(out, keys_[i]);
  }
  out += "], ";
  values_->fmt(out);
  out += ")";
}

Result<Chunk> OctopusProducer::produce(MutableSubstrateView& view, const SubstrateIndex* index) const {
  const hv::Seed128 target = head_.target();
  std::vector<HyperBinaryKind> ids = QV_TRY(selected_identities(view, *values_));
  // Keys and values are paired by index, so the counts must agree before the code is built: three
  // keys with two picks stop here. No keys with no picks passes this check and is left to
  // from_members.
  if (ids.size() != keys_.size()) return hv::HvError::failed_precondition("keys/values not matched");
  // keys_ is copied and not moved, because a further run needs it again; `ids` belongs to this run
  // and can be given away.
  return stage_built(view, index, chunk_of(hv::Octopus::from_members(target, keys_, std::move(ids)), head_),
                     head_.enable_semantic_indexing);
}

Result<ProducerMessage> OctopusProducer::to_proto() const {
  ProducerMessage m = headed(ProducerKind::OctopusProducer, head_);
  // A pod with seed 0 has no message form. An empty Pod takes its place, so that the message keeps
  // one entry per key and the indexes still line up with the values.
  for (const hv::Pod& k : keys_) m.keys.push_back(pod_message(k).value_or(proto::Pod{}));
  m.selectors.push_back(QV_TRY(values_->to_proto()));
  return m;
}

// ---- DartProducer ----

void DartProducer::fmt(std::string& out) const {
  out += "DartProducer(";
  tail_sel_->fmt(out);
  out += " \xE2\x86\x92 ";  // U+2192
  head_sel_->fmt(out);
  out += ")";
}

Result<Chunk> DartProducer::produce(MutableSubstrateView& view, const SubstrateIndex* index) const {
  const hv::Seed128 target = head_.target();
  // pick_first returns the chunk together with its extra; only the chunk, in `.first`, is used
  // below.
  auto tail = QV_TRY(pick_first(view, *tail_sel_));
  auto head = QV_TRY(pick_first(view, *head_sel_));
  hv::Dart dart = hv::Dart::make(target, tail.first.id(), head.first.id());
  return stage_built(view, index, chunk_of(std::move(dart), head_), head_.enable_semantic_indexing);
}

Result<ProducerMessage> DartProducer::to_proto() const {
  ProducerMessage m = headed(ProducerKind::DartProducer, head_);
  // Tail first, then head: the two selectors carry no label in the message, so their position
  // alone tells them apart.
  m.selectors.push_back(QV_TRY(tail_sel_->to_proto()));
  m.selectors.push_back(QV_TRY(head_sel_->to_proto()));
  return m;
}

// ---- Producers ----

void Producers::fmt(std::string& out) const {
  out += "Producers(";
  primary_->fmt(out);
  fmt::format_to(std::back_inserter(out), ", {} others)", others_.size());
}

Result<Chunk> Producers::produce(MutableSubstrateView& view, const SubstrateIndex* index) const {
  Chunk primary = QV_TRY(primary_->produce(view, index));
  // The chunks of the others are dropped and only their errors count. Order matters, because all
  // of them work on one view: a later producer's selectors run after the earlier ones have staged
  // their cells there.
  for (const ProducerPtr& p : others_) QV_TRY(p->produce(view, index));
  return primary;
}

Result<ProducerMessage> Producers::to_proto() const {
  // Built without headed(), as the composite has no target or options of its own; each nested
  // message brings its own head.
  ProducerMessage m(ProducerKind::Producers);
  m.producers.push_back(QV_TRY(primary_->to_proto()));
  for (const ProducerPtr& p : others_) m.producers.push_back(QV_TRY(p->to_proto()));
  return m;
}

}  // namespace quorvane::memory
