#include "quorvane_py/memory/iter/selector_iterator.h"

#include <utility>

#include "base/interrupt.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/memory/chunk_class.h"
#include "quorvane_py/memory/iter/selector_extra_class.h"
#include "quorvane_py/memory/selector_classes.h"
#include "quorvane_py/memory/store_helpers.h"
#include "quorvane_py/memory/view_classes.h"

namespace quorvane_py::memory::iter {

namespace {

namespace core = quorvane::memory;
using base::Coroutine;

// Counts a selection as suspended over a mutable view for as long as it runs; the count drops
// when the selection ends or is unwound.
class SuspendedScanMark {
 public:
  explicit SuspendedScanMark(std::shared_ptr<int> count) : count_(std::move(count)) {
    if (count_) ++*count_;
  }
  ~SuspendedScanMark() {
    if (count_) --*count_;
  }
  SuspendedScanMark(const SuspendedScanMark&) = delete;
  SuspendedScanMark& operator=(const SuspendedScanMark&) = delete;

 private:
  std::shared_ptr<int> count_;
};

// The coroutine's body: the selection, whose sink hands each pick over and suspends.
Coroutine::Body selection(std::shared_ptr<const core::Selector> selector,
                          std::shared_ptr<const core::SubstrateView> view, std::shared_ptr<IterationCell> cell,
                          std::shared_ptr<int> suspended_scans) {
  return [selector = std::move(selector), view = std::move(view), cell = std::move(cell),
          suspended_scans = std::move(suspended_scans)](Coroutine::Suspender& s) {
    SuspendedScanMark mark(suspended_scans);
    cell->suspender = &s;
    core::Status status = selector->select(
        *view, [&](const core::Chunk& chunk, const std::optional<core::SelectorExtra>& extra) -> core::Status {
          cell->pick = IterationCell::Pick{QV_TRY(chunk.to_checked_proto()), extra};
          s.suspend();
          return {};
        });
    if (!status.ok() && status.error().code != base::StatusCode::Aborted) cell->failure = std::move(status.error());
  };
}

PyObject* lazy_selector_iter(PyObject*, const Args<"lazy_selector_iter(view, selector)">& a) {
  std::shared_ptr<const core::Selector> selector;
  {
    auto bound = PySelector::borrow_mut_arg(a.arg("selector"));
    selector = take_selector(*bound);
  }
  std::shared_ptr<const core::SubstrateView> view;
  std::shared_ptr<int> suspended_scans;
  core::ViewHold hold;
  {
    AnyViewBorrow borrowed = borrow_any_view(a["view"]);
    view = borrowed.share();
    suspended_scans = borrowed.suspended_scans();
    hold = borrowed.another_hold();
  }
  auto cell = std::make_shared<IterationCell>();
  auto coroutine = std::make_unique<Coroutine>(
      kIterationStackBytes, selection(std::move(selector), std::move(view), cell, std::move(suspended_scans)));
  return PySelectorIterator::create({Ref::borrow(a["view"]), std::move(cell), std::move(hold), std::move(coroutine)});
}

// The iteration whose step runs on this thread now. Steps nest only through a signal handler
// that runs another iterator's step while this one's ask is answered, outside this one's step.
thread_local IterationCell* t_stepping = nullptr;

// The asks of one step answered no on the coroutine before one goes out to the signal handlers:
// a step of a few asks (a pick of a short selection) returns to the interpreter, which runs them,
// sooner than going out would.
constexpr uint32_t kAsksPerHandlerRun = 8;

// The interrupt poll of a step, on the coroutine: every kAsksPerHandlerRun-th ask suspends and
// returns the answer; once one is yes, every later one is.
bool ask_from_step() {
  IterationCell& cell = *t_stepping;
  if (cell.interrupt) return true;
  if (++cell.asks_in_step % kAsksPerHandlerRun != 0) return false;
  cell.asks = true;
  cell.suspender->suspend();
  return cell.interrupt;
}

// Installs ask_from_step as the thread's interrupt poll for one resume of `cell`'s selection.
class StepScope {
 public:
  explicit StepScope(IterationCell& cell) : previous_(std::exchange(t_stepping, &cell)), polls_(ask_from_step) {}
  ~StepScope() { t_stepping = previous_; }
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  IterationCell* previous_;
  base::InterruptScope polls_;
};

// Resumes the selection until it picks (true) or ends (false), answering its asks for an
// interrupt in between: the signal handlers run here, on the thread's own stack, and never on
// the coroutine's small one. Once one has raised, every later ask is answered yes.
bool step(SelectorIteratorContent& it) {
  IterationCell& cell = *it.cell;
  cell.asks_in_step = 0;
  while (true) {
    bool suspended;
    {
      StepScope scope(cell);
      suspended = it.coroutine->resume();
    }
    if (!suspended || !std::exchange(cell.asks, false)) return suspended;
    cell.interrupt = PyErr_Occurred() != nullptr || interrupt_poll();
  }
}

PyObject* iterator_iter(PyObject* self) {
  PySelectorIterator::borrow(self);
  return Ref::borrow(self).release();
}

PyObject* pair_of(IterationCell::Pick pick) {
  Ref chunk = Ref::steal(PyChunk::create(chunk_proto_to_py(pick.message)));
  Ref extra = pick.extra ? Ref::steal(PySelectorExtra::create(*pick.extra)) : Ref::borrow(Py_None);
  return PyTuple_Pack(2, chunk.get(), extra.get());
}

// Null without an error set ends the iteration.
PyObject* iterator_next(PyObject* self) {
  auto it = PySelectorIterator::borrow_mut(self);
  if (!it->coroutine) return nullptr;
  // A stop inside the selection leaves the coroutine finished: the next call ends the iteration.
  if (!it->coroutine->finished() && step(*it) && !PyErr_Occurred()) {
    IterationCell::Pick pick = std::move(*it->cell->pick);
    it->cell->pick.reset();
    return pair_of(std::move(pick));
  }
  // Ended, or interrupted: a selection that picks once more after it was told to stop is
  // unwound from that pick.
  it->coroutine.reset();
  it->hold.release();
  it->cell->pick.reset();
  std::optional<quorvane::hv::HvError> failure = std::exchange(it->cell->failure, std::nullopt);
  if (PyErr_Occurred()) throw_error_set();  // what a signal handler raised, KeyboardInterrupt for Ctrl-C
  if (failure) raise_hv_error(*failure);
  return nullptr;
}

PyObject* iterator_repr(PyObject* self) {
  auto it = PySelectorIterator::borrow(self);
  return new_text(it->coroutine ? "SelectorIterator(active)" : "SelectorIterator(exhausted)");
}

PyMethodDef kLazySelectorIter =
    def<lazy_selector_iter,
        "Iterate every chunk ``selector`` picks against ``view``, lazily.\n\n"
        "Each ``__next__`` drives the selection to its next pick and suspends it there;\n"
        "``break`` or ``del`` of the iterator aborts the selection cleanly by unwinding it.\n"
        "Yields ``(Chunk, Optional[SelectorExtra])`` pairs: the second element carries the\n"
        "metadata the selector passed with the pick, or None when it passed none. While the\n"
        "selection is suspended over a mutable view, that view refuses writes.\n\n"
        "Typical use::\n\n"
        "    with store.new_view() as view:\n"
        "        for chunk, extra in memory.lazy_selector_iter(view, sel):\n"
        "            ...\n\n"
        "Args:\n"
        "    view (SubstrateView | MutableSubstrateView): The view to read.\n"
        "    selector (Selector): The query (consumed).\n\n"
        "Returns:\n    SelectorIterator: the iterator.\n\n"
        "Raises:\n"
        "    HvError: From ``__next__``, for an error of the selection; REASON_ABORTED counts\n"
        "        as a clean end.\n"
        "    KeyboardInterrupt: From ``__next__``, when Ctrl-C comes during a step (or what\n"
        "        another signal handler raises); the iteration ends there, and the chunks\n"
        "        yielded before stay valid.\n">();

}  // namespace

int SelectorIteratorSpec::traverse(const Value& v, visitproc visit, void* arg) {
  Py_VISIT(v.view_object.get());
  return 0;
}

void SelectorIteratorSpec::clear(Value& v) { v.view_object = Ref(); }

void SelectorIteratorSpec::release_off_thread(Value& v) noexcept {
  v.hold.abandon(std::move(v.coroutine));
  clear(v);
}

ClassItems SelectorIteratorSpec::items() {
  return {.doc = "Lazy iterator over chunks produced by a `Selector`.\n\n"
                 "Made by ``memory.lazy_selector_iter(view, sel)``; yields ``(Chunk, SelectorExtra | None)``\n"
                 "pairs. Releasing it before the end unwinds the suspended selection.\n",
          .slots = {slot<Py_tp_iter, iterator_iter>(), slot<Py_tp_iternext, iterator_next>(),
                    slot<Py_tp_repr, iterator_repr>()}};
}

PyMethodDef* lazy_selector_iter_method() { return &kLazySelectorIter; }

}  // namespace quorvane_py::memory::iter
