// The Python classes `SubstrateView` and `MutableSubstrateView`: a store's read view, and its
// mutable view that stages writes until commit. Only the stores create them; they are bound to
// the creating thread and serve calls until discarded (`discard()`, or leaving a `with` block),
// after which everything but discard, __exit__ and repr raises ValueError
// "view already discarded".
//
// A view of the in-process store holds the store's lock (shared, or exclusive for a mutable
// view) until its core view is released: by discard, by leaving its `with` block, or by the
// release of the Python object on its own thread. The core view is held by a shared handle so
// that whatever runs a selection over it (a selector iterator) can keep it alive while it runs.
// Released on another thread, the object is reported and its core view is kept, never to be
// used again, but the store's lock goes back: the store takes writes again once its other
// views are gone, and what a mutable view staged is never committed. The object and the
// selector iterators over it are the view's holders (quorvane/memory/view_holders.h): the
// lock goes back once none is left, in whatever order and on whatever threads they go, and
// the selection of an iterator released on another thread is unwound here, on the view's
// thread, at the view's next write, discard or release, or the release of another iterator.
//
// While a selector iterator over a mutable view is suspended in its selection, the view refuses
// set, delete, commit (its `with` block's commit included) and Producer.produce with ValueError
// "view is being scanned": the suspended selection holds positions that a write could
// invalidate. Releasing or exhausting the iterator ends that.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "quorvane_py/frame/pyclass.h"
#include "quorvane/memory/substrate.h"
#include "quorvane/memory/view_holders.h"

namespace quorvane_py::memory {

// `hold` of both: the object's place among the view's holders, made with the first iterator
// over the view (until then the object is its only holder) and released when discarded.

struct SubstrateViewContent {
  std::shared_ptr<quorvane::memory::SubstrateView> view;  // null once discarded
  mutable quorvane::memory::ViewHold hold{};
};

struct MutableSubstrateViewContent {
  std::shared_ptr<quorvane::memory::MutableSubstrateView> view;  // null once discarded
  // The store's index, handed to producers that run in this view; kept until release.
  std::shared_ptr<const quorvane::memory::SubstrateIndex> index;
  // The number of selections suspended over this view, shared with their iterators.
  std::shared_ptr<int> suspended_scans = std::make_shared<int>(0);
  mutable quorvane::memory::ViewHold hold{};
};

struct SubstrateViewSpec : ClassDefaults {
  using Value = SubstrateViewContent;
  static constexpr const char* kName = "SubstrateView";
  static constexpr bool kThreadBound = true;
  static constexpr const char* kInternalName = "quorvane_rs::memory::PySubstrateView";
  static ClassItems items();
  static void release_off_thread(Value& v) noexcept;
};

struct MutableSubstrateViewSpec : ClassDefaults {
  using Value = MutableSubstrateViewContent;
  static constexpr const char* kName = "MutableSubstrateView";
  static constexpr bool kThreadBound = true;
  static constexpr const char* kInternalName = "quorvane_rs::memory::PyMutableSubstrateView";
  static ClassItems items();
  static void release_off_thread(Value& v) noexcept;
};

using PySubstrateView = PyClass<SubstrateViewSpec>;
using PyMutableSubstrateView = PyClass<MutableSubstrateViewSpec>;

inline constexpr const char* kViewDiscarded = "view already discarded";

// The mutable view's core view for a write; ValueError "view already discarded" once discarded,
// ValueError "view is being scanned" while a selection over it is suspended. Selections of
// iterators released on another thread are unwound first.
quorvane::memory::MutableSubstrateView& writable(const MutableSubstrateViewContent& v);

// A shared borrow of a view object of either class, for the functions that read through any
// view (first_picked, load_learner_pool, the selector iterator).
class AnyViewBorrow {
 public:
  explicit AnyViewBorrow(PySubstrateView::Shared b) : b_(std::move(b)) {}
  explicit AnyViewBorrow(PyMutableSubstrateView::Shared b) : b_(std::move(b)) {}

  // The core view; ValueError "view already discarded" once discarded.
  const quorvane::memory::SubstrateView& view() const;
  // A share of the core view, to keep it alive past the borrow; ValueError as view().
  std::shared_ptr<const quorvane::memory::SubstrateView> share() const;
  // The suspended-selection count of a mutable view; null for a read view.
  std::shared_ptr<int> suspended_scans() const;
  // A place among the view's holders, for a selection over it; ValueError as view().
  quorvane::memory::ViewHold another_hold() const;

 private:
  std::variant<PySubstrateView::Shared, PyMutableSubstrateView::Shared> b_;
};

// `o` as a SubstrateView, else as a MutableSubstrateView (an object of either class that is
// exclusively borrowed counts as neither); ValueError
// "expected SubstrateView or MutableSubstrateView" otherwise. The thread check of the object's
// class applies.
AnyViewBorrow borrow_any_view(PyObject* o);

}  // namespace quorvane_py::memory
