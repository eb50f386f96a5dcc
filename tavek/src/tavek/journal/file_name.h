// Journal file names: "{n}.jnl" with n a decimal unsigned 64-bit number; the first journal of a
// database is "0.jnl" and the one after n is n + 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavek::journal {

// A decimal unsigned 64-bit number: digits only, after at most one leading "+"; nothing for an
// empty text, a sign alone, a "-", any other character, or a value above 2^64 - 1.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// The number of a journal file name: the name must end in ".jnl" exactly (lower case) and what
// precedes it must parse as above. "00012.jnl" and "+12.jnl" carry 12.
std::optional<uint64_t> journal_number(std::string_view file_name);

// "{n}.jnl".
std::string journal_file_name(uint64_t n);

}  // namespace tavek::journal
