// The two hooks a GcStream offers its owner: a filter that sees value items before the stream's
// version handling and may rewrite or drop them (the compaction filter's step, in
// tavek/tree/compaction/filter.h), and an observer told about every item the stream drops.
#pragma once

#include <utility>

#include "tavek/tree/error.h"
#include "tavek/tree/value.h"

namespace tavek::tree::merge {

// What a filter made of one item.
struct FilterOutcome {
  enum class Kind : uint8_t { Keep, Replace, Destroy };
  Kind kind = Kind::Keep;
  InternalValue replacement;  // Replace: the item in its new form (same key and seqno)

  static FilterOutcome keep() { return {}; }
  static FilterOutcome replace(InternalValue v) { return {Kind::Replace, std::move(v)}; }
  static FilterOutcome destroy() { return {Kind::Destroy, {}}; }
};

// Sees every Value and Indirection item a GcStream takes, in stream order, on the stream's
// thread.
class ItemFilter {
 public:
  virtual ~ItemFilter() = default;
  // Error: ends the stream with that error.
  virtual TreeResult<FilterOutcome> apply(const InternalValue& item) = 0;
};

// Told about every outdated version a GcStream drains and every item a filter replaced or
// destroyed (the old form), on the stream's thread. Evicted tombstones are not shown.
class DroppedItemObserver {
 public:
  virtual ~DroppedItemObserver() = default;
  virtual void on_dropped(const InternalValue& item) = 0;
};

}  // namespace tavek::tree::merge
