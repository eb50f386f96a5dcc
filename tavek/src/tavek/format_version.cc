/*
 * Maps format versions to their names and marker bytes to versions; a byte outside 1 to 3 yields
 * nothing.
 */
#include "tavek/format_version.h"

namespace tavek {

std::string_view debug_name(FormatVersion v) {
  switch (v) {
    case FormatVersion::V1: return "V1";
    case FormatVersion::V2: return "V2";
    case FormatVersion::V3: return "V3";
  }
  return "?";
}

std::optional<FormatVersion> format_version_from_byte(uint8_t b) {
  if (b >= 1 && b <= 3) return FormatVersion(b);
  return std::nullopt;
}

}  // namespace tavek
