// A callable's binding signature, written once as its Python text signature and read when
// compiling: "power($self, numerator, denominator=1, denominator_ls=0)".
//
// The text yields the callable's Python name, its `__text_signature__` line, the parameters
// the binder fills (named positional-or-keyword ones, a `*name` collector, keyword-only ones
// after `*` or `*name`), which of them are required (those without "=default"), and whether it
// is a method (`$self` first). A text the parser refuses, or one with more parameters than the
// binder has slots, fails to compile.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvane_py {

// A string literal usable as a template argument.
template <size_t N>
struct FixedString {
  char chars[N] = {};
  consteval FixedString(const char (&s)[N]) { std::copy_n(s, N, chars); }
  // From a text made while compiling, such as Joined<...>::value (a documentation that names
  // its class).
  consteval FixedString(const std::array<char, N>& s) { std::copy_n(s.data(), N, chars); }
  consteval FixedString() = default;
  constexpr std::string_view view() const { return {chars, N - 1}; }
  constexpr const char* c_str() const { return chars; }
  static constexpr size_t size() { return N - 1; }
};

// The most parameters (named and keyword-only) one signature may declare.
inline constexpr size_t kMaxParams = 12;
inline constexpr size_t kNoParam = SIZE_MAX;

// What a parameter takes when the call leaves it out.
enum class DefaultKind : uint8_t { kRequired, kNone, kInteger, kOther };

struct ParamInfo {
  std::string_view name;
  DefaultKind default_kind = DefaultKind::kRequired;
  int64_t default_integer = 0;  // for kInteger
  bool keyword_only = false;
};

struct SignatureInfo {
  std::string_view name;          // Python name; a constructor's is its class name
  std::string_view text;          // the whole text signature line
  bool self = false;              // "$self" first: an instance method
  bool varargs = false;           // a `*name` collector
  std::string_view varargs_name;
  size_t positional = 0;          // named positional-or-keyword parameters, first in `params`
  size_t required = 0;            // the leading positional parameters without a default
  size_t count = 0;               // positional + keyword-only
  std::array<ParamInfo, kMaxParams> params{};

  // Whether the call takes no arguments at all (bound as METH_NOARGS).
  constexpr bool takes_nothing() const { return count == 0 && !varargs; }
  constexpr bool keyword_required() const {
    for (size_t i = positional; i < count; ++i)
      if (params[i].default_kind == DefaultKind::kRequired) return true;
    return false;
  }
  constexpr size_t slot_of(std::string_view n) const {
    for (size_t i = 0; i < count; ++i)
      if (params[i].name == n) return i;
    return kNoParam;
  }
};

namespace signature_detail {

// Reaching one of these while compiling is the compile error; the name says what is wrong.
inline void signature_has_no_parenthesised_parameter_list() {}
inline void parameter_is_not_a_python_identifier() {}
inline void required_parameter_follows_an_optional_one() {}
inline void self_must_come_first() {}
inline void signature_form_not_supported() {}
inline void second_star_in_signature() {}

// string_view::find compares a pointer with null, which some sanitizer builds refuse to do
// while compiling; an index loop never does.
constexpr size_t index_of(std::string_view s, char c) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == c) return i;
  return std::string_view::npos;
}

constexpr bool is_ident_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ident(std::string_view s) {
  if (s.empty() || !is_ident_start(s[0])) return false;
  for (char c : s)
    if (!is_ident_start(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}
constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits the parameter list at top-level commas, calling `each` with every trimmed piece.
template <typename F>
constexpr void split_params(std::string_view list, F&& each) {
  if (trim(list).empty()) return;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    char c = i < list.size() ? list[i] : ',';
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      each(trim(list.substr(start, i - start)));
      start = i + 1;
    }
  }
}

constexpr bool parse_integer(std::string_view s, int64_t& out) {
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

constexpr size_t count_params(std::string_view text) {
  size_t open = index_of(text, '(');
  if (text.empty() || open == std::string_view::npos || text.back() != ')') return 0;
  size_t n = 0;
  split_params(text.substr(open + 1, text.size() - open - 2), [&](std::string_view p) {
    if (p != "$self" && p != "*" && !p.starts_with("*")) ++n;
  });
  return n;
}

}  // namespace signature_detail

consteval SignatureInfo parse_signature(std::string_view text) {
  using namespace signature_detail;
  SignatureInfo s;
  s.text = text;
  size_t open = index_of(text, '(');
  if (text.empty() || open == std::string_view::npos || text.back() != ')')
    signature_has_no_parenthesised_parameter_list();
  s.name = text.substr(0, open);
  if (!is_ident(s.name)) parameter_is_not_a_python_identifier();
  bool keyword_only = false;
  bool seen_optional = false;
  size_t index = 0;
  split_params(text.substr(open + 1, text.size() - open - 2), [&](std::string_view p) {
    size_t at = index++;
    if (p == "$self") {
      if (at != 0) self_must_come_first();
      s.self = true;
      return;
    }
    if (p == "/" || p.starts_with("**") || p.starts_with("$")) signature_form_not_supported();
    if (p.starts_with("*")) {
      if (keyword_only) second_star_in_signature();
      keyword_only = true;
      if (p != "*") {
        s.varargs = true;
        s.varargs_name = p.substr(1);
        if (!is_ident(s.varargs_name)) parameter_is_not_a_python_identifier();
      }
      return;
    }
    ParamInfo info;
    size_t eq = index_of(p, '=');
    info.name = trim(p.substr(0, eq));
    if (!is_ident(info.name)) parameter_is_not_a_python_identifier();
    info.keyword_only = keyword_only;
    if (eq != std::string_view::npos) {
      std::string_view d = trim(p.substr(eq + 1));
      if (d == "None") info.default_kind = DefaultKind::kNone;
      else if (parse_integer(d, info.default_integer)) info.default_kind = DefaultKind::kInteger;
      else info.default_kind = DefaultKind::kOther;
    }
    if (!keyword_only) {
      if (info.default_kind == DefaultKind::kRequired) {
        if (seen_optional) required_parameter_follows_an_optional_one();
        ++s.required;
      } else {
        seen_optional = true;
      }
      ++s.positional;
    }
    s.params[s.count++] = info;
  });
  return s;
}

// The parsed signature of a text, kept for the program's life.
template <FixedString S>
struct SignatureOf {
  static_assert(signature_detail::count_params(S.view()) <= kMaxParams,
                "a binding declares more parameters than the argument binder has slots");
  static constexpr SignatureInfo value = parse_signature(S.view());
};

// The Python name of the signature S, null-terminated.
template <FixedString S>
struct NameOf {
  static constexpr std::array<char, SignatureOf<S>::value.name.size() + 1> value = [] {
    std::array<char, SignatureOf<S>::value.name.size() + 1> out{};
    std::copy_n(S.chars, out.size() - 1, out.data());
    return out;
  }();
};

// `a`, `b`, ... joined into one null-terminated constant.
template <FixedString... Parts>
struct Joined {
  static constexpr size_t kSize = (Parts.size() + ... + 0);
  static constexpr std::array<char, kSize + 1> value = [] {
    std::array<char, kSize + 1> out{};
    size_t at = 0;
    ((std::copy_n(Parts.chars, Parts.size(), out.data() + at), at += Parts.size()), ...);
    return out;
  }();
};

}  // namespace quorvane_py
