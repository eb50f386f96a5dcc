#include "quorvane/memory/tavek/view.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/tavek/engine_error.h"
#include "quorvane/memory/tavek/merged_scan.h"
#include "quorvane/memory/tavek/tree_cells.h"

namespace quorvane::memory::tavek {
namespace {

namespace tree = ::tavek::tree;

constexpr std::string_view kViewTarget = "quorvane::memory::tavek::view";

hv::HvError not_mutable() { return hv::HvError::failed_precondition("view not mutable"); }

hv::HvError being_cleared() { return hv::HvError::failed_precondition("store is being cleared"); }

// The sequence number a read of the newest data reads at.
constexpr uint64_t kNewestData = UINT64_MAX;

// Keys the engine can hold; no stored cell has any other.
bool storable_key(base::ByteView key) { return !key.empty() && key.size() <= tree::kMaxKeySize; }

// The stored cells under a prefix no stored key can begin with.
class NoCells final : public StoredCells {
 public:
  Result<bool> next() override { return false; }
  base::ByteView key() const override { return {}; }
  ValueEnvelope value() const override { return {}; }
};

// Records the keys a scan visits.
class KeyRecorder final : public ScanSink {
 public:
  bool wants_values() const override { return false; }
  Status visit(ScanEntry entry) override {
    keys.emplace_back(base::as_chars(entry.key));
    return {};
  }
  Status visit_parts(base::ByteView key, base::ByteView, int64_t) override {
    keys.emplace_back(base::as_chars(key));
    return {};
  }
  std::vector<std::string> keys;
};

}  // namespace

Status StoreCommits::begin_clear(const TavekView& clear) {
  const std::lock_guard hold(mu);
  if (clearing != nullptr) return being_cleared();
  clearing = &clear;
  return {};
}

void StoreCommits::end_clear() {
  const std::lock_guard hold(mu);
  clearing = nullptr;
}

TavekView::TavekView(ViewParts parts, std::optional<int32_t> default_ttl_secs, bool is_mutable)
    : parts_(std::move(parts)),
      default_ttl_secs_(default_ttl_secs),
      mutable_(is_mutable),
      commits_seen_(parts_.commits->count.load(std::memory_order_acquire)) {}

TavekView::~TavekView() = default;

const std::shared_ptr<::tavek::Keyspace>& TavekView::keyspace(KeyspaceKind kind) const {
  return kind == KeyspaceKind::Index ? parts_.index_cells : parts_.items;
}

::tavek::TavekResult<std::optional<tree::Slice>> TavekView::read_stored(base::ByteView key) const {
  if (!storable_key(key)) return std::optional<tree::Slice>();
  return keyspace(route_keyspace(key))->get(key);
}

bool TavekView::key_exists(base::ByteView key) const {
  const std::string_view k = base::as_chars(key);
  if (staging_.deleted(k)) return false;
  if (auto it = staging_.sets.find(k); it != staging_.sets.end()) return is_live(it->second.expiration);
  auto stored = read_stored(key);
  if (!stored.ok()) {
    QV_ERROR(kViewTarget, "{}", parts_.span.event(fmt::format("tavek key_exists error err={}", stored.error().to_string())));
    return false;
  }
  return *stored && is_live(ValueEnvelope::decode((*stored)->view()).expiry);
}

Result<std::optional<base::Bytes>> TavekView::get(base::ByteView key) const {
  const std::string_view k = base::as_chars(key);
  if (staging_.deleted(k)) return std::optional<base::Bytes>();
  if (auto it = staging_.sets.find(k); it != staging_.sets.end()) {
    if (!is_live(it->second.expiration)) return std::optional<base::Bytes>();
    return std::optional<base::Bytes>(it->second.value);
  }
  auto stored = read_stored(key);
  if (!stored.ok()) return base::err(engine_error("get", stored.error()));
  if (!*stored) return std::optional<base::Bytes>();
  const ValueEnvelope value = ValueEnvelope::decode((*stored)->view());
  if (!is_live(value.expiry)) return std::optional<base::Bytes>();
  return std::optional<base::Bytes>(base::Bytes(value.payload.begin(), value.payload.end()));
}

Status TavekView::scan_prefix(const KeyMatcher& matcher, ScanSink& sink) const {
  const base::ByteView start = matcher.seek_key();
  if (start.empty()) return hv::HvError::failed_precondition("empty prefix not supported");
  if (const std::optional<base::ByteView> exact = matcher.exact_key()) {
    const base::ByteView key = *exact;
    const std::string_view k = base::as_chars(key);
    if (staging_.deleted(k)) return {};
    if (auto it = staging_.sets.find(k); it != staging_.sets.end()) {
      const StagedCell& cell = it->second;
      if (!is_live(cell.expiration)) return {};
      return sink.visit_parts(key, sink.wants_values() ? base::ByteView(cell.value) : base::ByteView(),
                              cell.expiration);
    }
    auto stored = read_stored(key);
    if (!stored.ok()) return engine_error("scan point get", stored.error());
    if (!*stored) return {};
    const ValueEnvelope value = ValueEnvelope::decode((*stored)->view());
    if (!is_live(value.expiry)) return {};
    return sink.visit_parts(key, sink.wants_values() ? value.payload : base::ByteView(), value.expiry);
  }
  const base::ByteView prefix = matcher.prefix();
  const KeyspaceKind kind = prefix.size() == 1 ? KeyspaceKind::Items : route_keyspace(prefix);
  return scan_keyspace(kind, prefix, matcher, sink);
}

OpenStoredCells TavekView::open_cells(KeyspaceKind kind, base::ByteView prefix, base::ByteView from) const {
  return [this, kind, prefix, from]() -> std::unique_ptr<StoredCells> {
    if (!storable_key(prefix)) return std::make_unique<NoCells>();
    return std::make_unique<TreeCells>(keyspace(kind)->tree(), parts_.snapshots->open(), prefix, from);
  };
}

Status TavekView::scan_keyspace(KeyspaceKind kind, base::ByteView prefix, const KeyMatcher& matcher,
                                ScanSink& sink) const {
  const base::ByteView from = matcher.seek_key();
  const OpenStoredCells open = open_cells(kind, prefix, from);
  // A cached posting list starts at its prefix.
  const bool from_start = base::as_chars(from) == base::as_chars(prefix);
  if (prefix.size() == kPostingPrefixLength && kind == KeyspaceKind::Index && from_start) {
    if (std::optional<Status> served = parts_.posting_cache->offer(prefix, open, staging_, matcher, sink))
      return *std::move(served);
  }
  const std::unique_ptr<StoredCells> cells = open();
  return scan_merged(*cells, staging_, kind, prefix, matcher, sink);
}

Status TavekView::set(base::ByteView key, base::ByteView value, int64_t expires_at) {
  if (!mutable_) return not_mutable();
  staging_.sets.insert_or_assign(std::string(base::as_chars(key)),
                                 StagedCell{effective_expiry(expires_at, default_ttl_secs_), base::Bytes(value.begin(), value.end())});
  note_raw_write(key);
  return {};
}

Status TavekView::del(const KeyMatcher& matcher) {
  if (!mutable_) return not_mutable();
  KeyRecorder live;
  QV_TRY_VOID(scan_prefix(matcher, live));
  for (std::string& key : live.keys) {
    note_raw_write(base::as_bytes(key));
    staging_.deletes.insert(std::move(key));
  }
  return {};
}

void TavekView::note_raw_item_write(base::ByteView key) {
  if (!ItemMemoryKey::is_short_address_cell(model(), key)) return;
  const std::string_view group = base::as_chars(key).substr(0, kItemKeyShortLength);
  if (staging_.raw_groups.contains(group)) return;
  staging_.raw_groups.emplace(group);
  // The short items under it are read, and committed, as their cells now stand.
  auto& items = staging_.short_items;
  for (auto it = items.lower_bound(group); it != items.end() && key_text(it->first).starts_with(group);)
    it = items.erase(it);
}

Status TavekView::commit() {
  if (!mutable_) return not_mutable();
  if (staging_.empty()) return {};
  StoreCommits& commits = *parts_.commits;
  // Taken before anything is counted, logged or written, so that a refusal changes nothing.
  const std::lock_guard hold(commits.mu);
  if (commits.clearing != nullptr && commits.clearing != this) return being_cleared();
  std::set<std::string> touched;
  auto touch = [&touched](const std::string& key) {
    if (key.size() >= kPostingPrefixLength && route_keyspace(base::as_bytes(key)) == KeyspaceKind::Index)
      touched.insert(key.substr(0, kPostingPrefixLength));
  };
  for (const auto& [key, cell] : staging_.sets) touch(key);
  for (const std::string& key : staging_.deletes) touch(key);
  QV_DEBUG(kViewTarget, "{}",
           parts_.span.event(fmt::format("tavek_commit sets={} deletes={}", staging_.sets.size(), staging_.deletes.size())));

  Staging staged = std::exchange(staging_, Staging{});
  // Counts the commit as begun now and, when it goes (on every path), drops the touched
  // prefixes' cache entries and counts it as ended.
  const PostingCache::CommitScope scope(*parts_.posting_cache, std::move(touched));
  const uint64_t number = commits.count.load(std::memory_order_relaxed) + 1;
  Status written = [&]() -> Status {
    const bool alone = number - 1 == commits_seen_;
    // Short items under a 10-byte key that no other commit wrote under since were placed
    // against the store as it still is there: their cells go as staged.
    auto& items = staged.short_items;
    for (auto it = items.begin(); !alone && it != items.end();)
      it = commits.last_write_under(base::ByteView(it->first)) > commits_seen_ ? std::next(it) : items.erase(it);
    if (alone || items.empty()) return write_cells(staged, false, number);
    // The cells of the others are placed afresh after the other writes.
    QV_TRY_VOID(write_cells(staged, true, number));
    return place_short_items(staged, number);
  }();
  // Counted whatever the outcome: a failed commit may have written part of its cells.
  commits_seen_ = commits.count.fetch_add(1, std::memory_order_release) + 1;
  return written;
}

void TavekView::note_short_item(uint64_t domain_id, uint64_t pod_seed, std::optional<base::ByteView> staged_at) {
  const FullKey full = ItemMemoryKey{model(), domain_id, pod_seed}.full_array();
  if (!staging_.raw_groups.empty() && staging_.raw_groups.contains(key_text(full).substr(0, kItemKeyShortLength)))
    return;
  ShortItem& item = staging_.short_items[full];
  item = ShortItem{};
  // A staged deletion of the cell hides the set there (the commit writes the set, then the
  // deletion), so the address then reads as deleted.
  if (!staged_at || staging_.deleted(base::as_chars(*staged_at))) return;
  if (auto it = staging_.sets.find(base::as_chars(*staged_at)); it != staging_.sets.end()) {
    item.cell = it->second;
    item.shared = staged_at->size() == kItemKeyShortLength;
  }
}

std::optional<StagedItem> TavekView::staged_item(const ItemMemoryKey& address) const {
  if (staging_.short_items.empty()) return std::nullopt;
  const auto it = staging_.short_items.find(address.full_array());
  if (it == staging_.short_items.end()) return std::nullopt;
  const std::optional<StagedCell>& cell = it->second.cell;
  if (!cell || !is_live(cell->expiration)) return StagedItem{};
  return StagedItem{base::ByteView(cell->value)};
}

Result<std::optional<base::Bytes>> TavekView::read_item_cell(base::ByteView key, uint64_t seqno) const {
  const std::string_view k = base::as_chars(key);
  if (!staging_.short_item_cell(k)) {
    if (staging_.deleted(k)) return std::optional<base::Bytes>();
    if (auto it = staging_.sets.find(k); it != staging_.sets.end()) {
      if (!is_live(it->second.expiration)) return std::optional<base::Bytes>();
      return std::optional<base::Bytes>(it->second.value);
    }
  }
  if (!storable_key(key)) return std::optional<base::Bytes>();
  auto stored = keyspace(route_keyspace(key))->tree().get(key, seqno);
  if (!stored.ok()) return base::err(engine_error("get", ::tavek::TavekError(stored.error())));
  if (!*stored) return std::optional<base::Bytes>();
  const ValueEnvelope value = ValueEnvelope::decode((*stored)->view());
  if (!is_live(value.expiry)) return std::optional<base::Bytes>();
  return std::optional<base::Bytes>(base::Bytes(value.payload.begin(), value.payload.end()));
}

Status TavekView::read_at_once(absl::FunctionRef<Status(ReadCell)> reads) const {
  // Writes become visible one at a time, each under the journal lock from its insert to its
  // visibility: while the visible sequence number stays where it was, at most one write (of one
  // cell) lands among reads at the newest data, which then see the store before or after it.
  const uint64_t before = parts_.snapshots->visible();
  Status newest = reads([this](base::ByteView key) { return read_item_cell(key, kNewestData); });
  if (parts_.snapshots->visible() == before) return newest;
  const ::tavek::SnapshotNonce snapshot = parts_.snapshots->open();
  const uint64_t seqno = snapshot.seqno();
  return reads([this, seqno](base::ByteView key) { return read_item_cell(key, seqno); });
}

Status TavekView::scan_items(const KeyMatcher& matcher, ScanSink& sink) const {
  if (matcher.seek_key().empty()) return hv::HvError::failed_precondition("empty prefix not supported");
  const base::ByteView prefix = matcher.prefix();
  const KeyspaceKind kind = prefix.size() == 1 ? KeyspaceKind::Items : route_keyspace(prefix);
  ::tavek::SnapshotNonce snapshot = parts_.snapshots->open();
  const uint64_t seqno = snapshot.seqno();
  std::unique_ptr<StoredCells> cells;
  if (storable_key(prefix)) {
    cells = std::make_unique<TreeCells>(keyspace(kind)->tree(), std::move(snapshot), prefix, matcher.seek_key());
  } else {
    cells = std::make_unique<NoCells>();
  }
  const auto read_shared = [this, seqno](base::ByteView key) { return read_item_cell(key, seqno); };
  SecondCells seconds(model(), read_shared);
  if (kind == KeyspaceKind::Items && staging_.stages_short_items_under(base::as_chars(prefix)))
    return scan_merged_items(*cells, staging_, prefix, matcher, sink, seconds);
  return scan_merged(*cells, staging_, kind, prefix, matcher, sink, &seconds);
}

Status TavekView::write_cells(const Staging& staged, bool skip_short_items, uint64_t number) const {
  // Only item keys can be cells of short items; index keys, the most of a commit, are 14 bytes.
  auto skipped = [&](const std::string& key) {
    return skip_short_items && key.size() != kIndexKeyLength && staged.short_item_cell(key);
  };
  StoreCommits& commits = *parts_.commits;
  for (const auto& [key, cell] : staged.sets) {
    if (skipped(key)) continue;
    const base::ByteView k = base::as_bytes(key);
    commits.note_write(k, number);
    auto written = keyspace(route_keyspace(k))->insert(k, ValueEnvelope::encode(cell.value, cell.expiration));
    if (!written.ok()) return engine_error("insert", written.error());
  }
  for (const std::string& key : staged.deletes) {
    if (skipped(key)) continue;
    const base::ByteView k = base::as_bytes(key);
    commits.note_write(k, number);
    auto removed = keyspace(route_keyspace(k))->remove(k);
    if (!removed.ok()) return engine_error("delete", removed.error());
  }
  return {};
}

Status TavekView::place_short_items(const Staging& staged, uint64_t number) const {
  if (staged.short_items.empty()) return {};
  // Its reads see what is committed, this commit's writes included; its staging holds one
  // address's cells at a time.
  TavekView placing(parts_, std::nullopt, true);
  for (const auto& [full, item] : staged.short_items) {
    const auto [domain_id, pod_seed] = ItemMemoryKey::address_of(base::ByteView(full));
    if (item.cell) {
      QV_TRY_VOID(stage_item(placing, domain_id, pod_seed, item.cell->value, item.cell->expiration));
    } else {
      QV_TRY_VOID(delete_item(placing, domain_id, pod_seed));
    }
    QV_TRY_VOID(write_cells(std::exchange(placing.staging_, Staging{}), false, number));
  }
  return {};
}

}  // namespace quorvane::memory::tavek
