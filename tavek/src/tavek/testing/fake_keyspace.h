// Test helper shared by the suites: a keyspace as the database's shared parts see it, with a
// name, sequence numbers and results that the test sets, counting what is asked of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/stop.h"
#include "base/testing/thread_testing.h"
#include "tavek/keyspace_ref.h"

namespace tavek::testing {

class FakeKeyspace final : public KeyspaceRef {
 public:
  explicit FakeKeyspace(std::string name) : name_(std::move(name)) {}

  std::string_view name() const override { return name_; }
  std::optional<uint64_t> highest_persisted_seqno() const override { return load(persisted_); }
  std::optional<uint64_t> highest_memtable_seqno() const override { return load(in_memtables_); }

  void request_rotation() override { rotation_requests.fetch_add(1); }
  bool rotate_memtable(journal::Journal::Guard, uint64_t) override {
    rotations.fetch_add(1);
    return seals.load();
  }
  TavekResult<std::optional<uint64_t>> flush_sealed(uint64_t) override {
    flushes.fetch_add(1);
    if (stop_in_flush.load()) base::stop("flush went wrong");
    std::lock_guard<std::mutex> g(mu_);
    return flush_result_;
  }
  TavekResult<void> compact(uint64_t) override {
    compacting_thread.store(thread_id());
    std::unique_lock<std::mutex> g(mu_);
    compactions.fetch_add(1);
    gate_.wait(g, [&] { return !compactions_held_; });
    if (compact_error_) return *compact_error_;
    return {};
  }

  // The tree now holds tables up to `seqno`.
  void set_persisted(uint64_t seqno) { persisted_.store(seqno, std::memory_order_release); }
  // The memtables now hold entries up to `seqno`.
  void set_in_memtables(uint64_t seqno) { in_memtables_.store(seqno, std::memory_order_release); }
  // What the next flushes report.
  void set_flush_result(TavekResult<std::optional<uint64_t>> r) {
    std::lock_guard<std::mutex> g(mu_);
    flush_result_ = std::move(r);
  }
  // While held, a compaction counts itself and then waits in compact() until released: a worker
  // kept busy for exactly as long as the test needs.
  void hold_compactions() {
    std::lock_guard<std::mutex> g(mu_);
    compactions_held_ = true;
  }
  void release_compactions() {
    {
      std::lock_guard<std::mutex> g(mu_);
      compactions_held_ = false;
    }
    gate_.notify_all();
  }
  // What the next compactions report; nothing: success.
  void set_compact_error(std::optional<TavekError> e) {
    std::lock_guard<std::mutex> g(mu_);
    compact_error_ = std::move(e);
  }

  std::atomic<int> rotation_requests{0};
  std::atomic<int> rotations{0};
  std::atomic<bool> seals{true};  // what rotate_memtable answers
  std::atomic<int> flushes{0};
  std::atomic<bool> stop_in_flush{false};  // flush_sealed stops with "flush went wrong"
  std::atomic<int> compactions{0};
  std::atomic<pid_t> compacting_thread{0};  // the thread of the last compaction (thread_id)

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  static std::optional<uint64_t> load(const std::atomic<uint64_t>& v) {
    const uint64_t x = v.load(std::memory_order_acquire);
    if (x == kNone) return std::nullopt;
    return x;
  }

  std::string name_;
  std::atomic<uint64_t> persisted_{kNone};
  std::atomic<uint64_t> in_memtables_{kNone};
  std::mutex mu_;
  std::condition_variable gate_;
  bool compactions_held_ = false;
  TavekResult<std::optional<uint64_t>> flush_result_{std::optional<uint64_t>()};
  std::optional<TavekError> compact_error_;
};

inline std::shared_ptr<FakeKeyspace> fake_keyspace(std::string name) {
  return std::make_shared<FakeKeyspace>(std::move(name));
}

}  // namespace tavek::testing
