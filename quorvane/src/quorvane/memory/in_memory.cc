#include "quorvane/memory/in_memory.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include "base/log.h"
#include "base/stop.h"
#include "base/try_rw_lock.h"
#include "quorvane/memory/expiry.h"

namespace quorvane::memory {
namespace {

constexpr const char* kTarget = "quorvane::memory::in_memory";

// Keys are held as strings: index keys (14 bytes) and short item keys (10) stay inline, and
// std::string orders by unsigned bytes, a proper prefix first. The transparent comparator lets
// lookups take a string_view of the caller's bytes without a copy.
std::string_view sv(base::ByteView b) { return base::as_chars(b); }
base::ByteView bv(std::string_view s) { return base::as_bytes(s); }

struct Cell {
  base::Bytes value;
  int64_t expires_at = 0;
};

using CellMap = absl::btree_map<std::string, Cell, std::less<>>;

bool begins(std::string_view key, std::string_view prefix) { return key.substr(0, prefix.size()) == prefix; }

// The committed cells. Plain index cells (14-byte keys, empty values, no expiry), nearly all
// of a store's cells, are kept apart as 64-bit numbers: per 6-byte posting prefix an ordered
// set of the 8 trailing bytes. That takes a sixth of the memory of a general cell and walks a
// posting as a run of numbers. Every other cell is in the general map. A key lives in exactly
// one of the two, and walks merge them in key order, so the store reads as one ordered map.
class CommittedCells {
  using Postings = absl::btree_map<uint64_t, absl::btree_set<uint64_t>>;
  static inline const Cell kPlain{};

 public:
  static constexpr size_t kPlainKeyLength = 14;

  // The cell at `key`, or nullptr. A plain index cell is the shared empty cell.
  const Cell* find(std::string_view key) const {
    if (key.size() == kPlainKeyLength) {
      auto list = postings_.find(head_of(key));
      if (list != postings_.end() && list->second.contains(tail_of(key))) return &kPlain;
    }
    auto it = general_.find(key);
    return it == general_.end() ? nullptr : &it->second;
  }

  void insert_or_assign(std::string_view key, Cell cell) {
    if (key.size() == kPlainKeyLength && cell.value.empty() && cell.expires_at == 0) {
      postings_[head_of(key)].insert(tail_of(key));
      if (!general_.empty()) erase_general(key);
      return;
    }
    erase_plain(key);
    if (general_.insert_or_assign(std::string(key), std::move(cell)).second && key.size() >= kPostingPrefixLength)
      ++general_heads_[head_of_prefix(key)];
  }

  void erase(std::string_view key) {
    erase_plain(key);
    erase_general(key);
  }

  // Calls f(key) for every cell under the 6-byte posting prefix, in key order, when all of them
  // are plain index cells, and returns true; returns false (having called nothing) when a
  // general cell lies under the prefix, so that the caller walks both kinds merged instead.
  template <typename F>
  bool walk_plain_posting(std::string_view prefix6, F&& f, Status& status) const {
    if (general_heads_.contains(head_of_prefix(prefix6))) return false;
    auto list = postings_.find(head_of_prefix(prefix6));
    if (list == postings_.end()) return true;
    uint8_t key[kPlainKeyLength + 2];
    std::memcpy(key, prefix6.data(), 6);
    for (uint64_t tail : list->second) {
      base::store_be64(key + 6, tail);
      status = f(base::ByteView(key, kPlainKeyLength));
      if (!status.ok()) break;
    }
    return true;
  }

  // Appends the last 8 bytes of every cell under the 6-byte posting prefix, in key order, when
  // all of them are plain index cells, and returns true; returns false (having appended
  // nothing) when a general cell lies under the prefix.
  bool append_plain_ids(std::string_view prefix6, std::vector<uint64_t>& ids) const {
    if (general_heads_.contains(head_of_prefix(prefix6))) return false;
    if (auto list = postings_.find(head_of_prefix(prefix6)); list != postings_.end())
      ids.insert(ids.end(), list->second.begin(), list->second.end());
    return true;
  }

  void swap(CommittedCells& other) {
    general_.swap(other.general_);
    general_heads_.swap(other.general_heads_);
    postings_.swap(other.postings_);
  }

  // Walks the cells in key order from the first key not less than a seek key.
  class Cursor {
   public:
    Cursor(const CommittedCells& cells, std::string_view seek) : c_(cells) {
      g_ = c_.general_.lower_bound(seek);
      seek_plain(seek);
      settle();
    }
    bool valid() const { return on_general_ ? g_ != c_.general_.end() : list_ != c_.postings_.end(); }
    std::string_view key() const { return on_general_ ? std::string_view(g_->first) : plain_key(); }
    const Cell& cell() const { return on_general_ ? g_->second : kPlain; }
    void next() {
      if (on_general_) {
        ++g_;
      } else if (++id_ == list_->second.end()) {
        ++list_;
        if (list_ != c_.postings_.end()) id_ = list_->second.begin();
      }
      settle();
    }

   private:
    // The first plain key not less than `seek`: a plain key K is not less than a seek key S
    // when K's first |S| bytes are not less than S's (a shorter S is a prefix of K or smaller),
    // and, for an S of more than 14 bytes, when K exceeds S's first 14 bytes.
    void seek_plain(std::string_view seek) {
      uint8_t padded[kPlainKeyLength] = {};
      if (!seek.empty()) std::memcpy(padded, seek.data(), std::min(seek.size(), kPlainKeyLength));
      const std::string_view p(reinterpret_cast<const char*>(padded), kPlainKeyLength);
      const uint64_t head = head_of(p), tail = tail_of(p);
      const bool strictly_after = seek.size() > kPlainKeyLength;
      list_ = c_.postings_.lower_bound(head);
      if (list_ == c_.postings_.end()) return;
      id_ = list_->first == head ? (strictly_after ? list_->second.upper_bound(tail) : list_->second.lower_bound(tail))
                                 : list_->second.begin();
      if (id_ == list_->second.end() && ++list_ != c_.postings_.end()) id_ = list_->second.begin();
    }
    // The current cell is the smaller key of the two sources.
    void settle() {
      const bool g_valid = g_ != c_.general_.end(), p_valid = list_ != c_.postings_.end();
      on_general_ = g_valid && (!p_valid || std::string_view(g_->first) < plain_key());
    }
    std::string_view plain_key() const {
      base::store_be64(key_, list_->first << 16);
      base::store_be64(key_ + 6, *id_);
      return std::string_view(reinterpret_cast<const char*>(key_), kPlainKeyLength);
    }

    const CommittedCells& c_;
    CellMap::const_iterator g_;
    Postings::const_iterator list_;
    absl::btree_set<uint64_t>::const_iterator id_;
    bool on_general_ = false;
    mutable uint8_t key_[kPlainKeyLength + 2] = {};
  };

 private:
  // The first 6 bytes as a number, and the last 8.
  static uint64_t head_of(std::string_view key14) {
    return base::load_be64(reinterpret_cast<const uint8_t*>(key14.data())) >> 16;
  }
  static uint64_t head_of_prefix(std::string_view prefix6) {
    uint64_t head = 0;
    for (char c : prefix6.substr(0, 6)) head = head << 8 | uint8_t(c);
    return head;
  }
  static uint64_t tail_of(std::string_view key14) { return base::load_be64(reinterpret_cast<const uint8_t*>(key14.data()) + 6); }

  void erase_general(std::string_view key) {
    auto it = general_.find(key);
    if (it == general_.end()) return;
    general_.erase(it);
    if (key.size() < kPostingPrefixLength) return;
    auto heads = general_heads_.find(head_of_prefix(key));
    if (--heads->second == 0) general_heads_.erase(heads);
  }

  void erase_plain(std::string_view key) {
    if (key.size() != kPlainKeyLength) return;
    auto list = postings_.find(head_of(key));
    if (list == postings_.end()) return;
    list->second.erase(tail_of(key));
    if (list->second.empty()) postings_.erase(list);
  }

  CellMap general_;
  // The number of general cells per first 6 key bytes, so that a posting walk knows at once
  // whether general cells lie under its prefix.
  absl::flat_hash_map<uint64_t, uint32_t> general_heads_;
  Postings postings_;
};

hv::HvError store_locked() { return hv::HvError::failed_precondition("store is locked by an open view"); }

// Steps 3 to 5 of the scan walk for one cell inside the prefix range. Sets `done` when the walk
// ends here.
Status visit_cell(const KeyMatcher& matcher, ScanSink& sink, bool wants_values, std::string_view key, const Cell& cell,
                  bool& done) {
  if (!is_live(cell.expires_at)) return {};
  if (!matcher.matches(bv(key))) {
    done = matcher.stops_at_mismatch();
    return {};
  }
  return sink.visit_parts(bv(key), wants_values ? base::ByteView(cell.value) : base::ByteView(), cell.expires_at);
}

}  // namespace

struct InMemorySubstrate::State {
  State(Model m, std::shared_ptr<const SubstrateIndex> i) : model(m), index(std::move(i)) {}
  const Model model;
  const std::shared_ptr<const SubstrateIndex> index;
  base::TryRwLock lock;
  CommittedCells cells;  // guarded by `lock`
};

namespace {

using State = InMemorySubstrate::State;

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

class InMemoryView final : public SubstrateView {
 public:
  // REQUIRES: the caller took `state->lock` shared; the view releases it.
  explicit InMemoryView(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~InMemoryView() override { state_->lock.unlock_shared(); }

  std::optional<int32_t> ttl() const override { return std::nullopt; }

  bool key_exists(base::ByteView key) const override {
    const Cell* c = state_->cells.find(sv(key));
    return c != nullptr && is_live(c->expires_at);
  }

  Result<std::optional<base::Bytes>> get(base::ByteView key) const override {
    const Cell* c = state_->cells.find(sv(key));
    if (c == nullptr || !is_live(c->expires_at)) return std::optional<base::Bytes>();
    return std::optional<base::Bytes>(c->value);
  }

  Status scan_prefix(const KeyMatcher& matcher, ScanSink& sink) const override {
    const bool wants_values = sink.wants_values();
    const std::string_view prefix = sv(matcher.prefix());
    bool done = false;
    for (CommittedCells::Cursor it(state_->cells, sv(matcher.seek_key())); it.valid() && !done; it.next()) {
      if (!begins(it.key(), prefix)) break;
      QV_TRY_VOID(visit_cell(matcher, sink, wants_values, it.key(), it.cell(), done));
    }
    return {};
  }

  Model model() const override { return state_->model; }
  const SubstrateIndex* index() const override { return state_->index.get(); }

  // scan_prefix(KeyPrefix(prefix6)) with a PostingSink, without the general walk when the
  // posting holds plain index cells only (always live, so none is skipped).
  Status scan_posting(const base::Bytes& prefix6, const PostingCallback& callback) const {
    Status status;
    if (state_->cells.walk_plain_posting(sv(prefix6), callback, status)) return status;
    PostingSink sink(callback);
    return scan_prefix(KeyPrefix(prefix6), sink);
  }

  // The ids of a posting of plain index cells only; false when the posting needs a scan.
  bool append_plain_ids(const base::Bytes& prefix6, std::vector<uint64_t>& ids) const {
    return state_->cells.append_plain_ids(sv(prefix6), ids);
  }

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
    const Cell* c = lookup(sv(key));
    return c != nullptr && is_live(c->expires_at);
  }

  Result<std::optional<base::Bytes>> get(base::ByteView key) const override {
    const Cell* c = lookup(sv(key));
    if (c == nullptr || !is_live(c->expires_at)) return std::optional<base::Bytes>();
    return std::optional<base::Bytes>(c->value);
  }

  // The committed cells merged with the staged sets in key order: a staged set replaces the
  // committed cell of its key, and keys staged for deletion are not visited at all.
  Status scan_prefix(const KeyMatcher& matcher, ScanSink& sink) const override {
    ScanInProgress in_progress(scans_);
    const bool wants_values = sink.wants_values();
    const std::string_view prefix = sv(matcher.prefix());
    const std::string_view seek = sv(matcher.seek_key());
    CommittedCells::Cursor m(state_->cells, seek);
    auto s = staged_.lower_bound(seek);
    bool done = false;
    while (!done) {
      const bool m_in = m.valid() && begins(m.key(), prefix);
      const bool s_in = s != staged_.end() && begins(s->first, prefix);
      if (!m_in && !s_in) break;
      if (s_in && (!m_in || std::string_view(s->first) <= m.key())) {
        if (m_in && std::string_view(s->first) == m.key()) m.next();  // the staged set replaces it
        const std::string& key = s->first;
        const Cell& cell = s->second.cell;
        ++s;
        if (!deleted(key)) QV_TRY_VOID(visit_cell(matcher, sink, wants_values, key, cell, done));
      } else {
        // A committed key is visited before the cursor moves on (its text lives in the cursor).
        if (!deleted(m.key())) QV_TRY_VOID(visit_cell(matcher, sink, wants_values, m.key(), m.cell(), done));
        m.next();
      }
    }
    return {};
  }

  Model model() const override { return state_->model; }
  const SubstrateIndex* index() const override { return state_->index.get(); }

  // As the read view's, when nothing is staged; else the merged walk.
  Status scan_posting(const base::Bytes& prefix6, const PostingCallback& callback) const {
    if (staged_.empty() && deletes_.empty()) {
      ScanInProgress in_progress(scans_);
      Status status;
      if (state_->cells.walk_plain_posting(sv(prefix6), callback, status)) return status;
    }
    PostingSink sink(callback);
    return scan_prefix(KeyPrefix(prefix6), sink);
  }

  // As the read view's, when nothing is staged.
  bool append_plain_ids(const base::Bytes& prefix6, std::vector<uint64_t>& ids) const {
    return staged_.empty() && deletes_.empty() && state_->cells.append_plain_ids(sv(prefix6), ids);
  }

  Status set(base::ByteView key, base::ByteView value, int64_t expires_at) override {
    QV_TRY_VOID(check_not_scanning());
    Cell cell{base::Bytes(value.begin(), value.end()), effective_expiry(expires_at, ttl_)};
    auto [it, inserted] = staged_.try_emplace(sv(key));
    it->second.cell = std::move(cell);
    ++it->second.sets;
    ++set_count_;
    return {};
  }

  // Committed keys the matcher selects are staged for deletion (live and expired alike); staged
  // sets it selects are dropped, so a key that exists only in the staging is not staged for
  // deletion.
  Status del(const KeyMatcher& matcher) override {
    QV_TRY_VOID(check_not_scanning());
    const std::string_view prefix = sv(matcher.prefix());
    for (CommittedCells::Cursor it(state_->cells, sv(matcher.seek_key())); it.valid() && begins(it.key(), prefix);
         it.next()) {
      if (matcher.matches(bv(it.key()))) {
        deletes_.insert(std::string(it.key()));
        ++delete_count_;
      } else if (matcher.stops_at_mismatch()) {
        break;
      }
    }
    for (auto it = staged_.lower_bound(prefix); it != staged_.end() && begins(it->first, prefix);) {
      if (matcher.matches(bv(it->first))) {
        set_count_ -= it->second.sets;
        it = staged_.erase(it);
      } else {
        ++it;
      }
    }
    return {};
  }

  Status commit() override {
    QV_TRY_VOID(check_not_scanning());
    QV_TRACE(kTarget, "in_memory{{model={}}}: in-memory commit sets={} deletes={}", hv::model_code(state_->model),
             set_count_, delete_count_);
    CommittedCells& cells = state_->cells;
    for (auto& [key, staged] : staged_) cells.insert_or_assign(key, std::move(staged.cell));
    for (const std::string& key : deletes_) cells.erase(key);
    staged_.clear();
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

  // Counts the scans of this view in progress (a scan may be suspended inside its sink, for
  // example by a lazy iterator) for the life of one scan.
  class ScanInProgress {
   public:
    explicit ScanInProgress(int& n) : n_(n) { ++n_; }
    ~ScanInProgress() { --n_; }
    ScanInProgress(const ScanInProgress&) = delete;
    ScanInProgress& operator=(const ScanInProgress&) = delete;

   private:
    int& n_;
  };

  // A write while a scan of this view is in progress would pull the cells from under the scan.
  Status check_not_scanning() const {
    if (scans_ > 0) return hv::HvError::failed_precondition("view is being scanned");
    return {};
  }

  bool deleted(std::string_view key) const { return !deletes_.empty() && deletes_.contains(key); }

  // The cell the view shows at `key` before the live rule, or nullptr: a staged deletion hides
  // the key, else the latest staged set decides, else the committed cell.
  const Cell* lookup(std::string_view key) const {
    if (deleted(key)) return nullptr;
    if (auto s = staged_.find(key); s != staged_.end()) return &s->second.cell;
    return state_->cells.find(key);
  }

  std::shared_ptr<State> state_;
  std::optional<int32_t> ttl_;
  // Staging: one entry per key (a later set replaces the earlier, which commit would overwrite
  // anyway), and the set of keys staged for deletion.
  absl::btree_map<std::string, Staged, std::less<>> staged_;
  absl::btree_set<std::string, std::less<>> deletes_;
  size_t set_count_ = 0;     // staged sets, as staged
  size_t delete_count_ = 0;  // staged deletions, as staged
  mutable int scans_ = 0;
};


}  // namespace

Status InMemoryIndex::impress(MutableSubstrateView& view, IndexBand band, uint32_t position, uint64_t domain_id,
                              uint64_t pod_seed) const {
  const auto key = IndexCompactEntryKey::make(model_, band, realm_, position, domain_id, pod_seed).to_array();
  return view.set(key, {}, 0);
}

base::Bytes InMemoryIndex::posting_prefix(IndexBand band, uint32_t position) const {
  base::Bytes key = IndexCompactEntryKey::make(model_, band, realm_, position, 0, 0).to_vec();
  key.resize(kPostingPrefixLength);
  return key;
}

Status InMemoryIndex::scan_posting(const SubstrateView& view, IndexBand band, uint32_t position,
                                   const PostingCallback& callback) const {
  const base::Bytes prefix = posting_prefix(band, position);
  // The in-process views walk a posting directly; any other view through its scan.
  if (const auto* v = dynamic_cast<const InMemoryView*>(&view)) return v->scan_posting(prefix, callback);
  if (const auto* v = dynamic_cast<const InMemoryMutableView*>(&view)) return v->scan_posting(prefix, callback);
  PostingSink sink(callback);
  return view.scan_prefix(KeyPrefix(prefix), sink);
}

Status InMemoryIndex::scan_postings(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                                    const PostingCallback& callback) const {
  for (uint32_t position : positions) QV_TRY_VOID(scan_posting(view, band, position, callback));
  return {};
}

Status InMemoryIndex::collect_posting_ids(const SubstrateView& view, IndexBand band,
                                          std::span<const uint32_t> positions, std::vector<uint64_t>& ids) const {
  const auto* read = dynamic_cast<const InMemoryView*>(&view);
  const auto* write = read != nullptr ? nullptr : dynamic_cast<const InMemoryMutableView*>(&view);
  for (uint32_t position : positions) {
    const base::Bytes prefix = posting_prefix(band, position);
    // A plain index cell key is 14 bytes, so its id is exactly the number kept for it.
    if (read != nullptr ? read->append_plain_ids(prefix, ids) : write != nullptr && write->append_plain_ids(prefix, ids))
      continue;
    const uint32_t one[] = {position};
    QV_TRY_VOID(SubstrateIndex::collect_posting_ids(view, band, one, ids));
  }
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
  CommittedCells dropped;
  dropped.swap(state_->cells);
  state_->lock.unlock();
  return {};  // `dropped` is freed outside the lock
}

Model InMemorySubstrate::model() const { return state_->model; }

}  // namespace quorvane::memory
