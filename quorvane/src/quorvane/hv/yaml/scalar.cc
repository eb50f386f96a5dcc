#include "quorvane/hv/yaml/scalar.h"

#include <cmath>
#include <regex>

#include <fmt/format.h>

namespace quorvane::hv::yaml {

namespace {

// The implicit types of both YAML versions, as their published regular expressions. A text
// that matches any of them must be quoted.
const char* const kNonStringPatterns[] = {
    // null and bool (YAML 1.1; the 1.2 core words are a subset)
    "~|null|Null|NULL",
    "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF",
    // int, YAML 1.1: binary, octal, decimal, hexadecimal, sexagesimal
    "[-+]?0b[01_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+",
    // int, YAML 1.2 core
    "[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+",
    // float, YAML 1.1
    "[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*",
    // float, YAML 1.2 core
    "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?",
    // infinity and not-a-number, both versions
    "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)",
    // timestamp, YAML 1.1
    "[0-9]{4}-[0-9]{2}-[0-9]{2}|"
    "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
    "([ \\t]*Z|[ \\t]*[-+][0-9]{1,2}(:[0-9]{2})?)?",
    // merge and value keys, YAML 1.1
    "<<|=",
};

const std::regex& non_string_regex() {
  static const std::regex re = [] {
    std::string all;
    for (const char* p : kNonStringPatterns) {
      if (!all.empty()) all += '|';
      all += "(?:";
      all += p;
      all += ')';
    }
    return std::regex(all, std::regex::ECMAScript | std::regex::optimize | std::regex::nosubs);
  }();
  return re;
}

// Every pattern above starts with one of these characters.
bool may_be_non_string(char c) {
  switch (c) {
    case '+': case '-': case '.': case '~': case '<': case '=':
    case 'y': case 'Y': case 'n': case 'N': case 't': case 'T': case 'f': case 'F': case 'o': case 'O':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

}  // namespace

bool plain_reads_as_non_string(std::string_view text) {
  if (text.empty()) return true;  // null in both versions
  if (!may_be_non_string(text.front())) return false;
  return std::regex_match(text.begin(), text.end(), non_string_regex());
}

std::string float_text(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", value);  // shortest round-trip form
  const size_t exp = s.find('e');
  const std::string_view mantissa = std::string_view(s).substr(0, exp);
  if (mantissa.find('.') == std::string_view::npos) s.insert(exp == std::string::npos ? s.size() : exp, ".0");
  return s;
}

}  // namespace quorvane::hv::yaml
