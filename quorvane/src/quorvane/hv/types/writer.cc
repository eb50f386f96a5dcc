/*
 * Turns each kind of value into its message by recursion: the dispatcher picks the writer for the
 * kind held, that writer fills the header and then its own payload, and nested values go back
 * through the dispatcher. Node-backed kinds first ask fixed_identity, whose answer replaces the
 * whole message; a bare core and a learner skip that step. Depth and mixed models are not tested
 * here, so a caller that needs the message read back runs check_writable first.
 */
#include "quorvane/hv/types/writer.h"

#include <algorithm>
#include <optional>

#include "quorvane/hv/types/header.h"

namespace quorvane::hv::types {

namespace {

using proto::Hint;

// The identity rule: a node without recipe holding the identity is written as a bare identity
// core; the kind is not kept. A node with a recipe is never read, so nothing is computed.
std::optional<proto::HyperBinaryProto> fixed_identity(const LazyNode& node) {
  if (node.has_recipe()) return std::nullopt;
  LazyNode::Content content = node.materialize();  // filled from construction: no computation
  if (!content->is_identity()) return std::nullopt;
  // The default Exponent stands in for the node's own, since the identity raised to a power is
  // still the identity. Offsets stay empty, which the reader takes as the identity of this model.
  proto::HyperBinaryProto m =
      header_to_proto(content->model(), content->domain(), content->pod(), Exponent(), Hint::SPARSE_SEGMENTED);
  // Hint 1 is the hint for which the reader compares a hash other than 0 with the one it computes,
  // so this must be the content's own hash.
  m.stable_hash = content->stable_hash();
  return m;
}

// Calls the dispatcher for each value, which may come back here for its members, so the call stack
// grows with the nesting of the value. Order is kept, because keys and weights are paired with
// these entries by position.
std::vector<proto::HyperBinaryProto> list_to_proto(const std::vector<HyperBinaryKind>& values) {
  std::vector<proto::HyperBinaryProto> out;
  out.reserve(values.size());
  for (const HyperBinaryKind& v : values) out.push_back(to_proto(v));
  return out;
}

// An Octopus key keeps its place in the list even with seed 0.
proto::Pod key_to_proto(const Pod& key) { return pod_to_proto(key).value_or(proto::Pod()); }

}  // namespace

proto::HyperBinaryProto to_proto(const HyperBinaryKind& value) {
  return std::visit([](const auto& v) { return to_proto(v); }, value.variant());
}

proto::HyperBinaryProto to_proto(const SparseSegmented& core) {
  proto::HyperBinaryProto m = header_to_proto(core, Hint::SPARSE_SEGMENTED);
  // The message gets its own copy of the bytes, so it does not depend on how long the core lives.
  m.offsets = proto::SharedBytes::copy_of(core.packed());
  m.stable_hash = core.stable_hash();
  return m;
}

proto::HyperBinaryProto to_proto(const Sparkle& value) {
  // Moves the message out of the local optional, which a plain return of its content would copy.
  if (auto id = fixed_identity(*value.node)) return std::move(*id);
  return header_to_proto(*value.node, Hint::SPARKLE);
}

proto::HyperBinaryProto to_proto(const Set& value) {
  if (auto id = fixed_identity(*value.node)) return std::move(*id);
  proto::HyperBinaryProto m = header_to_proto(*value.node, Hint::SET);
  // The payload is made present even when the list is empty, because the reader refuses hint 3
  // without one.
  m.set.emplace().members = list_to_proto(value.members);
  return m;
}

proto::HyperBinaryProto to_proto(const Sequence& value) {
  if (auto id = fixed_identity(*value.node)) return std::move(*id);
  proto::HyperBinaryProto m = header_to_proto(*value.node, Hint::SEQUENCE);
  proto::SequencePayload& p = m.sequence.emplace();
  p.members = list_to_proto(value.members);
  p.start = value.start;
  return m;
}

proto::HyperBinaryProto to_proto(const Octopus& value) {
  if (auto id = fixed_identity(*value.node)) return std::move(*id);
  proto::HyperBinaryProto m = header_to_proto(*value.node, Hint::OCTOPUS);
  proto::OctopusPayload& p = m.octopus.emplace();
  p.keys.reserve(value.keys.size());
  // One entry per key, none skipped: the reader refuses differing counts, and dropping a key would
  // pair the later ones with the wrong values.
  for (const Pod& key : value.keys) p.keys.push_back(key_to_proto(key));
  p.values = list_to_proto(value.values);
  return m;
}

proto::HyperBinaryProto to_proto(const Knot& value) {
  if (auto id = fixed_identity(*value.node)) return std::move(*id);
  proto::HyperBinaryProto m = header_to_proto(*value.node, Hint::KNOT);
  m.knot.emplace().parts = list_to_proto(value.parts);
  return m;
}

proto::HyperBinaryProto to_proto(const Parcel& value) {
  if (auto id = fixed_identity(*value.node)) return std::move(*id);
  proto::HyperBinaryProto m = header_to_proto(*value.node, Hint::PARCEL);
  proto::ParcelPayload& p = m.parcel.emplace();
  p.parts = list_to_proto(value.parts);
  // Without weights the list stays empty, which the reader takes as a parcel that has none.
  // Present weights are copied as they stand, with no rescaling.
  if (value.weights) p.weights = *value.weights;
  return m;
}

proto::HyperBinaryProto to_proto(const Cyclone& value) {
  if (auto id = fixed_identity(*value.node)) return std::move(*id);
  proto::HyperBinaryProto m = header_to_proto(*value.node, Hint::CYCLONE);
  // Periods are powers of two up to 2^16; the clamp only guards a hand-built value.
  m.cyclone.emplace().period = int32_t(std::min<uint64_t>(value.period, INT32_MAX));
  return m;
}

proto::HyperBinaryProto to_proto(const Dart& value) {
  if (auto id = fixed_identity(*value.node)) return std::move(*id);
  proto::HyperBinaryProto m = header_to_proto(*value.node, Hint::DART);
  proto::DartPayload& p = m.dart.emplace();
  // Both ends are always set, as the reader refuses a dart that lacks either.
  p.tail.emplace(to_proto(value.tail()));
  p.head.emplace(to_proto(value.head()));
  return m;
}

proto::HyperBinaryProto to_proto(const Learner& value) {
  const SparseSegmented& working = value.working();
  // The identity rule is not applied here: a learner whose working core is the identity keeps hint
  // 2, and with it its generator state and age.
  proto::HyperBinaryProto m = header_to_proto(working, Hint::LEARNER);
  proto::LearnerPayload& p = m.learner.emplace();
  p.rng_hint = rng_hint_code(value.rng().hint());
  p.rng_state = proto::SharedBytes(value.rng().state_bytes());
  p.age = value.age();
  if (!working.is_identity()) {
    p.buffer = proto::SharedBytes::copy_of(working.packed());
    p.hash = value.known_hash();
    // Returns before the deferred lists are filled, since the reader refuses a message that has
    // both a buffer and entries.
    return m;
  }
  // Entries and weights are paired by position, and the reader wants the age to equal the sum of
  // the weights: weights 2 and 3 go with age 5.
  p.deferred_data = list_to_proto(value.deferred_entries());
  p.deferred_weights = value.deferred_weights();
  return m;
}

}  // namespace quorvane::hv::types
