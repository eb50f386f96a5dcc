#include "quorvane/lisp/reader.h"

#include <optional>
#include <string>
#include <vector>

#include "quorvane/lisp/tokenizer.h"

namespace quorvane::lisp {

using hv::Sparkle;

namespace {

HvError invalid(const char* message) { return HvError::invalid_argument(message); }

// A list whose ")" has not been read yet.
struct OpenList {
  std::vector<Value> items;
  bool awaiting_tail = false;  // a "." was read: the next expression is the tail
};

Result<Value> read_symbol(LispEnv& env, std::string_view token) {
  std::string name = symbol_name(token);
  if (const Value* bound = env.symbol(name)) return *bound;
  Value value = Sparkle::from_word(env.model(), env.symbol_domain(), name);
  QV_TRY_VOID(env.bind(std::move(name), value));
  return value;
}

}  // namespace

Result<Value> parse(LispEnv& env, std::string_view text) {
  std::vector<std::string_view> tokens = tokenize(text);
  if (tokens.empty()) return invalid("empty input");
  TokenCursor cursor{tokens};
  return read_expr(env, cursor);
}

// The recursive reading of nested lists, unrolled: `open` holds the lists being read, and
// `done` an expression just finished, which belongs to the innermost of them.
Result<Value> read_expr(LispEnv& env, TokenCursor& tokens) {
  std::vector<OpenList> open;
  std::optional<Value> done;
  for (;;) {
    if (!done) {  // an expression begins
      if (tokens.empty()) return invalid("unexpected EOF");
      std::string_view t = tokens.pop();
      if (t == ")") return invalid("unexpected )");
      if (t == "(") {
        if (open.size() >= kMaxNesting) return recursion_depth_exceeded();
        open.emplace_back();
      } else {
        done = QV_TRY(read_symbol(env, t));
      }
    }
    if (done) {
      if (open.empty()) return std::move(*done);
      OpenList& list = open.back();
      if (!list.awaiting_tail) {
        list.items.push_back(std::move(*done));
        done.reset();
      } else {
        if (tokens.empty() || tokens.front() != ")") return invalid("missing ) after dotted pair");
        tokens.pop();
        Value built = QV_TRY(build_list(env, list.items, std::move(*done)));
        open.pop_back();
        done = std::move(built);
        continue;
      }
    }
    // Inside the innermost list, where an item, a "." or its ")" may come.
    if (tokens.empty()) return invalid("missing )");
    if (tokens.front() == ".") {
      tokens.pop();
      open.back().awaiting_tail = true;
    } else if (tokens.front() == ")") {
      tokens.pop();
      Value built = QV_TRY(build_list(env, open.back().items, env.constants().nil));
      open.pop_back();
      done = std::move(built);
    }
  }
}

Result<Value> build_list(LispEnv& env, std::span<const Value> items, Value tail) {
  Value acc = std::move(tail);
  for (auto it = items.rbegin(); it != items.rend(); ++it) acc = QV_TRY(env.cons(*it, acc));
  return acc;
}

}  // namespace quorvane::lisp
