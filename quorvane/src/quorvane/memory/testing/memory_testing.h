// Helpers shared by the memory test suites: a selector over a fixed list of chunks, scan sinks
// that record what they are handed, a witness of views refused for a lock never given back, and
// small builders.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/selector.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::memory::testing {

inline base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
inline std::string text(base::ByteView b) { return std::string(base::as_chars(b)); }

// A chunk whose code is the Sparkle of (model, domain name, pod word).
inline Chunk sparkle_chunk(hv::Model model, std::string_view domain, std::string_view pod, std::string note = "") {
  return Chunk{hv::Sparkle::from_domain_pod(model, hv::Domain::from_name(domain), hv::Pod::from_word(pod)),
               std::move(note)};
}

// Picks its chunks in order with extra {i, 0}, then returns `tail` (ok by default); counts the
// picks it handed out.
class ListSelector final : public Selector {
 public:
  explicit ListSelector(std::vector<Chunk> chunks, Status tail = {}) : chunks_(std::move(chunks)), tail_(tail) {}
  void fmt(std::string& out) const override { out += "ListSelector"; }
  Status select(const SubstrateView&, const ChunkSink& sink) const override {
    for (size_t i = 0; i < chunks_.size(); ++i) {
      ++visits;
      QV_TRY_VOID(sink(chunks_[i], SelectorExtra{int32_t(i), 0}));
    }
    return tail_;
  }
  Result<SelectorMessage> to_proto() const override { return hv::HvError::unimplemented("ListSelector"); }
  mutable int visits = 0;

 private:
  std::vector<Chunk> chunks_;
  Status tail_;
};

// Records the picks of a selection (copies of the chunks and their extras); returns `fail_with`
// at pick number `fail_at` (from 1).
struct PickRecorder {
  struct Pick {
    Chunk chunk;
    std::optional<SelectorExtra> extra;
  };
  std::vector<Pick> picks;
  int fail_at = 0;
  hv::HvError fail_with{hv::StatusCode::Aborted, "enough"};

  ChunkSink sink() {
    return [this](const Chunk& c, const std::optional<SelectorExtra>& e) -> Status {
      picks.push_back({c, e});
      if (int(picks.size()) == fail_at) return fail_with;
      return {};
    };
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const Pick& p : picks) out.push_back(p.chunk.note);
    return out;
  }
  std::vector<SelectorExtra> extras() const {
    std::vector<SelectorExtra> out;
    for (const Pick& p : picks) out.push_back(p.extra.value_or(SelectorExtra{-1, 0}));
    return out;
  }
};

// Records every cell it is handed; fails with `fail_with` at visit number `fail_at` (from 1).
class RecordingSink final : public ScanSink {
 public:
  explicit RecordingSink(bool wants_values = true) : wants_values_(wants_values) {}
  bool wants_values() const override { return wants_values_; }
  Status visit(ScanEntry entry) override {
    entries.push_back(std::move(entry));
    if (int(entries.size()) == fail_at) return fail_with;
    return {};
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const ScanEntry& e : entries) out.push_back(text(e.key));
    return out;
  }

  std::vector<ScanEntry> entries;
  int fail_at = 0;
  hv::HvError fail_with{hv::StatusCode::Aborted, "enough"};

 private:
  bool wants_values_;
};

// The notes of the chunks `selector` picks over `view`, in order; the selection must succeed.
inline std::vector<std::string> notes_of(const Selector& selector, const SubstrateView& view) {
  PickRecorder rec;
  const Status s = selector.select(view, rec.sink());
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return rec.notes();
}

// The note of the chunk `view` reads at the address (read_chunk_at), or "-" when no item lives
// there: the read then fails with NotFound "item not found"; chunk_exists_at agrees.
inline std::string note_read_at(const SubstrateView& view, uint64_t domain_id, uint64_t pod_seed) {
  Result<Chunk> c = read_chunk_at(view, domain_id, pod_seed);
  if (!c.ok()) {
    EXPECT_EQ(c.error().to_string(), "NotFound: item not found");
  }
  EXPECT_EQ(chunk_exists_at(view, domain_id, pod_seed), c.ok()) << domain_id << " " << pod_seed;
  return c.ok() ? c->note : "-";
}

// The keys (as text) of every live cell under `prefix`, through `view`.
inline std::vector<std::string> scan_keys(const SubstrateView& view, std::string_view prefix) {
  RecordingSink sink(false);
  EXPECT_TRUE(view.scan_prefix(KeyPrefix(bytes(prefix)), sink).ok());
  return sink.keys();
}

// Number of live cells under `prefix` bytes.
inline size_t count_cells(const SubstrateView& view, base::Bytes prefix) {
  RecordingSink sink(false);
  EXPECT_TRUE(view.scan_prefix(KeyPrefix(std::move(prefix)), sink).ok());
  return sink.entries.size();
}

// Opens a view, failing the test when the store refuses.
template <typename S>
std::unique_ptr<SubstrateView> read_view(S& store) {
  auto v = store.new_view(std::nullopt);
  EXPECT_TRUE(v.ok()) << v.error().message;
  return std::move(v).value();
}
template <typename S>
std::unique_ptr<MutableSubstrateView> write_view(S& store, std::optional<int32_t> ttl = std::nullopt) {
  auto v = store.new_mutable_view(ttl);
  EXPECT_TRUE(v.ok()) << v.error().message;
  return std::move(v).value();
}

// Tells a view the in-process store refused while another view held its lock from one refused
// with no view open to explain it: a lock never given back, which no retry cures. Each party
// that may hold the lock enters before it asks for a view and is released once the view it got
// has given its lock back (on whatever thread that happens). A party refused is passed to
// refused(), which can wait until a party that got a view was released (another ask may then
// succeed) or no party is left that could hold the lock.
class LockTraffic {
 public:
  class Party {
   public:
    Party(Party&& other) noexcept : traffic_(std::exchange(other.traffic_, nullptr)), seen_(other.seen_) {}
    Party& operator=(Party&&) = delete;
    ~Party() {
      if (traffic_) traffic_->release();
    }

   private:
    friend class LockTraffic;
    Party(LockTraffic* traffic, uint64_t seen) : traffic_(traffic), seen_(seen) {}
    LockTraffic* traffic_;
    uint64_t seen_;  // releases when it entered
  };

  Party enter() {
    std::lock_guard hold(mu_);
    ++in_;
    return Party(this, releases_);
  }
  // After `party`'s ask was refused: it leaves, having held nothing. Without `wait`, true at
  // once (the refused round is just over). With it, true once a party that got a view has been
  // released since `party` entered; false when none was and no other party is left, as the
  // lock is then held by no view (a holder at the refusal would still be in, or would have
  // been released).
  bool refused(Party party, bool wait) {
    LockTraffic* traffic = std::exchange(party.traffic_, nullptr);
    if (traffic != this) return true;
    std::unique_lock hold(mu_);
    --in_;
    changed_.notify_all();
    if (!wait) return true;
    changed_.wait(hold, [&] { return releases_ != party.seen_ || in_ == 0; });
    return releases_ != party.seen_;
  }

 private:
  void release() {
    {
      std::lock_guard hold(mu_);
      --in_;
      ++releases_;
    }
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  int in_ = 0;             // parties entered and not yet released or refused
  uint64_t releases_ = 0;  // parties released
};

// Commits raw cells (text keys and values) in one mutable view.
inline void put_cells(Substrate& store, std::vector<std::tuple<std::string, std::string, int64_t>> cells) {
  auto v = write_view(store);
  for (auto& [k, val, exp] : cells) ASSERT_TRUE(v->set(bytes(k), bytes(val), exp).ok());
  ASSERT_TRUE(v->commit().ok());
}

}  // namespace quorvane::memory::testing
