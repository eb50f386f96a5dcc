/*
 * Implements selectors that rewrite each chunk picked by an inner selector into a query chunk.
 * Each select() passes attract() a small function that builds the query code for one pick, and
 * attract() does the shared work: asking for interrupts, checking the code, copying the pick's
 * note and flags, and calling the sink. The codes are knots of the pick's identity or code with
 * markers, words, steps or given vectors, where a power of -1 takes the inverse of a part. Each
 * to_proto() starts from with_inner(), which writes the inner selector, and adds the fields of its
 * own kind.
 */
#include "quorvane/memory/attractors.h"

#include <iterator>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/stop.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/types/writable.h"
#include "quorvane/hv/types/writer.h"

namespace quorvane::memory {
namespace {

using hv::HyperBinaryKind;
using hv::Prewired;

HyperBinaryKind marker(Model m, const hv::Domain& d, Prewired v) { return hv::Sparkle::from_prewired(m, d, v); }
HyperBinaryKind word(Model m, std::string_view key) { return hv::Sparkle::from_word(m, hv::Domain{}, key); }
// The step is built in the default domain, whatever the domain of the pick or candidate, so codes
// made with it by different selectors share one step vector.
HyperBinaryKind step(Model m) { return marker(m, hv::Domain{}, Prewired::STEP); }
HyperBinaryKind pow(const HyperBinaryKind& x, int64_t k) { return x.power(k, 1); }
HyperBinaryKind knot(std::vector<HyperBinaryKind> parts) { return hv::Knot::make(hv::Seed128::zero(), std::move(parts)); }
HyperBinaryKind id_of(const Chunk& c) { return c.id(); }

// A larger value makes a walk slower to notice an interrupt; a smaller one asks more often.
constexpr size_t kPicksPerAsk = 8;  // picks between two asks for an interrupt

// Runs `inner` and hands `sink` one query chunk per pick: the code make_code(pick) gives (or
// its error, which ends the walk), with the pick's note, extra, flags and selector extra. A
// make_code that returns an optional code passes over a pick for which it gives none. An
// interrupt is asked for every few picks, since picks passed over reach no sink that would ask.
template <typename MakeCode>
Status attract(const Selector& inner, const SubstrateView& view, const ChunkSink& sink, MakeCode&& make_code) {
  // The counter lives outside the lambda, so it runs on across all picks of one walk.
  base::InterruptBatches asks(kPicksPerAsk);
  return inner.select(view, [&](const Chunk& c, const std::optional<SelectorExtra>& extra) -> Status {
    if (asks.count(1)) return selection_interrupted();
    auto made = make_code(c);
    if (!made.ok()) return std::move(made).error();
    // Points into `made`, which outlives its use below, so one path serves both return types of
    // make_code.
    HyperBinaryKind* code;
    if constexpr (std::is_same_v<std::decay_t<decltype(*made)>, HyperBinaryKind>) {
      code = &*made;
    } else {
      // An empty status is success, so the inner selector goes on to its next pick.
      if (!*made) return {};
      code = &**made;
    }
    // Must come before the move into the chunk, so that a refused code never reaches the sink.
    QV_TRY_VOID(hv::types::check_writable(*code));
    // The move empties only the code made here; the pick itself stays untouched, and its note,
    // extra and flags are copied.
    const Chunk query(std::move(*code), c.note, c.extra, c.enable_semantic_indexing, c.disable_id_indexing);
    return sink(query, extra);
  });
}

// The message of a kind with one inner selector.
Result<SelectorMessage> with_inner(SelectorKind kind, const Selector& inner) {
  // An error of the inner selector's to_proto() is returned at once, so a nested chain gives
  // either a whole message or an error.
  SelectorMessage m(kind);
  m.inner.push_back(QV_TRY(inner.to_proto()));
  return m;
}

void append_selector(std::string& out, const Selector& s) { s.fmt(out); }

}  // namespace

// ---- SetMembersAttractor ----

void SetMembersAttractor::fmt(std::string& out) const {
  out += "SetMembersAttractor(";
  append_selector(out, *inner_);
  out += ")";
}

// The marker's domain comes from each pick's own code, so the marker cannot be built once ahead of
// the walk. Its power of -1 is the inverse of the marker that SetAttractor binds in.
Status SetMembersAttractor::select(const SubstrateView& view, const ChunkSink& sink) const {
  const Model m = view.model();
  return attract(*inner_, view, sink, [&](const Chunk& c) -> Result<HyperBinaryKind> {
    if (!c.code.is<hv::Set>()) return hv::HvError::failed_precondition("not Set instance?");
    return knot({c.code, pow(marker(m, c.code.domain(), Prewired::SET_MARKER), -1)});
  });
}

Result<SelectorMessage> SetMembersAttractor::to_proto() const {
  return with_inner(SelectorKind::SetMembersAttractor, *inner_);
}

// ---- SequenceMemberAttractor ----

void SequenceMemberAttractor::fmt(std::string& out) const {
  out += "SequenceMemberAttractor(";
  append_selector(out, *inner_);
  fmt::format_to(std::back_inserter(out), ", {})", pos_);
}

// Tells three cases apart for each pick: a code that is not a Sequence is an error, a Sequence
// without the position is passed over, and others give a query. With start 5 and three members,
// pos 7 gives the difference 2, which is below 3, so a query is made; pos 4 wraps to 4294967295
// and is passed over. An empty Sequence is passed over for any pos.
Status SequenceMemberAttractor::select(const SubstrateView& view, const ChunkSink& sink) const {
  const Model m = view.model();
  return attract(*inner_, view, sink, [&](const Chunk& c) -> Result<std::optional<HyperBinaryKind>> {
    const hv::Sequence* seq = c.code.get_if<hv::Sequence>();
    if (!seq) return hv::HvError::failed_precondition("not Sequence instance?");
    // Member i sits at start + i (wrapping in 32 bits, as the positions do). Without a member at
    // pos the query would still find one: positions repeat every 2^b, the step's period.
    if (uint64_t(uint32_t(pos_) - uint32_t(seq->start)) >= seq->members.size())
      return std::optional<HyperBinaryKind>();
    // The inverse powers here and below mirror the marker and STEP^pos that SequenceAttractor
    // binds in. For pos 3 the third part is STEP^-3.
    std::vector<HyperBinaryKind> parts = {c.code, pow(marker(m, c.code.domain(), Prewired::SEQUENCE_MARKER), -1)};
    if (pos_ != 0) parts.push_back(pow(step(m), -int64_t(pos_)));  // -pos in 64 bits: INT32_MIN has none in 32
    return std::optional<HyperBinaryKind>(knot(std::move(parts)));
  });
}

Result<SelectorMessage> SequenceMemberAttractor::to_proto() const {
  SelectorMessage m = QV_TRY(with_inner(SelectorKind::SequenceMemberAttractor, *inner_));
  m.pos = pos_;
  return m;
}

// ---- TentacleAttractor ----

TentacleAttractor::TentacleAttractor(SelectorPtr inner, std::string key) : inner_(std::move(inner)), key_(std::move(key)) {
  // Tests the member, not the parameter, because `key` has already been moved from.
  if (key_.empty()) base::stop("tentacle key must not be empty");
}

void TentacleAttractor::fmt(std::string& out) const {
  out += "TentacleAttractor(";
  append_selector(out, *inner_);
  out += ", ";
  out += key_;
  out += ")";
}

// Uses the same word vector as OctopusAttractor, but inverted and bound to the pick's code instead
// of its identity.
Status TentacleAttractor::select(const SubstrateView& view, const ChunkSink& sink) const {
  const Model m = view.model();
  return attract(*inner_, view, sink,
                 [&](const Chunk& c) -> Result<HyperBinaryKind> { return knot({c.code, pow(word(m, key_), -1)}); });
}

Result<SelectorMessage> TentacleAttractor::to_proto() const {
  SelectorMessage m = QV_TRY(with_inner(SelectorKind::TentacleAttractor, *inner_));
  m.key = key_;
  return m;
}

// ---- SetAttractor ----

void SetAttractor::fmt(std::string& out) const {
  out += "SetAttractor(";
  append_selector(out, *member_);
  out += ", ";
  append_hex64(out, candidate_domain_.id);
  out += ")";
}

Status SetAttractor::select(const SubstrateView& view, const ChunkSink& sink) const {
  // Depends only on the view's model and the candidate domain, so one modifier serves the whole
  // walk; each knot takes its own copy of it.
  const HyperBinaryKind modifier = marker(view.model(), candidate_domain_, Prewired::SET_MARKER);
  return attract(*member_, view, sink,
                 [&](const Chunk& c) -> Result<HyperBinaryKind> { return knot({id_of(c), modifier}); });
}

Result<SelectorMessage> SetAttractor::to_proto() const {
  SelectorMessage m = QV_TRY(with_inner(SelectorKind::SetAttractor, *member_));
  m.domain = domain_message(candidate_domain_);
  return m;
}

// ---- SequenceAttractor ----

void SequenceAttractor::fmt(std::string& out) const {
  out += "SequenceAttractor(";
  append_selector(out, *member_);
  fmt::format_to(std::back_inserter(out), ", {}, ", pos_);
  append_hex64(out, candidate_domain_.id);
  out += ")";
}

Status SequenceAttractor::select(const SubstrateView& view, const ChunkSink& sink) const {
  const Model m = view.model();
  // Marker and step are joined in a knot of their own, so that each pick adds just its identity.
  // For pos 2 a query is knot(id, knot(marker, STEP^2)). Unlike SequenceMemberAttractor, pos 0
  // keeps its step part, as STEP^0.
  const HyperBinaryKind modifier = knot({marker(m, candidate_domain_, Prewired::SEQUENCE_MARKER), pow(step(m), pos_)});
  return attract(*member_, view, sink,
                 [&](const Chunk& c) -> Result<HyperBinaryKind> { return knot({id_of(c), modifier}); });
}

Result<SelectorMessage> SequenceAttractor::to_proto() const {
  SelectorMessage m = QV_TRY(with_inner(SelectorKind::SequenceAttractor, *member_));
  m.domain = domain_message(candidate_domain_);
  m.pos = pos_;
  return m;
}

// ---- OctopusAttractor ----

void OctopusAttractor::fmt(std::string& out) const {
  // The key comes first here, before the inner selector, in the order of the constructor's
  // arguments; TentacleAttractor shows its key last.
  out += "OctopusAttractor(";
  out += key_;
  out += ", ";
  append_selector(out, *value_);
  out += ")";
}

Status OctopusAttractor::select(const SubstrateView& view, const ChunkSink& sink) const {
  // The word is taken in the default domain, so the query does not depend on the domain of the
  // picked value.
  const HyperBinaryKind modifier = word(view.model(), key_);
  return attract(*value_, view, sink,
                 [&](const Chunk& c) -> Result<HyperBinaryKind> { return knot({id_of(c), modifier}); });
}

Result<SelectorMessage> OctopusAttractor::to_proto() const {
  SelectorMessage m = QV_TRY(with_inner(SelectorKind::OctopusAttractor, *value_));
  m.key = key_;
  return m;
}

// ---- SequenceShiftAttractor ----

void SequenceShiftAttractor::fmt(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "SequenceShiftAttractor({}, ", shift_);
  append_selector(out, *sequence_);
  out += ")";
}

// The shift is used with its sign as given: 2 binds STEP^2 and -2 binds STEP^-2. The marker is
// left alone, since the pick's whole code is kept as one part.
Status SequenceShiftAttractor::select(const SubstrateView& view, const ChunkSink& sink) const {
  const Model m = view.model();
  return attract(*sequence_, view, sink,
                 [&](const Chunk& c) -> Result<HyperBinaryKind> { return knot({c.code, pow(step(m), shift_)}); });
}

Result<SelectorMessage> SequenceShiftAttractor::to_proto() const {
  SelectorMessage m = QV_TRY(with_inner(SelectorKind::SequenceShiftAttractor, *sequence_));
  // The message field has 32 bits, and going through unsigned types keeps the low ones: -1 becomes
  // 4294967295 as uint32_t and is -1 again as int32_t.
  m.shift = int32_t(uint32_t(uint64_t(shift_)));
  return m;
}

// ---- AnalogicalReasoner ----

void AnalogicalReasoner::fmt(std::string& out) const {
  out += "AnalogicalReasoner(";
  append_selector(out, *dst_);
  out += ", ";
  src_.fmt(out);
  out += ", ";
  feature_.fmt(out);
  out += ")";
}

// The inner knot pairs the feature with the inverse of src, and binding that pair to the pick's
// code carries the relation over to it. The pair is the same for each pick.
Status AnalogicalReasoner::select(const SubstrateView& view, const ChunkSink& sink) const {
  return attract(*dst_, view, sink, [&](const Chunk& c) -> Result<HyperBinaryKind> {
    return knot({c.code, knot({feature_, pow(src_, -1)})});
  });
}

Result<SelectorMessage> AnalogicalReasoner::to_proto() const {
  SelectorMessage m = QV_TRY(with_inner(SelectorKind::AnalogicalReasoner, *dst_));
  // The list has no labels, so order alone tells the two apart: src first, then feature.
  m.vectors = {hv::types::to_proto(src_), hv::types::to_proto(feature_)};
  return m;
}

// ---- WithCodeModifier, WithIDModifier ----

void WithCodeModifier::fmt(std::string& out) const {
  out += "WithCodeModifier(";
  append_selector(out, *inner_);
  out += ", ";
  modifier_.fmt(out);
  out += ")";
}

Status WithCodeModifier::select(const SubstrateView& view, const ChunkSink& sink) const {
  // Binds the pick's code; WithIDModifier below differs only in binding the identity, so the two
  // must keep their separate message kinds.
  return attract(*inner_, view, sink, [&](const Chunk& c) -> Result<HyperBinaryKind> { return knot({c.code, modifier_}); });
}

Result<SelectorMessage> WithCodeModifier::to_proto() const {
  SelectorMessage m = QV_TRY(with_inner(SelectorKind::WithCodeModifier, *inner_));
  m.vectors = {hv::types::to_proto(modifier_)};
  return m;
}

void WithIDModifier::fmt(std::string& out) const {
  out += "WithIDModifier(";
  append_selector(out, *inner_);
  out += ", ";
  modifier_.fmt(out);
  out += ")";
}

Status WithIDModifier::select(const SubstrateView& view, const ChunkSink& sink) const {
  // Takes the identity through id_of(), so the pick's code plays no direct part in the query.
  return attract(*inner_, view, sink, [&](const Chunk& c) -> Result<HyperBinaryKind> { return knot({id_of(c), modifier_}); });
}

Result<SelectorMessage> WithIDModifier::to_proto() const {
  SelectorMessage m = QV_TRY(with_inner(SelectorKind::WithIDModifier, *inner_));
  m.vectors = {hv::types::to_proto(modifier_)};
  return m;
}

}  // namespace quorvane::memory
