// Scalar forms of the YAML text: which texts may stand unquoted, and how doubles are written,
// so that every scalar reads back as the type it was written as under YAML 1.1 and 1.2 alike.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::hv::yaml {

// True when `text`, written as a plain scalar, would read back as something other than a
// string under the YAML 1.1 type repository or the YAML 1.2 core schema: empty text and the
// null words, booleans (1.1's y/yes/on/off included), integers (decimal, octal, hexadecimal,
// binary, sexagesimal, with 1.1's underscores), floats (".inf", ".nan", exponents), 1.1's
// timestamps and the merge and value keys "<<" and "=". Such a text must be quoted.
bool plain_reads_as_non_string(std::string_view text);

// The shortest decimal text that reads back as the same double, always with a '.' in the
// mantissa ("1.0", "0.5", "1.0e+300", "-0.0"), so that it reads as a float in YAML 1.1 as well;
// ".nan", ".inf" and "-.inf" for the non-finite values.
std::string float_text(double value);

}  // namespace quorvane::hv::yaml
