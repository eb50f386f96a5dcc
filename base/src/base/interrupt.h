// Interrupt polling: long loops (training a response, for example) ask between units of work
// whether their caller wants them to stop, so that a user's Ctrl-C is honoured within one unit
// and what was done before it stays done. The host of the calling thread installs the poll for
// the length of a call; with none installed nothing is ever interrupted.
#pragma once

namespace base {

// Returns true when the work should stop now. It may run host code (the interpreter's signal
// handlers) and leave its own record of why (a pending Python exception).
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

}  // namespace base
