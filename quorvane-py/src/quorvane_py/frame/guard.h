// The entry guard: every call from the interpreter into the module runs inside it.
// It turns a thrown PyErrorSet into the failure value, a stop into the panic exception and a
// failed allocation into MemoryError, so nothing but a Python exception ever crosses back.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <type_traits>

#include "base/stop.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/frame/py.h"

namespace quorvane_py {

namespace detail {
extern std::atomic<bool> g_has_pending;
void drain_pending();
// Releases the references queued by threads that did not hold the interpreter lock.
inline void enter_module() {
  if (g_has_pending.load(std::memory_order_acquire)) [[unlikely]]
    drain_pending();
}
void report_stop(const base::Stop& s);
// Writes "quorvane_rs: stopped during release: <what>" to standard error.
void report_release_failure(const char* what) noexcept;
void panic_from_unknown(const std::exception* e);
}  // namespace detail

// Queues a reference given up by a thread that does not hold the interpreter lock; it is
// released at the next entry into the module.
void defer_decref(PyObject* obj);

// Runs `f` and returns what it returns; on any failure returns `fail` with a Python error set.
template <typename R, typename F>
R guard_call(R fail, F&& f) {
  detail::enter_module();
  try {
    return f();
  } catch (const PyErrorSet&) {
  } catch (const base::Stop& s) {
    detail::report_stop(s);
    set_panic(s.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    detail::panic_from_unknown(&e);
  } catch (...) {
    detail::panic_from_unknown(nullptr);
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return fail;
}

template <typename F>
PyObject* guard(F&& f) {
  return guard_call<PyObject*>(nullptr, std::forward<F>(f));
}
template <typename F>
int guard_int(F&& f) {
  return guard_call<int>(-1, std::forward<F>(f));
}

// For object releases: a stop here cannot become an exception (the interpreter is releasing
// the object), so it is reported on standard error and the release goes on; whatever the
// failed step would have freed is leaked rather than the process ended.
template <typename F>
void guard_release(F&& f) noexcept {
  detail::enter_module();
  try {
    f();
  } catch (const std::exception& e) {
    detail::report_release_failure(e.what());
  } catch (...) {
    detail::report_release_failure("unexpected exception");
  }
}

}  // namespace quorvane_py
