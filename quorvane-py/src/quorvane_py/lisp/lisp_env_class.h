// The Python class `LispEnv` of the submodule `lisp`: one Lisp environment (quorvane/lisp/env.h)
// with its store, offering evaluation of S-expression text once or to a fixed point, and the
// display of parsed text. Not bound to a thread.
//
// Every failure is a ValueError: "parse error: " or "eval error: " followed by the error
// record's text form, the text form alone for a failed construction, "unknown model: <n>" for
// a model outside 1 to 5. A stop (models 4 and 5 over an in-process store have no keys) is the
// module's panic exception. The object admits one call at a time ("Already borrowed").
// Between evaluation levels, store writes and printed list items the interpreter's signal
// handlers run: an exception one raises (Ctrl-C's KeyboardInterrupt) ends the call, the writes
// before it kept and the environment ready for the next call.
#pragma once

#include "quorvane/lisp/env.h"
#include "quorvane_py/frame/pyclass.h"

namespace quorvane_py::lisp {

struct LispEnvSpec : ClassDefaults {
  using Value = quorvane::lisp::LispEnv;
  static constexpr const char* kName = "LispEnv";
  static ClassItems items();
};

using PyLispEnv = PyClass<LispEnvSpec>;

}  // namespace quorvane_py::lisp
