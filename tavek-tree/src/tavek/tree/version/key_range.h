// KeyRange: a pair of user keys (min, max), both inclusive. Every table has one: its smallest
// and largest user key. Keys compare as unsigned bytes, a proper prefix first.
#pragma once

#include "tavek/tree/slice.h"
#include "tavek/tree/table/table.h"

namespace tavek::tree::version {

struct KeyRange {
  Slice min;
  Slice max;

  // The table's (key#min, key#max).
  static KeyRange of(const table::Table& t) { return {t.meta().key_min, t.meta().key_max}; }

  // Whether every key of `other` lies in this range.
  bool contains(const KeyRange& other) const { return min <= other.min && other.max <= max; }

  friend bool operator==(const KeyRange&, const KeyRange&) = default;
};

}  // namespace tavek::tree::version
