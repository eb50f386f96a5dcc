// Learner: a mutable hypervector that accumulates weighted observations.
//
// In list mode it keeps up to learner_capacity(model) distinct observations as given (lazy
// values stay unevaluated) with an exact integer weight each. When a further distinct
// observation arrives at a full list it spills: the list is bundled into a working buffer
// with the Learner's own generator and every later observation overwrites a random share of
// segments proportional to its weight (offsets mode), in expectation even where that share is
// below one segment. The whole history is reproducible from the seed.
//
// States: blank (no buffer, no entries, age 0); list mode (no buffer, 1..capacity entries of
// the Learner's model, weights parallel, age = their sum, wrapping); offsets mode (no entries,
// age > 0, a working buffer that reads all zeros when it is absent). Offsets mode, once
// entered, is kept even when the working buffer becomes all zeros (stored as absent), so a
// Learner never returns to list mode. Bundling needs exclusive access; every other operation
// shared access (reads may fill the cache of the learned vector, which its own reader-writer
// lock guards). An update that stops part-way leaves the Learner as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quorvane/hv/error.h"
#include "quorvane/hv/hyper_binary.h"
#include "quorvane/hv/lazy_node.h"
#include "quorvane/hv/rng.h"
#include "quorvane/hv/seed.h"
#include "quorvane/hv/sparse_op.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv {

class HyperBinaryKind;

// LEARNER_CAPACITY: one thirty-second of the model's packed size (8, 40, 192, 896, 4096).
uint32_t learner_capacity(Model model);

class Learner {
 public:
  // `new`: a generator choice of -1 means the process default. Blank, or list mode holding
  // `first` at weight 1 and age 1. Stops: "model mismatch" when first's model differs.
  static Learner make(Model model, Seed128 seed, int32_t rng_hint, const HyperBinary* first = nullptr);
  // The given generator and age, empty lists, and the working buffer `buffer` (empty: none)
  // built by SparseSegmented::from_packed under the seed (message conversion). With no entries
  // installed afterwards, an age above 0 or a buffer means offsets mode.
  static Learner from_parts(Model model, Seed128 seed, Rng rng, uint64_t age, base::Bytes buffer = {});
  // Installs the deferred lists (list mode, the working buffer dropped). Stops: "deferred mode
  // needs at least one entry" for none; "data/weights length mismatch?" for lists of
  // different lengths; "deferred_data model mismatch" for an entry of another model.
  static Learner deferred_from_proto(Learner learner, std::vector<HyperBinaryKind> entries,
                                     std::vector<uint64_t> weights);
  // Blank; the seed carries only the two numbers; process-default generator.
  static Learner from_seed(Model model, uint64_t domain_id, uint64_t pod_seed);
  // Blank; two draws of `op` as domain id and pod seed; the operation's model.
  static Learner random(SparseOperation& op);

  // bundle_multiple with weight 1.
  Status bundle(const HyperBinary& observation);
  // Adds the observation `weight` times (age += weight, wrapping); weight 0 changes nothing.
  // List mode stores the observation as given (uncomputed) or adds to a lazily equal entry; a
  // distinct observation at a full list spills first. Offsets mode overwrites
  // round(2^b * weight / (age + weight)) segments chosen by the Learner's generator with the
  // observation's offsets; where that rounds to 0, one segment with probability
  // 2^b * weight / (age + weight), decided by one more draw of that generator, so the Learner
  // keeps learning at every age. A stop while computing content leaves the Learner unchanged.
  // Error FailedPrecondition: "mismatched model" for another model (nothing changes).
  Status bundle_multiple(const HyperBinary& observation, uint64_t weight);

  // The learned vector (owned copy): with no entries the working core (the identity under the
  // Learner's seed when there is no buffer); with one entry that entry's content under its own
  // seed, exponent 1/1; with more, the bundle of the list drawn with a copy of the generator
  // (the generator is not advanced), cached until the next update or compact().
  SparseSegmented core() const;
  // The learned vector's hash (computes it when needed).
  uint64_t stable_hash() const;
  // The hash when known without computing: the working hash with no entries, the cached
  // learned vector's hash with entries, else 0.
  uint64_t known_hash() const;
  // known_hash(), or when that is 0 and the list holds exactly one entry, the entry's.
  uint64_t effective_known_hash() const;
  // Segments shared with the learned state. List mode: the weighted mean of the entries'
  // overlaps (HyperBinaryKind::overlap), rounded half up and computed without wrapping; 0 when
  // the weights sum to 0 (modulo 2^64, as the age counts them). Otherwise 2^b for a probe of
  // the learned vector's hash, else the overlap of the offsets; Stops: "model mismatch" for a
  // probe of another model.
  uint32_t overlap(const HyperBinary& probe) const;
  // Segments in which the learned vector and `c` agree; no model check.
  uint32_t fill_overlap(Model model, const SparseSegmented& c) const;
  // max(overlap - 1, 0). Stops: "Support() called for untrained Learner" when age is 0.
  uint32_t support(const HyperBinary& probe) const;
  // max(overlap - 1, 0) / (2^b - 1). Stops: "Weight() called for untrained Learner" when age
  // is 0.
  double weight(const HyperBinary& probe) const;
  // How many times the probe was added: 0 at age 0; in list mode the weight of the first
  // lazily equal entry (0 for none); in offsets mode round(weight(probe) * age), saturated.
  uint64_t count(const HyperBinary& probe) const;
  // The learned vector permuted by the exponent, exponent field 1/1.
  SparseSegmented power(int64_t numerator, int64_t denominator) const;
  // Drops cached computations (the fill and the entries' cached content).
  void compact() const;
  // Provable equality: the same Learner, or equal non-zero known hashes, or another Learner of
  // the model with equal working hashes (both without entries) or equal weights and lazily
  // equal entries. Seeds, ages and generators take no part.
  bool equal_lazy(const HyperBinary& other) const;
  // equal_lazy, else equal stable hashes (computes).
  bool equal(const HyperBinary& other) const;

  // Accessors.
  Model model() const { return working_.model(); }
  const Domain& domain() const { return working_.domain(); }
  const Pod& pod() const { return working_.pod(); }
  uint64_t age() const { return age_; }
  bool blank() const { return age_ == 0; }
  bool has_deferred_data() const { return !deferred_data_.empty(); }
  // True once the list has spilled (or a message restored a working buffer or an age without
  // entries); the working buffer may then read all zeros.
  bool offsets_mode() const { return offsets_; }
  // Copies of the entries.
  std::vector<HyperBinaryKind> deferred_data() const;
  // The entries and weights themselves; valid while the Learner lives unchanged.
  const std::vector<HyperBinaryKind>& deferred_entries() const { return deferred_data_; }
  const std::vector<uint64_t>& deferred_weights() const { return deferred_weights_; }
  // The working core: seed, model, working buffer (absent = identity), exponent 1/1.
  const SparseSegmented& working() const { return working_; }
  const Rng& rng() const { return rng_; }

  // Copies are deep (entries copied; the cached learned vector, immutable, shared under a fresh
  // lock).
  Learner(const Learner& other);
  Learner(Learner&& other) noexcept;
  Learner& operator=(const Learner& other);
  Learner& operator=(Learner&& other) noexcept;
  ~Learner();

 private:
  // The cache of the learned vector of a list of two or more entries: the lock guards the
  // handle only; the vector is immutable and read without it.
  struct Fill {
    std::shared_mutex mu;
    std::shared_ptr<const SparseSegmented> vector;
    // A Learner read from a message is a consumed part as its nodes are (lazy_node.h): the
    // composite that reads its vector does not keep it in the cache.
    const bool consumed_part = LazyNode::PartsScope::active();
  };

  Learner(Rng rng, SparseSegmented working);

  // The learned vector of a list of two or more entries, cached in the fill.
  std::shared_ptr<const SparseSegmented> list_vector() const;
  // The bundle of the list, drawn with `generator` (advanced).
  base::Bytes bundle_list(Rng& generator) const;
  bool is_self(const HyperBinary& other) const;

  Rng rng_;
  SparseSegmented working_;
  std::vector<HyperBinaryKind> deferred_data_;
  std::vector<uint64_t> deferred_weights_;
  uint64_t age_ = 0;
  bool offsets_ = false;
  std::unique_ptr<Fill> fill_;  // null only in a moved-from Learner (then nothing is cached)
};

// "💫{,age=0}" for age 0, otherwise "💫{📝0x..<hash>,age=<age>}".
void display(std::string& sink, const Learner& l);

}  // namespace quorvane::hv
