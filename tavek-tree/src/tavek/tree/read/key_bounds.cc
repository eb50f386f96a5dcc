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
  base::Bytes next(prefix.begin(), prefix.begin() + std::ptrdiff_t(len));
  ++next.back();
  return Bound<Slice>::excluded(Slice(base::ByteView(next)));
}

}  // namespace

KeyBounds prefix_to_range(base::ByteView prefix) {
  if (prefix.empty()) return {Bound<Slice>::unbounded(), Bound<Slice>::unbounded()};
  return {Bound<Slice>::included(Slice(prefix)), prefix_upper_bound(prefix)};
}

}  // namespace tavek::tree::read
