// The evaluator: special forms, definitions and the dispatch of applications.
#include "quorvane/lisp/env.h"

namespace quorvane::lisp {

using hv::Sparkle;

namespace {

bool same(const Value& a, const Value& b) { return a.stable_hash() == b.stable_hash(); }

}  // namespace

Result<Value> LispEnv::eval(const Value& x) {
  DepthGuard guard(*this);
  if (guard.exceeded()) return recursion_depth_exceeded();
  if (is_atom(x)) return x;
  QV_TRY_VOID(expect_sparkle(x));
  Value head = QV_TRY(car(x));
  Value rest = QV_TRY(cdr(x));
  if (lisp_eq(head, c_.quote)) {
    QV_TRY_VOID(expect_sparkle(rest));
    return car(rest);
  }
  if (lisp_eq(head, c_.lambda)) return x;
  if (lisp_eq(head, c_.cond)) return eval_cond(rest);
  if (lisp_eq(head, c_.define)) return eval_define(rest);
  if (lisp_eq(head, c_.label)) return eval_label(rest);
  if (lisp_eq(head, c_.car) || lisp_eq(head, c_.cdr)) {
    bool is_car = lisp_eq(head, c_.car);
    Value v = QV_TRY(eval_one(rest));
    QV_TRY_VOID(expect_sparkle(v));
    return is_car ? car(v) : cdr(v);
  }
  if (lisp_eq(head, c_.cons)) {
    auto [a, b] = QV_TRY(eval_two(rest));
    return cons(a, b);
  }
  if (lisp_eq(head, c_.eq)) {
    auto [a, b] = QV_TRY(eval_two(rest));
    return same(a, b) ? c_.t : c_.f;
  }
  if (lisp_eq(head, c_.atom)) {
    Value v = QV_TRY(eval_one(rest));
    return is_atom(v) ? c_.t : c_.f;
  }
  return eval_application(x, head, rest);
}

Result<Value> LispEnv::eval_one(const Value& rest) {
  QV_TRY_VOID(expect_sparkle(rest));
  Value a = QV_TRY(car(rest));
  return eval(a);
}

Result<std::pair<Value, Value>> LispEnv::first_two(const Value& list) const {
  QV_TRY_VOID(expect_sparkle(list));
  Value a = QV_TRY(car(list));
  Value t = QV_TRY(cdr(list));
  QV_TRY_VOID(expect_sparkle(t));
  Value b = QV_TRY(car(t));
  return std::pair<Value, Value>(std::move(a), std::move(b));
}

Result<std::pair<Value, Value>> LispEnv::eval_two(const Value& rest) {
  auto [a, b] = QV_TRY(first_two(rest));
  Value va = QV_TRY(eval(a));
  Value vb = QV_TRY(eval(b));
  return std::pair<Value, Value>(std::move(va), std::move(vb));
}

Result<std::vector<Value>> LispEnv::eval_items(const Value& rest) {
  std::vector<Value> items = QV_TRY(list_items(rest));
  std::vector<Value> values;
  values.reserve(items.size());
  for (const Value& item : items) values.push_back(QV_TRY(eval(item)));
  return values;
}

Result<Value> LispEnv::eval_application(const Value& x, const Value& head, const Value& rest) {
  // A stored definition named by the head; any failure to find one is passed over.
  if (Result<Value> fn = lookup_definition(head); fn.ok()) {
    std::vector<Value> args = QV_TRY(eval_items(rest));
    return eval_lambda(*fn, args);
  }
  if (!is_atom(head)) {
    QV_TRY_VOID(expect_sparkle(head));
    Value hh = QV_TRY(car(head));
    if (lisp_eq(hh, c_.lambda)) {
      std::vector<Value> args = QV_TRY(eval_items(rest));
      return eval_lambda(head, args);
    }
    if (lisp_eq(hh, c_.label)) {
      Value label_args = QV_TRY(cdr(head));
      Value fn = QV_TRY(eval_label(label_args));
      Value form = QV_TRY(cons(fn, rest));
      return eval(form);
    }
  }
  Value v = QV_TRY(eval(head));
  // A head that evaluates to itself names nothing to apply: the form is its own value.
  if (same(v, head)) return x;
  Value form = QV_TRY(cons(v, rest));
  return eval(form);
}

Result<Value> LispEnv::eval_full(const Value& x) {
  Value cur = x;
  for (uint32_t pass = 0; pass < kMaxPasses; ++pass) {
    if (is_atom(cur)) return cur;
    if (cur.sparkle()) {
      // Quoted forms and lambda forms are finished values.
      Result<Value> head = car(cur);
      if (head.ok() && (lisp_eq(*head, c_.quote) || lisp_eq(*head, c_.lambda))) return cur;
    }
    Value next = QV_TRY(eval(cur));
    if (same(next, cur)) return cur;
    cur = std::move(next);
  }
  return cur;
}

Result<Value> LispEnv::eval_cond(const Value& clauses) {
  Value cur = clauses;
  while (!is_atom(cur)) {
    QV_TRY_VOID(expect_sparkle(cur));
    Value clause = QV_TRY(car(cur));
    Value more = QV_TRY(cdr(cur));
    QV_TRY_VOID(expect_sparkle(clause));
    Value test = QV_TRY(car(clause));
    Value tv = QV_TRY(eval(test));
    if (lisp_eq(tv, c_.t)) {
      Value exprs = QV_TRY(cdr(clause));
      QV_TRY_VOID(expect_sparkle(exprs));
      Value e = QV_TRY(car(exprs));
      return eval(e);
    }
    cur = std::move(more);
  }
  return c_.nil;
}

Result<Value> LispEnv::eval_define(const Value& args) {
  auto [name, body] = QV_TRY(first_two(args));  // the body is stored as written
  const std::string* text = name_of_hash(name.stable_hash());
  Sparkle id = Sparkle::from_word(model_, definitions_domain_, text ? std::string_view(*text) : "?");
  QV_TRY_VOID(store_value(memory::Chunk(pair_code(id.node->seed128(), name, body))));
  return c_.nil;
}

Result<Value> LispEnv::lookup_definition(const Value& head) const {
  const std::string* text = name_of_hash(head.stable_hash());
  if (!text) return HvError::not_found("unknown function");
  // A definition is read back as the cdr of a pair whose identity the name fixes.
  return pair_part(Sparkle::from_word(model_, definitions_domain_, *text), c_.right);
}

Result<std::vector<Value>> LispEnv::list_items(const Value& list) const {
  std::vector<Value> items;
  Value cur = list;
  while (items.size() < kMaxListItems && !is_atom(cur)) {
    items.push_back(QV_TRY(car(cur)));
    cur = QV_TRY(cdr(cur));
  }
  return items;
}

}  // namespace quorvane::lisp
