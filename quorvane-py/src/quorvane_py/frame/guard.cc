/*
 * Holds the queue of references given up without the interpreter lock, and the reporting half of
 * the entry guard. The flag lets each entry skip the mutex when nothing is queued.
 */
#include "quorvane_py/frame/guard.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/platform.h"

namespace quorvane_py {

namespace {
std::mutex g_pending_mu;
std::vector<PyObject*> g_pending;
}  // namespace

namespace detail {
std::atomic<bool> g_has_pending{false};

void drain_pending() {
  std::vector<PyObject*> items;
  {
    std::lock_guard lock(g_pending_mu);
    items.swap(g_pending);
    detail::g_has_pending.store(false, std::memory_order_relaxed);
  }
  // Runs after the mutex is released: a decref can run destructors that call defer_decref, which
  // would deadlock on it.
  for (PyObject* o : items) Py_DECREF(o);
}
}  // namespace detail

void defer_decref(PyObject* obj) {
  std::lock_guard lock(g_pending_mu);
  g_pending.push_back(obj);
  detail::g_has_pending.store(true, std::memory_order_release);
}

namespace detail {

void report_stop(const base::Stop& s) {
  std::string line = fmt::format("quorvane_rs: stopped: {}\n", s.what());
  std::fputs(line.c_str(), stderr);
}

void report_release_failure(const char* what) noexcept {
  // Prints directly, without building a string, because a failed allocation would end the process
  // in a noexcept function.
  std::fprintf(stderr, "quorvane_rs: stopped during release: %s\n", what);
}

void panic_from_unknown(const std::exception* e) {
  std::string text = e ? fmt::format("unexpected exception: {}", e->what()) : "unexpected exception";
  std::fputs(fmt::format("quorvane_rs: stopped: {}\n", text).c_str(), stderr);
  set_panic(text);
}

}  // namespace detail
}  // namespace quorvane_py
