/*
 * Exposes core storage views to Python as two classes whose read methods are templates over the
 * class; the mutable one adds staged writes, a commit and an `__exit__` that commits. A read
 * borrows the object, passes through `active`, which refuses a discarded view, runs the core
 * operation and raises a failure through `check`. Writes go through `writable`, which also refuses
 * while a scan is suspended. The state behind this is the object's `view`, null once discarded,
 * its `hold` for iterators, and the mutable class's counter of suspended scans; AnyViewBorrow
 * gives other code the same state for either class.
 */
#include "quorvane_py/memory/view_classes.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/hv/convert.h"
#include "quorvane_py/memory/store_helpers.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/key_matcher.h"
#include "quorvane/memory/operations.h"

namespace quorvane_py::memory {

namespace core = quorvane::memory;

namespace {

// Scans of a large store can list millions of cells: every so many cells the interpreter's
// signal handlers run, and one that raises (Ctrl-C's KeyboardInterrupt) ends the scan with
// that exception.
class PollingSink : public core::ScanSink {
 protected:
  // To be returned from each visit, after the cell is stored. The first 4095 calls only count; the
  // 4096th resets the counter and polls, so a scan of 10000 cells polls twice, at cells 4096 and
  // 8192.
  core::Status polled() {
    if (++since_poll_ < kCellsBetweenPolls) return {};
    since_poll_ = 0;
    // The error status is what makes the core stop scanning. Its text reaches the caller only if
    // no Python exception is pending, since `interruptible_scan` prefers that one.
    if (base::interrupt_requested()) return quorvane::hv::HvError(quorvane::hv::StatusCode::Cancelled, "scan interrupted");
    return {};
  }

 private:
  // A smaller number answers Ctrl-C sooner but runs the handlers more often; a scan shorter than
  // this does not poll at all.
  static constexpr uint32_t kCellsBetweenPolls = 4096;
  uint32_t since_poll_ = 0;
};

// The collecting sinks of scan_prefix (pairs) and scan_keys (keys); they fail only when
// interrupted.
class PairCollector final : public PollingSink {
 public:
  // Tells the scan that values are needed; KeyCollector answers false, and its visits use the key
  // alone.
  bool wants_values() const override { return true; }
  // The entry is handed over by value, so its key and value are moved, not copied.
  core::Status visit(core::ScanEntry e) override {
    cells.emplace_back(std::move(e.key), std::move(e.value));
    return polled();
  }
  // Here key and value are views of bytes owned elsewhere, so both are copied before the visit
  // returns.
  core::Status visit_parts(base::ByteView key, base::ByteView value, int64_t) override {
    cells.emplace_back(base::Bytes(key.begin(), key.end()), base::Bytes(value.begin(), value.end()));
    return polled();
  }
  // Kept in the order of the visits. After an interrupted scan it holds the cells seen so far,
  // which are dropped because the caller raises.
  std::vector<std::pair<base::Bytes, base::Bytes>> cells;
};

class KeyCollector final : public PollingSink {
 public:
  bool wants_values() const override { return false; }
  core::Status visit(core::ScanEntry e) override {
    keys.push_back(std::move(e.key));
    return polled();
  }
  // The value is left unread: with `wants_values` false, nothing here may rely on it.
  core::Status visit_parts(base::ByteView key, base::ByteView, int64_t) override {
    keys.emplace_back(key.begin(), key.end());
    return polled();
  }
  std::vector<base::Bytes> keys;
};

// Runs a scan into `sink` with the interpreter's signal handlers polled between its cells.
void interruptible_scan(const core::SubstrateView& view, base::Bytes prefix, core::ScanSink& sink) {
  // Installs the poll that `polled` reaches through `interrupt_requested`; it must be in place
  // before the scan starts and is taken down when this function leaves, by return or by exception.
  base::InterruptScope interrupts(interrupt_poll);
  core::Status scanned = view.scan_prefix(core::KeyPrefix(std::move(prefix)), sink);
  // Must precede `check`: a pending KeyboardInterrupt is the real reason for the Cancelled status,
  // and it has to reach Python as itself.
  if (!scanned.ok() && PyErr_Occurred()) throw_error_set();
  check(scanned);
}

template <typename T>
T& active(const std::shared_ptr<T>& view) {
  // `release_core_view` leaves a null pointer behind, so this is the one test for a discarded
  // view. The reference returned is good only while the caller's borrow keeps the object from
  // being discarded.
  if (!view) raise_value_error(kViewDiscarded);
  return *view;
}

PyObject* list_of_bytes(const std::vector<base::Bytes>& items) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(items.size())));
  // PyList_SetItem takes over the reference, hence release(). Slots not yet filled are null, so
  // the list must not reach Python code before the loop ends.
  for (size_t i = 0; i < items.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), Ref::steal(new_bytes(items[i])).release());
  return list.release();
}

PyObject* list_of_pairs(const std::vector<std::pair<base::Bytes, base::Bytes>>& cells) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(cells.size())));
  for (size_t i = 0; i < cells.size(); ++i) {
    Ref key = Ref::steal(new_bytes(cells[i].first));
    Ref value = Ref::steal(new_bytes(cells[i].second));
    // PyTuple_Pack adds references of its own, so `key` and `value` still drop theirs; the tuple's
    // single reference passes to the list.
    PyList_SetItem(list.get(), Py_ssize_t(i), Ref::steal(PyTuple_Pack(2, key.get(), value.get())).release());
  }
  return list.release();
}

// ---- Methods of both classes; C is PySubstrateView or PyMutableSubstrateView.

template <typename C>
PyObject* view_get(PyObject* self, const Args<"get($self, key)">& a) {
  auto v = C::borrow(self);
  // A ByteView owns nothing and points into the argument, which lives as long as the call. Methods
  // that accept other sequences ask for Bytes, an owned copy, instead.
  base::ByteView key = a.get<base::ByteView>("key");
  std::optional<base::Bytes> value = check(active(v->view).get(key));
  // Tests presence, not length: a live cell with an empty value gives b"", and only a missing one
  // gives None.
  return value ? new_bytes(*value) : none();
}

template <typename C>
PyObject* view_key_exists(PyObject* self, const Args<"key_exists($self, key)">& a) {
  auto v = C::borrow(self);
  base::ByteView key = a.get<base::ByteView>("key");
  return new_bool(active(v->view).key_exists(key));
}

template <typename C>
PyObject* view_scan_prefix(PyObject* self, const Args<"scan_prefix($self, prefix)">& a) {
  auto v = C::borrow(self);
  base::Bytes prefix = a.get<base::Bytes>("prefix");
  // Signal handlers can run Python code in the middle of the scan. This reference survives that
  // because `v` is still borrowed, and `discard` needs the object exclusively.
  const core::SubstrateView& view = active(v->view);
  PairCollector sink;
  interruptible_scan(view, std::move(prefix), sink);
  // Python objects are made only once the scan is complete, so an interrupted or failed scan
  // returns no partial list.
  return list_of_pairs(sink.cells);
}

template <typename C>
PyObject* view_scan_keys(PyObject* self, const Args<"scan_keys($self, prefix)">& a) {
  auto v = C::borrow(self);
  base::Bytes prefix = a.get<base::Bytes>("prefix");
  const core::SubstrateView& view = active(v->view);
  // Same path as `view_scan_prefix`, but values are never collected, which keeps memory down when
  // a prefix covers large cells.
  KeyCollector sink;
  interruptible_scan(view, std::move(prefix), sink);
  return list_of_bytes(sink.keys);
}

template <typename C>
PyObject* view_chunk_exists(PyObject* self, const Args<"chunk_exists($self, domain, pod)">& a) {
  auto v = C::borrow(self);
  // Checked before the arguments are converted, so a discarded view is reported even when the
  // domain or pod is bad too. `view_get` and the scans convert first, and there the argument's
  // error wins.
  const core::SubstrateView& view = active(v->view);
  quorvane::hv::Domain domain = extract_domain_arg(a["domain"]);
  quorvane::hv::Pod pod = extract_pod_arg(a["pod"]);
  return new_bool(core::chunk_exists_at(view, domain.id, pod.seed));
}

template <typename C>
PyObject* view_read_chunk(PyObject* self, const Args<"read_chunk($self, domain, pod)">& a) {
  auto v = C::borrow(self);
  const core::SubstrateView& view = active(v->view);
  quorvane::hv::Domain domain = extract_domain_arg(a["domain"]);
  quorvane::hv::Pod pod = extract_pod_arg(a["pod"]);
  // A missing chunk is an error here, raised as HvError, where `view_chunk_exists` answers False.
  // Only the domain's id and the pod's seed take part in the lookup.
  core::Chunk chunk = check(core::read_chunk_at(view, domain.id, pod.seed));
  return chunk_option_to_py(chunk.to_proto());
}

// Lets go of the core view: the view's lock goes back once no iterator over it is left.
template <typename Content>
void release_core_view(Content& v) {
  // From here on the object counts as discarded: `active` raises, `view_repr` says so and
  // `mutable_exit` skips its commit. The hold is let go as well, since it too can keep the view's
  // lock from going back.
  v.view.reset();
  v.hold.release();
}

template <typename C>
PyObject* view_discard(PyObject* self, const Args<"discard($self)">&) {
  // Leaves out `active` on purpose of the contract that a second discard does nothing. The
  // exclusive borrow keeps the view from vanishing under a read that is still running.
  release_core_view(*C::borrow_mut(self));
  return none();
}

template <typename C>
PyObject* view_enter(PyObject* self, const Args<"__enter__($self)">&) {
  auto v = C::borrow(self);
  // Entering opens nothing, as the view has been active since it was created; the call is made
  // only for its ValueError on a discarded view.
  active(v->view);
  // Python expects a new reference, so one is added to `self` and given away.
  return Ref::borrow(self).release();
}

template <typename S>
PyObject* view_repr(PyObject* self) {
  auto v = PyClass<S>::borrow(self);
  // Reads the pointer directly instead of calling `active`, so that a discarded view can still be
  // printed.
  return new_text(std::string(S::kName) + (v->view ? "(active)" : "(discarded)"));
}

// ---- SubstrateView only

PyObject* read_exit(PyObject* self, const Args<"__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)">&) {
  release_core_view(*PySubstrateView::borrow_mut(self));
  // False tells Python not to suppress an exception from the block. Like `discard`, this works on
  // a view already released inside the block.
  return new_bool(false);
}

// ---- MutableSubstrateView only

PyObject* mutable_set(PyObject* self, const Args<"set($self, key, value, expiration=0)">& a) {
  auto v = PyMutableSubstrateView::borrow_mut(self);
  base::Bytes key = a.get<base::Bytes>("key");
  base::Bytes value = a.get<base::Bytes>("value");
  int64_t expiration = a.get<int64_t>("expiration");
  // `writable` comes after the conversions, so a bad key or value is reported before a discarded
  // or scanned view is.
  check(writable(*v).set(key, value, expiration));
  return none();
}

PyObject* mutable_delete(PyObject* self, const Args<"delete($self, key)">& a) {
  auto v = PyMutableSubstrateView::borrow_mut(self);
  base::ByteView key = a.get<base::ByteView>("key");
  // ExactKey limits the deletion to this one cell, where a scan's KeyPrefix would match every key
  // that begins with these bytes. It needs bytes of its own, hence the copy from the borrowed
  // view.
  check(writable(*v).del(core::ExactKey(base::Bytes(key.begin(), key.end()))));
  return none();
}

PyObject* mutable_commit(PyObject* self, const Args<"commit($self)">&) {
  auto v = PyMutableSubstrateView::borrow_mut(self);
  // The view is not released, so more writes can be staged and committed through it. A suspended
  // scan blocks this call just as it blocks `set` and `delete`.
  check(writable(*v).commit());
  return none();
}

// Commits on a clean exit; drops the staging when the block raised. A failed commit raises and
// leaves the view active.
PyObject* mutable_exit(PyObject* self, const Args<"__exit__($self, exc_type=None, _exc_val=None, _exc_tb=None)">& a) {
  auto v = PyMutableSubstrateView::borrow_mut(self);
  // A block that discarded its own view has nothing to commit and leaves quietly. On a clean exit
  // `writable` can also raise, for a suspended scan, and the view then stays open. When the block
  // raised, that test is skipped, so a suspended scan cannot hide the block's own exception.
  if (v->view && !a.opt("exc_type")) check(writable(*v).commit());
  // Reached after a successful commit or without one; in the second case, releasing the view is
  // what drops the staged writes.
  release_core_view(*v);
  return new_bool(false);
}

// The rows of the methods both classes share.
template <typename C>
std::vector<PyMethodDef> read_methods() {
  // The functions are instantiated per class, so each row borrows `self` as the right type.
  // `__exit__` is absent because the two classes end a block differently.
  return {
      C::template def<view_get<C>,
                      "Read the value of the live cell at ``key``.\n\n"
                      "Args:\n    key (bytes): The cell key.\n\n"
                      "Returns:\n    bytes | None: the value, or None when there is no live cell.\n">(),
      C::template def<view_key_exists<C>,
                      "Return whether a live cell exists at ``key``.\n\n"
                      "Args:\n    key (bytes): The cell key.\n\n"
                      "Returns:\n    bool: True when the cell exists and has not expired.\n">(),
      C::template def<view_scan_prefix<C>,
                      "Return every live cell whose key begins with ``prefix``, in key order.\n\n"
                      "Args:\n    prefix (bytes | bytearray | Sequence[int]): The key prefix.\n\n"
                      "Returns:\n    list[tuple[bytes, bytes]]: the (key, value) pairs.\n">(),
      C::template def<view_scan_keys<C>,
                      "Return the keys of every live cell whose key begins with ``prefix``, in key order.\n\n"
                      "Args:\n    prefix (bytes | bytearray | Sequence[int]): The key prefix.\n\n"
                      "Returns:\n    list[bytes]: the keys.\n">(),
      C::template def<view_chunk_exists<C>,
                      "Return whether a chunk is stored at ``domain`` + ``pod``.\n\n"
                      "Args:\n    domain (Domain | tuple | int | str): The chunk's domain.\n"
                      "    pod (Pod | Prewired | int | str): The chunk's pod.\n\n"
                      "Returns:\n    bool: True when a live item cell exists there.\n">(),
      C::template def<view_read_chunk<C>,
                      "Read the chunk stored at ``domain`` + ``pod``.\n\n"
                      "Args:\n    domain (Domain | tuple | int | str): The chunk's domain.\n"
                      "    pod (Pod | Prewired | int | str): The chunk's pod.\n\n"
                      "Returns:\n    Chunk: the stored chunk.\n\n"
                      "Raises:\n    HvError: NOT_FOUND when no chunk is stored there.\n">(),
      C::template def<view_discard<C>,
                      "Release the view now; later calls raise ValueError. A second call does nothing.\n">(),
      C::template def<view_enter<C>, "Enter the ``with`` block: returns the view itself.\n">(),
  };
}

// A class's method table: the shared rows, then its own, then the end row.
template <typename C>
PyMethodDef* method_table(std::initializer_list<PyMethodDef> own) {
  // Static because CPython keeps pointers into the method table instead of copying it: the rows
  // must outlive the type and must not move. Each class has its own instance, filled on the first
  // call; a later call returns the same rows and ignores `own`.
  static std::vector<PyMethodDef> rows = [&] {
    std::vector<PyMethodDef> r = read_methods<C>();
    r.insert(r.end(), own);
    // CPython reads the table up to this row, so it has to stay last.
    r.push_back(kMethodsEnd);
    return r;
  }();
  return rows.data();
}

}  // namespace

const core::SubstrateView& AnyViewBorrow::view() const {
  // Both alternatives hold a shared borrow, and the lambda names its return type so that they
  // yield the same base reference. That reference must not outlive this AnyViewBorrow.
  return std::visit([](const auto& b) -> const core::SubstrateView& { return active(b->view); }, b_);
}

std::shared_ptr<const core::SubstrateView> AnyViewBorrow::share() const {
  return std::visit(
      [](const auto& b) -> std::shared_ptr<const core::SubstrateView> {
        // Raises on a discarded view, so the pointer returned is never null. Unlike the reference
        // from `view()`, the share may be kept after the borrow ends.
        active(b->view);
        return b->view;
      },
      b_);
}

std::shared_ptr<int> AnyViewBorrow::suspended_scans() const {
  // The same counter that `writable` tests, shared so that its holder can outlive this borrow. A
  // read-only view has no writes to hold back, and its null result says so.
  if (auto* b = std::get_if<PyMutableSubstrateView::Shared>(&b_)) return (*b)->suspended_scans;
  return nullptr;
}

core::ViewHold AnyViewBorrow::another_hold() const {
  return std::visit(
      [](const auto& b) {
        active(b->view);
        // The object's own hold is made only when the first other one is asked for: a first call
        // creates it and then returns another, a second call just returns another. An object never
        // asked keeps an empty hold, which `release_view_off_thread` relies on to choose its path.
        if (!b->hold.held()) b->hold = core::ViewHold::first(b->view);
        return b->hold.another();
      },
      b_);
}

namespace {

// The object's share of the core view stays unreleased. The view gives its store's lock back
// once no iterator over it is left: every iterator keeps this object alive, so by now each has
// gone, unless the collector broke a cycle through one before releasing it.
template <typename Content>
void release_view_off_thread(Content& v) noexcept {
  // A hold exists only if `another_hold` was called. A view that was never iterated over takes the
  // second branch, and one already discarded has a null `view`, leaving that branch nothing to
  // give back.
  if (v.hold.held()) {
    v.hold.abandon(nullptr);
  } else if (v.view) {
    core::give_back_view_lock(*v.view);  // never iterated over: the object was its only holder
  }
}

}  // namespace

void SubstrateViewSpec::release_off_thread(Value& v) noexcept { release_view_off_thread(v); }

void MutableSubstrateViewSpec::release_off_thread(Value& v) noexcept { release_view_off_thread(v); }

core::MutableSubstrateView& writable(const MutableSubstrateViewContent& v) {
  // Must be first, since a discarded view has nothing to write to.
  core::MutableSubstrateView& view = active(v.view);
  // Abandoned holds are unwound before the counter is read, so the test below judges the state
  // after that clean-up.
  v.hold.unwind_abandoned();
  // Covers everything that changes or commits the view, because `set`, `delete`, `commit` and the
  // clean `__exit__` all get their view here. The refusal changes nothing staged; the caller can
  // finish the scan and try again.
  if (*v.suspended_scans > 0) raise_value_error("view is being scanned");
  return view;
}

AnyViewBorrow borrow_any_view(PyObject* o) {
  // The borrow moves into the result, so the object stays borrowed, and cannot be discarded, for
  // as long as the AnyViewBorrow lives. Whether the view is still active is not tested here but by
  // the accessor that needs it.
  if (auto b = PySubstrateView::try_borrow(o)) return AnyViewBorrow(std::move(*b));
  if (auto b = PyMutableSubstrateView::try_borrow(o)) return AnyViewBorrow(std::move(*b));
  // An object of any other type ends here, as a ValueError and not a TypeError.
  raise_value_error("expected SubstrateView or MutableSubstrateView");
}

// Only `__exit__` is the class's own row, and it releases without a commit; the rest of the table
// comes from `read_methods`.
ClassItems SubstrateViewSpec::items() {
  return {.doc = "Read-only view into the substrate storage.\n\n"
                 "Created by ``storage.new_view()``; use it as a context manager::\n\n"
                 "    with store.new_view() as view:\n"
                 "        chunk = view.read_chunk(domain, pod)\n\n"
                 "Once discarded (``discard()`` or the end of the ``with`` block) every read raises\n"
                 "ValueError.\n",
          .methods = method_table<PySubstrateView>({
              PySubstrateView::def<read_exit, "Leave the ``with`` block: release the view. Exceptions propagate.\n">(),
          }),
          .slots = {slot<Py_tp_repr, view_repr<SubstrateViewSpec>>()}};
}

// Adds the three writing methods and a committing `__exit__` to the shared rows. Entering, reading
// and discarding stay the same code as for the read-only class, so a change there affects both.
ClassItems MutableSubstrateViewSpec::items() {
  return {.doc = "Mutable view into the substrate storage with transactional semantics.\n\n"
                 "Reads behave like ``SubstrateView`` and see the view's own staged writes. Writes\n"
                 "(``set``, ``delete``, and ``producer.produce(view)``) are staged and applied on a\n"
                 "clean ``__exit__`` or an explicit ``commit()``, and dropped when the block raises.\n"
                 "An explicit ``commit()`` inside the block paces large batches (for example every\n"
                 "1000 items)::\n\n"
                 "    with store.new_mutable_view() as view:\n"
                 "        view.set(b\"key\", b\"value\")\n\n"
                 "An ``Embedded`` store's views hold no lock, so other writers may commit while this\n"
                 "view is open; a chunk this view writes or deletes goes, at commit, to the cell its\n"
                 "domain and pod have then, and never replaces another address's chunk, whatever\n"
                 "the view wrote raw in other cells. A cell the view wrote raw (``set``,\n"
                 "``delete``) is committed as the view reads it, the later commit winning.\n",
          .methods = method_table<PyMutableSubstrateView>({
              PyMutableSubstrateView::def<mutable_set,
                                          "Stage a write of one raw cell, applied at commit.\n\n"
                                          "Meant for raw substrate slots; prefer producers for chunk-level state.\n"
                                          "The view's writes act in the order they are made: a raw write of a\n"
                                          "chunk's cell replaces what the view staged there, a chunk included, and\n"
                                          "chunks staged later go where the cell leaves them room. An ``Embedded``\n"
                                          "view commits this one cell as it reads it, whatever other writers\n"
                                          "committed meanwhile, and no other: the chunks it stages still go to the\n"
                                          "cells their domains and pods have at commit, around this one.\n\n"
                                          "Args:\n    key (bytes | bytearray | Sequence[int]): The cell key.\n"
                                          "    value (bytes | bytearray | Sequence[int]): The cell value.\n"
                                          "    expiration (int): Expiry in microseconds since the Unix epoch;\n"
                                          "        0 means none of its own.\n">(),
              PyMutableSubstrateView::def<mutable_delete,
                                          "Stage the deletion of the cell at exactly ``key``, applied at commit.\n\n"
                                          "Meant for raw substrate slots; prefer producers for chunk-level state.\n"
                                          "A raw deletion of a chunk's cell removes what the view staged there, a\n"
                                          "chunk included. Addresses whose domain id or pod seed has a zero low\n"
                                          "half share a first cell: a deletion that emptied it of a chunk keeps\n"
                                          "the chunks the view stages later out of it. An address's own second\n"
                                          "cell stays the address's: its later chunk goes there whenever the\n"
                                          "shared cell is taken, in the view or, in an ``Embedded`` view, at a\n"
                                          "commit after another writer took the shared cell meanwhile.\n"
                                          "An ``Embedded`` view commits the deletion of this one cell whatever\n"
                                          "other writers committed meanwhile, as after ``set``.\n\n"
                                          "Args:\n    key (bytes): The cell key.\n">(),
              PyMutableSubstrateView::def<mutable_commit,
                                          "Apply the staged writes and deletions. The view stays open.\n\n"
                                          "Raises:\n    HvError: If the store refuses the commit; FAILED_PRECONDITION\n"
                                          "        ``store is being cleared`` while a clear of its ``Embedded``\n"
                                          "        store runs (from a signal handler, say), before anything is\n"
                                          "        written and with the staged writes kept.\n">(),
              PyMutableSubstrateView::def<mutable_exit,
                                          "Leave the ``with`` block: commit when it ended cleanly, drop the staged\n"
                                          "writes when it raised, then release the view. Exceptions propagate.\n\n"
                                          "Raises:\n    HvError: If the commit fails; the view then stays open.\n">(),
          }),
          .slots = {slot<Py_tp_repr, view_repr<MutableSubstrateViewSpec>>()}};
}

}  // namespace quorvane_py::memory
