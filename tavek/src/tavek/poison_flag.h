// PoisonFlag: the database's one-way "stop writing" switch. A failed journal write or persist,
// or a failed or stopped worker, sets it; every insert and removal reads it first and refuses
// to write once it is set. It is never cleared while the database exists.
// Copies are handles to one flag; safe to use from any thread.
#pragma once

#include <atomic>
#include <memory>

namespace tavek {

class PoisonFlag {
 public:
  PoisonFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  bool is_flag_set() const { return flag_->load(std::memory_order_acquire); }
  void set_flag() { flag_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tavek
