// Coroutine: a body run step by step on a stack of its own, on the calling thread. The body
// starts at the first resume, and may suspend from any depth of its call stack; the next resume
// continues it there. Push-style walks (a selection calling a sink per pick) become pull-style
// this way: the sink suspends, the puller resumes.
//
// The stack is the requested size rounded up to whole pages, with one inaccessible guard page
// below it, so an overflow faults instead of overwriting memory.
//
// Cancellation. Releasing a coroutine whose body has started and not finished resumes it once
// more to unwind it: the suspend call it waits in throws Cancelled, every frame on its stack
// runs its cleanups, and the body ends. A body must let Cancelled pass (catching it and
// suspending again only throws it again). A coroutine never started is released without
// running its body.
//
// Not thread-safe: one thread resumes it, and it runs only between a resume and its next
// suspension. Builds with the address sanitizer tell it of every stack switch.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace boost::context::detail {
struct transfer_t;
}

namespace base {

class Coroutine {
 public:
  // Thrown out of Suspender::suspend when the coroutine is being released. Not an
  // std::exception, so that handlers for failures do not take it.
  struct Cancelled {};

  // The body's handle for suspending.
  class Suspender {
   public:
    // Hands control back to the resumer; returns when resumed.
    // Throws Cancelled when resumed for cancellation.
    void suspend();

   private:
    friend class Coroutine;
    explicit Suspender(Coroutine* owner) : owner_(owner) {}
    Coroutine* owner_;
  };

  using Body = std::function<void(Suspender&)>;

  // A coroutine that runs `body` on a stack of at least `stack_bytes` once resumed.
  // Failures to set up the stack throw std::bad_alloc.
  Coroutine(size_t stack_bytes, Body body);
  // Cancels a suspended body (see above) and frees the stack.
  ~Coroutine();
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;

  // Runs the body until it suspends (true) or ends (false). An exception the body lets out is
  // rethrown here, and the coroutine has then finished.
  // REQUIRES: !finished(), and not called from inside the body.
  bool resume();
  // Whether the body has ended (returned or thrown).
  bool finished() const { return finished_; }
  // Whether the body has started and not ended: it waits in a suspend call.
  bool suspended() const { return started_ && !finished_; }

 private:
  struct Impl;
  static void entry(boost::context::detail::transfer_t from);
  void run_body(Suspender& s);
  void switch_in();

  Body body_;
  std::unique_ptr<Impl> impl_;
  std::exception_ptr failure_;
  bool started_ = false;
  bool finished_ = false;
  bool cancelling_ = false;
};

}  // namespace base
