// HyperBinaryKind: the value of one of the ten kinds of hypervector, and the operations that
// work on any kind (power, lazy and full equality, compaction, overlap, display).
//
// Kinds, in declaration order: SparseSegmented (the bare core), then the eight node-backed
// kinds Sparkle, Knot, Parcel, Set, Sequence, Octopus, Dart, Cyclone (each a thin record
// around a shared LazyNode), then Learner (a mutable accumulator). Copying a value copies a
// core deeply, shares the nodes of node-backed kinds (and with them their cached content),
// copies member and part lists element by element, and copies a Learner deeply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/overloaded.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/cyclone.h"
#include "quorvane/hv/hyper_binary.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/lazy_node.h"
#include "quorvane/hv/learner.h"
#include "quorvane/hv/parcel.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv {

enum class Kind : uint8_t {
  SparseSegmented = 0,
  Sparkle = 1,
  Knot = 2,
  Parcel = 3,
  Set = 4,
  Sequence = 5,
  Octopus = 6,
  Dart = 7,
  Cyclone = 8,
  Learner = 9,
};
// "SparseSegmented", "Sparkle", ... "Learner".
const char* kind_name(Kind k);

// Read access to a value's content without copying it when a node has it cached: a bare
// core is borrowed, a node's published core is read in place (LazyNode::Reading: no lock, and
// a view never keeps another thread from computing or compacting anything), a core just
// computed is shared, a Learner's learned vector is computed into an owned copy. The core's
// exponent field is whatever the content carries; only its buffer, hash, model and seed are
// meant to be read. Valid while the value lives.
class ContentView {
 public:
  const SparseSegmented& operator*() const { return *core_; }
  const SparseSegmented* operator->() const { return core_; }

  explicit ContentView(const SparseSegmented& borrowed) : core_(&borrowed) {}
  explicit ContentView(LazyNode::Reading reading) : reading_(std::move(reading)), core_(reading_.get()) {}
  explicit ContentView(LazyNode::Content shared) : shared_(std::move(shared)), core_(shared_.get()) {}
  explicit ContentView(SparseSegmented&& owned) : owned_(std::move(owned)), core_(&*owned_) {}
  ContentView(const ContentView&) = delete;
  ContentView& operator=(const ContentView&) = delete;

 private:
  LazyNode::Reading reading_;
  LazyNode::Content shared_;
  std::optional<SparseSegmented> owned_;
  const SparseSegmented* core_;
};

// The content of a node, read in place when published, else materialized.
ContentView node_content(const LazyNode& node);

class HyperBinaryKind final : public HyperBinary {
 public:
  using Variant = std::variant<SparseSegmented, Sparkle, Knot, Parcel, Set, Sequence, Octopus, Dart, Cyclone, Learner>;

  HyperBinaryKind(SparseSegmented v) : HyperBinary(Impl::kKind), v_(std::move(v)) {}
  HyperBinaryKind(Sparkle v) : HyperBinary(Impl::kKind), v_(std::move(v)) {}
  HyperBinaryKind(Knot v) : HyperBinary(Impl::kKind), v_(std::move(v)) {}
  HyperBinaryKind(Parcel v) : HyperBinary(Impl::kKind), v_(std::move(v)) {}
  HyperBinaryKind(Set v) : HyperBinary(Impl::kKind), v_(std::move(v)) {}
  HyperBinaryKind(Sequence v) : HyperBinary(Impl::kKind), v_(std::move(v)) {}
  HyperBinaryKind(Octopus v) : HyperBinary(Impl::kKind), v_(std::move(v)) {}
  HyperBinaryKind(Dart v) : HyperBinary(Impl::kKind), v_(std::move(v)) {}
  HyperBinaryKind(Cyclone v) : HyperBinary(Impl::kKind), v_(std::move(v)) {}
  HyperBinaryKind(Learner v) : HyperBinary(Impl::kKind), v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&v_); }

  // The node of a node-backed kind; nullptr for SparseSegmented and Learner.
  const LazyNode* node() const;

  // HyperBinary. Node-backed kinds answer model, seed, stable_hash, core and known_hash from
  // the node; a Learner from its own operations (known_hash: the Learner's, or when that is 0
  // and it holds exactly one entry, that entry's, by this same rule).
  void fmt(std::string& sink) const override;
  Model model() const override;
  uint64_t stable_hash() const override;
  SparseSegmented core() const override;
  Seed128 seed128() const override;
  const Domain& domain() const override;
  const Pod& pod() const override;
  HyperBinaryKind to_kind() const override { return *this; }
  // Dispatches to the kind's power; a Learner gives its learned vector powered, as a core.
  HyperBinaryKind power(int64_t numerator, int64_t denominator) const override;
  uint64_t known_hash() const override;

  // The content, borrowed where possible (see ContentView).
  ContentView content() const;
  // The core's stored exponent; a node's effective exponent; a Learner's working exponent.
  Exponent exponent() const;
  // An owned copy (nodes shared).
  HyperBinaryKind clone() const { return *this; }
  // A copy for a reader outside the composite that holds this value (a member accessor): a
  // consumed part's own node is replaced by a detached copy (LazyNode::detached), so contents the
  // reader computes are released with the copy; the members inside stay shared.
  HyperBinaryKind detached() const;
  // Forgets every computed content inside the value that a recipe can recompute.
  void compact() const;
  // How many levels of values nest inside this one: 0 for a value without members (a core, a
  // Sparkle, a Cyclone, a Learner without deferred entries), otherwise one more than its
  // deepest member, part, value, end or entry. Computes nothing.
  uint32_t nesting() const;
  // Two different models that meet among the members, parts, values, ends or entries of one
  // composite, at any depth (the first pair found, the earlier member's model first); nothing
  // when every composite inside agrees. Such a value computes nothing but a stop ("model
  // mismatch") and its message is refused when read back. Computes nothing.
  std::optional<std::pair<Model, Model>> mixed_models() const;
  // Whether this value or one inside it, at any depth, is a Sequence raised to a power and then
  // reset to another start (Sequence::rebased_power): content that its message, which holds
  // only members, start and exponent, cannot describe. Computes nothing.
  bool holds_rebased_power() const;

  // True only when equality is proven without computing content.
  static bool equal_lazy(const HyperBinaryKind& a, const HyperBinaryKind& b);
  // Content equality: Darts by their ends, then equal_lazy, then stable hashes (computes).
  static bool equal(const HyperBinaryKind& a, const HyperBinaryKind& b);

  // The overlap of two values as the learner uses it: lazy equality gives 2^b, Darts with
  // equal tails follow their heads, a Learner probe answers itself; otherwise 2^b for equal
  // stable hashes, else overlap_core. Stops: "model mismatch" for different models.
  static uint32_t overlap(const HyperBinaryKind& a, const HyperBinaryKind& b);
  // The overlap of this value's content with a finished core under `model`: no model check
  // beyond the buffer sizes, no hash shortcut.
  uint32_t overlap_core(Model model, const SparseSegmented& c) const;

 private:
  Variant v_;
};

namespace detail {
template <typename Visitor, typename Variant>
struct TakesEveryKind;
template <typename Visitor, typename... Kinds>
struct TakesEveryKind<Visitor, std::variant<Kinds...>>
    : std::bool_constant<(std::is_invocable_v<Visitor&, const Kinds&> && ...)> {};
}  // namespace detail

// Calls the one of `handlers` that takes the value's kind and returns what it returns (every
// handler returns the same type). Each kind must be taken by a handler naming it: leaving a
// kind out, or a handler that takes any kind (a generic lambda), does not compile, so a kind
// added later is never passed over silently.
template <typename... Handlers>
decltype(auto) visit_each_kind(const HyperBinaryKind& v, Handlers&&... handlers) {
  base::Overloaded each{std::forward<Handlers>(handlers)...};
  struct NotAKind {};
  static_assert(detail::TakesEveryKind<decltype(each), HyperBinaryKind::Variant>::value,
                "visit_each_kind: every kind needs a handler of its own");
  static_assert(!std::is_invocable_v<decltype(each)&, const NotAKind&>,
                "visit_each_kind: name each kind in a handler of its own (no generic handler)");
  return std::visit(each, v.variant());
}

// Calls `f` with each value directly inside `v`, in order: the parts of a Knot or Parcel, the
// members of a Set or Sequence, the values of an Octopus, a Dart's tail then head, a Learner's
// deferred entries. SparseSegmented, Sparkle and Cyclone hold none. The walk that compaction,
// content checks and tests share.
template <typename F>
void for_each_child(const HyperBinaryKind& v, F&& f) {
  auto each = [&](const std::vector<HyperBinaryKind>& list) {
    for (const HyperBinaryKind& child : list) f(child);
  };
  visit_each_kind(
      v, [](const SparseSegmented&) {}, [](const Sparkle&) {}, [&](const Knot& k) { each(k.parts); },
      [&](const Parcel& p) { each(p.parts); }, [&](const Set& s) { each(s.members); },
      [&](const Sequence& s) { each(s.members); }, [&](const Octopus& o) { each(o.values); },
      [&](const Dart& d) {
        f(d.tail());
        f(d.head());
      },
      [](const Cyclone&) {}, [&](const Learner& l) { each(l.deferred_entries()); });
}

// `LazyNode::overlap`: the overlap of a node's content with any value: 2^b when the hashes
// prove equality, otherwise the offsets compared. Stops: "model mismatch" for different models.
uint32_t node_overlap(const LazyNode& node, const HyperBinary& v);

// Element-wise lazy equality of two lists of the same length.
bool members_equal_lazy(std::span<const HyperBinaryKind> a, std::span<const HyperBinaryKind> b);

// The display form of a bare core ("🍡IDENT", "🍡H0x..1a60").
void display(std::string& sink, const SparseSegmented& c);
void display(std::string& sink, const HyperBinaryKind& v);

}  // namespace quorvane::hv
