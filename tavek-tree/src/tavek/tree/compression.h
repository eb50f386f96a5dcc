// CompressionType: how a block or blob payload is stored. One byte: 0 None, 1 Lz4 (the LZ4
// block format without a size prefix).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavek::tree {

enum class CompressionType : uint8_t { None = 0, Lz4 = 1 };

// "None" or "Lz4".
std::string_view debug_name(CompressionType c);
// The type stored as `b`, or nothing for a byte that names none.
std::optional<CompressionType> compression_from_byte(uint8_t b);

}  // namespace tavek::tree
