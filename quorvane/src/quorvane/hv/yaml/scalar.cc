#include "quorvane/hv/yaml/scalar.h"

#include <cmath>
#include <initializer_list>

#include <fmt/format.h>

namespace quorvane::hv::yaml {

namespace {

// The implicit types of both YAML versions are recognised by the hand-written scanners below,
// one per published regular expression (quoted above each), in one pass over the text each:
// a backtracking regex engine recurses once per character and overflows the stack on long texts.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A read position in one text.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool at_any(std::string_view chars) const { return i_ < s_.size() && chars.find(s_[i_]) != std::string_view::npos; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  bool eat_any(std::string_view chars) {
    if (!at_any(chars)) return false;
    ++i_;
    return true;
  }
  // Consumes the longest run of characters that satisfy `pred`; returns its length.
  template <typename P>
  size_t eat_while(P pred) {
    const size_t start = i_;
    while (i_ < s_.size() && pred(s_[i_])) ++i_;
    return i_ - start;
  }
  // Consumes between `min` and `max` digits, as many as there are.
  bool eat_digits(size_t min, size_t max) {
    size_t n = 0;
    while (n < max && i_ < s_.size() && is_digit(s_[i_])) ++i_, ++n;
    return n >= min;
  }
  bool eat_sign() { return eat_any("+-"); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// "(:[0-5]?[0-9])+": a second digit is taken only after a first of 0 to 5, and then always (a
// digit cannot be what follows a group).
bool eat_sexagesimal_groups(Scan& c) {
  size_t groups = 0;
  while (c.eat(':')) {
    const bool low_first = c.at_any("012345");
    if (!c.eat_digits(1, 1)) return false;
    if (low_first) c.eat_digits(0, 1);
    ++groups;
  }
  return groups > 0;
}

// "[-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+ |
//  [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+" (YAML 1.1)
bool is_int_11(std::string_view s) {
  Scan c(s);
  c.eat_sign();
  auto underscore = [](auto pred) { return [pred](char ch) { return pred(ch) || ch == '_'; }; };
  if (c.eat('0')) {
    if (c.done()) return true;
    if (c.eat('b')) return c.eat_while(underscore([](char ch) { return ch == '0' || ch == '1'; })) > 0 && c.done();
    if (c.eat('x')) return c.eat_while(underscore(is_hex)) > 0 && c.done();
    return c.eat_while(underscore(is_octal)) > 0 && c.done();
  }
  if (!c.eat_any("123456789")) return false;
  c.eat_while(underscore(is_digit));
  return c.done() || (eat_sexagesimal_groups(c) && c.done());
}

// "[-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+" (YAML 1.2 core)
bool is_int_12(std::string_view s) {
  auto all = [](std::string_view t, bool (*pred)(char)) {
    for (char ch : t)
      if (!pred(ch)) return false;
    return !t.empty();
  };
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) return all(s.substr(2), s[1] == 'o' ? is_octal : is_hex);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return all(s, is_digit);
}

// "[-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)? | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*"
// (YAML 1.1; underscores also taken after the point, as common readers do)
bool is_float_11(std::string_view s) {
  auto digit_or_underscore = [](char ch) { return is_digit(ch) || ch == '_'; };
  Scan c(s);
  c.eat_sign();
  if (c.at_any("0123456789")) {
    c.eat_while(digit_or_underscore);
    Scan sexagesimal = c;
    if (eat_sexagesimal_groups(sexagesimal) && sexagesimal.eat('.')) {
      sexagesimal.eat_while(digit_or_underscore);
      if (sexagesimal.done()) return true;
    }
  }
  if (!c.eat('.')) return false;
  c.eat_while([](char ch) { return is_digit(ch) || ch == '.' || ch == '_'; });
  if (c.eat_any("eE")) return c.eat_sign() && c.eat_while(is_digit) > 0 && c.done();
  return c.done();
}

// "[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?" (YAML 1.2 core)
bool is_float_12(std::string_view s) {
  Scan c(s);
  c.eat_sign();
  if (c.eat('.')) {
    if (c.eat_while(is_digit) == 0) return false;
  } else {
    if (c.eat_while(is_digit) == 0) return false;
    if (c.eat('.')) c.eat_while(is_digit);
  }
  if (c.eat_any("eE")) {
    c.eat_sign();
    if (c.eat_while(is_digit) == 0) return false;
  }
  return c.done();
}

// "[-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)" (both versions)
bool is_inf_or_nan(std::string_view s) {
  if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return is_one_of(s, {".inf", ".Inf", ".INF"});
}

// "[0-9]{4}-[0-9]{2}-[0-9]{2} | [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}
//  (\.[0-9]*)?(([ \t]*)Z|[ \t]*[-+][0-9]{1,2}(:[0-9]{2})?)?" (YAML 1.1)
bool is_timestamp(std::string_view s) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  Scan c(s);
  if (!c.eat_digits(4, 4) || !c.eat('-') || !c.eat_digits(1, 2) || !c.eat('-') || !c.eat_digits(1, 2)) return false;
  if (c.done()) {
    // The date alone needs two-digit month and day.
    return s.size() == 10;
  }
  if (!c.eat_any("Tt") && c.eat_while(blank) == 0) return false;
  if (!c.eat_digits(1, 2) || !c.eat(':') || !c.eat_digits(2, 2) || !c.eat(':') || !c.eat_digits(2, 2)) return false;
  if (c.eat('.')) c.eat_while(is_digit);
  if (c.done()) return true;
  c.eat_while(blank);
  if (c.eat('Z')) return c.done();
  if (!c.eat_sign() || !c.eat_digits(1, 2)) return false;
  if (c.eat(':') && !c.eat_digits(2, 2)) return false;
  return c.done();
}

}  // namespace

bool plain_reads_as_non_string(std::string_view text) {
  if (text.empty()) return true;  // null in both versions
  if (is_one_of(text, {"~", "null", "Null", "NULL", "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                       "true", "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF",
                       "<<", "="}))
    return true;
  return is_int_11(text) || is_int_12(text) || is_float_11(text) || is_float_12(text) || is_inf_or_nan(text) ||
         is_timestamp(text);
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
