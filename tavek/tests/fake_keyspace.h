// Test helper shared by the suites: a keyspace as the database's shared parts see it, with a
// name and a highest persisted sequence number that the test sets.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tavek/keyspace_ref.h"

namespace tavek::testing {

class FakeKeyspace final : public KeyspaceRef {
 public:
  explicit FakeKeyspace(std::string name) : name_(std::move(name)) {}

  std::string_view name() const override { return name_; }
  std::optional<uint64_t> highest_persisted_seqno() const override {
    const uint64_t v = persisted_.load(std::memory_order_acquire);
    if (v == kNone) return std::nullopt;
    return v;
  }
  // The tree now holds tables up to `seqno`.
  void set_persisted(uint64_t seqno) { persisted_.store(seqno, std::memory_order_release); }

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  std::string name_;
  std::atomic<uint64_t> persisted_{kNone};
};

inline std::shared_ptr<FakeKeyspace> fake_keyspace(std::string name) {
  return std::make_shared<FakeKeyspace>(std::move(name));
}

}  // namespace tavek::testing
