#include "quorvane/lisp/printer.h"

#include <vector>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "quorvane/lisp/reader.h"

namespace quorvane::lisp {

namespace {

constexpr std::string_view kElision = "...";

void append_atom(const LispEnv& env, const Value& v, std::string& out) {
  uint64_t h = v.stable_hash();
  if (const std::string* name = env.name_of_hash(h)) out += *name;
  else out += unnamed_atom_text(h);
}

// A list being printed: `cur` is the pair whose car comes next (car_done false) or whose cdr
// comes next (car_done true).
struct PrintedList {
  Value cur;
  bool first = true;
  bool car_done = false;
};

}  // namespace

std::string unnamed_atom_text(uint64_t hash) { return fmt::format("#{:#018x}", hash); }

std::string print_value(const LispEnv& env, const Value& v) {
  base::InterruptScope uninterrupted(nullptr);
  return print_value_interruptible(env, v).value();
}

Result<std::string> print_value_interruptible(const LispEnv& env, const Value& v) {
  std::string out;
  std::vector<PrintedList> open;
  // Prints an atom whole, or opens a list.
  auto begin = [&](const Value& x) {
    if (env.is_atom(x)) {
      append_atom(env, x, out);
    } else if (open.size() >= kMaxNesting) {
      out += kElision;
    } else {
      out += '(';
      open.push_back(PrintedList{x});
    }
  };
  begin(v);
  while (!open.empty()) {
    PrintedList& list = open.back();
    if (!list.car_done) {
      if (base::interrupt_requested()) return interrupted();
      Result<Value> a = env.car(list.cur);
      if (!a.ok()) {
        out += ')';
        open.pop_back();
        continue;
      }
      if (!list.first) out += ' ';
      list.first = false;
      list.car_done = true;
      begin(*a);  // may open a list: `list` is not used after this
      continue;
    }
    Result<Value> d = env.cdr(list.cur);
    if (d.ok() && !env.is_atom(*d)) {
      list.cur = std::move(*d);
      list.car_done = false;
      continue;
    }
    if (d.ok() && !LispEnv::lisp_eq(*d, env.constants().nil)) {
      out += " . ";
      append_atom(env, *d, out);
    }
    out += ')';
    open.pop_back();
  }
  return out;
}

}  // namespace quorvane::lisp
