// Interrupt polling: long loops (training a response, for example) ask between units of work
// whether their caller wants them to stop, so that a user's Ctrl-C is honoured within one unit
// and what was done before it stays done. The host of the calling thread installs the poll for
// the length of a call; with none installed nothing is ever interrupted.
#pragma once

#include <cstddef>

namespace base {

// Returns true when the work should stop now. It may run host code (the interpreter's signal
// handlers) and leave its own record of why (a pending Python exception). That code may make
// any other call on this thread (a search of the very store being searched, say): state of the
// thread that a loop uses across an ask is taken out of the thread's reach meanwhile, so that a
// nested call starts afresh.
using InterruptPoll = bool (*)();

// Installs `poll` on the calling thread for the scope's life, restoring the previous one after.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptPoll poll);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptPoll previous_;
};

// Asks the calling thread's installed poll; false when none is installed.
bool interrupt_requested();

// Asks interrupt_requested() once per `batch` units of work, for loops whose units are too
// small to ask after each one.
class InterruptBatches {
 public:
  explicit InterruptBatches(size_t batch) : batch_(batch), left_(batch) {}

  // Counts `units` more done; asks when they complete a batch (what a batch exceeds is not
  // carried over). Returns whether an interrupt was requested.
  bool count(size_t units) {
    if (units < left_) {
      left_ -= units;
      return false;
    }
    left_ = batch_;
    return interrupt_requested();
  }

 private:
  size_t batch_;
  size_t left_;
};

}  // namespace base
