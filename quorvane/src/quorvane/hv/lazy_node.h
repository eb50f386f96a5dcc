// LazyNode: the shared node behind every node-backed hypervector (Sparkle, Knot, Parcel, Set,
// Sequence, Octopus, Dart, Cyclone). It knows the value's seed, exponent and model at once
// and computes the content, a SparseSegmented core, only when somebody reads it, through the
// Recipe captured at construction.
//
// Invariants:
//   1. A node without recipe always holds a core, and its known hash is that core's hash.
//   2. A node with a recipe holds a core or nothing; its known hash is 0 until the first
//      computation and afterwards the hash of what the recipe returns, which never changes.
//   3. The content of a node with a recipe is always its recipe's result; compaction only
//      forgets it.
// Concurrency: the computed core, immutable, is published once it is made (a pointer readers
// load without a lock) and read in place by `read`, which names the node in one of its thread's
// read slots (ReadSlots: a plain store) for as long as it reads, or counts itself among the
// node's readers when its thread's slots are all taken: a compaction never waits for readers,
// it unpublishes the core and, while some are reading, keeps it aside until the last of them
// has finished. One
// mutex per node guards the cell (the owning handle), the cores kept aside, a computation and
// a compaction, so a recipe runs at most once per empty state however many threads ask. The
// known hash is read without the lock. A recipe runs under its node's mutex and reads only
// other nodes (parts, fresh markers), never its own, so the only lock held while another node
// is computed is a composite's over its parts: locks are taken from a composite down to its
// parts, never the other way, and no two threads can wait on each other. A recipe that stops
// leaves the lock released and the cell and the known hash as they were; a later read runs it
// again.
// Consumed parts: a node made while a PartsScope is alive on its thread (the nodes a message
// is read into) is a consumed part. Read by a recipe or a Learner's list while its cell is
// empty, it computes its content for that reader alone, outside its lock, and leaves the cell
// empty: a composite does not keep its parts' contents alive, so computing a composite of m
// parts holds at most its depth's worth of contents at once, not m. Read directly, it fills its
// cell as any node does; a reader from outside the composite (a member accessor) takes a
// detached copy of it instead, so that what it reads stays with the copy and is released with
// it, not with the composite.
// Nodes are shared by reference counting (NodeRef) and released with their last holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quorvane/hv/exponent.h"
#include "quorvane/hv/read_slots.h"
#include "quorvane/hv/seed.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv {

class LazyNode;

// A repeatable computation that returns a complete core. It is handed the node it fills, whose
// model, seed and exponent it may read instead of holding copies of them, and owns copies of
// everything else it needs, so running it again later gives a bit-identical core.
using Recipe = std::function<SparseSegmented(const LazyNode&)>;
using NodeRef = std::shared_ptr<const LazyNode>;

class LazyNode {
 public:
  // Pending node: seed, exponent (as given, not reduced) and model; empty cell, known hash 0.
  // REQUIRES: `recipe` is callable; Stops: "recipe-less empty cell" otherwise.
  static NodeRef with_recipe(Model model, Domain domain, Pod pod, Exponent exponent, Recipe recipe);
  // Node without recipe around a finished core: seed, exponent and model copied from it,
  // known hash = its stable hash.
  static NodeRef from_core(SparseSegmented core);

  // The computed content: immutable, shared by the cell and every reader, and freed with the
  // last of them (a compaction only drops the cell's share). Holding it holds no lock.
  using Content = std::shared_ptr<const SparseSegmented>;

  // For a consumed part with a recipe: a node of its own with the same recipe, seed, exponent,
  // model and known hash, its cell as the part's stands, that is no consumed part. Otherwise
  // `node` itself.
  static NodeRef detached(const NodeRef& node);

  // Fills the cell if needed (running the recipe under the lock, double-checked) and returns
  // the content. Never null.
  Content materialize() const;

  // A read of the published content in place, without a lock or a reference count on the
  // content: while it lives, the content stays allocated even if the node is compacted. Empty
  // when nothing is published (the node holds no content yet, or was compacted); the reader
  // then materializes. Must end before the node goes (a reader holds the value it reads).
  class Reading {
   public:
    Reading() = default;
    Reading(Reading&& o) noexcept
        : node_(std::exchange(o.node_, nullptr)),
          core_(std::exchange(o.core_, nullptr)),
          slot_(std::exchange(o.slot_, nullptr)) {}
    Reading& operator=(Reading&&) = delete;
    ~Reading() {
      if (node_ != nullptr) node_->end_read(slot_);
    }
    explicit operator bool() const { return core_ != nullptr; }
    const SparseSegmented& operator*() const { return *core_; }
    const SparseSegmented* operator->() const { return core_; }
    const SparseSegmented* get() const { return core_; }

   private:
    friend class LazyNode;
    Reading(const LazyNode* node, const SparseSegmented* core, ReadSlots::Slot* slot)
        : node_(node), core_(core), slot_(slot) {}
    const LazyNode* node_ = nullptr;
    const SparseSegmented* core_ = nullptr;
    ReadSlots::Slot* slot_ = nullptr;  // the slot naming the node; nullptr: counted in readers_
  };
  Reading read() const;
  // Reads of two nodes' published contents at once, as two `read`s would, with one look-up of
  // the thread's read slots and one release for both (the pair of operands of a measure). Empty
  // when either node has nothing published or the thread has fewer than two slots free; the
  // caller then reads them one at a time.
  class ReadingTwo {
   public:
    ReadingTwo() = default;
    ReadingTwo(const ReadingTwo&) = delete;
    ReadingTwo& operator=(const ReadingTwo&) = delete;
    ~ReadingTwo() {
      if (x_ != nullptr) end_read_two(*x_, *y_, slot_x_, slot_y_);
    }
    explicit operator bool() const { return x_ != nullptr; }
    const SparseSegmented& first() const { return *core_x_; }
    const SparseSegmented& second() const { return *core_y_; }

   private:
    friend class LazyNode;
    const LazyNode* x_ = nullptr;
    const LazyNode* y_ = nullptr;
    const SparseSegmented* core_x_ = nullptr;
    const SparseSegmented* core_y_ = nullptr;
    ReadSlots::Slot* slot_x_ = nullptr;
    ReadSlots::Slot* slot_y_ = nullptr;
  };
  // Fills `out` (empty on entry) as described above.
  static void read_two(const LazyNode& x, const LazyNode& y, ReadingTwo& out);
  // While alive, the nodes this thread makes are consumed parts (see above). Nests.
  class PartsScope {
   public:
    PartsScope();
    ~PartsScope();
    // Whether one is alive on this thread.
    static bool active();
    PartsScope(const PartsScope&) = delete;
    PartsScope& operator=(const PartsScope&) = delete;
  };
  // While alive, this thread reads parts for a computation: a consumed part with an empty cell
  // is computed without filling it. Every recipe runs inside one. Nests.
  class ConsumingScope {
   public:
    ConsumingScope();
    ~ConsumingScope();
    // Whether one is alive on this thread.
    static bool active();
    ConsumingScope(const ConsumingScope&) = delete;
    ConsumingScope& operator=(const ConsumingScope&) = delete;
  };

  // The known hash when not 0, otherwise the hash of the materialised content.
  uint64_t stable_hash() const;
  // A copy of the content with its exponent set to 1/1 (seed, offsets and hash kept).
  SparseSegmented core() const;
  // Drops a recomputable cached core; the known hash is kept. No-op without recipe.
  void compact() const;

  // The effective exponent: 1/1 when the known hash is the model's identity hash, otherwise
  // the stored one. Takes no lock and computes nothing.
  Exponent exponent() const;
  // The exponent as given at construction.
  const Exponent& stored_exponent() const { return exponent_; }
  Model model() const { return model_; }
  const Domain& domain() const { return domain_; }
  const Pod& pod() const { return pod_; }
  Seed128 seed128() const { return Seed128(domain_, pod_); }
  // 0 while unknown; read whole without the lock.
  uint64_t known_hash() const { return known_hash_.load(std::memory_order_acquire); }
  bool has_recipe() const { return static_cast<bool>(recipe_); }
  // True when the node has no recipe and its cell holds the identity (computes nothing).
  bool is_fixed_identity() const;
  // Whether the cell currently holds a core (for tests and diagnostics).
  bool is_cached() const;
  // Cores compacted while being read and not freed yet (for tests and diagnostics): 0 whenever
  // no read is in progress.
  size_t kept_aside() const;

  LazyNode(const LazyNode&) = delete;
  LazyNode& operator=(const LazyNode&) = delete;
  ~LazyNode();

 private:
  struct Private {};

 public:
  LazyNode(Private, Model model, Domain domain, Pod pod, Exponent exponent, Recipe recipe, Content cell,
           bool consumed_part = PartsScope::active());

 private:
  const Domain domain_;
  const Pod pod_;
  const Exponent exponent_;
  const Model model_;
  // The reader leaves (its slot, or nullptr when counted); the last one out frees the cores
  // compacted while it read.
  void end_read(ReadSlots::Slot* slot) const;
  // Both readers of a ReadingTwo leave.
  static void end_read_two(const LazyNode& x, const LazyNode& y, ReadSlots::Slot* slot_x, ReadSlots::Slot* slot_y);
  // Frees the cores kept aside, if any, once no reader is left (the tail of end_read).
  void free_retired_after_read() const;
  // Frees the cores kept aside when no reader is left that may hold one. REQUIRES: mu_ held.
  void free_retired_if_unread(std::vector<Content>& freed) const;
  // Publishes the cell's content. REQUIRES: mu_ held, cell_ set.
  void publish() const;

  const bool consumed_part_;
  mutable std::mutex mu_;
  mutable Content cell_;  // guarded by mu_
  // cell_.get() while the cell holds it, else null; stored under mu_, loaded anywhere.
  mutable std::atomic<const SparseSegmented*> published_{nullptr};
  // Counted reads in progress (those without a slot), and whether cores compacted during some
  // read wait in retired_ (guarded by mu_) for the last reader.
  mutable std::atomic<uint32_t> readers_{0};
  mutable std::atomic<bool> retiring_{false};
  mutable std::vector<Content> retired_;
  mutable std::atomic<uint64_t> known_hash_{0};
  const Recipe recipe_;
};

// The first step of every node-backed kind's lazy equality: equal, non-zero known hashes.
bool known_hashes_prove(const LazyNode& a, const LazyNode& b);
// Same model, effective exponent and seed numbers (the common terms of lazy equality).
bool same_node_terms(const LazyNode& a, const LazyNode& b);
// The identity of the node's model carrying the node's seed, in a node without recipe (the
// result of a zero power).
NodeRef identity_node(const LazyNode& node);

}  // namespace quorvane::hv
