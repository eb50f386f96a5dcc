// TreeType: what kind of tree a folder holds, one byte stored in every version file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavek::tree::version {

enum class TreeType : uint8_t { Standard = 0, Blob = 1 };

// "Standard", "Blob".
inline std::string_view debug_name(TreeType t) { return t == TreeType::Blob ? "Blob" : "Standard"; }
// The type stored as `b`, or nothing.
inline std::optional<TreeType> tree_type_from_byte(uint8_t b) {
  if (b > 1) return std::nullopt;
  return TreeType(b);
}

}  // namespace tavek::tree::version
