// FormatVersion: the on-disk format versions a database folder's version marker can name.
// The byte stored for a version is its number; only V3 is written and opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavek {

enum class FormatVersion : uint8_t { V1 = 1, V2 = 2, V3 = 3 };

// "V1", "V2", "V3".
std::string_view debug_name(FormatVersion v);
// The version numbered `b`, or nothing.
std::optional<FormatVersion> format_version_from_byte(uint8_t b);

}  // namespace tavek
