/*
 * Converts between the compression type and its stored form: reading the byte back is strict, so
 * an unknown value yields nothing, never a default.
 */
#include "tavek/tree/compression.h"

namespace tavek::tree {

std::string_view debug_name(CompressionType c) { return c == CompressionType::Lz4 ? "Lz4" : "None"; }

std::optional<CompressionType> compression_from_byte(uint8_t b) {
  if (b == 0) return CompressionType::None;
  if (b == 1) return CompressionType::Lz4;
  return std::nullopt;
}

}  // namespace tavek::tree
