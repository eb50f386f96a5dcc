// The holders of one open store view that are bound to the thread that opened it, its owner
// thread: the Python view object and the lazy selections run over it, each with a share of the
// core view. A holder may be released on another thread, where its cleanups must not run: a
// suspended selection's stack holds frames of the owner thread, and a coroutine runs, and is
// unwound, on one thread only (base/coroutine.h). Such a holder is abandoned instead: its
// selection is handed over here, never to be resumed.
//
// While a holder is left, the view still holds whatever it holds (an in-process store's lock,
// a mutable view's staging), so the owner thread can unwind the abandoned selections as safely
// as their own release would have: it does at its next release of a holder, or when asked
// (ViewHold::unwind_abandoned, before a write through the view, which a suspended selection
// refuses). Their shares of the view go with them.
//
// Once no holder is left, nothing can use the view again, and it gives its store's lock back
// (give_back_view_lock) even while a share of it stays unreleased: on the owner thread after
// unwinding what was abandoned, or at once on the thread that abandoned the last holder. Once
// the lock is back another writer may change the cells under an abandoned selection's
// positions, so such a selection is never unwound; it stays allocated until the process ends,
// as a value released on a thread it is not bound to does.
//
// A view of the embedded store holds no lock, so what was abandoned stays safe to unwind: the
// owner thread unwinds it at its next call here, through any hold it still has there, released
// ones included. When the view's last holder went on another thread and no hold is left on the
// owner thread (the Python view object and its iterators all released elsewhere), no such call
// comes: the abandoned selections are never unwound and stay allocated until the process ends,
// with their shares of the view, which keep the store's keyspaces and so its folder locked, as
// a view released on a thread it is not bound to does.
//
// Thread-safe. A hold is made, released and asked to unwind on the owner thread; it is
// abandoned on any thread.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/coroutine.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::memory {

class ViewHolders;

// One holder's place among the holders of a view.
class ViewHold {
 public:
  // Holds nothing.
  ViewHold() = default;
  // The first holder of `view`, made on its owner thread (the calling one).
  static ViewHold first(std::weak_ptr<SubstrateView> view);
  // Another holder of the same view. REQUIRES: held, on the owner thread.
  ViewHold another() const;

  ViewHold(ViewHold&& other) noexcept : holders_(std::move(other.holders_)), held_(other.held_) {
    other.held_ = false;
  }
  ViewHold& operator=(ViewHold&& other) noexcept;
  ViewHold(const ViewHold&) = delete;
  ViewHold& operator=(const ViewHold&) = delete;
  // Releases when held (see release), else unwinds what others abandoned.
  ~ViewHold() {
    if (holders_) let_go();
  }

  // The holder has let go of its share of the view, on the owner thread: unwinds the abandoned
  // selections, and when no holder is left gives the view's lock back. Not held: nothing.
  void release() {
    if (held_) release_held();
  }
  // The holder is released on another thread: `selection`, its own selection over the view
  // (null for none), is kept, and when no holder is left the view's lock goes back now. The
  // holder's other shares of the view stay unreleased. Any thread. Not held: `selection` is
  // kept until the process ends, since it may not be unwound here.
  void abandon(std::unique_ptr<base::Coroutine> selection) noexcept;
  // Unwinds the selections that holders released on other threads handed over, on the owner
  // thread while the view still holds its lock. Anywhere else, or once the lock is back: nothing.
  void unwind_abandoned() const {
    if (holders_) unwind_held();
  }

  bool held() const { return held_; }

 private:
  explicit ViewHold(std::shared_ptr<ViewHolders> holders);
  // Releases when held, else unwinds what others abandoned.
  void let_go();
  void release_held();
  void unwind_held() const;

  std::shared_ptr<ViewHolders> holders_;
  bool held_ = false;
};

// The shared part of one view's holds.
class ViewHolders {
 public:
  ViewHolders(std::weak_ptr<SubstrateView> view, std::thread::id owner) : view_(std::move(view)), owner_(owner) {}
  ViewHolders(const ViewHolders&) = delete;
  ViewHolders& operator=(const ViewHolders&) = delete;
  // Abandoned selections that may no longer be unwound are kept until the process ends.
  ~ViewHolders();

 private:
  friend class ViewHold;
  void add();
  void release();
  void abandon(std::unique_ptr<base::Coroutine> selection) noexcept;
  void unwind_abandoned();
  // Takes `released` holders off, unwinds what was abandoned when on the owner thread, and
  // gives the lock back when no holder is left.
  void settle(int released);
  // When no holder is left and no unwinding runs, gives the view's lock back through a share
  // of it left in `share`, for the caller to release after the mutex. REQUIRES: mu_ held.
  void give_back_when_unheld(std::shared_ptr<SubstrateView>& share);

  const std::weak_ptr<SubstrateView> view_;
  const std::thread::id owner_;
  // A leaf: nothing else is taken while it is held, and it guards memory work only (a
  // selection is unwound, and a view released, outside it).
  std::mutex mu_;
  int holders_ = 0;                                          // guarded by mu_
  std::vector<std::unique_ptr<base::Coroutine>> abandoned_;  // guarded by mu_
  bool unwinding_ = false;        // the owner thread unwinds a batch; guarded by mu_
  bool lock_given_back_ = false;  // guarded by mu_
};

}  // namespace quorvane::memory
