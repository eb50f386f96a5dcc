// GcLoop: the embedded store's background compaction thread. Every interval it major-compacts
// the keyspace "items" and then "index", so that the expiry filter drops expired cells from
// tables that the database's own compactions leave alone.
//
// Timing: the first pass comes one full interval after the start, every later pass one full
// interval after the previous pass ended; between passes the thread looks at its stop flag every
// 0.5 s, so a pass may start up to 0.5 s after its deadline. The stop flag also wakes it, so a
// stop while it waits takes effect at once; a stop during a pass waits for the whole pass (both
// keyspaces) to end.
//
// Events, target "quorvane::memory::tavek::substrate", inside the store's span:
//   INFO  "gc loop started interval_secs=<n>"              first thing in the thread
//   WARN  "items major_compact failed error=<error>"      (and "index ..."): the pass goes on
//   DEBUG "gc compaction completed"                       after every pass, failed or not
//   INFO  "gc loop stopping"                              when the thread sees the stop flag
//   ERROR "gc loop ended by a stop: <message>"            a stop inside a compaction ends the
//                                                          thread; the owner learns nothing of it
// The thread touches nothing but its two compactions, its span and the stop flag: no lock of the
// store, never the interpreter, so an owner holding the interpreter lock may wait for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "quorvane/memory/tavek/store_span.h"
#include "tavek/error.h"

namespace quorvane::memory::tavek {

class GcLoop {
 public:
  // One major compaction of one keyspace.
  using Compaction = std::function<::tavek::TavekResult<void>()>;

  // Starts the thread (unnamed, the platform's default stack), which owns the two compactions
  // and a copy of `span` until it ends. An interval beyond 2^31 - 1 seconds counts as that.
  // REQUIRES: interval_secs >= 1; both compactions callable from the new thread.
  // Stops: "failed to start the gc thread: <reason>" when the system refuses a thread.
  GcLoop(int64_t interval_secs, Compaction items, Compaction index, StoreSpan span);
  // stop().
  ~GcLoop();
  GcLoop(const GcLoop&) = delete;
  GcLoop& operator=(const GcLoop&) = delete;

  // Sets the stop flag and waits for the thread to end (see Timing). Later calls do nothing.
  void stop();

 // Shared by the owner and the thread.
  struct StopFlag;

 private:
  std::shared_ptr<StopFlag> flag_;
  std::thread thread_;
};

}  // namespace quorvane::memory::tavek
