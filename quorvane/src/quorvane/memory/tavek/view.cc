#include "quorvane/memory/tavek/view.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/tavek/engine_error.h"
#include "quorvane/memory/tavek/merged_scan.h"
#include "quorvane/memory/tavek/store_commits.h"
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

TavekView::TavekView(ViewParts parts, std::optional<int32_t> default_ttl_secs, bool is_mutable)
    : parts_(std::move(parts)), default_ttl_secs_(default_ttl_secs), mutable_(is_mutable) {
  // Counted in before the count is read: a commit that ends meanwhile either sees this view open
  // or is counted in what it saw (StoreCommits::open_views).
  if (mutable_) parts_.commits->open_views.fetch_add(1);
  commits_seen_ = parts_.commits->count.load();
}

TavekView::~TavekView() {
  if (mutable_) parts_.commits->open_views.fetch_sub(1);
}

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
  const bool hidden = staging_.deleted(base::as_chars(key));
  staging_.sets.insert_or_assign(std::string(base::as_chars(key)),
                                 StagedCell{effective_expiry(expires_at, default_ttl_secs_), base::Bytes(value.begin(), value.end())});
  if (!hidden) note_write(key);
  return {};
}

Status TavekView::del(const KeyMatcher& matcher) {
  if (!mutable_) return not_mutable();
  KeyRecorder live;
  QV_TRY_VOID(scan_prefix(matcher, live));
  for (std::string& key : live.keys) {
    note_write(base::as_bytes(key));
    staging_.deletes.insert(std::move(key));
  }
  return {};
}

void TavekView::note_item_cell_write(base::ByteView key) {
  if (!ItemMemoryKey::is_short_address_cell(model(), key)) return;
  const std::string_view k = base::as_chars(key);
  if (!staging_short_item_) {
    staging_.note_raw_cell(k);
  } else if (key.size() == kItemKeyShortLength) {
    rule_staged_shared_ = true;
    if (!staging_.raw_cells.empty()) staging_.shared_rule_cells.insert_or_assign(std::string(k), *staging_short_item_);
  } else if (const auto raw = staging_.raw_cells.find(k); raw != staging_.raw_cells.end()) {
    // A full key is its address's alone: the rule's write takes it back from a raw write before.
    staging_.raw_cells.erase(raw);
  }
}

void TavekView::staging_short_item(const ItemMemoryKey* address) {
  rule_staged_shared_ = false;
  if (address) {
    staging_short_item_ = address->full_array();
  } else {
    staging_short_item_.reset();
  }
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
  Status written = [&]() -> Status {
    const auto none = [](std::string_view) { return false; };
    if (commits.count.load(std::memory_order_relaxed) == commits_seen_ || staged.short_items.empty())
      return write_cells(staged, none);
    // The 10-byte keys of its short items that another commit wrote under since the view saw the
    // store, ascending. Under the others its items were placed against the store as it still is
    // there: their cells go as staged.
    std::vector<std::string_view> groups;
    std::string_view seen;
    for (const auto& [full, item] : staged.short_items) {
      const std::string_view group = key_text(full).substr(0, kItemKeyShortLength);
      if (group == seen) continue;
      seen = group;
      if (commits.last_write_under(base::as_bytes(group)) > commits_seen_) groups.push_back(group);
    }
    if (groups.empty()) return write_cells(staged, none);
    // There the rule's cells are placed afresh after the other writes, but the view's raw cells
    // go as staged, and so do the full keys of items whose write a raw write replaced: they are
    // their addresses' own, and no item is placed again for them.
    const Model m = model();
    const auto placed_afresh = [&](std::string_view key) {
      if (key.size() != kItemKeyShortLength && key.size() != kItemKeyLength) return false;
      if (!ItemMemoryKey::is_short_address_cell(m, base::as_bytes(key)) || staged.raw_cells.contains(key) ||
          !std::binary_search(groups.begin(), groups.end(), key.substr(0, kItemKeyShortLength)))
        return false;
      if (key.size() == kItemKeyShortLength) return true;
      const auto item = staged.short_items.find(key);
      return item == staged.short_items.end() || staged.fate(item->first, item->second) != ItemFate::Replaced;
    };
    QV_TRY_VOID(write_cells(staged, placed_afresh));
    return place_short_items(staged, groups);
  }();
  // Counted whatever the outcome: a failed commit may have written part of its cells.
  commits_seen_ = commits.count.fetch_add(1) + 1;
  // Another mutable view open now may have seen the store before this commit: it learns the
  // 10-byte keys this commit wrote under (its staged cells', and its items', which it may have
  // placed again), where its own items are placed again at its commit.
  if (commits.open_views.load() > 1) {
    for (const auto& [key, cell] : staged.sets) commits.note_write(base::as_bytes(key), commits_seen_);
    for (const std::string& key : staged.deletes) commits.note_write(base::as_bytes(key), commits_seen_);
    for (const auto& [full, item] : staged.short_items) commits.note_write(base::ByteView(full), commits_seen_);
  }
  return written;
}

void TavekView::note_short_item(uint64_t domain_id, uint64_t pod_seed, std::optional<base::ByteView> staged_at) {
  ShortItem& item = staging_.short_items[ItemMemoryKey{model(), domain_id, pod_seed}.full_array()];
  const uint64_t shared_write = item.shared_write;
  item = ShortItem{};
  item.write = ++staging_.writes;
  item.shared_write = std::exchange(rule_staged_shared_, false) ? item.write : shared_write;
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
  const FullKey full = address.full_array();
  const ShortItem* item = staging_.kept_item(key_text(full));
  if (!item) return std::nullopt;
  const std::optional<StagedCell>& cell = item->cell;
  if (!cell) {
    // A 10-byte cell the view wrote raw that names no address counts as the address's once its
    // deletion leaves its full key empty (quorvane/memory/item_cells.h), placed again or not.
    const std::string_view shared = key_text(full).substr(0, kItemKeyShortLength);
    if (staging_.raw_cells.contains(shared) && !staging_.deleted(shared)) {
      const auto set = staging_.sets.find(shared);
      if (set != staging_.sets.end() && is_live(set->second.expiration) && !decode_stored_address(set->second.value).ok())
        return StagedItem{base::ByteView(set->second.value)};
    }
    return StagedItem{};
  }
  if (!is_live(cell->expiration)) return StagedItem{};
  return StagedItem{base::ByteView(cell->value)};
}

Result<std::optional<base::Bytes>> TavekView::read_item_cell(base::ByteView key, uint64_t seqno) const {
  const std::string_view k = base::as_chars(key);
  if (!staging_.holds_apart(k)) {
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

template <typename Skipped>
Status TavekView::write_cells(const Staging& staged, const Skipped& skipped) const {
  for (const auto& [key, cell] : staged.sets) {
    if (skipped(key)) continue;
    const base::ByteView k = base::as_bytes(key);
    auto written = keyspace(route_keyspace(k))->insert(k, ValueEnvelope::encode(cell.value, cell.expiration));
    if (!written.ok()) return engine_error("insert", written.error());
  }
  for (const std::string& key : staged.deletes) {
    if (skipped(key)) continue;
    const base::ByteView k = base::as_bytes(key);
    auto removed = keyspace(route_keyspace(k))->remove(k);
    if (!removed.ok()) return engine_error("delete", removed.error());
  }
  return {};
}

Status TavekView::place_short_items(const Staging& staged, const std::vector<std::string_view>& groups) const {
  // Its reads see what is committed, this commit's writes included, and the view's raw deletions
  // under one 10-byte key, which hide their cells from the rule as they did in the view; its
  // staging holds one address's cells at a time.
  TavekView placing(parts_, std::nullopt, true);
  for (const std::string_view group : groups) {
    // A 10-byte cell the view wrote raw is an address's only while it holds that address's chunk:
    // to every other the rule finds it taken (one that names no address would otherwise count as
    // the address's, and be written over).
    std::optional<StoredAddress> raw_shared_owner;
    const bool raw_shared = staged.raw_cells.contains(group);
    if (const auto set = staged.sets.find(group); raw_shared && set != staged.sets.end() && is_live(set->second.expiration)) {
      if (Result<StoredAddress> owner = decode_stored_address(set->second.value); owner.ok()) raw_shared_owner = *owner;
    }
    for (auto it = staged.short_items.lower_bound(group);
         it != staged.short_items.end() && key_text(it->first).starts_with(group); ++it) {
      const FullKey& full = it->first;
      const ShortItem& item = it->second;
      if (staged.fate(full, item) == ItemFate::Replaced) continue;
      const auto [domain_id, pod_seed] = ItemMemoryKey::address_of(base::ByteView(full));
      // The view's raw cells stay as staged, but for the address's own full key written raw
      // before the item, which the item's write takes back as it did in the view.
      const auto raw = [&staged, &full, &item](std::string_view key) {
        const auto cell = staged.raw_cells.find(key);
        return cell != staged.raw_cells.end() && (key != key_text(full) || cell->second > item.write);
      };
      for (auto cell = staged.raw_cells.lower_bound(group);
           cell != staged.raw_cells.end() && cell->first.starts_with(group); ++cell) {
        if (raw(cell->first) && staged.deleted(cell->first)) placing.staging_.deletes.insert(cell->first);
      }
      if (raw_shared && !(raw_shared_owner && raw_shared_owner->domain_id == domain_id &&
                          raw_shared_owner->pod_seed == pod_seed))
        placing.staging_.deletes.emplace(group);
      if (item.cell) {
        QV_TRY_VOID(stage_item(placing, domain_id, pod_seed, item.cell->value, item.cell->expiration));
      } else {
        QV_TRY_VOID(delete_item(placing, domain_id, pod_seed));
      }
      QV_TRY_VOID(write_cells(std::exchange(placing.staging_, Staging{}), raw));
    }
  }
  return {};
}

}  // namespace quorvane::memory::tavek
