// LearnerPool: patterns written under many addresses, spread over a fixed roster of `total`
// member Learners that share one member domain.
//
// Member i has the pod whose seed is the (i + 1)-th draw of the roster generator (the pool's
// generator choice seeded with the member domain's id and 0), and as identity the Sparkle of
// the member domain and that pod. A posting index over the identities ranks the members for
// any address by how many segments their identity shares with it; the descent visits them by
// descending overlap, then ascending (address pod seed XOR member pod seed), then ascending id.
// A write (`bundle`) files the Dart from the address to the data in the first visited member
// that accepts it; a read visits the address's access circle: the full members passed on that
// same order up to the first member with room, and that member when it is trained.
//
// States: not initialised (after `make` or a failed `hydrate`: no members, no index, load 0)
// and initialised (after `init` or a successful `hydrate`: every member present, the index
// holding member i's identity under id i), which is final. The roster depends only on the
// model, the generator choice, the member domain's id and `total`.
//
// Concurrency: queries rewrite the index's scratch counts, so `bundle`, `access_circle` and the
// address-taking reads need exclusive access; the const operations shared access. The pool
// starts no threads. A stop leaves the pool as it was (the index's scratch aside).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/hv/error.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/learner.h"
#include "quorvane/hv/posting_index.h"
#include "quorvane/hv/seed.h"
#include "quorvane/hv/sparse_segmented.h"

namespace quorvane::hv {

// POISSON_TAIL: entry k approximates P(X >= k) for X Poisson-distributed with mean 1, by the
// double-precision recurrence t0 = 1, p = e^-1; t_k = t_(k-1) - p, then p = p / k. Its rounding
// leaves entries 19 to 32 slightly below 0. Built once per process, read-only afterwards.
const std::array<double, 33>& poisson_tail();

// total * POISSON_TAIL[tau] (0 for tau above 32), truncated toward zero and saturated to
// unsigned 64 bits (a negative product gives 0).
uint64_t expected_access_circle_size(uint64_t total, uint32_t tau);

// The members an address reads: their ids in visiting order (only members present and
// trained) and the address's core.
struct AccessCircle {
  std::vector<uint32_t> ids;
  SparseSegmented address;
};

class LearnerPool {
 public:
  // Part of the weight a member must hold, in 2^b, for a pattern it accepts (16 / 2^b).
  static constexpr uint32_t kCapacityFactor = 16;

  // Asked for one member (the member domain and the member's pod), a loader yields the stored
  // Learner, nothing for an untrained member, or an error record.
  using MemberLoader = std::function<Result<std::optional<Learner>>(const Domain& member_domain, const Pod& pod)>;

  // `LearnerPool::new`: not initialised. A generator choice of -1 means the process default.
  // Stops: "invalid model" for a model outside 1 to 5; "zero-member pool?" for a total of 0;
  // "unknown RNG hint" for a choice other than -1 and 1 to 4.
  static LearnerPool make(Model model, Domain member_domain, int32_t rng_hint, uint32_t total);

  // Fresh (blank) members and the index, when not initialised; otherwise nothing.
  // Stops: "posting index too large: ..." when total * 2^b reaches 2^32.
  void init();

  // Restores the members through `loader`, asked once per member in id order, when not
  // initialised; otherwise returns success without calling it. Nothing from the loader makes
  // a blank member, as `init` makes it. A loaded member's domain is not compared.
  // Error FailedPrecondition: "model mismatch" for a loaded member of another model; "pod
  // mismatch" for one whose pod seed is not the member's. The loader's own errors are
  // returned unchanged. On any error, and on a stop (the loader's included), the pool stays
  // not initialised, exactly as before the call.
  // Stops: "posting index too large: ..." as `init`.
  Status hydrate(const MemberLoader& loader);

  // Writes the data under the address with weight `multiple`: the Dart from the address to
  // the data (zero seed) goes to the first member of the descent that accepts it, that is
  // (multiple + its count of the Dart) * 2^b >= 16 * (multiple + its age), computed without
  // wrapping; the load grows by the member's change of age.
  // Stops: "LearnerPool not initialized?"; "model mismatch" for an address or data of another
  // model (checked before anything changes).
  // Error ResourceExhausted: "LearnerPool saturated: all <total> members full" when no member
  // accepts; the pool is unchanged. A member's own error record is returned as it is.
  Status bundle(const HyperBinary& data, const HyperBinary& address, uint64_t multiple = 1);

  // Taking a run of bundles back whole. After `savepoint`, `bundle` copies each member before
  // its first change since then; `rollback` puts the members it changed and the load back as
  // they were at the savepoint, which stays set. A later `savepoint` keeps what was bundled and
  // starts afresh. Without a savepoint `bundle` copies nothing and `rollback` does nothing.
  // The cost is one member copy per member changed between two savepoints.
  // Stops: "LearnerPool not initialized?" (savepoint).
  void savepoint();
  void rollback();

  // The address's access circle: the descent stops after the first member that is untrained
  // or has room (16 * (age + 1) <= 2^b, computed without wrapping); the circle keeps the
  // visited members that are trained. Empty on a fresh pool. Computes the address's content.
  // Stops: "LearnerPool not initialized?"; "model mismatch" for an address of another model.
  AccessCircle access_circle(const HyperBinary& address);

  // Reads over a circle of this pool, with the probe pattern Dart(zero seed, circle address
  // core -> probe). `count`: the members' counts of the pattern summed (wrapping at 2^64);
  // `support`: their support summed, wrapping at 2^32; `read_members`: one Knot per member,
  // the member (a copy) bound with the address core.
  // Stops: "trained id" when an id of the circle names no trained member of this pool.
  uint64_t count(const AccessCircle& circle, const HyperBinary& probe) const;
  uint32_t support(const AccessCircle& circle, const HyperBinary& probe) const;
  std::vector<HyperBinaryKind> read_members(const AccessCircle& circle) const;
  // The same over access_circle(address), with its stops.
  uint64_t count(const HyperBinary& address, const HyperBinary& probe);
  uint32_t support(const HyperBinary& address, const HyperBinary& probe);
  std::vector<HyperBinaryKind> read_members(const HyperBinary& address);

  bool initialized() const { return index_.has_value(); }
  // The running sum of the members' ages (wrapping). Stops: "LearnerPool not initialized?".
  uint64_t load() const;
  // The smallest k in 1..32 with POISSON_TAIL[k] * total <= 1, else 33.
  uint16_t base_tau() const;
  // (id, copy of the member) for every present member by ascending id; empty when not
  // initialised.
  std::vector<std::pair<uint32_t, Learner>> member_iter() const;
  // Member `id`; nullptr when not initialised or `id` >= total. Valid while the pool lives
  // unchanged.
  const Learner* member(uint32_t id) const;

  Model model() const { return model_; }
  uint32_t total() const { return total_; }
  const Domain& member_domain() const { return member_domain_; }
  int32_t rng_hint() const { return rng_hint_; }
  // The index; nullptr when not initialised.
  const PostingIndex* index() const { return index_ ? &*index_ : nullptr; }

  LearnerPool(LearnerPool&&) = default;
  LearnerPool& operator=(LearnerPool&&) = default;
  LearnerPool(const LearnerPool&) = delete;
  LearnerPool& operator=(const LearnerPool&) = delete;

 private:
  LearnerPool(Model model, Domain member_domain, int32_t rng_hint, uint32_t total);

  // Visits members in descent order after a query of the index for an address of pod seed
  // `address_seed`, until `visit(id)` returns true.
  template <typename Visit>
  void descend(uint32_t max_level, uint64_t address_seed, Visit&& visit) const;
  bool has_room(const Learner& member) const;
  const Learner& trained(uint32_t id) const;
  HyperBinaryKind probe_pattern(const AccessCircle& circle, const HyperBinary& probe) const;

  // The members as they were at the savepoint, each saved once, before its first change. No
  // default member initializer: clang would then hold it not default-constructible in the
  // optional below.
  struct Savepoint {
    uint64_t load;
    std::vector<std::pair<uint32_t, Learner>> saved;
    std::vector<bool> is_saved;  // by member id
  };

  Domain member_domain_;
  std::vector<Learner> members_;  // empty, or all `total_` members
  std::optional<Savepoint> savepoint_;
  std::optional<PostingIndex> index_;
  uint64_t load_ = 0;
  int32_t rng_hint_;
  Model model_;
  uint32_t total_;
};

// "LearnerPool{" + the member domain's form + ",total=" + total + "}".
void display(std::string& sink, const LearnerPool& pool);

}  // namespace quorvane::hv
