/*
 * Carries out each operation on a value of any kind by visiting the variant it holds. Most reads
 * split three ways: a bare core answers from itself, a Learner through its own methods, and the
 * other kinds through their lazy node. Structural questions such as nesting or mixed models
 * recurse through member lists or a Learner's deferred entries. Comparisons run from cheap to
 * costly: known hashes, then lazy structure, then stable hashes and, for an overlap, the offsets,
 * so content is computed only when the cheaper steps give no answer.
 */
#include "quorvane/hv/hyper_binary_kind.h"

#include <algorithm>

#include "base/stop.h"
#include "quorvane/hv/kernels/overlap.h"
#include "quorvane/hv/similarity.h"

namespace quorvane::hv {

namespace {

using base::Overloaded;

// Calls `on_node` with the node of a node-backed kind, `on_core` for a bare core and
// `on_learner` for a Learner.
template <typename R, typename OnCore, typename OnNode, typename OnLearner>
R dispatch(const HyperBinaryKind::Variant& v, OnCore&& on_core, OnNode&& on_node, OnLearner&& on_learner) {
  // The two exact overloads win over the generic one for a bare core and a Learner. Any other kind
  // lands in the generic arm, which needs a `node` member to compile and dereferences it, so the
  // node must not be null.
  return std::visit(Overloaded{
                        [&](const SparseSegmented& c) -> R { return on_core(c); },
                        [&](const Learner& l) -> R { return on_learner(l); },
                        [&](const auto& composite) -> R { return on_node(*composite.node); },
                    },
                    v);
}

}  // namespace

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::SparseSegmented: return "SparseSegmented";
    case Kind::Sparkle: return "Sparkle";
    case Kind::Knot: return "Knot";
    case Kind::Parcel: return "Parcel";
    case Kind::Set: return "Set";
    case Kind::Sequence: return "Sequence";
    case Kind::Octopus: return "Octopus";
    case Kind::Dart: return "Dart";
    case Kind::Cyclone: return "Cyclone";
    case Kind::Learner: return "Learner";
  }
  return "Unknown";
}

// Null for a bare core and for a Learner, so callers must rule those out or test the pointer
// before using it.
const LazyNode* HyperBinaryKind::node() const {
  return dispatch<const LazyNode*>(
      v_, [](const SparseSegmented&) -> const LazyNode* { return nullptr; },
      [](const LazyNode& n) -> const LazyNode* { return &n; }, [](const Learner&) -> const LazyNode* { return nullptr; });
}

void HyperBinaryKind::fmt(std::string& sink) const { display(sink, *this); }

Model HyperBinaryKind::model() const {
  return dispatch<Model>(
      v_, [](const SparseSegmented& c) { return c.model(); }, [](const LazyNode& n) { return n.model(); },
      [](const Learner& l) { return l.model(); });
}

uint64_t HyperBinaryKind::stable_hash() const {
  return dispatch<uint64_t>(
      v_, [](const SparseSegmented& c) { return c.stable_hash(); }, [](const LazyNode& n) { return n.stable_hash(); },
      [](const Learner& l) { return l.stable_hash(); });
}

SparseSegmented HyperBinaryKind::core() const {
  return dispatch<SparseSegmented>(
      v_, [](const SparseSegmented& c) { return c; }, [](const LazyNode& n) { return n.core(); },
      [](const Learner& l) { return l.core(); });
}

Seed128 HyperBinaryKind::seed128() const { return Seed128(domain(), pod()); }

// The lambdas spell out their reference return type. Without it they would return copies, and the
// caller would get a reference to a temporary that is already gone.
const Domain& HyperBinaryKind::domain() const {
  return dispatch<const Domain&>(
      v_, [](const SparseSegmented& c) -> const Domain& { return c.domain(); },
      [](const LazyNode& n) -> const Domain& { return n.domain(); },
      [](const Learner& l) -> const Domain& { return l.domain(); });
}

const Pod& HyperBinaryKind::pod() const {
  return dispatch<const Pod&>(
      v_, [](const SparseSegmented& c) -> const Pod& { return c.pod(); },
      [](const LazyNode& n) -> const Pod& { return n.pod(); }, [](const Learner& l) -> const Pod& { return l.pod(); });
}

HyperBinaryKind HyperBinaryKind::power(int64_t numerator, int64_t denominator) const {
  return std::visit(Overloaded{
                        [&](const SparseSegmented& c) { return c.power(numerator, denominator); },
                        [&](const Learner& l) {
                          // Unlike the lazy kinds, a Learner is read at once: its present core is
                          // powered and returned as a bare core, with no tie to the Learner.
                          SparseSegmented r = l.core().apply_exponent(numerator, denominator);
                          // The offsets already hold the power, so the result carries exponent
                          // 1/1.
                          r.set_exponent(Exponent());
                          return HyperBinaryKind(std::move(r));
                        },
                        [&](const auto& composite) { return HyperBinaryKind(composite.power(numerator, denominator)); },
                    },
                    v_);
}

// Zero means not known, so callers must test for it before comparing two of these hashes.
uint64_t HyperBinaryKind::known_hash() const {
  return dispatch<uint64_t>(
      v_, [](const SparseSegmented& c) { return c.stable_hash(); }, [](const LazyNode& n) { return n.known_hash(); },
      [](const Learner& l) { return l.effective_known_hash(); });
}

ContentView node_content(const LazyNode& node) {
  // Uses the node's reading when there is one and materializes the content otherwise. The reading
  // is moved into the view, so it is held for as long as the view lives.
  if (LazyNode::Reading r = node.read()) return ContentView(std::move(r));
  return ContentView(node.materialize());
}

ContentView HyperBinaryKind::content() const {
  // The bare core and the Learner must return first, because node() is null for both and the last
  // line dereferences it.
  if (const auto* c = get_if<SparseSegmented>()) return ContentView(*c);
  if (const auto* l = get_if<Learner>()) return ContentView(l->core());
  return node_content(*node());
}

Exponent HyperBinaryKind::exponent() const {
  return dispatch<Exponent>(
      v_, [](const SparseSegmented& c) { return c.exponent(); }, [](const LazyNode& n) { return n.exponent(); },
      [](const Learner& l) { return l.working().exponent(); });
}

void HyperBinaryKind::compact() const {
  // A Learner drops its own cache and compacts its entries itself.
  if (const Learner* l = get_if<Learner>()) return l->compact();
  if (const LazyNode* n = node()) n->compact();
  // Goes on into the children, whose own compact() does the same, so nodes at deeper levels are
  // reached too.
  for_each_child(*this, [](const HyperBinaryKind& child) { child.compact(); });
}

uint32_t HyperBinaryKind::nesting() const {
  // A composite lies one level above its member list, while the kinds without members count as 0.
  auto above = [](const PartList& list) { return list.nesting() + 1; };
  return std::visit(Overloaded{
                        [](const SparseSegmented&) { return 0u; },
                        [](const Sparkle&) { return 0u; },
                        [](const Cyclone&) { return 0u; },
                        [&](const Knot& k) { return above(k.parts); },
                        [&](const Parcel& p) { return above(p.parts); },
                        [&](const Set& s) { return above(s.members); },
                        [&](const Sequence& s) { return above(s.members); },
                        [&](const Octopus& o) { return above(o.values); },
                        [&](const Dart& d) { return above(d.ends); },
                        [](const Learner& l) {
                          uint32_t deepest = 0;
                          // Entries with nesting 0 and 2 raise the result to 1 and then 3; without
                          // deferred entries it stays 0.
                          for (const auto& e : l.deferred_entries()) deepest = std::max(deepest, e.nesting() + 1);
                          return deepest;
                        },
                    },
                    v_);
}

// Copying the value shares its node, so the copy's handle is then replaced with a detached one.
// The receiver keeps its own node, and only the outermost node is replaced here.
HyperBinaryKind HyperBinaryKind::detached() const {
  HyperBinaryKind copy = *this;
  std::visit(Overloaded{
                 [](SparseSegmented&) {},
                 [](Learner&) {},  // a copy caches on its own already
                 [](auto& v) { v.node = LazyNode::detached(v.node); },
             },
             copy.v_);
  return copy;
}

// Returns the first pair of differing models found, or nothing. Where a pair is built here, the
// owner's model comes first and the member's second.
std::optional<std::pair<Model, Model>> HyperBinaryKind::mixed_models() const {
  using Mixed = std::optional<std::pair<Model, Model>>;
  return std::visit(Overloaded{
                        [](const SparseSegmented&) -> Mixed { return std::nullopt; },
                        [](const Sparkle&) -> Mixed { return std::nullopt; },
                        [](const Cyclone&) -> Mixed { return std::nullopt; },
                        [](const Knot& k) { return k.parts.mixed_models(); },
                        [](const Parcel& p) { return p.parts.mixed_models(); },
                        [](const Set& s) { return s.members.mixed_models(); },
                        [](const Sequence& s) { return s.members.mixed_models(); },
                        [](const Octopus& o) -> Mixed {
                          // The recipe bundles the values under the Octopus's own model.
                          if (!o.values.empty() && o.values.front().model() != o.node->model())
                            return std::pair{o.node->model(), o.values.front().model()};
                          // Reached when the first value agrees with the node or there are no
                          // values; what remains is disagreement within the list, such as a second
                          // value of another model.
                          return o.values.mixed_models();
                        },
                        [](const Dart& d) { return d.ends.mixed_models(); },
                        [](const Learner& l) -> Mixed {
                          for (const auto& e : l.deferred_entries()) {
                            if (e.model() != l.model()) return std::pair{l.model(), e.model()};
                            // An entry whose own model fits may still hold members of different
                            // models, so the search goes down into it.
                            if (auto inside = e.mixed_models()) return inside;
                          }
                          return std::nullopt;
                        },
                    },
                    v_);
}

// Only a Sequence carries the flag itself; the other composites and a Learner report it when
// something they hold does, at whatever depth the recursion finds it.
bool HyperBinaryKind::holds_rebased_power() const {
  return std::visit(Overloaded{
                        [](const SparseSegmented&) { return false; },
                        [](const Sparkle&) { return false; },
                        [](const Cyclone&) { return false; },
                        [](const Knot& k) { return k.parts.holds_rebased_power(); },
                        [](const Parcel& p) { return p.parts.holds_rebased_power(); },
                        [](const Set& s) { return s.members.holds_rebased_power(); },
                        [](const Sequence& s) { return s.rebased_power || s.members.holds_rebased_power(); },
                        [](const Octopus& o) { return o.values.holds_rebased_power(); },
                        [](const Dart& d) { return d.ends.holds_rebased_power(); },
                        [](const Learner& l) {
                          return std::ranges::any_of(l.deferred_entries(),
                                                     [](const auto& e) { return e.holds_rebased_power(); });
                        },
                    },
                    v_);
}

bool HyperBinaryKind::equal_lazy(const HyperBinaryKind& a, const HyperBinaryKind& b) {
  uint64_t ka = a.known_hash();
  // Runs before the kind test because equal content may come from different kinds. The zero test
  // keeps two unknown hashes from counting as a match.
  if (ka != 0 && ka == b.known_hash()) return true;
  // Here false means only that equality was not shown cheaply; equal() goes on to compare stable
  // hashes.
  if (a.kind() != b.kind()) return false;
  return std::visit(Overloaded{
                        [&](const SparseSegmented& x) {
                          const auto& y = *b.get_if<SparseSegmented>();
                          return x.model() == y.model() && x.stable_hash() == y.stable_hash();
                        },
                        [&](const Learner& x) { return x.equal_lazy(b); },
                        [&](const auto& x) {
                          using T = std::decay_t<decltype(x)>;
                          // The kinds were found equal above, so get_if cannot return null.
                          return T::equal_lazy(x, *b.get_if<T>());
                        },
                    },
                    a.v_);
}

bool HyperBinaryKind::equal(const HyperBinaryKind& a, const HyperBinaryKind& b) {
  const Dart* da = a.get_if<Dart>();
  const Dart* db = b.get_if<Dart>();
  // Darts with equal ends are equal whatever their seeds, and this can settle it without the
  // Darts' own content. Unequal ends prove nothing, so the later tests still run.
  if (da && db && equal(da->tail(), db->tail()) && equal(da->head(), db->head())) return true;
  if (equal_lazy(a, b)) return true;
  // The last resort, which may compute the content of both values.
  return a.stable_hash() == b.stable_hash();
}

uint32_t HyperBinaryKind::overlap(const HyperBinaryKind& a, const HyperBinaryKind& b) {
  const HyperBinaryKind* x = &a;
  const HyperBinaryKind* y = &b;
  // Each round either answers, leaves for the general path, or strips one pair of Darts with equal
  // tails. Both contents are the same inverse tail bound with a head, so the shared factor
  // cancels: t to h1 against t to h2 has the overlap of h1 against h2.
  for (;;) {
    // Equal values agree in every segment, so the overlap is the segment count. The model is
    // tested first because the count is taken from it.
    if (x->model() == y->model() && equal_lazy(*x, *y)) return segment_size(x->model());
    if (const Dart* dx = x->get_if<Dart>()) {
      const Dart* dy = y->get_if<Dart>();
      if (dy && equal(dx->tail(), dy->tail())) {
        x = &dx->head();
        y = &dy->head();
        continue;
      }
      // With different tails, or a right side that is not a Dart, nothing cancels and the Dart's
      // own content is compared.
      return node_overlap(*dx->node, *y);
    }
    // Only a Learner on the left takes this path; one on the right is read through its content
    // below.
    if (const Learner* l = x->get_if<Learner>()) return l->overlap(*y);
    break;
  }
  // Offsets of different models cannot be compared segment by segment, so a mismatch stops here.
  // The Dart path makes the same check in node_overlap.
  QV_CHECK_EQ(x->model(), y->model(), "model mismatch");
  Model model = x->model();
  // Equal stable hashes answer without comparing offsets.
  if (x->stable_hash() == y->stable_hash()) return segment_size(model);
  // The view is kept in a local so that the core it gives stays valid throughout the call below.
  ContentView cy = y->content();
  return x->overlap_core(model, *cy);
}

// Checks no models itself: `model` must be that of both this value and `c`, as overlap() has
// established.
uint32_t HyperBinaryKind::overlap_core(Model model, const SparseSegmented& c) const {
  if (const Learner* l = get_if<Learner>()) return l->fill_overlap(model, c);
  ContentView v = content();
  return overlap_offsets(model, v->packed(), c.packed());
}

uint32_t node_overlap(const LazyNode& node, const HyperBinary& v) {
  QV_CHECK_EQ(node.model(), v.model(), "model mismatch");
  Model model = node.model();
  uint64_t kn = node.known_hash();
  // Tries the hashes that cost nothing first; a zero on the node's side means unknown and must not
  // match another zero.
  if (kn != 0 && kn == v.known_hash()) return segment_size(model);
  uint64_t h = kn != 0 ? kn : node.stable_hash();
  // Still worth testing after known hashes differed, because the other side's may have been
  // unknown until now.
  if (h == v.stable_hash()) return segment_size(model);
  ContentView other = content_of(v);
  ContentView content = node_content(node);
  return overlap_offsets(model, content->packed(), other->packed());
}

// Compares position by position, so the same members in another order are not equal; two empty
// lists are.
bool members_equal_lazy(std::span<const HyperBinaryKind> a, std::span<const HyperBinaryKind> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!HyperBinaryKind::equal_lazy(a[i], b[i])) return false;
  return true;
}

void display(std::string& sink, const HyperBinaryKind& v) {
  // Overload resolution picks the display form of the held type, so each kind in the variant needs
  // an overload visible here.
  std::visit([&](const auto& x) { display(sink, x); }, v.variant());
}

}  // namespace quorvane::hv
