#include "quorvane/memory/tavek/merged_scan.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvane/memory/chunk.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/keys.h"

namespace quorvane::memory::tavek {
namespace {

using StagedIt = std::map<std::string, StagedCell, std::less<>>::const_iterator;

// The staged sets of one keyspace under one prefix that no staged deletion hides, in key order;
// with `skip_held_apart`, the cells the staging holds apart for its kept items left out too.
class StagedCursor {
 public:
  StagedCursor(const Staging& staging, KeyspaceKind keyspace, std::string_view prefix, std::string_view from,
               bool skip_held_apart = false)
      : staging_(staging),
        keyspace_(keyspace),
        prefix_(prefix),
        skip_held_apart_(skip_held_apart),
        it_(staging.sets.lower_bound(std::max(prefix, from))) {
    settle();
  }
  bool valid() const { return valid_; }
  std::string_view key() const { return it_->first; }
  const StagedCell& cell() const { return it_->second; }
  void next() {
    ++it_;
    settle();
  }

 private:
  void settle() {
    while (it_ != staging_.sets.end() && it_->first.starts_with(prefix_) && hidden(it_->first)) ++it_;
    valid_ = it_ != staging_.sets.end() && it_->first.starts_with(prefix_);
  }
  bool hidden(std::string_view key) const {
    return staging_.deleted(key) || route_keyspace(base::as_bytes(key)) != keyspace_ ||
           (skip_held_apart_ && staging_.holds_apart(key));
  }
  const Staging& staging_;
  const KeyspaceKind keyspace_;
  std::string_view prefix_;
  const bool skip_held_apart_;
  StagedIt it_;
  bool valid_ = false;
};

}  // namespace

Status scan_merged(StoredCells& stored, const Staging& staging, KeyspaceKind keyspace, base::ByteView prefix,
                   const KeyMatcher& matcher, ScanSink& sink, SecondCells* seconds) {
  const bool wants_values = sink.wants_values();
  StagedCursor staged(staging, keyspace, base::as_chars(prefix), base::as_chars(matcher.seek_key()));
  bool done = false;
  auto accept_staged = [&] {
    const StagedCell& cell = staged.cell();
    return visit_scanned_cell(matcher, sink, wants_values, base::as_bytes(staged.key()), cell.value, cell.expiration,
                              done, seconds);
  };
  while (QV_TRY(stored.next())) {
    const std::string_view key = base::as_chars(stored.key());
    for (; staged.valid() && staged.key() < key; staged.next()) {
      QV_TRY_VOID(accept_staged());
      if (done) return {};
    }
    if (staged.valid() && staged.key() == key) {
      QV_TRY_VOID(accept_staged());
      if (done) return {};
      staged.next();
      continue;
    }
    if (staging.deleted(key)) continue;
    const ValueEnvelope value = stored.value();
    QV_TRY_VOID(
        visit_scanned_cell(matcher, sink, wants_values, stored.key(), value.payload, value.expiry, done, seconds));
    if (done) return {};
  }
  for (; staged.valid(); staged.next()) {
    QV_TRY_VOID(accept_staged());
    if (done) return {};
  }
  return {};
}

namespace {

using ShortIt = std::map<FullKey, ShortItem, FullKeyOrder>::const_iterator;

// A cell the item scan hands on for a short item.
struct Presented {
  std::string_view key;
  base::ByteView value;
  int64_t expiration = 0;
};

// The staging's short items under a prefix from a seek key on, by their 10-byte key: for each
// such key in turn, the cells its kept twins are handed on as.
class ShortGroups {
 public:
  ShortGroups(const Staging& staging, std::string_view prefix, std::string_view from)
      : staging_(staging), items_(staging.short_items), prefix_(prefix), from_(from), next_(items_.lower_bound(from)) {
    find_end();
  }

  // The key the walk opens the next group at: its 10-byte key when the walk reaches that,
  // else its first item's full key; nothing past the last group.
  std::optional<std::string_view> next_key() const {
    if (next_ == items_.end()) return std::nullopt;
    return decided() ? shared_of(next_) : key_text(next_->first);
  }

  // Opens the next group, given the live cell at its 10-byte key, if the walk found one there:
  // fills `out` with the group's cells in key order. With `shared_staged` that cell is the
  // staging's (the view wrote it raw, or staged it for an item it does not keep), which the walk
  // hands on itself, and an item it holds comes as that cell; otherwise it is the store's, and
  // comes in `out` unless one of the items is handed on in its place. Returns whether the walk
  // passes over the staging's cell instead: it holds an earlier write of an item staged since at
  // its full key, which comes at the 10-byte key in its place, as over a stored cell of its.
  bool open(const std::optional<ValueEnvelope>& shared_cell, bool shared_staged, std::vector<Presented>& out) {
    out.clear();
    const bool shared_walked = decided();
    ShortIt chosen = end_;  // the item handed on at the 10-byte key
    if (shared_walked && shared_cell) {
      Result<StoredAddress> owner = decode_stored_address(shared_cell->payload);
      if (owner.ok()) {
        for (ShortIt it = next_; it != end_ && chosen == end_; ++it) {
          const auto [domain_id, pod_seed] = ItemMemoryKey::address_of(base::ByteView(it->first));
          if (domain_id == owner->domain_id && pod_seed == owner->pod_seed && kept(it)) chosen = it;
        }
      } else if (!shared_staged) {
        chosen = first_staged_shared();  // a cell that names no address, which the write replaces
      }
      if (chosen == end_ && !shared_staged) {  // another address's cell, committed
        kept_shared_.assign(shared_cell->payload.begin(), shared_cell->payload.end());
        out.push_back({shared_of(next_), kept_shared_, shared_cell->expiry});
      }
    } else if (shared_walked && !shared_staged) {
      chosen = first_staged_shared();
    }
    const bool pass_shared = shared_staged && chosen != end_ && !chosen->second.shared;
    if (chosen != end_ && live(chosen) && (!shared_staged || pass_shared))
      out.push_back({shared_of(chosen), chosen->second.cell->value, chosen->second.cell->expiration});
    for (ShortIt it = next_; it != end_; ++it) {
      if (it == chosen || !kept(it) || !live(it)) continue;
      if (!shared_walked && it->second.shared) continue;  // staged at a 10-byte key outside the walk
      out.push_back({key_text(it->first), it->second.cell->value, it->second.cell->expiration});
    }
    next_ = end_;
    find_end();
    return pass_shared;
  }

 private:
  static std::string_view shared_of(ShortIt it) { return key_text(it->first).substr(0, kItemKeyShortLength); }
  static bool live(ShortIt it) { return it->second.cell && is_live(it->second.cell->expiration); }
  // Whether the walk reaches the next group's 10-byte key.
  bool decided() const {
    const std::string_view shared = shared_of(next_);
    return shared.starts_with(prefix_) && shared >= from_;
  }
  bool kept(ShortIt it) const { return staging_.kept(it->first, it->second); }
  ShortIt first_staged_shared() const {
    for (ShortIt it = next_; it != end_; ++it)
      if (it->second.shared && kept(it) && live(it)) return it;
    return end_;
  }
  // Ends the walk at the first item past the prefix, and the group at the first of another
  // 10-byte key.
  void find_end() {
    if (next_ != items_.end() && !key_text(next_->first).starts_with(prefix_)) next_ = items_.end();
    end_ = next_;
    if (next_ == items_.end()) return;
    const std::string_view shared = shared_of(next_);
    while (end_ != items_.end() && key_text(end_->first).starts_with(shared)) ++end_;
  }

  const Staging& staging_;
  const std::map<FullKey, ShortItem, FullKeyOrder>& items_;
  std::string_view prefix_;
  std::string_view from_;
  ShortIt next_;
  ShortIt end_;
  base::Bytes kept_shared_;  // a stored 10-byte cell handed on, past the stored cursor's step
};

}  // namespace

Status scan_merged_items(StoredCells& stored, const Staging& staging, base::ByteView prefix, const KeyMatcher& matcher,
                         ScanSink& sink, SecondCells& seconds) {
  const bool wants_values = sink.wants_values();
  const std::string_view p = base::as_chars(prefix);
  const std::string_view from = std::max(p, base::as_chars(matcher.seek_key()));
  StagedCursor staged(staging, KeyspaceKind::Items, p, from, /*skip_held_apart=*/true);
  ShortGroups groups(staging, p, from);
  std::vector<Presented> presented;
  size_t at = 0;  // the next of `presented`
  std::string_view passed_shared;  // a staged 10-byte cell an item comes in place of
  bool done = false;
  auto visit = [&](std::string_view key, base::ByteView value, int64_t expiration) {
    return visit_scanned_cell(matcher, sink, wants_values, base::as_bytes(key), value, expiration, done, &seconds);
  };
  // The next key of each source, when it has one: the store, the staged sets, the presented
  // cells of the open group, the next group.
  struct Next {
    bool in = false;
    std::string_view key;
    // Whether this comes no later than `other` (which is then taken after it).
    bool by(const Next& other) const { return in && (!other.in || key <= other.key); }
    bool before(const Next& other) const { return in && (!other.in || key < other.key); }
  };
  bool stored_valid = QV_TRY(stored.next());
  while (!done) {
    Next s{stored_valid, stored_valid ? base::as_chars(stored.key()) : std::string_view()};
    Next r{staged.valid(), staged.valid() ? staged.key() : std::string_view()};
    Next pr{at < presented.size(), at < presented.size() ? presented[at].key : std::string_view()};
    Next g;
    if (const std::optional<std::string_view> group = groups.next_key()) g = {true, *group};
    if (g.by(s) && g.by(r) && g.by(pr)) {
      // The walk reached the group: its 10-byte cell, if any, decides with it: the staging's
      // when it holds that cell and does not hold it apart, else the store's.
      std::optional<ValueEnvelope> shared_cell;
      bool shared_staged = false;
      if (g.key.size() == kItemKeyShortLength && !staging.holds_apart(g.key)) {
        if (staging.deleted(g.key)) {
          shared_staged = true;
        } else if (const auto it = staging.sets.find(g.key); it != staging.sets.end()) {
          shared_staged = true;
          if (is_live(it->second.expiration)) shared_cell.emplace(ValueEnvelope{it->second.expiration, it->second.value});
        }
      }
      const bool at_shared = s.in && s.key == g.key && g.key.size() == kItemKeyShortLength;
      if (at_shared && !shared_staged) {
        if (const ValueEnvelope value = stored.value(); is_live(value.expiry)) shared_cell.emplace(value);
      }
      passed_shared = groups.open(shared_cell, shared_staged, presented) ? g.key : std::string_view();
      at = 0;
      if (at_shared) stored_valid = QV_TRY(stored.next());
      continue;
    }
    if (pr.before(s) && pr.before(r)) {
      const Presented& cell = presented[at++];
      QV_TRY_VOID(visit(cell.key, cell.value, cell.expiration));
      continue;
    }
    if (r.by(s)) {
      const bool replaces = s.in && s.key == r.key;  // the staged set is visited instead
      const StagedCell& cell = staged.cell();
      if (r.key != passed_shared) QV_TRY_VOID(visit(r.key, cell.value, cell.expiration));
      staged.next();
      if (replaces) stored_valid = QV_TRY(stored.next());
      continue;
    }
    if (!s.in) break;
    // A stored cell: not one held apart for a kept item (those come as presented), not deleted
    // by the staging.
    if (!staging.holds_apart(s.key) && !staging.deleted(s.key)) {
      const ValueEnvelope value = stored.value();
      QV_TRY_VOID(visit(s.key, value.payload, value.expiry));
    }
    stored_valid = QV_TRY(stored.next());
  }
  return {};
}

}  // namespace quorvane::memory::tavek
