// The evaluator: special forms, definitions and the dispatch of applications.
//
// The native recursion goes eval -> eval_step -> the step of a form -> eval, for the arguments
// a form evaluates itself; a form's tail position goes back to eval's loop as a Step instead.
// The functions on that path keep their frames small (the store work they call sits in frames of
// its own, gone before they recurse), since sanitizer builds grow every local several times.
#include <optional>

#include "base/interrupt.h"
#include "base/platform.h"
#include "quorvane/lisp/env.h"

namespace quorvane::lisp {

using hv::Sparkle;

namespace {

bool same(const Value& a, const Value& b) { return a.stable_hash() == b.stable_hash(); }

// Whether fewer than kStackReserve bytes of the calling thread's stack lie below the caller. The
// range is asked once per thread. A thread whose stack cannot be told, or a caller on a stack of
// the program's own (a coroutine's), is left to the bound on levels alone.
[[gnu::noinline]] bool stack_nearly_full() {
  thread_local const std::optional<base::platform::StackRange> range = base::platform::current_thread_stack();
  const uintptr_t here = uintptr_t(__builtin_frame_address(0));
  if (!range || here < range->low || here >= range->high) return false;
  return here - range->low < kStackReserve;
}

}  // namespace

Status LispEnv::Level::deepen() {
  ++levels_;
  if (++env_.depth_ > kMaxEvalDepth || stack_nearly_full()) return recursion_depth_exceeded();
  if (base::interrupt_requested()) return interrupted();
  return {};
}

Result<Value> LispEnv::eval(const Value& x) {
  Level level(*this);
  Value cur = x;
  for (;;) {
    Result<Step> step = eval_step(level, cur);
    if (!step.ok()) return std::move(step).error();
    if (!step->tail) return std::move(step->value);
    cur = std::move(step->value);
  }
}

Result<Value> LispEnv::finish(Result<Step> step) {
  if (!step.ok()) return std::move(step).error();
  if (!step->tail) return std::move(step->value);
  return eval(step->value);
}

Result<LispEnv::Step> LispEnv::eval_step(Level& level, const Value& x) {
  if (Status entered = level.deepen(); !entered.ok()) return std::move(entered).error();
  if (is_atom(x)) return Step{x, false};
  Result<std::pair<Value, Value>> form = head_and_rest(x);
  if (!form.ok()) return std::move(form).error();
  const Value& head = form->first;
  const Value& rest = form->second;
  if (lisp_eq(head, c_.quote)) return unevaluated_step(head, rest);
  if (lisp_eq(head, c_.lambda)) return Step{x, false};
  if (lisp_eq(head, c_.cond)) return cond_step(rest);
  if (lisp_eq(head, c_.define) || lisp_eq(head, c_.label)) return unevaluated_step(head, rest);
  if (lisp_eq(head, c_.car) || lisp_eq(head, c_.cdr) || lisp_eq(head, c_.atom)) return unary_step(head, rest);
  if (lisp_eq(head, c_.cons) || lisp_eq(head, c_.eq)) return binary_step(head, rest);
  return application_step(x, head, rest);
}

Result<std::pair<Value, Value>> LispEnv::head_and_rest(const Value& x) const {
  QV_TRY_VOID(expect_sparkle(x));
  Value head = QV_TRY(car(x));
  Value rest = QV_TRY(cdr(x));
  return std::pair<Value, Value>(std::move(head), std::move(rest));
}

Result<Value> LispEnv::first_of(const Value& list) const {
  QV_TRY_VOID(expect_sparkle(list));
  return car(list);
}

Result<LispEnv::Step> LispEnv::unevaluated_step(const Value& head, const Value& rest) {
  Result<Value> v = lisp_eq(head, c_.quote)    ? first_of(rest)
                    : lisp_eq(head, c_.define) ? eval_define(rest)
                                               : eval_label(rest);
  if (!v.ok()) return std::move(v).error();
  return Step{std::move(*v), false};
}

Result<LispEnv::Step> LispEnv::unary_step(const Value& head, const Value& rest) {
  Result<Value> a = first_of(rest);
  if (!a.ok()) return std::move(a).error();
  Result<Value> v = eval(*a);
  if (!v.ok()) return std::move(v).error();
  return unary_result_step(head, *v);
}

Result<LispEnv::Step> LispEnv::unary_result_step(const Value& head, const Value& v) {
  if (lisp_eq(head, c_.atom)) return Step{is_atom(v) ? c_.t : c_.f, false};
  QV_TRY_VOID(expect_sparkle(v));
  Value part = QV_TRY(lisp_eq(head, c_.car) ? car(v) : cdr(v));
  return Step{std::move(part), false};
}

Result<LispEnv::Step> LispEnv::binary_step(const Value& head, const Value& rest) {
  Result<std::pair<Value, Value>> args = first_two(rest);
  if (!args.ok()) return std::move(args).error();
  Result<Value> va = eval(args->first);
  if (!va.ok()) return std::move(va).error();
  Result<Value> vb = eval(args->second);
  if (!vb.ok()) return std::move(vb).error();
  return binary_result_step(head, *va, *vb);
}

Result<LispEnv::Step> LispEnv::binary_result_step(const Value& head, const Value& va, const Value& vb) {
  if (lisp_eq(head, c_.eq)) return Step{same(va, vb) ? c_.t : c_.f, false};
  Value pair = QV_TRY(cons(va, vb));
  return Step{std::move(pair), false};
}

Result<std::pair<Value, Value>> LispEnv::first_two(const Value& list) const {
  QV_TRY_VOID(expect_sparkle(list));
  Value a = QV_TRY(car(list));
  Value t = QV_TRY(cdr(list));
  QV_TRY_VOID(expect_sparkle(t));
  Value b = QV_TRY(car(t));
  return std::pair<Value, Value>(std::move(a), std::move(b));
}

Result<std::vector<Value>> LispEnv::eval_items(const Value& rest) {
  Result<std::vector<Value>> items = list_items(rest);
  if (!items.ok()) return std::move(items).error();
  std::vector<Value> values;
  values.reserve(items->size());
  for (const Value& item : *items) {
    Result<Value> v = eval(item);
    if (!v.ok()) return std::move(v).error();
    values.push_back(std::move(*v));
  }
  return values;
}

Result<LispEnv::Step> LispEnv::application_step(const Value& x, const Value& head, const Value& rest) {
  // A stored definition named by the head; any failure to find one is passed over.
  if (Result<Value> fn = lookup_definition(head); fn.ok()) return call_step(*fn, rest);
  if (!is_atom(head)) {
    Result<Value> hh = first_of(head);
    if (!hh.ok()) return std::move(hh).error();
    if (lisp_eq(*hh, c_.lambda)) return call_step(head, rest);
    if (lisp_eq(*hh, c_.label)) return label_step(head, rest);
  }
  Result<Value> v = eval(head);
  if (!v.ok()) return std::move(v).error();
  // A head that evaluates to itself names nothing to apply: the form is its own value.
  if (same(*v, head)) return Step{x, false};
  return rebuilt_step(*v, rest);
}

Result<LispEnv::Step> LispEnv::call_step(const Value& fn, const Value& rest) {
  Result<std::vector<Value>> args = eval_items(rest);
  if (!args.ok()) return std::move(args).error();
  return lambda_step(fn, *args);
}

Result<LispEnv::Step> LispEnv::label_step(const Value& head, const Value& rest) {
  Value label_args = QV_TRY(cdr(head));
  Value fn = QV_TRY(eval_label(label_args));
  return rebuilt_step(fn, rest);
}

Result<LispEnv::Step> LispEnv::rebuilt_step(const Value& fn, const Value& rest) {
  Value form = QV_TRY(cons(fn, rest));
  return Step{std::move(form), true};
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

Result<Value> LispEnv::eval_cond(const Value& clauses) { return finish(cond_step(clauses)); }

Result<LispEnv::Step> LispEnv::cond_step(const Value& clauses) {
  Value cur = clauses;
  while (!is_atom(cur)) {
    Result<std::pair<Value, Value>> clause_and_more = head_and_rest(cur);
    if (!clause_and_more.ok()) return std::move(clause_and_more).error();
    const Value& clause = clause_and_more->first;
    Result<Value> test = first_of(clause);
    if (!test.ok()) return std::move(test).error();
    Result<Value> tv = eval(*test);
    if (!tv.ok()) return std::move(tv).error();
    if (lisp_eq(*tv, c_.t)) return chosen_step(clause);
    cur = std::move(clause_and_more->second);
  }
  return Step{c_.nil, false};
}

Result<LispEnv::Step> LispEnv::chosen_step(const Value& clause) {
  // Only the first expression after the test is evaluated.
  Value exprs = QV_TRY(cdr(clause));
  Value e = QV_TRY(first_of(exprs));
  return Step{std::move(e), true};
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
