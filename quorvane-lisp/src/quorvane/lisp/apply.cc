// Application by substitution: lambdas, LABEL and the substitution walk.
#include <optional>

#include "quorvane/lisp/env.h"
#include "quorvane/lisp/reader.h"

namespace quorvane::lisp {

using hv::Sparkle;

Result<Value> LispEnv::eval_lambda(const Value& fn, std::span<const Value> args) {
  return finish(lambda_step(fn, args));
}

Result<LispEnv::Step> LispEnv::lambda_step(const Value& fn, std::span<const Value> args) {
  Value cur = fn;
  // One parameter per argument: a surplus argument takes the substituted body apart as a
  // lambda form of its own.
  for (const Value& a : args) cur = QV_TRY(apply_one(cur, a));
  if (!is_atom(cur)) {
    // A lambda form still waiting for parameters is a value.
    Result<Value> head = car(cur);
    if (head.ok() && lisp_eq(*head, c_.lambda)) return Step{std::move(cur), false};
  }
  return Step{std::move(cur), true};
}

Result<Value> LispEnv::apply_one(const Value& fn, const Value& arg) {
  QV_TRY_VOID(expect_sparkle(fn));
  Value r1 = QV_TRY(cdr(fn));
  QV_TRY_VOID(expect_sparkle(r1));
  Value params = QV_TRY(car(r1));
  Value r2 = QV_TRY(cdr(r1));
  QV_TRY_VOID(expect_sparkle(r2));
  Value body = QV_TRY(car(r2));
  QV_TRY_VOID(expect_sparkle(params));
  Value p = QV_TRY(car(params));
  Value prest = QV_TRY(cdr(params));
  Value body2 = QV_TRY(substitute(body, p, arg));
  if (is_atom(prest) && lisp_eq(prest, c_.nil)) return body2;
  Value l3 = QV_TRY(cons(body2, c_.nil));
  Value l2 = QV_TRY(cons(prest, l3));
  return cons(c_.lambda, l2);
}

Result<Value> LispEnv::eval_label(const Value& args) {
  auto [name, fn] = QV_TRY(first_two(args));
  Value l3 = QV_TRY(cons(fn, c_.nil));
  Value l2 = QV_TRY(cons(name, l3));
  Value form = QV_TRY(cons(c_.label, l2));
  return substitute(fn, name, form);
}

// Recurses into the cars only; the cdr spine is walked in a loop, in the order a recursion
// over car and cdr would take: every car substituted first to last, then the pairs rebuilt
// from the last to the first.
Result<Value> LispEnv::substitute(const Value& e, const Value& name, const Value& r) {
  Level level(*this);
  QV_TRY_VOID(level.deepen());
  const uint64_t name_hash = name.stable_hash();
  std::vector<Value> heads;
  std::optional<Value> tail;
  Value cur = e;
  while (!tail) {
    if (cur.stable_hash() == name_hash) {
      tail = r;
    } else if (is_atom(cur)) {
      tail = std::move(cur);
    } else {
      Result<std::optional<std::pair<Value, Value>>> parts = substitution_parts(cur, name);
      if (!parts.ok()) return std::move(parts).error();
      if (!*parts) {
        tail = std::move(cur);
        break;
      }
      Result<Value> head = substitute((*parts)->first, name, r);
      if (!head.ok()) return std::move(head).error();
      heads.push_back(std::move(*head));
      cur = std::move((*parts)->second);
    }
  }
  return build_list(*this, heads, std::move(*tail));
}

Result<std::optional<std::pair<Value, Value>>> LispEnv::substitution_parts(const Value& p, const Value& name) const {
  using Parts = std::optional<std::pair<Value, Value>>;
  QV_TRY_VOID(expect_sparkle(p));
  Value h = QV_TRY(car(p));
  Value t = QV_TRY(cdr(p));
  // An inner lambda whose parameters include the name shadows it.
  if (lisp_eq(h, c_.lambda) && !is_atom(t)) {
    QV_TRY_VOID(expect_sparkle(t));
    Value params = QV_TRY(car(t));
    if (is_member(name, params)) return Parts();
  }
  return Parts(std::pair<Value, Value>(std::move(h), std::move(t)));
}

bool LispEnv::is_member(const Value& x, const Value& list) const {
  const uint64_t x_hash = x.stable_hash();
  Value cur = list;
  while (!is_atom(cur)) {
    Result<Value> h = car(cur);
    if (!h.ok()) return false;
    if (h->stable_hash() == x_hash) return true;
    Result<Value> t = cdr(cur);
    if (!t.ok()) return false;
    cur = std::move(*t);
  }
  return cur.stable_hash() == x_hash;
}

}  // namespace quorvane::lisp
