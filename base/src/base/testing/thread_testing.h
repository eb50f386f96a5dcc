// Test helpers shared by the GoogleTest suites whose code runs on several threads: a wait for a
// state another thread brings that also ends once that state can no longer come, whether (and a
// wait until) a thread waits to join another, and a short pause that keeps the processor.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

// Polls `awaited` until it holds or `hopeless` does (the state can no longer come: the thread
// that would bring it has ended, say); returns `awaited()` as it is then. No clock bounds it: a
// slow machine makes it longer, never makes it fail, and a faulty module that can no longer
// bring the state makes it fail at once instead of hanging it.
template <typename Awaited, typename Hopeless>
bool wait_until(Awaited&& awaited, Hopeless&& hopeless) {
  while (!awaited()) {
    if (hopeless()) return awaited();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The system's id of the calling thread.
inline pid_t thread_id() { return pid_t(syscall(SYS_gettid)); }

// Whether this process's thread `waiter` waits to join its thread `joined` (ids as thread_id
// gives them): blocked in a futex wait on a word that holds `joined`'s id, the word a join
// waits on and the system clears as `joined` ends. Nothing when the system does not tell
// (/proc/self/task/<waiter>/syscall unreadable, or `waiter` gone). Lets a test see a thread
// inside a call that ends by joining (a stop, a teardown) without a clock.
inline std::optional<bool> waits_to_join(pid_t waiter, pid_t joined) {
  std::ifstream file("/proc/self/task/" + std::to_string(waiter) + "/syscall");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // "<number> <argument 1> <argument 2> <argument 3> ...", or "running".
  std::istringstream fields(line);
  long number = -1;
  std::string address, operation, value;
  if (!(fields >> number >> address >> operation >> value)) return false;
  return number == SYS_futex && std::stoll(value, nullptr, 16) == joined;
}

// Waits until the thread whose id `waiter` will hold (0 until it is known) waits to join thread
// `joined`, or until `hopeless()` holds (the call it would wait in has returned, say). True once
// it waits, false when hopeless, nothing when the system does not tell (see waits_to_join).
template <typename Hopeless>
std::optional<bool> wait_to_join(const std::atomic<pid_t>& waiter, pid_t joined, Hopeless&& hopeless) {
  std::optional<bool> waiting = false;
  wait_until(
      [&] {
        const pid_t id = waiter.load();
        return id != 0 && (waiting = waits_to_join(id, joined)) != false;
      },
      hopeless);
  if (hopeless()) return false;
  return waiting;
}

// A microsecond or so on the processor (32 pause instructions), to hold a window open in which
// other threads may act (between two reads of the same bytes, say). A yield would hand the
// processor to any other process for a whole scheduler turn on a loaded machine, so that a
// stress test yielding at every step took as long as the machine was busy rather than as its
// work.
inline void pause_briefly() {
  for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
  }
}
