/*
 * Builds journal file names and parses them back into their numbers, refusing a number that
 * overflows.
 */
#include "tavek/journal/file_name.h"

#include <fmt/format.h>

namespace tavek::journal {

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tested before the multiplication so that v cannot wrap: for d = 6 the limit is
    // 1844674407370955160, so v = 1844674407370955161 is refused, while d = 5 still fits.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> journal_number(std::string_view file_name) {
  constexpr std::string_view kExtension = ".jnl";
  if (file_name.size() < kExtension.size() || !file_name.ends_with(kExtension)) return std::nullopt;
  file_name.remove_suffix(kExtension.size());
  return parse_decimal_u64(file_name);
}

std::string journal_file_name(uint64_t n) { return fmt::format("{}.jnl", n); }

}  // namespace tavek::journal
