#include "quorvane/memory/view_holders.h"

#include <utility>

#include "quorvane/memory/in_memory.h"

namespace quorvane::memory {

namespace {

// Selections that may never be unwound, kept reachable until the process ends.
void keep_for_good(std::vector<std::unique_ptr<base::Coroutine>> selections) {
  static std::mutex mu;  // a leaf, like ViewHolders::mu_
  static auto* kept = new std::vector<std::unique_ptr<base::Coroutine>>();
  std::lock_guard<std::mutex> hold(mu);
  for (auto& s : selections) kept->push_back(std::move(s));
}

}  // namespace

ViewHold ViewHold::first(std::weak_ptr<SubstrateView> view) {
  return ViewHold(std::make_shared<ViewHolders>(std::move(view), std::this_thread::get_id()));
}

ViewHold ViewHold::another() const { return ViewHold(holders_); }

ViewHold::ViewHold(std::shared_ptr<ViewHolders> holders) : holders_(std::move(holders)), held_(true) {
  holders_->add();
}

ViewHold& ViewHold::operator=(ViewHold&& other) noexcept {
  if (this != &other) {
    let_go();
    holders_ = std::move(other.holders_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void ViewHold::let_go() {
  if (held_) {
    release_held();  // which unwinds too
  } else {
    unwind_abandoned();
  }
}

void ViewHold::release_held() {
  held_ = false;
  holders_->release();
}

void ViewHold::abandon(std::unique_ptr<base::Coroutine> selection) noexcept {
  if (std::exchange(held_, false)) {
    holders_->abandon(std::move(selection));
  } else if (selection) {
    std::vector<std::unique_ptr<base::Coroutine>> one;
    one.push_back(std::move(selection));
    keep_for_good(std::move(one));
  }
}

void ViewHold::unwind_held() const { holders_->unwind_abandoned(); }

ViewHolders::~ViewHolders() {
  if (abandoned_.empty()) return;
  unwind_abandoned();
  if (!abandoned_.empty()) keep_for_good(std::move(abandoned_));
}

void ViewHolders::add() {
  std::lock_guard<std::mutex> hold(mu_);
  ++holders_;
}

void ViewHolders::release() { settle(1); }

void ViewHolders::unwind_abandoned() { settle(0); }

void ViewHolders::abandon(std::unique_ptr<base::Coroutine> selection) noexcept {
  std::shared_ptr<SubstrateView> share;  // released after the mutex
  std::lock_guard<std::mutex> hold(mu_);
  if (selection) abandoned_.push_back(std::move(selection));
  --holders_;
  give_back_when_unheld(share);
}

void ViewHolders::settle(int released) {
  std::shared_ptr<SubstrateView> share;  // released after the mutex
  std::unique_lock<std::mutex> hold(mu_);
  holders_ -= released;
  if (!abandoned_.empty() && std::this_thread::get_id() == owner_) {
    // A selection abandoned while a batch unwinds waits for the next round; the lock goes back
    // only after the last round, so no selection unwinds with the lock given back.
    while (!lock_given_back_ && !abandoned_.empty()) {
      std::vector<std::unique_ptr<base::Coroutine>> batch = std::move(abandoned_);
      abandoned_.clear();
      unwinding_ = true;
      hold.unlock();
      batch.clear();  // each suspended selection unwinds here, on its own thread
      hold.lock();
      unwinding_ = false;
    }
  }
  give_back_when_unheld(share);
}

void ViewHolders::give_back_when_unheld(std::shared_ptr<SubstrateView>& share) {
  if (holders_ > 0 || unwinding_ || lock_given_back_) return;
  share = view_.lock();
  if (share) lock_given_back_ = give_back_view_lock(*share);
}

}  // namespace quorvane::memory
