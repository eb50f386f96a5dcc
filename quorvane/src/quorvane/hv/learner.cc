#include "quorvane/hv/learner.h"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/saturate.h"
#include "base/stop.h"
#include "quorvane/hv/kernels/bind.h"
#include "quorvane/hv/kernels/bit_ops.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/similarity.h"

namespace quorvane::hv {

namespace {

// 2^b * w / (before + w): the share of the segments an observation of weight w takes after a
// history of weight `before`, computed in doubles from the integers (so no sum wraps).
double share_of(Model model, uint64_t before, uint64_t w) {
  return double(segment_size(model)) * (double(w) / (double(before) + double(w)));
}

// The segments an entry of the list takes in the bundle of a list: its share, rounded.
uint64_t rounded_share(Model model, uint64_t before, uint64_t w) {
  return base::round_saturating_u64(share_of(model, before, w));
}

// The segments an observation changes in offsets mode: the rounded share, except where that
// is 0 while the share is not: then one segment with probability equal to the share, decided by
// one draw of `generator`. Rounding alone would change nothing from age 2^(b+1) on (for weight
// 1), so the Learner would stop learning; this keeps the expected change equal to the share at
// every age. A count of 1 or more draws nothing extra, so those updates are what they always
// were.
uint64_t segments_to_change(Model model, uint64_t before, uint64_t w, Rng& generator) {
  double share = share_of(model, before, w);
  uint64_t count = base::round_saturating_u64(share);
  if (count != 0 || !(share > 0.0)) return count;
  // The draw's top 53 bits as a fraction in [0, 1), below `share` (under one half) in that share
  // of the draws.
  double u = double(generator.next_u64() >> 11) * 0x1p-53;
  return u < share ? 1 : 0;
}

// max(overlap - 1, 0): the overlap above that of two random vectors.
uint32_t above_random(Model model, uint32_t overlap) {
  uint32_t r = random_overlap(model);
  return overlap > r ? overlap - r : 0;
}

// The probe as a kind value, borrowed when it is one already.
struct ProbeKind {
  explicit ProbeKind(const HyperBinary& probe) {
    ptr = dynamic_cast<const HyperBinaryKind*>(&probe);
    if (!ptr) ptr = &owned.emplace(probe.to_kind());
  }
  std::optional<HyperBinaryKind> owned;
  const HyperBinaryKind* ptr;
};

}  // namespace

uint32_t learner_capacity(Model model) { return offsets_total_byte(model) / 32; }

Learner::Learner(Rng rng, SparseSegmented working)
    : rng_(std::move(rng)), working_(std::move(working)), fill_(std::make_unique<Fill>()) {}

Learner::Learner(const Learner& other)
    : rng_(other.rng_),
      working_(other.working_),
      deferred_data_(other.deferred_data_),
      deferred_weights_(other.deferred_weights_),
      age_(other.age_),
      offsets_(other.offsets_),
      fill_(std::make_unique<Fill>()) {
  if (other.fill_) {
    std::shared_lock lock(other.fill_->mu);
    fill_->vector = other.fill_->vector;
  }
}
Learner::Learner(Learner&& other) noexcept = default;
Learner& Learner::operator=(const Learner& other) {
  if (this != &other) *this = Learner(other);
  return *this;
}
Learner& Learner::operator=(Learner&& other) noexcept = default;
Learner::~Learner() = default;

// ---- construction ----

Learner Learner::make(Model model, Seed128 seed, int32_t rng_hint, const HyperBinary* first) {
  RngHint hint = rng_hint == -1 ? default_rng_hint() : static_cast<RngHint>(rng_hint);
  Rng rng(hint, seed.high(), seed.low());
  Learner l(rng, SparseSegmented::from_packed(model, std::move(seed.domain), std::move(seed.pod), {}));
  if (first) {
    QV_CHECK_EQ(first->model(), model, "model mismatch");
    l.deferred_data_.push_back(first->to_kind());
    l.deferred_weights_.push_back(1);
    l.age_ = 1;
  }
  return l;
}

Learner Learner::from_parts(Model model, Seed128 seed, Rng rng, uint64_t age, base::Bytes buffer) {
  bool has_buffer = !buffer.empty();
  Learner l(rng, SparseSegmented::from_packed(model, std::move(seed.domain), std::move(seed.pod), std::move(buffer)));
  l.age_ = age;
  l.offsets_ = age > 0 || has_buffer;
  return l;
}

Learner Learner::deferred_from_proto(Learner learner, std::vector<HyperBinaryKind> entries,
                                     std::vector<uint64_t> weights) {
  if (entries.empty()) base::stop("deferred mode needs at least one entry");
  if (entries.size() != weights.size()) base::stop("data/weights length mismatch?");
  for (const auto& e : entries) QV_CHECK_EQ(e.model(), learner.model(), "deferred_data model mismatch");
  learner.working_.set_packed({});
  learner.deferred_data_ = std::move(entries);
  learner.deferred_weights_ = std::move(weights);
  learner.offsets_ = false;
  if (learner.fill_) learner.fill_->vector.reset();
  return learner;
}

Learner Learner::from_seed(Model model, uint64_t domain_id, uint64_t pod_seed) {
  return make(model, Seed128(Domain::from_id(domain_id), Pod::from_seed(pod_seed)), -1);
}

Learner Learner::random(SparseOperation& op) {
  uint64_t domain_id = op.uint64();
  uint64_t pod_seed = op.uint64();
  return from_seed(op.model(), domain_id, pod_seed);
}

// ---- updates ----

Status Learner::bundle(const HyperBinary& observation) { return bundle_multiple(observation, 1); }

Status Learner::bundle_multiple(const HyperBinary& observation, uint64_t weight) {
  const Model m = model();
  if (observation.model() != m) return HvError::failed_precondition("mismatched model");
  if (weight == 0) return {};

  // Everything that can stop (computing content, checks, scratch) happens before the first
  // change; the commit at the end cannot fail, so a stop leaves the Learner as it was.
  auto clear_fill = [this] {
    if (fill_) {
      std::unique_lock lock(fill_->mu);
      fill_->vector.reset();
    }
  };

  if (!offsets_) {
    HyperBinaryKind kind = observation.to_kind();
    for (size_t i = 0; i < deferred_data_.size(); ++i) {
      if (HyperBinaryKind::equal_lazy(deferred_data_[i], kind)) {
        clear_fill();
        deferred_weights_[i] += weight;
        age_ += weight;
        return {};
      }
    }
    if (deferred_data_.size() < learner_capacity(m)) {
      deferred_data_.reserve(deferred_data_.size() + 1);
      deferred_weights_.reserve(deferred_weights_.size() + 1);
      clear_fill();
      deferred_data_.push_back(std::move(kind));
      deferred_weights_.push_back(weight);
      age_ += weight;
      return {};
    }
    // Spill: the list becomes the working buffer, then the observation goes in as below.
    Rng generator = rng_;
    base::Bytes buffer = bundle_list(generator);
    uint64_t count = segments_to_change(m, age_, weight, generator);
    {
      ContentView c = content_of(observation);
      SegmentIndexList indices(m);
      shuffle_segments(buffer, generator, m, indices, 0, count, segment_size(m), c->packed());
    }
    SparseSegmented working = working_;
    working.set_packed(std::move(buffer));
    working_ = std::move(working);
    rng_ = generator;
    deferred_data_.clear();
    deferred_weights_.clear();
    offsets_ = true;
    age_ += weight;
    clear_fill();
    return {};
  }

  ContentView c = content_of(observation);
  check_packed_size(m, c->packed());
  base::ByteView source = c->packed();
  // The working core itself as the observation: its bytes move below, so read a copy.
  base::Bytes own_copy;
  if (!source.empty() && source.data() == working_.packed().data()) {
    own_copy.assign(source.begin(), source.end());
    source = own_copy;
  }
  SegmentIndexList indices(m);
  base::Bytes buffer = working_.is_identity() ? base::Bytes(offsets_total_byte(m)) : base::Bytes();
  // From here on nothing can stop: the sizes and models shuffle_segments checks are checked
  // above, and the buffer is full-size.
  Rng generator = rng_;
  uint64_t count = segments_to_change(m, age_, weight, generator);
  if (buffer.empty()) buffer = working_.take_packed();
  shuffle_segments(buffer, generator, m, indices, 0, count, segment_size(m), source);
  working_.set_packed(std::move(buffer));
  rng_ = generator;
  age_ += weight;
  clear_fill();
  return {};
}

base::Bytes Learner::bundle_list(Rng& generator) const {
  const Model m = model();
  const uint32_t n = segment_size(m);
  base::Bytes buffer(offsets_total_byte(m));
  {
    ContentView first = deferred_data_[0].content();
    check_packed_size(m, first->packed());
    if (!first->packed().empty()) std::memcpy(buffer.data(), first->packed().data(), buffer.size());
  }
  uint64_t total = deferred_weights_[0];
  SegmentIndexList indices(m);
  for (size_t i = 1; i < deferred_data_.size(); ++i) {
    uint64_t w = deferred_weights_[i];
    uint64_t count = rounded_share(m, total, w);
    total += w;
    if (count == 0) continue;  // takes no segment and draws nothing
    indices.reset();
    ContentView c = deferred_data_[i].content();
    shuffle_segments(buffer, generator, m, indices, 0, count, n, c->packed());
  }
  return buffer;
}

// ---- the learned vector ----

std::shared_ptr<const SparseSegmented> Learner::list_vector() const {
  auto compute = [this] {
    LazyNode::ConsumingScope consuming;  // the entries are read once, for this vector
    Rng generator = rng_;  // the Learner's own generator is not advanced
    return std::make_shared<const SparseSegmented>(
        SparseSegmented::from_packed(model(), domain(), pod(), bundle_list(generator)));
  };
  if (!fill_) return compute();
  {
    std::shared_lock lock(fill_->mu);
    if (fill_->vector) return fill_->vector;
  }
  if (fill_->consumed_part && LazyNode::ConsumingScope::active()) return compute();
  // Computing reads the entries' nodes under this Learner's own lock: never a lock they take.
  std::unique_lock lock(fill_->mu);
  if (!fill_->vector) fill_->vector = compute();
  return fill_->vector;
}

SparseSegmented Learner::core() const {
  if (deferred_data_.empty()) return working_;
  if (deferred_data_.size() == 1) {
    SparseSegmented c = deferred_data_[0].core();
    c.set_exponent(Exponent());
    return c;
  }
  return *list_vector();
}

uint64_t Learner::stable_hash() const {
  if (deferred_data_.empty()) return working_.stable_hash();
  if (deferred_data_.size() == 1) return deferred_data_[0].stable_hash();
  return list_vector()->stable_hash();
}

uint64_t Learner::known_hash() const {
  if (deferred_data_.empty()) return working_.stable_hash();
  if (!fill_) return 0;
  std::shared_lock lock(fill_->mu);
  return fill_->vector ? fill_->vector->stable_hash() : 0;
}

uint64_t Learner::effective_known_hash() const {
  uint64_t h = known_hash();
  if (h == 0 && deferred_data_.size() == 1) return deferred_data_[0].known_hash();
  return h;
}

// ---- reading ----

uint32_t Learner::overlap(const HyperBinary& probe) const {
  const Model m = model();
  if (!deferred_data_.empty()) {
    // The weighted mean, in 128 bits so that no product or sum wraps.
    ProbeKind p(probe);
    unsigned __int128 sum = 0, total = 0;
    for (size_t i = 0; i < deferred_data_.size(); ++i) {
      sum += (unsigned __int128)deferred_weights_[i] * HyperBinaryKind::overlap(*p.ptr, deferred_data_[i]);
      total += deferred_weights_[i];
    }
    // Weights summing to 0 (as the age counts them, modulo 2^64) have no mean.
    if (uint64_t(total) == 0) return 0;
    return uint32_t((sum + total / 2) / total);
  }
  QV_CHECK_EQ(probe.model(), m, "model mismatch");
  ContentView c = content_of(probe);
  if (stable_hash() == c->stable_hash()) return segment_size(m);
  return fill_overlap(m, *c);
}

uint32_t Learner::fill_overlap(Model model, const SparseSegmented& c) const {
  if (deferred_data_.empty()) return overlap_offsets(model, working_.packed(), c.packed());
  if (deferred_data_.size() == 1) return deferred_data_[0].overlap_core(model, c);
  return overlap_offsets(model, list_vector()->packed(), c.packed());
}

uint32_t Learner::support(const HyperBinary& probe) const {
  if (age_ == 0) base::stop("Support() called for untrained Learner");
  return above_random(model(), overlap(probe));
}

double Learner::weight(const HyperBinary& probe) const {
  if (age_ == 0) base::stop("Weight() called for untrained Learner");
  return double(above_random(model(), overlap(probe))) / double(segment_size(model()) - 1);
}

uint64_t Learner::count(const HyperBinary& probe) const {
  if (age_ == 0) return 0;
  if (!deferred_data_.empty()) {
    ProbeKind p(probe);
    for (size_t i = 0; i < deferred_data_.size(); ++i)
      if (HyperBinaryKind::equal_lazy(deferred_data_[i], *p.ptr)) return deferred_weights_[i];
    return 0;
  }
  double q = double(above_random(model(), overlap(probe))) / double(segment_size(model()) - 1);
  return base::round_saturating_u64(q * double(age_));
}

SparseSegmented Learner::power(int64_t numerator, int64_t denominator) const {
  SparseSegmented r = core().apply_exponent(numerator, denominator);
  r.set_exponent(Exponent());
  return r;
}

void Learner::compact() const {
  if (fill_) {
    std::shared_ptr<const SparseSegmented> dropped;  // freed after the lock is released
    std::unique_lock lock(fill_->mu);
    dropped = std::move(fill_->vector);
  }
  for (const auto& e : deferred_data_) e.compact();
}

bool Learner::is_self(const HyperBinary& other) const {
  const auto* kind = dynamic_cast<const HyperBinaryKind*>(&other);
  return kind && kind->get_if<Learner>() == this;
}

bool Learner::equal_lazy(const HyperBinary& other) const {
  if (is_self(other)) return true;
  uint64_t mine = effective_known_hash();
  if (mine != 0 && mine == other.known_hash()) return true;
  const auto* kind = dynamic_cast<const HyperBinaryKind*>(&other);
  const Learner* o = kind ? kind->get_if<Learner>() : nullptr;
  if (!o) return false;
  if (model() != o->model()) return false;
  if (deferred_data_.empty() != o->deferred_data_.empty()) return false;
  if (deferred_data_.empty()) {
    uint64_t a = working_.stable_hash(), b = o->working_.stable_hash();
    return a != 0 && a == b;
  }
  if (deferred_weights_ != o->deferred_weights_ || deferred_data_.size() != o->deferred_data_.size()) return false;
  for (size_t i = 0; i < deferred_data_.size(); ++i)
    if (!HyperBinaryKind::equal_lazy(deferred_data_[i], o->deferred_data_[i])) return false;
  return true;
}

bool Learner::equal(const HyperBinary& other) const {
  return equal_lazy(other) || stable_hash() == other.stable_hash();
}

std::vector<HyperBinaryKind> Learner::deferred_data() const { return deferred_data_; }

void display(std::string& sink, const Learner& l) {
  sink.append(glyph::kLearner).append("{");
  if (l.age() != 0) {
    sink.append(glyph::kLearnerHash);
    append_short_hash(sink, l.stable_hash());
  }
  fmt::format_to(std::back_inserter(sink), ",age={}}}", l.age());
}

}  // namespace quorvane::hv
