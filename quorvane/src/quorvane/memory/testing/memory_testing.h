// Helpers shared by the memory test suites: a selector over a fixed list of chunks, scan sinks
// that record what they are handed, and small builders.
#pragma once

#include <memory>
#include <string>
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

// Commits raw cells (text keys and values) in one mutable view.
inline void put_cells(Substrate& store, std::vector<std::tuple<std::string, std::string, int64_t>> cells) {
  auto v = write_view(store);
  for (auto& [k, val, exp] : cells) ASSERT_TRUE(v->set(bytes(k), bytes(val), exp).ok());
  ASSERT_TRUE(v->commit().ok());
}

}  // namespace quorvane::memory::testing
