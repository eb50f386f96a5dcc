/*
 * Stores data under addresses across a fixed roster of Learners and reads it back by address. A
 * pool is filled once by init or hydrate, which seeds the members and indexes their identities;
 * writes and address reads stop before that. Both then walk the members through descend, from the
 * highest overlap with the address down: bundle puts the pattern into the first member that can
 * still hold it, and access_circle collects the trained members such a write could have reached.
 * Because reads rely on the write path, the visiting order and the two capacity tests must change
 * together. The savepoint keeps copies of members touched since it was set, so rollback can
 * restore them and the load.
 */
#include "quorvane/hv/learner_pool.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "base/saturate.h"
#include "base/stop.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/operators.h"
#include "quorvane/hv/rng.h"

namespace quorvane::hv {

namespace {

using u128 = unsigned __int128;

// Entry k is the chance that a Poisson variable of mean 1 is at least k: t[1] = 1 - 1/e, about
// 0.632, then t[2] about 0.264 and t[3] about 0.080.
std::array<double, 33> make_poisson_tail() {
  std::array<double, 33> t{};
  t[0] = 1.0;
  double p = std::exp(-1.0);
  for (int k = 1; k <= 32; ++k) {
    // Here p is the chance of exactly k - 1, so it must be subtracted before the division below
    // moves it on to k.
    t[k] = t[k - 1] - p;
    p = p / k;
  }
  return t;
}

}  // namespace

const std::array<double, 33>& poisson_tail() {
  static const std::array<double, 33> table = make_poisson_tail();
  return table;
}

// Scales the tail by the member count: 1000 members at tau 3 give about 80.3 before conversion.
// Beyond the table's last entry, 32, the result is 0.
uint64_t expected_access_circle_size(uint64_t total, uint32_t tau) {
  double f = tau <= 32 ? poisson_tail()[tau] : 0.0;
  return base::saturating_u64(double(total) * f);
}

// ---- construction ----

LearnerPool::LearnerPool(Model model, Domain member_domain, int32_t rng_hint, uint32_t total)
    : member_domain_(std::move(member_domain)), rng_hint_(rng_hint), model_(model), total_(total) {}

LearnerPool LearnerPool::make(Model model, Domain member_domain, int32_t rng_hint, uint32_t total) {
  (void)segment_size(model);  // stops with "invalid model" outside 1 to 5
  if (total == 0) base::stop("zero-member pool?");
  // The default is resolved once and stored, so the roster and the blank members use the same
  // choice even if hydrate runs later.
  if (rng_hint == -1) rng_hint = rng_hint_code(default_rng_hint());
  if (!rng_hint_from_i32(rng_hint)) base::stop("unknown RNG hint");
  return LearnerPool(model, std::move(member_domain), rng_hint, total);
}

void LearnerPool::init() {
  Status s = hydrate([](const Domain&, const Pod&) -> Result<std::optional<Learner>> {
    return std::optional<Learner>();  // every member blank
  });
  s.value();  // blank members always fit the roster
}

Status LearnerPool::hydrate(const MemberLoader& loader) {
  if (initialized()) return {};
  // Everything is built aside and installed at the end, so an error or a stop at any member
  // leaves the pool as it was.
  PostingIndex index(model_, total_);
  std::vector<Learner> members;
  members.reserve(total_);
  uint64_t load = 0;
  Rng roster(static_cast<RngHint>(rng_hint_), member_domain_.id, 0);
  for (uint32_t i = 0; i < total_; ++i) {
    // One draw per member whether or not the loader finds it, so the pod of member i depends only
    // on the hint, the domain id and i. Skipping a draw would shift every later member.
    Pod pod = Pod::from_seed(roster.next_u64());
    Result<std::optional<Learner>> loaded = loader(member_domain_, pod);
    if (!loaded.ok()) return std::move(loaded).error();
    std::optional<Learner>& found = *loaded;
    if (found) {
      if (found->model() != model_) return HvError::failed_precondition("model mismatch");
      if (found->pod().seed != pod.seed) return HvError::failed_precondition("pod mismatch");
    }
    Learner member = found ? std::move(*found) : Learner::make(model_, Seed128(member_domain_, pod), rng_hint_);
    load += member.age();
    members.push_back(std::move(member));
  }
  // A member's identity is the Sparkle of its own domain and pod, exponent 1/1, drawn as that
  // Sparkle's recipe draws it but with no node around it; the index takes them all at once.
  std::vector<std::pair<uint64_t, uint64_t>> identities(total_);
  for (uint32_t i = 0; i < total_; ++i) identities[i] = {members[i].domain().id, members[i].pod().seed};
  index.insert_drawn(default_rng_hint(), identities);
  members_ = std::move(members);
  index_.emplace(std::move(index));
  load_ = load;
  return {};
}

// ---- the descent ----

template <typename Visit>
void LearnerPool::descend(uint32_t max_level, uint64_t address_seed, Visit&& visit) const {
  struct Candidate {
    uint64_t key;
    uint32_t id;
    // The id breaks equal keys, which keeps the order fully determined.
    bool operator<(const Candidate& o) const { return key != o.key ? key < o.key : id < o.id; }
  };
  std::vector<Candidate> level;
  auto visit_level = [&]() {
    std::sort(level.begin(), level.end());
    for (const Candidate& c : level)
      if (visit(c.id)) return true;
    return false;
  };
  // Members with equal overlap are ordered by XOR with the address's pod seed: for seed 5, pods 4
  // and 7 get keys 1 and 2. One address always sees the same order, while different addresses can
  // start at different members.
  auto key_of = [&](uint32_t id) { return address_seed ^ members_[id].pod().seed; };

  // The top level, where nearly every descent ends, in one pass over the counts.
  for (uint32_t id : index_->members_at(max_level)) level.push_back({key_of(id), id});
  if (visit_level() || max_level == 0) return;

  // The levels below, only when the descent goes on: the members grouped by count once (ids
  // ascending within a count), each level ordered by key when it is reached.
  const PostingIndex::Levels below = index_->members_below(max_level);
  // Testing before decrementing lets the unsigned t reach level 0 without wrapping: max_level 2
  // visits levels 1 and 0.
  for (uint32_t t = max_level; t-- > 0;) {
    level.clear();
    for (uint32_t i = below.first[t]; i < below.first[t + 1]; ++i) level.push_back({key_of(below.ids[i]), below.ids[i]});
    if (visit_level()) return;
  }
}

// This is the test in bundle for weight 1 and count 0. A member that passes it passes for larger
// weights too.
bool LearnerPool::has_room(const Learner& member) const {
  return u128(kCapacityFactor) * (u128(member.age()) + 1) <= segment_size(model_);
}

// ---- writing ----

Status LearnerPool::bundle(const HyperBinary& data, const HyperBinary& address, uint64_t multiple) {
  QV_CHECK(initialized(), "LearnerPool not initialized?");
  QV_CHECK_EQ(address.model(), model_, "model mismatch");
  QV_CHECK_EQ(data.model(), model_, "model mismatch");
  // Built with the same zero seed and argument order as probe_pattern, so a read asks for the same
  // pattern that was stored.
  const HyperBinaryKind pattern = Dart::make(Seed128::zero(), address.to_kind(), data.to_kind());
  const uint32_t max_level = index_->max_overlap(address);
  const u128 w = multiple;
  const u128 segments = segment_size(model_);
  std::optional<uint32_t> chosen;
  descend(max_level, address.pod().seed, [&](uint32_t id) {
    const Learner& m = members_[id];
    const u128 c = m.count(pattern);
    // Refuses a member where the pattern's share of the segments after the write, segments * (w +
    // c) / (w + age), would fall below kCapacityFactor. Earlier copies count in c, so a repeated
    // pattern can still enter a member that refuses a new one. The products are taken in 128 bits
    // so that large weights do not wrap.
    if ((w + c) * segments < u128(kCapacityFactor) * (w + m.age())) return false;
    chosen = id;
    return true;
  });
  if (!chosen)
    return HvError(StatusCode::ResourceExhausted, fmt::format("LearnerPool saturated: all {} members full", total_));
  Learner& member = members_[*chosen];
  // Only the first write after a savepoint copies the member; a later copy would already contain
  // changes that rollback must undo.
  if (savepoint_ && !savepoint_->is_saved[*chosen]) {
    savepoint_->saved.emplace_back(*chosen, member);
    savepoint_->is_saved[*chosen] = true;
  }
  const uint64_t before = member.age();
  Status s = member.bundle_multiple(pattern, multiple);
  // The age difference adds nothing when the update returns an error, because the age is then
  // unchanged.
  load_ += member.age() - before;
  return s;
}

// Replaces an earlier savepoint instead of nesting. Only flags of members listed in saved are
// cleared, so the cost follows the number touched, not the pool size.
void LearnerPool::savepoint() {
  QV_CHECK(initialized(), "LearnerPool not initialized?");
  if (!savepoint_) {
    savepoint_.emplace();
    savepoint_->is_saved.assign(total_, false);
  }
  for (const auto& [id, member] : savepoint_->saved) savepoint_->is_saved[id] = false;
  savepoint_->saved.clear();
  savepoint_->load = load_;
}

// Does nothing without a savepoint. Afterwards the savepoint stays armed at the same state, so
// further writes can be rolled back again.
void LearnerPool::rollback() {
  if (!savepoint_) return;
  for (auto& [id, member] : savepoint_->saved) {
    members_[id] = std::move(member);
    savepoint_->is_saved[id] = false;
  }
  savepoint_->saved.clear();
  load_ = savepoint_->load;
}

// ---- reading ----

AccessCircle LearnerPool::access_circle(const HyperBinary& address) {
  QV_CHECK(initialized(), "LearnerPool not initialized?");
  QV_CHECK_EQ(address.model(), model_, "model mismatch");
  AccessCircle circle{{}, address.core()};
  const uint32_t max_level = index_->max_overlap(circle.address);
  descend(max_level, address.pod().seed, [&](uint32_t id) {
    const Learner& m = members_[id];
    // A blank member ends the walk without joining the circle, since support would stop on it.
    if (m.blank()) return true;
    circle.ids.push_back(id);
    // A member with room is included but ends the walk: as ages grow with writes, it would have
    // taken any earlier write for this address that got this far. Visiting full, full, roomy,
    // blank therefore yields the first three.
    return has_room(m);
  });
  return circle;
}

// A circle holds plain ids, so one taken before a rollback may name a member that is blank again;
// that stops here.
const Learner& LearnerPool::trained(uint32_t id) const {
  QV_CHECK(id < members_.size() && !members_[id].blank(), "trained id");
  return members_[id];
}

HyperBinaryKind LearnerPool::probe_pattern(const AccessCircle& circle, const HyperBinary& probe) const {
  return Dart::make(Seed128::zero(), HyperBinaryKind(circle.address), probe.to_kind());
}

uint64_t LearnerPool::count(const AccessCircle& circle, const HyperBinary& probe) const {
  const HyperBinaryKind pattern = probe_pattern(circle, probe);
  uint64_t sum = 0;
  for (uint32_t id : circle.ids) sum += trained(id).count(pattern);
  return sum;
}

uint32_t LearnerPool::support(const AccessCircle& circle, const HyperBinary& probe) const {
  const HyperBinaryKind pattern = probe_pattern(circle, probe);
  uint32_t sum = 0;
  for (uint32_t id : circle.ids) sum += trained(id).support(pattern);
  return sum;
}

std::vector<HyperBinaryKind> LearnerPool::read_members(const AccessCircle& circle) const {
  std::vector<HyperBinaryKind> out;
  out.reserve(circle.ids.size());
  // Binds a copy of the member, so later writes to the pool do not show in the returned values.
  for (uint32_t id : circle.ids) out.push_back(bind_pair(Learner(trained(id)), HyperBinaryKind(circle.address)));
  return out;
}

// Walks the pool on each call; for several probes of one address, take the circle once and use the
// overloads above.
uint64_t LearnerPool::count(const HyperBinary& address, const HyperBinary& probe) {
  return count(access_circle(address), probe);
}

uint32_t LearnerPool::support(const HyperBinary& address, const HyperBinary& probe) {
  return support(access_circle(address), probe);
}

std::vector<HyperBinaryKind> LearnerPool::read_members(const HyperBinary& address) {
  return read_members(access_circle(address));
}

uint64_t LearnerPool::load() const {
  QV_CHECK(initialized(), "LearnerPool not initialized?");
  return load_;
}

// The smallest overlap that at most one member is expected to reach. For 1000 members, 5 gives
// about 3.66 and 6 about 0.59, so the result is 6; 33 means no table entry is small enough.
uint16_t LearnerPool::base_tau() const {
  const auto& tail = poisson_tail();
  for (uint16_t k = 1; k <= 32; ++k)
    if (tail[k] * double(total_) <= 1.0) return k;
  return 33;
}

std::vector<std::pair<uint32_t, Learner>> LearnerPool::member_iter() const {
  std::vector<std::pair<uint32_t, Learner>> out;
  out.reserve(members_.size());
  for (uint32_t id = 0; id < members_.size(); ++id) out.emplace_back(id, members_[id]);
  return out;
}

// Null for an id out of range, which includes every id before the pool is filled. The pointer
// refers to the pool's own member, so later writes and rollbacks show through it.
const Learner* LearnerPool::member(uint32_t id) const { return id < members_.size() ? &members_[id] : nullptr; }

void display(std::string& sink, const LearnerPool& pool) {
  sink.append("LearnerPool{");
  display(sink, pool.member_domain());
  fmt::format_to(std::back_inserter(sink), ",total={}}}", pool.total());
}

}  // namespace quorvane::hv
