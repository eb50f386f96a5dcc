/*
 * Tracks the latest commit under each 10-byte key, exactly at first and by bucket after a fold,
 * and marks a running clear.
 */
#include "quorvane/memory/tavek/store_commits.h"

#include <algorithm>

namespace quorvane::memory::tavek {

hv::Status StoreCommits::begin_clear(const TavekView& clear) {
  const std::lock_guard hold(mu);
  if (clearing != nullptr) return hv::HvError::failed_precondition("store is being cleared");
  clearing = &clear;
  return {};
}

void StoreCommits::end_clear() {
  const std::lock_guard hold(mu);
  clearing = nullptr;
}

StoreCommits::Group StoreCommits::group_of(base::ByteView key) {
  return Group{uint16_t(key[0] | key[1] << 8), base::load_le64(key.data() + 2)};
}

// The shift keeps the top 10 bits, 0 to 1023, matching kBuckets; head is left out, so keys
// differing only there share a bucket.
size_t StoreCommits::bucket_of(const Group& group) { return size_t((group.ids * 0x9E3779B97F4A7C15ull) >> 54); }

uint64_t StoreCommits::last_write_under(base::ByteView key) const {
  const Group group = group_of(key);
  const auto it = written_.find(group);
  return std::max(it == written_.end() ? 0 : it->second, folded_[bucket_of(group)]);
}

void StoreCommits::note_group_write(base::ByteView key, uint64_t number) {
  written_[group_of(key)] = number;
  if (written_.size() <= exact_groups_) return;
  for (const auto& [group, last] : written_) {
    uint64_t& bucket = folded_[bucket_of(group)];
    // Keeping the larger number means a fold never makes a write look older, whatever the map's
    // order.
    bucket = std::max(bucket, last);
  }
  written_.clear();
}

}  // namespace quorvane::memory::tavek
