// FilterStream: the stage that passes only the items a predicate keeps, from either end or both
// mixed (see tavek/tree/item_stream.h); errors and the end always pass. The range read stacks
// one over the MVCC stream to hide deletions, and, at a snapshot, one under it per source to
// hide versions written after the snapshot.
#pragma once

#include <cstdint>
#include <utility>

#include "tavek/tree/item_stream.h"

namespace tavek::tree::read {

template <ForwardItemStream S, typename Keep>
class FilterStream {
 public:
  explicit FilterStream(S source, Keep keep = {}) : source_(std::move(source)), keep_(std::move(keep)) {}

  ItemStep next() {
    for (;;) {
      ItemStep s = source_.next();
      if (!s.ok() || !*s || keep_(**s)) return s;
    }
  }
  ItemStep next_back()
    requires ItemStream<S>
  {
    for (;;) {
      ItemStep s = source_.next_back();
      if (!s.ok() || !*s || keep_(**s)) return s;
    }
  }

 private:
  S source_;
  Keep keep_;
};

// Keeps values and indirections: a key whose newest version is a deletion reads as absent.
struct SkipDeletions {
  bool operator()(const InternalValue& v) const { return !v.is_tombstone(); }
};

// Keeps the versions a read at `seqno` may see: those written below it.
struct VisibleAt {
  uint64_t seqno;
  bool operator()(const InternalValue& v) const { return seqno_visible(v.seqno(), seqno); }
};

}  // namespace tavek::tree::read
