#include "quorvane/memory/in_memory.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "base/log.h"
#include "base/stop.h"
#include "base/try_rw_lock.h"
#include "quorvane/memory/expiry.h"

namespace quorvane::memory {
namespace {

constexpr const char* kTarget = "quorvane::memory::in_memory";

// Unsigned lexicographic order, a proper prefix first; lookups by ByteView need no copy.
struct BytesLess {
  using is_transparent = void;
  bool operator()(base::ByteView a, base::ByteView b) const {
    const size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

struct Cell {
  base::Bytes value;
  int64_t expires_at = 0;
};

using CellMap = std::map<base::Bytes, Cell, BytesLess>;

hv::HvError store_locked() { return hv::HvError::failed_precondition("store is locked by an open view"); }

// Steps 3 to 5 of the scan walk for one cell inside the prefix range. Sets `done` when the walk
// ends here.
Status visit_cell(const KeyMatcher& matcher, ScanSink& sink, bool wants_values, base::ByteView key, const Cell& cell,
                  bool& done) {
  if (!is_live(cell.expires_at)) return {};
  if (!matcher.matches(key)) {
    done = matcher.stops_at_mismatch();
    return {};
  }
  return sink.visit_parts(key, wants_values ? base::ByteView(cell.value) : base::ByteView(), cell.expires_at);
}

}  // namespace

struct InMemorySubstrate::State {
  State(Model m, std::shared_ptr<const SubstrateIndex> i) : model(m), index(std::move(i)) {}
  const Model model;
  const std::shared_ptr<const SubstrateIndex> index;
  base::TryRwLock lock;
  CellMap cells;  // guarded by `lock`
};

namespace {

using State = InMemorySubstrate::State;

class InMemoryView final : public SubstrateView {
 public:
  // REQUIRES: the caller took `state->lock` shared; the view releases it.
  explicit InMemoryView(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~InMemoryView() override { state_->lock.unlock_shared(); }

  std::optional<int32_t> ttl() const override { return std::nullopt; }

  bool key_exists(base::ByteView key) const override {
    auto it = state_->cells.find(key);
    return it != state_->cells.end() && is_live(it->second.expires_at);
  }

  Result<std::optional<base::Bytes>> get(base::ByteView key) const override {
    auto it = state_->cells.find(key);
    if (it == state_->cells.end() || !is_live(it->second.expires_at)) return std::optional<base::Bytes>();
    return std::optional<base::Bytes>(it->second.value);
  }

  Status scan_prefix(const KeyMatcher& matcher, ScanSink& sink) const override {
    const bool wants_values = sink.wants_values();
    const base::ByteView prefix = matcher.prefix();
    bool done = false;
    for (auto it = state_->cells.lower_bound(matcher.seek_key()); it != state_->cells.end() && !done; ++it) {
      if (!starts_with(it->first, prefix)) break;
      QV_TRY_VOID(visit_cell(matcher, sink, wants_values, it->first, it->second, done));
    }
    return {};
  }

  Model model() const override { return state_->model; }
  const SubstrateIndex* index() const override { return state_->index.get(); }

 private:
  std::shared_ptr<State> state_;
};

class InMemoryMutableView final : public MutableSubstrateView {
 public:
  // REQUIRES: the caller took `state->lock` exclusively; the view releases it.
  InMemoryMutableView(std::shared_ptr<State> state, std::optional<int32_t> ttl)
      : state_(std::move(state)), ttl_(ttl) {}
  ~InMemoryMutableView() override { state_->lock.unlock(); }

  std::optional<int32_t> ttl() const override { return ttl_; }

  bool key_exists(base::ByteView key) const override {
    const Cell* c = lookup(key);
    return c != nullptr && is_live(c->expires_at);
  }

  Result<std::optional<base::Bytes>> get(base::ByteView key) const override {
    const Cell* c = lookup(key);
    if (c == nullptr || !is_live(c->expires_at)) return std::optional<base::Bytes>();
    return std::optional<base::Bytes>(c->value);
  }

  // The committed cells merged with the staged sets in key order: a staged set replaces the
  // committed cell of its key, and keys staged for deletion are not visited at all.
  Status scan_prefix(const KeyMatcher& matcher, ScanSink& sink) const override {
    const bool wants_values = sink.wants_values();
    const base::ByteView prefix = matcher.prefix();
    const CellMap& cells = state_->cells;
    auto m = cells.lower_bound(matcher.seek_key());
    auto s = staged_.lower_bound(matcher.seek_key());
    bool done = false;
    while (!done) {
      const bool m_in = m != cells.end() && starts_with(m->first, prefix);
      const bool s_in = s != staged_.end() && starts_with(s->first, prefix);
      if (!m_in && !s_in) break;
      const base::Bytes* key;
      const Cell* cell;
      if (s_in && (!m_in || !BytesLess()(m->first, s->first))) {
        if (m_in && !BytesLess()(s->first, m->first)) ++m;  // the staged set replaces it
        key = &s->first;
        cell = &s->second.cell;
        ++s;
      } else {
        key = &m->first;
        cell = &m->second;
        ++m;
      }
      if (deleted(*key)) continue;
      QV_TRY_VOID(visit_cell(matcher, sink, wants_values, *key, *cell, done));
    }
    return {};
  }

  Model model() const override { return state_->model; }
  const SubstrateIndex* index() const override { return state_->index.get(); }

  Status set(base::Bytes key, base::Bytes value, int64_t expires_at) override {
    Cell cell{std::move(value), effective_expiry(expires_at, ttl_)};
    auto [it, inserted] = staged_.try_emplace(std::move(key));
    it->second.cell = std::move(cell);
    ++it->second.sets;
    ++set_count_;
    return {};
  }

  // Committed keys the matcher selects are staged for deletion (live and expired alike); staged
  // sets it selects are dropped, so a key that exists only in the staging is not staged for
  // deletion.
  Status del(const KeyMatcher& matcher) override {
    const base::ByteView prefix = matcher.prefix();
    const CellMap& cells = state_->cells;
    for (auto it = cells.lower_bound(matcher.seek_key()); it != cells.end() && starts_with(it->first, prefix); ++it) {
      if (matcher.matches(it->first)) {
        deletes_.insert(it->first);
        ++delete_count_;
      } else if (matcher.stops_at_mismatch()) {
        break;
      }
    }
    for (auto it = staged_.lower_bound(prefix); it != staged_.end() && starts_with(it->first, prefix);) {
      if (matcher.matches(it->first)) {
        set_count_ -= it->second.sets;
        it = staged_.erase(it);
      } else {
        ++it;
      }
    }
    return {};
  }

  Status commit() override {
    QV_TRACE(kTarget, "in_memory{{model={}}}: in-memory commit sets={} deletes={}", hv::model_code(state_->model),
             set_count_, delete_count_);
    CellMap& cells = state_->cells;
    while (!staged_.empty()) {
      auto node = staged_.extract(staged_.begin());
      cells.insert_or_assign(std::move(node.key()), std::move(node.mapped().cell));
    }
    for (const base::Bytes& key : deletes_) cells.erase(key);
    deletes_.clear();
    set_count_ = 0;
    delete_count_ = 0;
    return {};
  }

 private:
  struct Staged {
    Cell cell;
    size_t sets = 0;  // how many staged sets this entry stands for (the latest one wins)
  };

  bool deleted(base::ByteView key) const { return !deletes_.empty() && deletes_.find(key) != deletes_.end(); }

  // The cell the view shows at `key` before the live rule, or nullptr: a staged deletion hides
  // the key, else the latest staged set decides, else the committed cell.
  const Cell* lookup(base::ByteView key) const {
    if (deleted(key)) return nullptr;
    if (auto s = staged_.find(key); s != staged_.end()) return &s->second.cell;
    auto m = state_->cells.find(key);
    return m == state_->cells.end() ? nullptr : &m->second;
  }

  std::shared_ptr<State> state_;
  std::optional<int32_t> ttl_;
  // Staging: one entry per key (a later set replaces the earlier, which commit would overwrite
  // anyway), and the set of keys staged for deletion.
  std::map<base::Bytes, Staged, BytesLess> staged_;
  std::set<base::Bytes, BytesLess> deletes_;
  size_t set_count_ = 0;     // staged sets, as staged
  size_t delete_count_ = 0;  // staged deletions, as staged
};

// Hands the key of each visited index cell to a posting callback.
class PostingSink final : public ScanSink {
 public:
  explicit PostingSink(const PostingCallback& callback) : callback_(callback) {}
  bool wants_values() const override { return false; }
  Status visit(ScanEntry entry) override { return callback_(entry.key); }
  Status visit_parts(base::ByteView key, base::ByteView, int64_t) override { return callback_(key); }

 private:
  const PostingCallback& callback_;
};

}  // namespace

Status InMemoryIndex::impress(MutableSubstrateView& view, IndexBand band, uint32_t position, uint64_t domain_id,
                              uint64_t pod_seed) const {
  return view.set(IndexCompactEntryKey::make(model_, band, realm_, position, domain_id, pod_seed).to_vec(), {}, 0);
}

base::Bytes InMemoryIndex::posting_prefix(IndexBand band, uint32_t position) const {
  base::Bytes key = IndexCompactEntryKey::make(model_, band, realm_, position, 0, 0).to_vec();
  key.resize(kPostingPrefixLength);
  return key;
}

Status InMemoryIndex::scan_posting(const SubstrateView& view, IndexBand band, uint32_t position,
                                   const PostingCallback& callback) const {
  PostingSink sink(callback);
  return view.scan_prefix(KeyPrefix(posting_prefix(band, position)), sink);
}

Status InMemoryIndex::scan_postings(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                                    const PostingCallback& callback) const {
  for (uint32_t position : positions) QV_TRY_VOID(scan_posting(view, band, position, callback));
  return {};
}

InMemorySubstrate::InMemorySubstrate(Model model, uint64_t seed_high, uint64_t seed_low)
    : InMemorySubstrate(model, seed_high, seed_low, std::make_shared<InMemoryIndex>(model, 0)) {}

InMemorySubstrate::InMemorySubstrate(Model model, uint64_t seed_high, uint64_t seed_low,
                                     std::shared_ptr<const SubstrateIndex> index)
    : state_(std::make_shared<State>(model, std::move(index))), sparse_op_(model, seed_high, seed_low) {
  QV_CHECK(hv::model_from_i32(hv::model_code(model)).has_value(), "invalid model");
  QV_CHECK(state_->index != nullptr, "in-memory store without index");
}

InMemorySubstrate::~InMemorySubstrate() = default;

Result<std::unique_ptr<SubstrateView>> InMemorySubstrate::new_view(std::optional<int32_t>) {
  if (!state_->lock.try_lock_shared()) return store_locked();
  try {
    return std::unique_ptr<SubstrateView>(std::make_unique<InMemoryView>(state_));
  } catch (...) {
    state_->lock.unlock_shared();
    throw;
  }
}

Result<std::unique_ptr<MutableSubstrateView>> InMemorySubstrate::new_mutable_view(std::optional<int32_t> ttl) {
  if (!state_->lock.try_lock()) return store_locked();
  try {
    return std::unique_ptr<MutableSubstrateView>(std::make_unique<InMemoryMutableView>(state_, ttl));
  } catch (...) {
    state_->lock.unlock();
    throw;
  }
}

const SubstrateIndex* InMemorySubstrate::index() const { return state_->index.get(); }

std::shared_ptr<const SubstrateIndex> InMemorySubstrate::index_arc() const { return state_->index; }

Status InMemorySubstrate::close() {
  if (!state_->lock.try_lock()) return store_locked();
  CellMap dropped;
  dropped.swap(state_->cells);
  state_->lock.unlock();
  return {};  // `dropped` is freed outside the lock
}

Model InMemorySubstrate::model() const { return state_->model; }

}  // namespace quorvane::memory
