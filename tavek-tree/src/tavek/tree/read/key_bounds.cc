/*
 * Turns a key prefix into a range of user keys, and user-key bounds into bounds over versioned
 * keys by choosing the seqno that puts all versions of the bound's key on the right side.
 */
#include "tavek/tree/read/key_bounds.h"

#include "base/stop.h"

namespace tavek::tree::read {

namespace {

// The first key above every key that starts with `prefix`, excluded; open when there is none.
Bound<Slice> prefix_upper_bound(base::ByteView prefix) {
  QV_CHECK(!prefix.empty(), "prefix may not be empty");
  size_t len = prefix.size();
  while (len > 0 && prefix[len - 1] == 0xFF) --len;
  if (len == 0) return Bound<Slice>::unbounded();
  // The last byte kept is below 0xFF, so raising it cannot wrap: 61 7F FF is cut to 61 7F and
  // becomes 61 80.
  base::Bytes next(prefix.begin(), prefix.begin() + std::ptrdiff_t(len));
  ++next.back();
  // The Slice copies the bytes, so the bound does not depend on `next`, which is destroyed on
  // return.
  return Bound<Slice>::excluded(Slice(base::ByteView(next)));
}

}  // namespace

KeyBounds prefix_to_range(base::ByteView prefix) {
  if (prefix.empty()) return {Bound<Slice>::unbounded(), Bound<Slice>::unbounded()};
  return {Bound<Slice>::included(Slice(prefix)), prefix_upper_bound(prefix)};
}

Bound<InternalKey> internal_lower_bound(const Bound<Slice>& lower) {
  switch (lower.kind) {
    case Bound<Slice>::Kind::Included:
      return Bound<InternalKey>::included(InternalKey(lower.value, UINT64_MAX, ValueType::Tombstone));
    case Bound<Slice>::Kind::Excluded:
      return Bound<InternalKey>::excluded(InternalKey(lower.value, 0, ValueType::Tombstone));
    case Bound<Slice>::Kind::Unbounded: break;
  }
  return Bound<InternalKey>::unbounded();
}

Bound<InternalKey> internal_upper_bound(const Bound<Slice>& upper) {
  switch (upper.kind) {
    case Bound<Slice>::Kind::Included:
      return Bound<InternalKey>::included(InternalKey(upper.value, 0, ValueType::Value));
    case Bound<Slice>::Kind::Excluded:
      // Stops before even the newest possible version of the key: with an excluded 62, versions of
      // 61 stay in and those of 62 stay out.
      return Bound<InternalKey>::excluded(InternalKey(upper.value, UINT64_MAX, ValueType::Value));
    case Bound<Slice>::Kind::Unbounded: break;
  }
  return Bound<InternalKey>::unbounded();
}

}  // namespace tavek::tree::read
