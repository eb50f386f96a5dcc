// Python exceptions of the module: HvError, the panic exception, and the frame's fixed texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/status.h"
#include "quorvane_py/frame/py.h"

namespace quorvane_py {

// The HvError exception type ("quorvane_rs.PyHvError"), created once per process.
PyObject* hv_error_type();
// The panic exception type (derives from BaseException), created on first need.
PyObject* panic_type();

// Raises `err` as HvError with code, reason and message (memory, store and training paths).
[[noreturn]] void raise_hv_error(const base::HvError& err);

[[noreturn]] void raise(PyObject* type, std::string_view text);
[[noreturn]] void raise_value_error(std::string_view text);
[[noreturn]] void raise_type_error(std::string_view text);

// Raises the panic exception with `text` (a stop that reached the boundary).
void set_panic(std::string_view text);

// The qualified name of an object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* obj);
// TypeError "'<type>' object is not an instance of '<target>'" ("'None' is not ..." for None).
[[noreturn]] void raise_type_mismatch(PyObject* obj, std::string_view target);

// A base::InterruptPoll for long calls: runs the interpreter's pending signal handlers and
// returns true when one raised (its exception, KeyboardInterrupt for Ctrl-C, is left set).
bool interrupt_poll();

// Adds the note "while processing '<param>'" to the pending exception.
void add_param_note(const char* param);

}  // namespace quorvane_py
