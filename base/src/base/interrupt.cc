/*
 * Keeps one interrupt poll per thread; nested scopes each restore the previous one, so they must
 * end in reverse order.
 */
#include "base/interrupt.h"

namespace base {

namespace {
thread_local InterruptPoll t_poll = nullptr;
}  // namespace

InterruptScope::InterruptScope(InterruptPoll poll) : previous_(t_poll) { t_poll = poll; }

InterruptScope::~InterruptScope() { t_poll = previous_; }

bool interrupt_requested() { return t_poll != nullptr && t_poll(); }

}  // namespace base
