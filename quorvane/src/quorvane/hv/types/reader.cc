#include "quorvane/hv/types/reader.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/bytes.h"
#include "quorvane/hv/types/header.h"
#include "quorvane/hv/types/power_fit.h"

namespace quorvane::hv::types {

namespace {

HvError failed(std::string message) { return HvError::failed_precondition(std::move(message)); }

Result<Model> model_of(const proto::HyperBinaryProto& m) {
  std::optional<Model> model = model_from_i32(m.model);
  if (!model) return failed("unknown model");
  return *model;
}

// Packed offsets must be empty (the identity) or exactly the model's packed size; anything
// else would stop SparseSegmented::from_packed.
Status check_offsets_size(Model model, base::ByteView packed) {
  if (!packed.empty() && packed.size() != offsets_total_byte(model))
    return failed(std::string("offsets size does not match model ") + model_debug_name(model));
  return {};
}

// Weights as a Parcel keeps them. Weights this system wrote are already divided by their sum;
// dividing them again could move their last bits on every read, so a list whose sum is 1 within
// the rounding of that division is kept exactly as stored. Other lists are divided by their sum.
Result<std::vector<double>> parcel_weights(std::vector<double> weights) {
  QV_TRY_VOID(Parcel::check_weights(weights));
  double sum = -0.0;
  for (double w : weights) sum += w;
  if (std::fabs(sum - 1.0) <= double(weights.size()) * std::numeric_limits<double>::epsilon()) return weights;
  return Parcel::normalize_weights(std::move(weights));
}

template <typename T>
Result<HyperBinaryKind> as_kind(Result<T> r) {
  if (!r.ok()) return base::err(std::move(r).error());
  return HyperBinaryKind(std::move(r).value());
}

// The exponent as one power step, for the readers that raise what they built.
Status check_raise(const auto& value, const Exponent& e) {
  if (e.is_one()) return {};
  PowerStep step{e.numerator, e.denominator};
  return check_powers(value, std::span<const PowerStep>(&step, 1));
}

}  // namespace

Result<HyperBinaryKind> from_proto(const proto::HyperBinaryProto& m) {
  LazyNode::PartsScope parts;  // what a composite read here consumes, it does not keep
  switch (m.hint) {
    case 0: return as_kind(sparkle_from_proto(m));
    case 1: return as_kind(sparse_segmented_from_proto(m));
    case 2: return as_kind(learner_from_proto(m));
    case 3: return as_kind(set_from_payload(m));
    case 4: return as_kind(sequence_from_payload(m));
    case 5: return as_kind(octopus_from_payload(m));
    case 6: return as_kind(knot_from_payload(m));
    case 7: return as_kind(parcel_from_payload(m));
    case 8: return as_kind(cyclone_from_payload(m));
    case 9: return as_kind(dart_from_payload(m));
    default: return failed(fmt::format("unknown hint: {}", m.hint));
  }
}

Result<std::vector<HyperBinaryKind>> members_from_proto(const std::vector<proto::HyperBinaryProto>& list) {
  if (list.empty()) return failed("member validation failed?");
  std::vector<HyperBinaryKind> out;
  out.reserve(list.size());
  for (const proto::HyperBinaryProto& entry : list) out.push_back(QV_TRY(from_proto(entry)));
  Model first = out.front().model();
  for (const HyperBinaryKind& v : out)
    if (v.model() != first) return failed("member validation failed?");
  return out;
}

Result<Sparkle> sparkle_from_proto(const proto::HyperBinaryProto& m) {
  Model model = QV_TRY(model_of(m));
  Seed128 seed = seed_from_proto(m.domain, m.pod);
  Exponent e = QV_TRY(exponent_from_proto(m.exponent));
  return Sparkle::make(model, std::move(seed.domain), std::move(seed.pod), e.numerator, e.denominator);
}

Result<SparseSegmented> sparse_segmented_from_proto(const proto::HyperBinaryProto& m) {
  Model model = QV_TRY(model_of(m));
  base::ByteView offsets = m.offsets.view();
  Seed128 seed = seed_from_proto(m.domain, m.pod);
  QV_TRY_VOID(check_offsets_size(model, offsets));
  SparseSegmented core = SparseSegmented::from_packed(model, std::move(seed.domain), std::move(seed.pod),
                                                      base::Bytes(offsets.begin(), offsets.end()));
  if (m.stable_hash != 0 && m.stable_hash != core.stable_hash())
    return failed(fmt::format("inconsistent hash? expect 0x{:016x}, found 0x{:016x}", core.stable_hash(), m.stable_hash));
  return core;
}

Result<Learner> learner_from_proto(const proto::HyperBinaryProto& m) {
  Model model = QV_TRY(model_of(m));
  Seed128 seed = seed_from_proto(m.domain, m.pod);
  if (!m.learner) return failed("missing learner payload");
  const proto::LearnerPayload& p = *m.learner;
  std::optional<Rng> rng = Rng::from_state_bytes(p.rng_hint, p.rng_state.view());
  if (!rng) return failed("invalid rng_state");
  base::ByteView buffer = p.buffer.view();

  if (p.deferred_data.empty()) {
    // The size check comes first so that the buffer is hashed once, by from_packed, which
    // drops a buffer hashing to the identity: that is how an identity buffer shows.
    QV_TRY_VOID(check_offsets_size(model, buffer));
    Learner l = Learner::from_parts(model, std::move(seed), *rng, p.age, base::Bytes(buffer.begin(), buffer.end()));
    if (!buffer.empty() && l.working().is_identity()) return failed("identity buffer in offsets mode?");
    if (p.hash != 0 && p.hash != l.working().stable_hash()) return failed("inconsistent buffer hash?");
    return l;
  }

  if (!buffer.empty()) return failed("deferred_data + buffer both set?");
  if (p.deferred_weights.size() != p.deferred_data.size()) return failed("deferred_data/weights length mismatch?");
  std::vector<HyperBinaryKind> entries;
  entries.reserve(p.deferred_data.size());
  for (const proto::HyperBinaryProto& entry : p.deferred_data) entries.push_back(QV_TRY(from_proto(entry)));
  uint64_t sum = 0;
  for (uint64_t w : p.deferred_weights) sum += w;  // wraps, as the age counts
  if (sum != p.age) return failed("age != sum(weights)?");
  for (const HyperBinaryKind& e : entries)
    if (e.model() != model) return failed("deferred_data model mismatch");
  Learner l = Learner::from_parts(model, std::move(seed), *rng, p.age);
  return Learner::deferred_from_proto(std::move(l), std::move(entries), p.deferred_weights);
}

Result<Set> set_from_payload(const proto::HyperBinaryProto& m) {
  Seed128 seed = seed_from_proto(m.domain, m.pod);
  Exponent e = QV_TRY(exponent_from_proto(m.exponent));
  if (!m.set) return failed("missing set payload");
  std::vector<HyperBinaryKind> members = QV_TRY(members_from_proto(m.set->members));
  Model model = members.front().model();
  return Set::make(model, std::move(seed), std::move(members), e.numerator, e.denominator);
}

Result<Sequence> sequence_from_payload(const proto::HyperBinaryProto& m) {
  Seed128 seed = seed_from_proto(m.domain, m.pod);
  Exponent e = QV_TRY(exponent_from_proto(m.exponent));
  if (!m.sequence) return failed("missing sequence payload");
  std::vector<HyperBinaryKind> members = QV_TRY(members_from_proto(m.sequence->members));
  Model model = members.front().model();
  return Sequence::make(model, std::move(seed), std::move(members), m.sequence->start, e.numerator, e.denominator);
}

Result<Octopus> octopus_from_payload(const proto::HyperBinaryProto& m) {
  Model model = QV_TRY(model_of(m));
  Seed128 seed = seed_from_proto(m.domain, m.pod);
  Exponent e = QV_TRY(exponent_from_proto(m.exponent));
  if (!m.octopus) return failed("missing octopus payload");
  std::vector<Pod> keys;
  keys.reserve(m.octopus->keys.size());
  for (const proto::Pod& key : m.octopus->keys) keys.push_back(pod_from_proto(key));
  std::vector<HyperBinaryKind> values = QV_TRY(members_from_proto(m.octopus->values));
  // Key i binds value i: an unpaired key or value has nothing to bind with.
  if (keys.size() != values.size())
    return failed(fmt::format("octopus keys and values mismatch: {} keys, {} values", keys.size(), values.size()));
  // The recipe bundles the values under the message's model.
  if (values.front().model() != model) return failed("member validation failed?");
  return Octopus::make(model, std::move(seed), std::move(keys), std::move(values), e.numerator, e.denominator);
}

Result<Knot> knot_from_payload(const proto::HyperBinaryProto& m) {
  QV_TRY(model_of(m));  // checked, but the Knot takes its first part's model
  Seed128 seed = seed_from_proto(m.domain, m.pod);
  Exponent e = QV_TRY(exponent_from_proto(m.exponent));
  if (!m.knot) return failed("missing knot payload");
  std::vector<HyperBinaryKind> parts = QV_TRY(members_from_proto(m.knot->parts));
  Model model = parts.front().model();
  Knot knot = Knot::build(model, std::move(seed), std::move(parts));
  if (e.is_one()) return knot;
  QV_TRY_VOID(check_raise(knot, e));
  return knot.power(e.numerator, e.denominator);
}

Result<Parcel> parcel_from_payload(const proto::HyperBinaryProto& m) {
  Seed128 seed = seed_from_proto(m.domain, m.pod);
  Exponent e = QV_TRY(exponent_from_proto(m.exponent));
  if (!m.parcel) return failed("missing parcel payload");
  std::vector<HyperBinaryKind> parts = QV_TRY(members_from_proto(m.parcel->parts));
  std::optional<std::vector<double>> weights;
  if (!m.parcel->weights.empty()) {
    if (m.parcel->weights.size() != parts.size())
      return HvError::internal("parcel weights do not pair with parts");
    weights = QV_TRY(parcel_weights(m.parcel->weights));
  }
  Parcel parcel = Parcel::build(std::move(seed), Parcel::check_members(std::move(parts)), std::move(weights));
  if (e.is_one()) return parcel;
  QV_TRY_VOID(check_raise(parcel, e));
  return parcel.power(e.numerator, e.denominator);
}

Result<Cyclone> cyclone_from_payload(const proto::HyperBinaryProto& m) {
  Model model = QV_TRY(model_of(m));
  Seed128 seed = seed_from_proto(m.domain, m.pod);
  Exponent e = QV_TRY(exponent_from_proto(m.exponent));
  if (!m.cyclone) return failed("missing cyclone payload");
  Cyclone cyclone = QV_TRY(Cyclone::make(model, std::move(seed), uint32_t(m.cyclone->period)));
  if (e.is_one()) return cyclone;
  // Made at 1/1, so the combined exponent is e itself and always fits.
  return cyclone.power(e.numerator, e.denominator);
}

Result<Dart> dart_from_payload(const proto::HyperBinaryProto& m) {
  Seed128 seed = seed_from_proto(m.domain, m.pod);
  Exponent e = QV_TRY(exponent_from_proto(m.exponent));
  if (!m.dart) return failed("missing dart payload");
  if (!m.dart->tail) return failed("missing dart tail");
  if (!m.dart->head) return failed("missing dart head");
  HyperBinaryKind tail = QV_TRY(from_proto(*m.dart->tail));
  HyperBinaryKind head = QV_TRY(from_proto(*m.dart->head));
  // The recipe binds the tail's inverse with the head under the tail's model.
  if (tail.model() != head.model()) return failed("member validation failed?");
  Dart dart = Dart::make(std::move(seed), std::move(tail), std::move(head));
  if (e.is_one()) {
    // The recipe inverts the tail.
    PowerStep inverse{-1, 1};
    QV_TRY_VOID(check_powers(dart.tail(), std::span<const PowerStep>(&inverse, 1)));
    return dart;
  }
  // Covers the powered Dart's own inversion of its new tail as well.
  QV_TRY_VOID(check_raise(dart, e));
  return dart.power(e.numerator, e.denominator);
}

}  // namespace quorvane::hv::types
