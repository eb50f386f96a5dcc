// Sets of code points as sorted tables of inclusive ranges, the form of the generated Unicode
// property tables.
#pragma once

#include <algorithm>
#include <iterator>
#include <span>

namespace base {

struct CodeRange {
  char32_t lo, hi;
};

// Whether `c` lies in one of the ranges. REQUIRES: `table` is sorted and its ranges disjoint.
inline bool in_code_ranges(std::span<const CodeRange> table, char32_t c) {
  auto it = std::upper_bound(table.begin(), table.end(), c, [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != table.begin() && c <= std::prev(it)->hi;
}

}  // namespace base
