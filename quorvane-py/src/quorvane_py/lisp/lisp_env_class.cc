/*
 * Turns S-expression text into printed results for Python by parsing it in an environment,
 * evaluating it not at all, once or until it is stable, and printing the value. The three text
 * methods differ only in the Evaluation they hand to read_eval_print, and each holds a mutable
 * borrow of the environment for the whole call. Core errors come back as Result values and become
 * Python exceptions in one place, raise_failure, which lets an exception already set by a signal
 * handler win. The constructor picks between a store at a path and one in memory.
 */
#include "quorvane_py/lisp/lisp_env_class.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "quorvane/hv/model.h"
#include "quorvane/lisp/printer.h"
#include "quorvane/lisp/reader.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/errors.h"

namespace quorvane_py::lisp {

namespace core = quorvane::lisp;

namespace {

// Says what happens between parsing and printing: nothing, one env.eval, or env.eval_full.
enum class Evaluation { kNone, kOnce, kFull };

// ValueError with `prefix` and the error record's text form; but an exception that the
// interpreter's signal handlers raised meanwhile (Ctrl-C's KeyboardInterrupt, which is why the
// step failed) is raised instead.
[[noreturn]] void raise_failure(const char* prefix, const core::HvError& err) {
  // This test has to come before the ValueError is built, or the new exception would take the
  // place of the pending KeyboardInterrupt.
  if (PyErr_Occurred()) throw_error_set();
  raise_value_error(prefix + err.to_string());
}

// Reads `expr`, evaluates it as asked, and returns the printed result.
PyObject* read_eval_print(core::LispEnv& env, std::string_view expr, Evaluation evaluation) {
  // Between evaluation levels, store writes and printed items the interpreter's signal handlers
  // run; one that raises ends the call with its exception, every write before it kept.
  base::InterruptScope interrupts(interrupt_poll);
  // Parsing already works on the environment, so the interrupt scope above has to be in place
  // first.
  core::Result<core::Value> value = core::parse(env, expr);
  if (!value.ok()) raise_failure("parse error: ", value.error());
  // From here on, result is what gets printed: the parsed value, unless an evaluation below
  // replaces it. That lets one printing step serve all three modes.
  core::Value result = *value;
  if (evaluation != Evaluation::kNone) {
    // Anything that is not kOnce runs eval_full here, so a further enumerator would need its own
    // branch.
    core::Result<core::Value> evaluated = evaluation == Evaluation::kOnce ? env.eval(result) : env.eval_full(result);
    if (!evaluated.ok()) raise_failure("eval error: ", evaluated.error());
    result = *evaluated;
  }
  core::Result<std::string> text = core::print_value_interruptible(env, result);
  if (!text.ok()) raise_failure("", text.error());  // only an interrupt, its exception set
  return new_text(*text);
}

// The number is turned into a Model before any store is opened, so a model of 9 raises "unknown
// model: 9" and leaves the path untouched. Only an absent path selects the in-memory store; an
// empty string still counts as a path and goes to open.
PyObject* lisp_env_new(PyTypeObject* t, const Args<"LispEnv(model=1, path=None, namespace=None)">& a) {
  int32_t model_number = a.get<int32_t>("model");
  std::optional<std::string_view> path = a.get_opt<std::string_view>("path");
  std::string_view ns = a.get_opt<std::string_view>("namespace").value_or("default");
  std::optional<quorvane::hv::Model> model = quorvane::hv::model_from_i32(model_number);
  if (!model) raise_value_error("unknown model: " + std::to_string(model_number));
  core::Result<core::LispEnv> env =
      path ? core::LispEnv::open(*path, *model, ns) : core::LispEnv::in_memory(*model, ns);
  if (!env.ok()) raise_value_error(env.error().to_string());
  return PyLispEnv::create_of_type(t, std::move(env).value());
}

// The borrow lasts until the result string is built. A signal handler that runs during the
// evaluation and calls this same object is therefore refused.
PyObject* lisp_env_eval(PyObject* self, const Args<"eval($self, expr)">& a) {
  auto env = PyLispEnv::borrow_mut(self);
  return read_eval_print(*env, a.get<std::string_view>("expr"), Evaluation::kOnce);
}

PyObject* lisp_env_eval_full(PyObject* self, const Args<"eval_full($self, expr)">& a) {
  auto env = PyLispEnv::borrow_mut(self);
  return read_eval_print(*env, a.get<std::string_view>("expr"), Evaluation::kFull);
}

// With no evaluation step, the only failures left are a parse error and an interrupt.
PyObject* lisp_env_parse_display(PyObject* self, const Args<"parse_display($self, expr)">& a) {
  auto env = PyLispEnv::borrow_mut(self);
  return read_eval_print(*env, a.get<std::string_view>("expr"), Evaluation::kNone);
}

// A shared borrow is enough, as nothing changes. The number comes from the environment itself, not
// from a copy of the constructor's argument.
PyObject* lisp_env_model(PyObject* self, const Args<"model($self)">&) {
  return new_int(quorvane::hv::model_code(PyLispEnv::borrow(self)->model()));
}

// CPython reads such a table up to its end row, so new rows go before kMethodsEnd.
PyMethodDef kLispEnvMethods[] = {
    PyLispEnv::def<lisp_env_eval,
                   "Evaluate a LISP expression string once and pretty-print the result.\n\n"
                   "Parses the input, evaluates it once, and renders the result.\n\n"
                   "Args:\n"
                   "    expr (str): An S-expression to evaluate.\n\n"
                   "Returns:\n"
                   "    str: pretty-printed result.\n\n"
                   "Raises:\n"
                   "    ValueError: on parse or evaluation failure.\n\n"
                   "Examples:\n"
                   "    >>> env = LispEnv()\n"
                   "    >>> env.eval(\"(CAR (QUOTE (A B C)))\")\n"
                   "    'A'">(),
    PyLispEnv::def<lisp_env_eval_full,
                   "Evaluate a LISP expression repeatedly until it stabilizes.\n\n"
                   "Useful for expressions that require multiple evaluation passes\n"
                   "(e.g. recursive ``LABEL``-based functions).\n\n"
                   "Args:\n"
                   "    expr (str): An S-expression to evaluate to a fixed point.\n\n"
                   "Returns:\n"
                   "    str: pretty-printed final result.\n\n"
                   "Raises:\n"
                   "    ValueError: on parse or evaluation failure.">(),
    PyLispEnv::def<lisp_env_parse_display,
                   "Parse and pretty-print an S-expression without evaluating it.\n\n"
                   "Args:\n"
                   "    expr (str): An S-expression to parse.\n\n"
                   "Returns:\n"
                   "    str: the parsed structure rendered as a string.\n\n"
                   "Raises:\n"
                   "    ValueError: on parse failure.">(),
    PyLispEnv::def<lisp_env_model,
                   "Return the model constant for this environment.\n\n"
                   "Returns:\n"
                   "    int: a ``hv.MODEL_*`` constant.">(),
    kMethodsEnd,
};

}  // namespace

ClassItems LispEnvSpec::items() {
  return {.doc = "VSA-based LISP interpreter environment.\n\n"
                 "Every data structure is a hypervector; every operation is VSA algebra.",
          .constructor = PyLispEnv::constructor<lisp_env_new>(),
          .methods = kLispEnvMethods};
}

}  // namespace quorvane_py::lisp
