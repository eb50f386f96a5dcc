// The Python class `SelectorIterator` and the function `memory.lazy_selector_iter` that makes
// one: a selector's push-style selection run as a pull-style iterator. The selection runs on a
// coroutine of its own (base/coroutine.h); each pick suspends it inside its sink, and the next
// `__next__` resumes it, so Python receives (Chunk, SelectorExtra or None) pairs one at a time.
//
// Lifecycle: created (nothing run yet) -> suspended at a pick -> exhausted (the end observed by
// `__next__`, after which an error of the selection, other than Aborted, is raised once as
// HvError). A stop inside the selection reaches `__next__` as the module's panic exception.
// Releasing the iterator on its thread unwinds a suspended selection: every frame's cleanups
// run and the core selector is released. Thread-bound.
//
// Interrupts. While a step runs, the selection's asks for an interrupt (base/interrupt.h) are
// answered by `__next__` on the thread's own stack, where the interpreter's signal handlers run.
// When one raises (KeyboardInterrupt for Ctrl-C), the selection is told to stop, the iteration
// ends, and that exception is raised from this `__next__`; the picks handed out before stay
// with the caller, and later calls end the iteration.
//
// Released on another thread, the iterator is reported, its selection never resumes and is
// handed to the view's holders (quorvane/memory/view_holders.h), and it lets go of the view
// object. The selection is unwound on the view's thread at the view's next write, discard or
// release, or the release of another iterator over it; when nothing else holds the view, the
// store's lock goes back at once and the selection is kept, never unwound.
//
// The iterator keeps the view object alive and holds its own share of the core view, so
// discarding the view or leaving its `with` block does not pull the view from under a suspended
// selection; a mutable view refuses writes while one is suspended (quorvane_py/memory/view_classes.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/coroutine.h"
#include "quorvane_py/frame/pyclass.h"
#include "quorvane/memory/selector.h"
#include "quorvane/memory/view_holders.h"
#include "quorvane/proto/memory_messages.h"

namespace quorvane_py::memory::iter {

// What the selection hands the iterator: the last pick, and how the selection ended; and its
// asks for an interrupt, with their answers.
struct IterationCell {
  struct Pick {
    quorvane::proto::Chunk message;
    std::optional<quorvane::memory::SelectorExtra> extra;
  };
  std::optional<Pick> pick;                      // set by the sink, taken by __next__
  std::optional<quorvane::hv::HvError> failure;  // the selection's error, but Aborted
  base::Coroutine::Suspender* suspender = nullptr;  // the body's, set when it starts
  uint32_t asks_in_step = 0;  // the selection's asks for an interrupt since __next__ began
  bool asks = false;          // set by the selection when it suspends to have an ask answered
  bool interrupt = false;     // the answer, set by __next__ before it resumes; stays once true
};

struct SelectorIteratorContent {
  Ref view_object;  // null only once collected
  std::shared_ptr<IterationCell> cell;
  quorvane::memory::ViewHold hold;             // the selection's place among the view's holders
  std::unique_ptr<base::Coroutine> coroutine;  // null once exhausted; released first
};

struct SelectorIteratorSpec : ClassDefaults {
  using Value = SelectorIteratorContent;
  static constexpr const char* kName = "SelectorIterator";
  static constexpr bool kThreadBound = true;
  static constexpr const char* kInternalName = "quorvane_rs::memory::iter::PySelectorIterator";
  static ClassItems items();
  static int traverse(const Value& v, visitproc visit, void* arg);
  static void clear(Value& v);
  // Released on another thread, the selection goes to the view's holders, and the view
  // object goes, so that a view released with it gives its store's lock back.
  static void release_off_thread(Value& v) noexcept;
};

using PySelectorIterator = PyClass<SelectorIteratorSpec>;

// The coroutine stack of one iteration: 65,536 words (plus the guard page).
inline constexpr size_t kIterationStackBytes = 65536 * 8;

// The row of `lazy_selector_iter(view, selector)`.
PyMethodDef* lazy_selector_iter_method();

}  // namespace quorvane_py::memory::iter
