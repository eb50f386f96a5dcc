// Per-level policies: every table-writing and table-opening choice that may differ by level
// is a short list of entries indexed by level, whose last entry also applies to every
// deeper level. A policy owns its entries; copies are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/table/filter.h"

namespace tavek::tree::table {

template <typename Entry, typename Kind>
class LevelPolicy {
 public:
  using entry_type = Entry;

  // REQUIRES: at least one entry (get stops otherwise).
  explicit LevelPolicy(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  LevelPolicy(std::initializer_list<Entry> entries) : entries_(entries) {}
  // One entry for every level.
  static LevelPolicy all(Entry entry) { return LevelPolicy(std::vector<Entry>{entry}); }

  // The entry of `level`, or the last entry for deeper levels.
  // Stops: "policy should not be empty".
  const Entry& get(size_t level) const {
    QV_CHECK(!entries_.empty(), "policy should not be empty");
    return level < entries_.size() ? entries_[level] : entries_.back();
  }
  const std::vector<Entry>& entries() const { return entries_; }

  friend bool operator==(const LevelPolicy&, const LevelPolicy&) = default;

 private:
  std::vector<Entry> entries_;
};

// A filter entry: a bloom filter sized by bits per key (tag 0) or by a target
// false-positive rate (tag 1), or no filter (tag 2; the parameter is ignored).
struct FilterPolicyEntry {
  enum Kind : uint32_t { BitsPerKey = 0, FalsePositiveRate = 1, None = 2 };
  uint32_t tag = BitsPerKey;
  float param = 10.0f;

  static FilterPolicyEntry bits_per_key(float b) { return {BitsPerKey, b}; }
  static FilterPolicyEntry false_positive_rate(float p) { return {FalsePositiveRate, p}; }
  static FilterPolicyEntry none() { return {None, 0.0f}; }
  // The bloom policy a table writer uses: no filter becomes BitsPerKey 0.0, which registers
  // no keys.
  BloomConstructionPolicy bloom_policy() const {
    if (tag == None) return BloomConstructionPolicy::bits_per_key(0.0f);
    return {tag, param};
  }
  friend bool operator==(const FilterPolicyEntry&, const FilterPolicyEntry&) = default;
};

using BlockSizePolicy = LevelPolicy<uint32_t, struct BlockSizeKind>;        // data block size in bytes
using HashRatioPolicy = LevelPolicy<float, struct HashRatioKind>;           // data block hash ratio
using RestartIntervalPolicy = LevelPolicy<uint8_t, struct RestartIntervalKind>;
using CompressionPolicy = LevelPolicy<uint8_t, struct CompressionKind>;    // 0 none, 1 LZ4
using PinningPolicy = LevelPolicy<uint8_t, struct PinningKind>;            // flag 0 or 1; also partitioning
using FilterPolicy = LevelPolicy<FilterPolicyEntry, struct FilterKind>;

// One-entry policies for all levels.
template <typename P>
P policy_all_u8(uint8_t v) { return P::all(v); }
// A one-entry byte policy holding 0: no compression, no pinning.
template <typename P>
P policy_all_zero_u8() { return P::all(0); }
inline BlockSizePolicy policy_all_u32(uint32_t block_size) { return BlockSizePolicy::all(block_size); }
inline HashRatioPolicy policy_all_f32(float hash_ratio) { return HashRatioPolicy::all(hash_ratio); }

}  // namespace tavek::tree::table
