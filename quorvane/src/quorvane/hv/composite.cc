#include "quorvane/hv/composite.h"

#include <fmt/format.h>

#include "base/stop.h"
#include "quorvane/hv/bind.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/kernels/bind.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/sparkle.h"

namespace quorvane::hv {

namespace {

// The content of a fresh Sparkle of the prewired pod `value`, exponent fields 1/1.
SparseSegmented prewired_content(Model model, const Domain& domain, Prewired value) {
  return Sparkle::from_prewired(model, domain, value).node->core();
}

// The core of `domain`/`pod` binding `a` with `b` (both of `model`), exponent 1/1.
SparseSegmented bind_two(Model model, const Domain& domain, const Pod& pod, base::ByteView a, base::ByteView b) {
  BindAccumulator acc(model);
  acc.add(a);
  acc.add(b);
  return SparseSegmented::from_packed(model, domain, pod, acc.finish());
}

// The marker bound with the equal-weight bundle of `members`, raised to numerator/denominator.
SparseSegmented marked_bundle(Model model, const Seed128& seed, std::span<const HyperBinaryKind> members,
                              Prewired marker, int32_t numerator, int32_t denominator) {
  SparseSegmented bundle = bundle_core(model, seed, members);
  SparseSegmented mark = prewired_content(model, seed.domain, marker);
  return raise_core(bind_two(model, seed.domain, seed.pod, bundle.packed(), mark.packed()), numerator, denominator);
}

// The content with the marker released: bound with the marker's inverse.
SparseSegmented release_marker(const LazyNode& node, Prewired marker) {
  Sparkle mark = Sparkle::from_prewired(node.model(), node.domain(), marker);
  SparseSegmented inverse = mark.power(-1, 1).node->core();
  LazyNode::Content content = node.materialize();
  return bind_two(node.model(), node.domain(), node.pod(), content->packed(), inverse.packed());
}

// Positions are exponents of the step: start + i taken in 32 bits, as the step's power only
// matters modulo 2^b (a divisor of 2^32), so wrapping never changes the content.
int32_t position(int32_t start, uint64_t i) { return int32_t(uint32_t(start) + uint32_t(i)); }

Sparkle step_sparkle(Model model) { return Sparkle::from_prewired(model, Domain(), Prewired::STEP); }

HyperBinaryKind checked_member(const PartList& members, uint64_t index) {
  if (index >= members.size()) base::stopf("idx ({}) out of range", index);
  return members[index].detached();
}

}  // namespace

// ---- Set ----

Set Set::make(Model model, Seed128 seed, PartList members, int32_t numerator, int32_t denominator) {
  Recipe recipe = [seed, captured = members, numerator, denominator, model](const LazyNode&) {
    return marked_bundle(model, seed, captured, Prewired::SET_MARKER, numerator, denominator);
  };
  NodeRef node = LazyNode::with_recipe(model, std::move(seed.domain), std::move(seed.pod),
                                       Exponent{numerator, denominator}, std::move(recipe));
  return Set{std::move(members), std::move(node)};
}

Set Set::from_members(Seed128 seed, std::vector<HyperBinaryKind> members) {
  if (members.empty()) base::stop("Set: no members");
  Model model = members.front().model();
  return make(model, std::move(seed), std::move(members), 1, 1);
}

HyperBinaryKind Set::member(uint64_t index) const { return checked_member(members, index); }

SparseSegmented Set::unmasked() const { return release_marker(*node, Prewired::SET_MARKER); }

Set Set::power(int64_t numerator, int64_t denominator) const {
  if (numerator == denominator || node->is_fixed_identity()) return *this;
  const Exponent& own = node->stored_exponent();
  Exponent e = Exponent::product(numerator, denominator, own.numerator, own.denominator);
  if (e.numerator != 0) return make(node->model(), node->seed128(), members, e.numerator, e.denominator);
  return Set{{}, identity_node(*node)};
}

bool Set::equal_lazy(const Set& a, const Set& b) {
  if (known_hashes_prove(*a.node, *b.node)) return true;
  return same_node_terms(*a.node, *b.node) && members_equal_lazy(a.members, b.members);
}

// ---- Sequence ----

Sequence Sequence::make(Model model, Seed128 seed, PartList members, int32_t start, int32_t numerator,
                        int32_t denominator) {
  Recipe recipe = [captured = members, seed, numerator, denominator, model, start](const LazyNode&) {
    Sparkle step = step_sparkle(model);
    std::vector<HyperBinaryKind> bound;
    bound.reserve(captured.size());
    // The bound terms are consumed parts: the bundle computes each for itself and keeps none,
    // so a Sequence of m members holds one term's content at a time, not m.
    LazyNode::PartsScope terms;
    for (size_t i = 0; i < captured.size(); ++i) {
      std::vector<HyperBinaryKind> pair;
      pair.reserve(2);
      pair.push_back(captured[i]);
      pair.emplace_back(step.power(position(start, i), 1));
      bound.emplace_back(Knot::make(Seed128::zero(), std::move(pair)));
    }
    return marked_bundle(model, seed, bound, Prewired::SEQUENCE_MARKER, numerator, denominator);
  };
  NodeRef node = LazyNode::with_recipe(model, std::move(seed.domain), std::move(seed.pod),
                                       Exponent{numerator, denominator}, std::move(recipe));
  return Sequence{std::move(members), std::move(node), start};
}

Sequence Sequence::from_members(Seed128 seed, int32_t start, std::vector<HyperBinaryKind> members) {
  if (members.empty()) base::stop("Sequence: no members");
  Model model = members.front().model();
  return make(model, std::move(seed), std::move(members), start, 1, 1);
}

HyperBinaryKind Sequence::member(uint64_t index) const { return checked_member(members, index); }

Sequence Sequence::reset(Sequence seq, int32_t new_start) {
  if (new_start == seq.start) return seq;
  const LazyNode& old = *seq.node;
  Model model = old.model();
  Seed128 seed = old.seed128();
  int64_t delta = int32_t(uint32_t(new_start) - uint32_t(seq.start));
  // The base is always rebuilt from the members at the old start, so rebasing a rebased
  // Sequence (exponent 1/1) or a zero power (no members, start 0) nests no recipes.
  Recipe recipe = [seed, captured = seq.members, exponent = old.stored_exponent(), delta, model,
                   old_start = seq.start](const LazyNode&) {
    Sequence base_seq = make(model, seed, captured, old_start, exponent.numerator, exponent.denominator);
    SparseSegmented base_content = base_seq.node->core();
    SparseSegmented shift = step_sparkle(model).power(delta, 1).node->core();
    return bind_two(model, seed.domain, seed.pod, base_content.packed(), shift.packed());
  };
  // Only a base of exponent 1/1 with members is the Sequence of these members at new_start; the
  // base is rebuilt from the stored exponent, so rebasing this result again lifts the mark.
  const bool rebased_power = !old.stored_exponent().is_one() || seq.members.empty();
  NodeRef node = LazyNode::with_recipe(model, std::move(seed.domain), std::move(seed.pod), Exponent{1, 1},
                                       std::move(recipe));
  return Sequence{std::move(seq.members), std::move(node), new_start, rebased_power};
}

Sequence Sequence::append(Sequence seq, std::vector<HyperBinaryKind> more) {
  std::vector<HyperBinaryKind> members = seq.members.copy();
  members.reserve(members.size() + more.size());
  for (auto& m : more) members.push_back(std::move(m));
  return make(seq.node->model(), seq.node->seed128(), std::move(members), seq.start, 1, 1);
}

Sequence Sequence::prepend(Sequence seq, std::vector<HyperBinaryKind> more) {
  int32_t start = int32_t(uint32_t(seq.start) - uint32_t(more.size()));
  std::vector<HyperBinaryKind> members = std::move(more);
  members.reserve(members.size() + seq.members.size());
  for (const auto& m : seq.members) members.push_back(m);
  return make(seq.node->model(), seq.node->seed128(), std::move(members), start, 1, 1);
}

SparseSegmented Sequence::unmasked() const { return release_marker(*node, Prewired::SEQUENCE_MARKER); }

Sequence Sequence::power(int64_t numerator, int64_t denominator) const {
  if (numerator == denominator || node->is_fixed_identity()) return *this;
  const Exponent& own = node->stored_exponent();
  Exponent e = Exponent::product(numerator, denominator, own.numerator, own.denominator);
  if (e.numerator != 0) return make(node->model(), node->seed128(), members, start, e.numerator, e.denominator);
  return Sequence{{}, identity_node(*node), 0};
}

bool Sequence::equal_lazy(const Sequence& a, const Sequence& b) {
  if (known_hashes_prove(*a.node, *b.node)) return true;
  // A rebased power's members, start and exponent do not tell its content: only its own node
  // proves it equal without computing.
  if (a.rebased_power || b.rebased_power) return a.node == b.node;
  return same_node_terms(*a.node, *b.node) && a.start == b.start && members_equal_lazy(a.members, b.members);
}

// ---- Octopus ----

Octopus Octopus::make(Model model, Seed128 seed, std::vector<Pod> keys, PartList values, int32_t numerator,
                      int32_t denominator) {
  // An unpaired key or value has nothing to bind with; refuse it here so that the recipe,
  // value_by_key and the display form always pair value i with key i.
  QV_CHECK_EQ(keys.size(), values.size(), "Octopus: mismatched keys-values");
  Recipe recipe = [captured_values = values, captured_keys = keys, seed, numerator, denominator, model](const LazyNode&) {
    std::vector<HyperBinaryKind> terms;
    terms.reserve(captured_values.size());
    // Consumed parts, as a Sequence's terms: one term's content alive at a time.
    LazyNode::PartsScope consumed;
    for (size_t i = 0; i < captured_values.size(); ++i) {
      const Pod& key = captured_keys[i];
      if (key.seed == 0) {
        terms.push_back(captured_values[i]);
        continue;
      }
      std::vector<HyperBinaryKind> pair;
      pair.reserve(2);
      pair.emplace_back(Sparkle::from_domain_pod(model, Domain(), key));
      pair.push_back(captured_values[i]);
      terms.emplace_back(Knot::make(Seed128::zero(), std::move(pair)));
    }
    return raise_core(bundle_core(model, seed, terms), numerator, denominator);
  };
  NodeRef node = LazyNode::with_recipe(model, std::move(seed.domain), std::move(seed.pod),
                                       Exponent{numerator, denominator}, std::move(recipe));
  return Octopus{std::move(keys), std::move(values), std::move(node)};
}

Octopus Octopus::from_members(Seed128 seed, std::vector<Pod> keys, std::vector<HyperBinaryKind> values) {
  if (values.empty()) base::stop("Octopus: no values");
  QV_CHECK_EQ(keys.size(), values.size(), "Octopus: mismatched keys-values");
  Model model = values.front().model();
  return make(model, std::move(seed), std::move(keys), std::move(values), 1, 1);
}

const HyperBinaryKind* Octopus::value_by_key(const Pod& key) const {
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
    if (keys[i].seed == key.seed) return &values[i];
  return nullptr;
}

Octopus Octopus::power(int64_t numerator, int64_t denominator) const {
  if (numerator == denominator || node->is_fixed_identity()) return *this;
  const Exponent& own = node->stored_exponent();
  Exponent e = Exponent::product(numerator, denominator, own.numerator, own.denominator);
  if (e.numerator != 0) return make(node->model(), node->seed128(), keys, values, e.numerator, e.denominator);
  return Octopus{{}, {}, identity_node(*node)};
}

bool Octopus::equal_lazy(const Octopus& a, const Octopus& b) {
  if (known_hashes_prove(*a.node, *b.node)) return true;
  if (!same_node_terms(*a.node, *b.node)) return false;
  if (a.keys.size() != b.keys.size()) return false;
  for (size_t i = 0; i < a.keys.size(); ++i)
    if (a.keys[i].seed != b.keys[i].seed) return false;
  return members_equal_lazy(a.values, b.values);
}

// ---- Dart ----

Dart Dart::make(Seed128 seed, HyperBinaryKind tail, HyperBinaryKind head) {
  Model model = tail.model();
  Dart dart(nullptr, std::move(tail), std::move(head));
  Recipe recipe = [ends = dart.ends, seed, model](const LazyNode&) {
    const HyperBinaryKind& captured_head = ends[1];
    // The inverse is a temporary of this recipe, and so are the powered parts it may hold (a
    // Knot's or Parcel's): consumed parts, whose contents are not kept once read.
    HyperBinaryKind inverse = [&] {
      LazyNode::PartsScope consumed;
      return ends[0].power(-1, 1);
    }();
    QV_CHECK_EQ(inverse.model(), model, "model mismatch");
    QV_CHECK_EQ(captured_head.model(), model, "model mismatch");
    // One content at a time: the inverse of a fixed identity may share the head's node.
    BindAccumulator acc(model);
    acc.add(inverse.content()->packed());
    acc.add(captured_head.content()->packed());
    return SparseSegmented::from_packed(model, seed.domain, seed.pod, acc.finish());
  };
  dart.node =
      LazyNode::with_recipe(model, std::move(seed.domain), std::move(seed.pod), Exponent{1, 1}, std::move(recipe));
  return dart;
}

Dart Dart::from_tail_head(Seed128 seed, HyperBinaryKind tail, HyperBinaryKind head) {
  return make(std::move(seed), std::move(tail), std::move(head));
}

Dart Dart::power(int64_t numerator, int64_t denominator) const {
  if (numerator == denominator || node->is_fixed_identity()) return *this;
  if (numerator == 0) {
    Model model = node->model();
    return Dart(identity_node(*node), Sparkle::identity(model), Sparkle::identity(model));
  }
  if (numerator > 0) return make(node->seed128(), tail().power(numerator, denominator), head().power(numerator, denominator));
  // The ends swap and take the positive amount, which the most negative number does not have.
  if (numerator == INT64_MIN) base::stop("hv::Exponent::new: numerator out of range");
  return make(node->seed128(), head().power(-numerator, denominator), tail().power(-numerator, denominator));
}

bool Dart::equal_lazy(const Dart& a, const Dart& b) {
  if (known_hashes_prove(*a.node, *b.node)) return true;
  bool a_fixed = a.node->is_fixed_identity();
  bool b_fixed = b.node->is_fixed_identity();
  if (a_fixed || b_fixed)
    return a_fixed && b_fixed && a.node->model() == b.node->model() && a.node->exponent() == b.node->exponent();
  if (a.node->model() != b.node->model() || a.node->exponent() != b.node->exponent()) return false;
  return HyperBinaryKind::equal_lazy(a.tail(), b.tail()) && HyperBinaryKind::equal_lazy(a.head(), b.head());
}

Dart::Dart(NodeRef n, HyperBinaryKind tail, HyperBinaryKind head) : node(std::move(n)) {
  std::vector<HyperBinaryKind> both;
  both.reserve(2);
  both.push_back(std::move(tail));
  both.push_back(std::move(head));
  ends = PartList(std::move(both));
}

// ---- Display forms ----

namespace {

void display_members(std::string& sink, const PartList& members) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) sink.append(", ");
    display(sink, members[i]);
  }
}

}  // namespace

void display(std::string& sink, const Set& s) {
  sink.append(glyph::kSet).append("{");
  display_members(sink, s.members);
  sink.append("}");
  if (s.node->domain().id != 0) display(sink, s.node->domain());
}

void display(std::string& sink, const Sequence& s) {
  sink.append(glyph::kSequence).append("[");
  display_members(sink, s.members);
  sink.append("]");
  bool domain_shown = s.node->domain().id != 0;
  if (domain_shown) display(sink, s.node->domain());
  if (s.start != 0) {
    if (domain_shown) sink.append(",");
    sink.append(glyph::kSequenceStart);
    fmt::format_to(std::back_inserter(sink), "{}", s.start);
  }
}

void display(std::string& sink, const Octopus& o) {
  sink.append(glyph::kOctopus).append("{");
  for (size_t i = 0; i < o.values.size(); ++i) {
    if (i > 0) sink.append(", ");
    if (i < o.keys.size()) display(sink, o.keys[i]);
    sink.append(":(");
    display(sink, o.values[i]);
    sink.append(")");
  }
  sink.append("}");
}

void display(std::string& sink, const Dart& d) {
  sink.append(glyph::kDart).append("{");
  if (d.node->is_fixed_identity()) {
    sink.append(glyph::kIdentityDart);
  } else {
    display(sink, d.tail());
    sink.append(glyph::kDartArrow);
    display(sink, d.head());
  }
  sink.append("}");
}

}  // namespace quorvane::hv
