// The work that keyspaces, recovery and the teardown hand to the background workers, the two
// bounded channels that carry it, and the workers' compaction statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "tavek/channel.h"
#include "tavek/keyspace_ref.h"

namespace tavek {

// One message of the worker channel.
class WorkerMessage {
 public:
  // Take one flush task and flush its keyspace (checking the journal first).
  struct Flush {};
  // Run the keyspace's compaction strategy.
  struct Compact { KeyspaceHandle keyspace; };
  // End the worker that takes it.
  struct Close {};
  // Seal the keyspace's active memtable, if it is still the one with this id.
  struct Rotate {
    KeyspaceHandle keyspace;
    uint64_t memtable_id = 0;
  };
  using Variant = std::variant<Flush, Compact, Close, Rotate>;

  template <typename V>
    requires std::is_constructible_v<Variant, V>
  WorkerMessage(V v) : v_(std::move(v)) {}

  template <typename V>
  const V* get() const noexcept { return std::get_if<V>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  // "WorkerMessage:Flush", "WorkerMessage:Compact(items)", "WorkerMessage:Close",
  // "WorkerMessage:Rotate(items, 3)": the keyspace by name, the id in decimal.
  std::string to_string() const;

 private:
  Variant v_;
};

// A keyspace whose sealed memtables wait for a flush.
using FlushTask = KeyspaceHandle;

// Both channels hold at most this many messages.
inline constexpr size_t kWorkerChannelCapacity = 1000;

using WorkerSender = Sender<WorkerMessage>;
using WorkerReceiver = Receiver<WorkerMessage>;
using FlushTaskSender = Sender<FlushTask>;
using FlushTaskReceiver = Receiver<FlushTask>;

// Worker threads started and not yet ended; shared by the pool, its threads and the
// keyspaces (whose write stall gives up when none is left).
using AliveWorkers = std::shared_ptr<std::atomic<uint64_t>>;

// The workers' compaction counters, shared by every worker; updated without locks.
struct CompactionStats {
  std::atomic<uint64_t> active{0};             // compactions running now
  std::atomic<uint64_t> time_total_micros{0};  // time spent in successful compactions
  std::atomic<uint64_t> completed{0};          // compactions completed successfully
};

}  // namespace tavek
