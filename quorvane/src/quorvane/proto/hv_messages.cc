#include "quorvane/proto/hv_messages.h"

namespace quorvane::proto {

std::optional<std::string_view> hint_text_name(int32_t hint) {
  static constexpr std::string_view kNames[] = {"Sparkle", "SparseSegmented", "Learner", "Set",     "Sequence",
                                                "Octopus", "Knot",            "Parcel",  "Cyclone", "Dart"};
  if (hint < 0 || hint >= int32_t(std::size(kNames))) return std::nullopt;
  return kNames[hint];
}

// Each message's fields in tag order, written once for both sinks (SizeCounter and Writer).
namespace {

template <typename S>
void emit(S& s, const Domain& m) {
  put_int32(s, 1, m.prefix);
  put_string(s, 2, m.name);
  put_fixed64(s, 3, m.id);
}

template <typename S>
void emit(S& s, const Pod& m) {
  put_string(s, 1, m.word);
  put_int32(s, 2, m.prewired);
  put_fixed64(s, 3, m.seed);
}

template <typename S>
void emit(S& s, const Exponent& m) {
  put_sint32(s, 1, m.numerator);
  put_int32(s, 2, m.denominator_ls);
  put_int32(s, 3, m.denominator);
}

template <typename S>
void emit(S& s, const SetPayload& m) {
  put_repeated(s, 1, m.members);
}

template <typename S>
void emit(S& s, const KnotPayload& m) {
  put_repeated(s, 1, m.parts);
}

template <typename S>
void emit(S& s, const CyclonePayload& m) {
  put_int32(s, 1, m.period);
}

template <typename S>
void emit(S& s, const ParcelPayload& m) {
  put_repeated(s, 1, m.parts);
  put_packed_double(s, 2, m.weights);
}

template <typename S>
void emit(S& s, const OctopusPayload& m) {
  put_repeated(s, 1, m.keys);
  put_repeated(s, 2, m.values);
}

template <typename S>
void emit(S& s, const SequencePayload& m) {
  put_repeated(s, 1, m.members);
  put_sint32(s, 4, m.start);
}

template <typename S>
void emit(S& s, const DartPayload& m) {
  put_optional(s, 1, m.tail);
  put_optional(s, 2, m.head);
}

template <typename S>
void emit(S& s, const LearnerPayload& m) {
  put_bytes(s, 1, m.rng_state.view());
  put_int32(s, 2, m.rng_hint);
  put_uint64(s, 3, m.age);
  put_bytes(s, 4, m.buffer.view());
  put_uint64(s, 5, m.hash);
  put_repeated(s, 7, m.deferred_data);
  put_packed_uint64(s, 8, m.deferred_weights);
}

template <typename S>
void emit(S& s, const HyperBinaryProto& m) {
  put_int32(s, 1, m.hint);
  put_int32(s, 2, m.model);
  put_optional(s, 3, m.domain);
  put_optional(s, 4, m.pod);
  put_optional(s, 5, m.exponent);
  put_bytes(s, 6, m.offsets.view());
  put_fixed64(s, 7, m.stable_hash);
  put_optional(s, 12, m.learner);
  put_optional(s, 13, m.set);
  put_optional(s, 14, m.sequence);
  put_optional(s, 15, m.octopus);
  put_optional(s, 16, m.knot);
  put_optional(s, 17, m.parcel);
  put_optional(s, 18, m.cyclone);
  put_optional(s, 19, m.dart);
}

template <typename S>
void emit(S& s, const LearnerPoolProto& m) {
  put_int32(s, 1, m.model);
  put_int32(s, 2, m.rng_hint);
  put_optional(s, 3, m.member_domain);
  put_uint32(s, 4, m.total);
}

template <typename S>
void emit(S& s, const GlobalEnv& m) {
  put_int32(s, 1, m.rng_hint);
}

}  // namespace

size_t Domain::encoded_len() const { return measure(*this); }
void Domain::count(SizeCounter& c) const { emit(c, *this); }
void Domain::write_to(Writer& w) const { emit(w, *this); }
size_t Pod::encoded_len() const { return measure(*this); }
void Pod::count(SizeCounter& c) const { emit(c, *this); }
void Pod::write_to(Writer& w) const { emit(w, *this); }
size_t Exponent::encoded_len() const { return measure(*this); }
void Exponent::count(SizeCounter& c) const { emit(c, *this); }
void Exponent::write_to(Writer& w) const { emit(w, *this); }
size_t SetPayload::encoded_len() const { return measure(*this); }
void SetPayload::count(SizeCounter& c) const { emit(c, *this); }
void SetPayload::write_to(Writer& w) const { emit(w, *this); }
size_t KnotPayload::encoded_len() const { return measure(*this); }
void KnotPayload::count(SizeCounter& c) const { emit(c, *this); }
void KnotPayload::write_to(Writer& w) const { emit(w, *this); }
size_t CyclonePayload::encoded_len() const { return measure(*this); }
void CyclonePayload::count(SizeCounter& c) const { emit(c, *this); }
void CyclonePayload::write_to(Writer& w) const { emit(w, *this); }
size_t ParcelPayload::encoded_len() const { return measure(*this); }
void ParcelPayload::count(SizeCounter& c) const { emit(c, *this); }
void ParcelPayload::write_to(Writer& w) const { emit(w, *this); }
size_t OctopusPayload::encoded_len() const { return measure(*this); }
void OctopusPayload::count(SizeCounter& c) const { emit(c, *this); }
void OctopusPayload::write_to(Writer& w) const { emit(w, *this); }
size_t SequencePayload::encoded_len() const { return measure(*this); }
void SequencePayload::count(SizeCounter& c) const { emit(c, *this); }
void SequencePayload::write_to(Writer& w) const { emit(w, *this); }
size_t DartPayload::encoded_len() const { return measure(*this); }
void DartPayload::count(SizeCounter& c) const { emit(c, *this); }
void DartPayload::write_to(Writer& w) const { emit(w, *this); }
size_t LearnerPayload::encoded_len() const { return measure(*this); }
void LearnerPayload::count(SizeCounter& c) const { emit(c, *this); }
void LearnerPayload::write_to(Writer& w) const { emit(w, *this); }
size_t HyperBinaryProto::encoded_len() const { return measure(*this); }
void HyperBinaryProto::count(SizeCounter& c) const { emit(c, *this); }
void HyperBinaryProto::write_to(Writer& w) const { emit(w, *this); }
size_t LearnerPoolProto::encoded_len() const { return measure(*this); }
void LearnerPoolProto::count(SizeCounter& c) const { emit(c, *this); }
void LearnerPoolProto::write_to(Writer& w) const { emit(w, *this); }
size_t GlobalEnv::encoded_len() const { return measure(*this); }
void GlobalEnv::count(SizeCounter& c) const { emit(c, *this); }
void GlobalEnv::write_to(Writer& w) const { emit(w, *this); }

Result<Domain> Domain::decode(base::ByteView in) { return decode_message<Domain>(in); }
Result<Pod> Pod::decode(base::ByteView in) { return decode_message<Pod>(in); }
Result<Exponent> Exponent::decode(base::ByteView in) { return decode_message<Exponent>(in); }
Result<SetPayload> SetPayload::decode(base::ByteView in) { return decode_message<SetPayload>(in); }
Result<KnotPayload> KnotPayload::decode(base::ByteView in) { return decode_message<KnotPayload>(in); }
Result<CyclonePayload> CyclonePayload::decode(base::ByteView in) { return decode_message<CyclonePayload>(in); }
Result<ParcelPayload> ParcelPayload::decode(base::ByteView in) { return decode_message<ParcelPayload>(in); }
Result<OctopusPayload> OctopusPayload::decode(base::ByteView in) { return decode_message<OctopusPayload>(in); }
Result<SequencePayload> SequencePayload::decode(base::ByteView in) { return decode_message<SequencePayload>(in); }
Result<DartPayload> DartPayload::decode(base::ByteView in) { return decode_message<DartPayload>(in); }
Result<LearnerPayload> LearnerPayload::decode(base::ByteView in) { return decode_message<LearnerPayload>(in); }
Result<HyperBinaryProto> HyperBinaryProto::decode(base::ByteView in) { return decode_message<HyperBinaryProto>(in); }
Result<LearnerPoolProto> LearnerPoolProto::decode(base::ByteView in) { return decode_message<LearnerPoolProto>(in); }
Result<GlobalEnv> GlobalEnv::decode(base::ByteView in) { return decode_message<GlobalEnv>(in); }

// These hold lists of an incomplete type in the header, so their equality is defined here.
bool SetPayload::operator==(const SetPayload& o) const { return members == o.members; }
bool KnotPayload::operator==(const KnotPayload& o) const { return parts == o.parts; }
bool ParcelPayload::operator==(const ParcelPayload& o) const { return parts == o.parts && weights == o.weights; }
bool OctopusPayload::operator==(const OctopusPayload& o) const { return keys == o.keys && values == o.values; }
bool SequencePayload::operator==(const SequencePayload& o) const { return members == o.members && start == o.start; }
bool DartPayload::operator==(const DartPayload& o) const { return tail == o.tail && head == o.head; }
bool LearnerPayload::operator==(const LearnerPayload& o) const {
  return rng_state == o.rng_state && rng_hint == o.rng_hint && age == o.age && buffer == o.buffer &&
         hash == o.hash && deferred_data == o.deferred_data && deferred_weights == o.deferred_weights;
}

bool Domain::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_int32(r, wt, prefix), kName, "prefix");
    case 2: return r.in_field(merge_string(r, wt, name), kName, "name");
    case 3: return r.in_field(merge_fixed64(r, wt, id), kName, "id");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool Pod::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_string(r, wt, word), kName, "word");
    case 2: return r.in_field(merge_int32(r, wt, prewired), kName, "prewired");
    case 3: return r.in_field(merge_fixed64(r, wt, seed), kName, "seed");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool Exponent::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_sint32(r, wt, numerator), kName, "numerator");
    case 2: return r.in_field(merge_int32(r, wt, denominator_ls), kName, "denominator_ls");
    case 3: return r.in_field(merge_int32(r, wt, denominator), kName, "denominator");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool SetPayload::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_repeated(r, wt, members, budget), kName, "members");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool KnotPayload::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_repeated(r, wt, parts, budget), kName, "parts");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool CyclonePayload::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_int32(r, wt, period), kName, "period");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool ParcelPayload::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_repeated(r, wt, parts, budget), kName, "parts");
    case 2: return r.in_field(merge_repeated_double(r, wt, weights), kName, "weights");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool OctopusPayload::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_repeated(r, wt, keys, budget), kName, "keys");
    case 2: return r.in_field(merge_repeated(r, wt, values, budget), kName, "values");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool SequencePayload::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_repeated(r, wt, members, budget), kName, "members");
    case 4: return r.in_field(merge_sint32(r, wt, start), kName, "start");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool DartPayload::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_optional(r, wt, tail, budget), kName, "tail");
    case 2: return r.in_field(merge_optional(r, wt, head, budget), kName, "head");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool LearnerPayload::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_bytes(r, wt, rng_state), kName, "rng_state");
    case 2: return r.in_field(merge_int32(r, wt, rng_hint), kName, "rng_hint");
    case 3: return r.in_field(merge_uint64(r, wt, age), kName, "age");
    case 4: return r.in_field(merge_bytes(r, wt, buffer), kName, "buffer");
    case 5: return r.in_field(merge_uint64(r, wt, hash), kName, "hash");
    case 7: return r.in_field(merge_repeated(r, wt, deferred_data, budget), kName, "deferred_data");
    case 8: return r.in_field(merge_repeated_uint64(r, wt, deferred_weights), kName, "deferred_weights");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool HyperBinaryProto::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_int32(r, wt, hint), kName, "hint");
    case 2: return r.in_field(merge_int32(r, wt, model), kName, "model");
    case 3: return r.in_field(merge_optional(r, wt, domain, budget), kName, "domain");
    case 4: return r.in_field(merge_optional(r, wt, pod, budget), kName, "pod");
    case 5: return r.in_field(merge_optional(r, wt, exponent, budget), kName, "exponent");
    case 6: return r.in_field(merge_bytes(r, wt, offsets), kName, "offsets");
    case 7: return r.in_field(merge_fixed64(r, wt, stable_hash), kName, "stable_hash");
    case 12: return r.in_field(merge_optional(r, wt, learner, budget), kName, "learner");
    case 13: return r.in_field(merge_optional(r, wt, set, budget), kName, "set");
    case 14: return r.in_field(merge_optional(r, wt, sequence, budget), kName, "sequence");
    case 15: return r.in_field(merge_optional(r, wt, octopus, budget), kName, "octopus");
    case 16: return r.in_field(merge_optional(r, wt, knot, budget), kName, "knot");
    case 17: return r.in_field(merge_optional(r, wt, parcel, budget), kName, "parcel");
    case 18: return r.in_field(merge_optional(r, wt, cyclone, budget), kName, "cyclone");
    case 19: return r.in_field(merge_optional(r, wt, dart, budget), kName, "dart");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool LearnerPoolProto::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_int32(r, wt, model), kName, "model");
    case 2: return r.in_field(merge_int32(r, wt, rng_hint), kName, "rng_hint");
    case 3: return r.in_field(merge_optional(r, wt, member_domain, budget), kName, "member_domain");
    case 4: return r.in_field(merge_uint32(r, wt, total), kName, "total");
    default: return r.skip_field(wt, tag, budget);
  }
}

bool GlobalEnv::merge_field(uint32_t tag, WireType wt, Reader& r, int budget) {
  switch (tag) {
    case 1: return r.in_field(merge_int32(r, wt, rng_hint), kName, "rng_hint");
    default: return r.skip_field(wt, tag, budget);
  }
}

}  // namespace quorvane::proto
