// KeyBounds: the user-key range of a range read (a lower and an upper bound, each included,
// excluded or open), and prefix_to_range, the range of every key that starts with a prefix.
#pragma once

#include "base/bytes.h"
#include "tavek/tree/bound.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/value.h"

namespace tavek::tree::read {

struct KeyBounds {
  Bound<Slice> lower;
  Bound<Slice> upper;
};

// An empty prefix: the whole tree (both bounds open). Otherwise [prefix, next): next is the
// prefix with its trailing 0xFF bytes dropped and its last other byte raised by one, excluded;
// a prefix of 0xFF bytes only has no upper bound. E.g. 61 62 -> [61 62, 61 63);
// 61 FF FF -> [61 FF FF, 62); FF FF -> [FF FF, open).
KeyBounds prefix_to_range(base::ByteView prefix);

// The same bounds over InternalKeys, for memtable cursors: versions of one key sort newest
// (highest seqno) first, so seqno 2^64 - 1 lies before every version of k and 0 after it.
// Included(k) -> Included(k, max) below, Included(k, 0) above; Excluded(k) -> Excluded(k, 0)
// below, Excluded(k, max) above; open stays open.
// Stops: "keys can be 65535 bytes in length".
Bound<InternalKey> internal_lower_bound(const Bound<Slice>& lower);
Bound<InternalKey> internal_upper_bound(const Bound<Slice>& upper);

}  // namespace tavek::tree::read
