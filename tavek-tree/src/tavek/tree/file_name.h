// The names of the files a tree keeps in its "tables" and "blobs" folders: a file id in
// decimal. Recovery reads every listed name back through these two rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavek::tree {

// Entries a desktop file manager leaves behind (".DS_Store", and "._" + anything), which
// recovery passes over instead of refusing the folder.
bool is_foreign_file_name(std::string_view name);

// Why a name is not a decimal u64.
struct ParseIntError {
  enum class Kind : uint8_t { Empty, InvalidDigit, PosOverflow };
  Kind kind = Kind::Empty;

  // "ParseIntError { kind: InvalidDigit }".
  std::string debug() const;
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

// The id a file name stands for: decimal digits, optionally after one "+", at most 2^64 - 1.
// Error Empty for "", InvalidDigit for anything else but digits (a lone "+" included),
// PosOverflow above 2^64 - 1.
base::Result<uint64_t, ParseIntError> parse_file_id(std::string_view name);

}  // namespace tavek::tree
