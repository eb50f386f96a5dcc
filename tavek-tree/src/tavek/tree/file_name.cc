/*
 * Reads file names back into ids and recognises the entries to pass over. Parsing does not insist
 * on one canonical spelling: "7", "+7" and "007" all give 7.
 */
#include "tavek/tree/file_name.h"

namespace tavek::tree {

bool is_foreign_file_name(std::string_view name) {
  return name == ".DS_Store" || (name.size() > 1 && name.starts_with("._"));
}

std::string ParseIntError::debug() const {
  // Indexed by the enum's value, so the order must match Kind.
  const char* names[] = {"Empty", "InvalidDigit", "PosOverflow"};
  return std::string("ParseIntError { kind: ") + names[size_t(kind)] + " }";
}

base::Result<uint64_t, ParseIntError> parse_file_id(std::string_view name) {
  using K = ParseIntError::Kind;
  if (name.empty()) return ParseIntError{K::Empty};
  if (name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return ParseIntError{K::InvalidDigit};
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return ParseIntError{K::InvalidDigit};
    const uint64_t digit = uint64_t(c - '0');
    // Tested before multiplying, so v never wraps: with v at 1844674407370955161, a digit 5 gives
    // exactly 2^64 - 1 and a digit 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return ParseIntError{K::PosOverflow};
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace tavek::tree
