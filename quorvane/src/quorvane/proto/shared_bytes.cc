/*
 * Both ways of building leave the pointer null for empty input, so an empty value owns no
 * allocation.
 */
#include "quorvane/proto/shared_bytes.h"

#include <algorithm>

namespace quorvane::proto {

SharedBytes::SharedBytes(base::Bytes bytes) {
  if (!bytes.empty()) buf_ = std::make_shared<const base::Bytes>(std::move(bytes));
}

SharedBytes SharedBytes::copy_of(base::ByteView b) {
  SharedBytes s;
  if (!b.empty()) s.buf_ = std::make_shared<const base::Bytes>(b.begin(), b.end());
  return s;
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
  // Copies share one pointer and empty values are both null, so neither case reads any bytes.
  if (a.buf_ == b.buf_) return true;
  base::ByteView x = a.view(), y = b.view();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace quorvane::proto
