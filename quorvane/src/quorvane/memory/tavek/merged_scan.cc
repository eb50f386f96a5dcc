#include "quorvane/memory/tavek/merged_scan.h"

#include <algorithm>
#include <string_view>

namespace quorvane::memory::tavek {
namespace {

using StagedIt = std::map<std::string, StagedCell, std::less<>>::const_iterator;

// The staged sets of one keyspace under one prefix that no staged deletion hides, in key order.
class StagedCursor {
 public:
  StagedCursor(const Staging& staging, KeyspaceKind keyspace, std::string_view prefix, std::string_view from)
      : staging_(staging),
        keyspace_(keyspace),
        prefix_(prefix),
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
    return staging_.deleted(key) || route_keyspace(base::as_bytes(key)) != keyspace_;
  }
  const Staging& staging_;
  const KeyspaceKind keyspace_;
  std::string_view prefix_;
  StagedIt it_;
  bool valid_ = false;
};

}  // namespace

Status scan_merged(StoredCells& stored, const Staging& staging, KeyspaceKind keyspace, base::ByteView prefix,
                   const KeyMatcher& matcher, ScanSink& sink) {
  const bool wants_values = sink.wants_values();
  StagedCursor staged(staging, keyspace, base::as_chars(prefix), base::as_chars(matcher.seek_key()));
  bool done = false;
  auto accept_staged = [&] {
    const StagedCell& cell = staged.cell();
    return visit_scanned_cell(matcher, sink, wants_values, base::as_bytes(staged.key()), cell.value, cell.expiration,
                              done);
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
    QV_TRY_VOID(visit_scanned_cell(matcher, sink, wants_values, stored.key(), value.payload, value.expiry, done));
    if (done) return {};
  }
  for (; staged.valid(); staged.next()) {
    QV_TRY_VOID(accept_staged());
    if (done) return {};
  }
  return {};
}

}  // namespace quorvane::memory::tavek
