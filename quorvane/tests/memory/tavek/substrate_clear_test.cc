// Emptying an embedded store (TavekSubstrate::close): every cell but the bootstrap record goes,
// through one mutable view, in rounds; the store then answers as a new one, also after a
// reopen. A failure or a power cut part way leaves a key-ordered part of the deletions, items
// before index cells, and a store that reopens and can be emptied again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/interrupt.h"
#include "base/testing/capture_events.h"
#include "base/testing/interrupt_testing.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/near_neighbor_search.h"
#include "quorvane/memory/selector_impls.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/tavek/bootstrap.h"
#include "quorvane/memory/tavek/substrate.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_substrate_clear_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using memory::testing::bytes;
using memory::testing::RecordingSink;
using memory::testing::sparkle_chunk;
using memory::testing::text;
using proto::MemoryOpt;
using proto::SubstrateOpt;

const std::string kPath = "/data/store";
const MemoryOpt kOptions{kPath, 1, 5, 6, SubstrateOpt{0, 0, 0}};
constexpr Model kModel = Model::MODEL_64K_8BIT;

std::unique_ptr<TavekSubstrate> create(FaultFileSystem& fs) { return create_substrate(kPath, kOptions, fs).value(); }

std::unique_ptr<TavekSubstrate> reopen(FaultFileSystem& fs) {
  auto connected = connect_substrate(kPath, SubstrateOpt{}, fs);
  EXPECT_TRUE(connected.ok()) << connected.error().message;
  if (!connected.ok()) return nullptr;
  EXPECT_EQ(connected->options, (MemoryOpt{kPath, 1, 5, 6, SubstrateOpt{}}));
  return std::move(connected->store);
}

// Every live cell of the store but the bootstrap record as "key=value", in the order a clear
// deletes them: "items" in key order (a one-byte prefix scans it alone), then "index" in key
// order.
std::vector<std::string> all_cells(TavekSubstrate& store) {
  const std::string record = text(bootstrap_key());
  auto view = memory::testing::read_view(store);
  std::vector<std::string> prefixes;
  for (int b = 0; b < 256; ++b) prefixes.push_back(std::string(1, char(b)));
  for (const char* p : {"8I", "8i", "AI", "Ai", "CI", "Ci"}) prefixes.push_back(p);
  std::vector<std::string> out;
  for (const std::string& prefix : prefixes) {
    RecordingSink sink;
    EXPECT_TRUE(view->scan_prefix(KeyPrefix(bytes(prefix)), sink).ok());
    for (const ScanEntry& e : sink.entries)
      if (text(e.key) != record) out.push_back(text(e.key) + "=" + text(e.value));
  }
  return out;
}

std::string stored_bootstrap(const TavekSubstrate& store) {
  auto value = store.items_keyspace()->get(bootstrap_key());
  if (!value.ok() || !value->has_value()) return "<none>";
  return std::string(base::as_chars((*value)->view()));
}

// Chunks of domain "d" with their id cells (the second also with its code's), and raw cells
// in both keyspaces: keys of one byte, around the bootstrap record's "IN...", of another
// model's index, with an expiry to come.
void fill(TavekSubstrate& store, int chunks) {
  for (int i = 0; i < chunks; ++i) {
    const Chunk c = sparkle_chunk(kModel, "d", "p" + std::to_string(i), "note " + std::to_string(i));
    ASSERT_TRUE(put_chunk(store, c, c.id(), {.enable_semantic_indexing = i == 1}).ok());
  }
  memory::testing::put_cells(store, {{"\x01", "one", 0},
                                     {"I", "i", 0},
                                     {"IA", "before", 0},
                                     {"IZ", "after", 0},
                                     {"8x", "later", now_micros() + 3'600'000'000},
                                     {std::string("Ci\0\0\0\1abcdefgh", 14), "", 0},
                                     {"\xff\xff", "last", -1}});
}

TEST(TavekSubstrateClear, CloseLeavesOnlyTheBootstrapRecordAndTheStoreAnswersAsANewOne) {
  FaultFileSystem fs;
  auto store = create(fs);
  fill(*store, 3);
  memory::testing::put_cells(*store, {{"7old", "expired", 1}});
  const std::string record = stored_bootstrap(*store);
  const Chunk first = sparkle_chunk(kModel, "d", "p0", "note 0");
  ASSERT_EQ(all_cells(*store).size(), 3u + 3 * 256 + 256 + 7);
  store->reseed(7, 8);
  const uint64_t drawn = store->sparse_op()->uint64();
  store->reseed(7, 8);

  ASSERT_TRUE(store->close().ok());
  EXPECT_EQ(all_cells(*store), std::vector<std::string>{});
  EXPECT_EQ(*count_items(*store), 0u);
  EXPECT_EQ(stored_bootstrap(*store), record);
  auto view = memory::testing::read_view(*store);
  EXPECT_FALSE(chunk_exists_at(*view, first.domain_id(), first.pod_seed()));
  EXPECT_EQ(read_chunk_at(*view, first.domain_id(), first.pod_seed()).error().code, hv::StatusCode::NotFound);
  // No read sees an expired cell; it is left to the expiry filter.
  EXPECT_TRUE(store->items_keyspace()->get(base::as_bytes("7old")).value().has_value());
  // The generator is where it was, as after clearing an in-process store.
  EXPECT_EQ(store->sparse_op()->uint64(), drawn);
  EXPECT_EQ(store->sparse_op()->seed().domain.id, 7u);

  // Written again, the store holds exactly the new chunk, also once reopened.
  const Chunk again = sparkle_chunk(kModel, "d", "again");
  ASSERT_TRUE(put_chunk(*store, again, again.id(), {}).ok());
  const std::vector<std::string> written = all_cells(*store);
  EXPECT_EQ(written.size(), 1u + 256);
  EXPECT_EQ(*count_items(*store), 1u);
  view.reset();
  store.reset();
  store = reopen(fs);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(all_cells(*store), written);
  EXPECT_EQ(stored_bootstrap(*store), record);
  // A second clear, and one of an empty store, leave the same.
  ASSERT_TRUE(store->close().ok());
  ASSERT_TRUE(store->close().ok());
  EXPECT_EQ(all_cells(*store), std::vector<std::string>{});
  store.reset();
  store = reopen(fs);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(all_cells(*store), std::vector<std::string>{});
  EXPECT_EQ(*count_items(*store), 0u);
}

// More cells under one prefix than a round holds take several commits; a round ends before
// the bootstrap record and the next goes on after it.
TEST(TavekSubstrateClear, CloseCommitsInRoundsAroundTheBootstrapRecord) {
  FaultFileSystem fs;
  auto store = create(fs);
  fill(*store, 300);
  const size_t id_cells = memory::testing::count_cells(*memory::testing::read_view(*store), bytes("8i"));
  constexpr size_t kRound = kCellWritesPerInterruptPoll;
  ASSERT_GT(id_cells, 4 * kRound);
  ASSERT_GT(kRound, size_t(301));
  CaptureEvents log;
  ASSERT_TRUE(store->close().ok());
  EXPECT_EQ(all_cells(*store), std::vector<std::string>{});
  // By prefix: "\x01"; "8" (the items and "8x"); "I" up to the record, then after it; "\xff";
  // "8I"; "8i" in full rounds and the rest; "Ci".
  std::vector<size_t> deletes = {1, 301, 2, 1, 1, 256};
  for (size_t left = id_cells; left > 0; left -= std::min(left, kRound)) deletes.push_back(std::min(left, kRound));
  deletes.push_back(1);
  std::vector<std::string> commits;
  for (const size_t n : deletes) commits.push_back("DEBUG tavek_commit sets=0 deletes=" + std::to_string(n));
  EXPECT_EQ(log.of("quorvane::memory::tavek::view"), commits);
}

// The clear asks for an interrupt after every round, also one that found nothing: 256 one-byte
// prefixes of "items" and 6 of "index", with one more round for "I" (split at the bootstrap
// record) and for "8i" (past one round of id cells). An interrupt ends it after that round with
// Cancelled "clear interrupted": the cells of the rounds before are deleted, a leading part in
// the clear's order, and the rest are as they were, so that every chunk left reads as before
// with all its index cells. The store then takes writes, and a clear empties it.
TEST(TavekSubstrateClear, AnInterruptEndsTheClearAfterTheRoundUnderWay) {
  constexpr size_t kRound = kCellWritesPerInterruptPoll;
  constexpr int kChunks = int(kRound / 256) + 1;  // id cells for one round and a part
  ASSERT_LT(kChunks + 1, int(kRound));
  const int full_asks = 256 + 6 + 2;
  const size_t item_cells = 1 + (kChunks + 1) + 3 + 1;  // "\x01"; "8" (the items, "8x"); "I", "IA", "IZ"; "\xff"
  struct Case {
    int stop_at;
    size_t deleted;
  };
  const Case cases[] = {
      {0, 0},                                       // never: the whole clear, its asks counted
      {1, 0},                                       // after "\0", which holds nothing
      {2, 1},                                       // after "\x01"
      {'8' + 1, 1 + kChunks + 1},                   // after the items of model 1
      {'I' + 1, 1 + kChunks + 1 + 2},               // "I" up to the bootstrap record
      {256 + 1, item_cells},                        // every cell of "items"
      {256 + 2, item_cells + 256},                  // "8I": the semantic cells of one chunk
      {256 + 3, item_cells + 256 + kRound},         // "8i": one full round of id cells
      {256 + 4, item_cells + 256 + kChunks * 256},  // the rest of them
      {full_asks, item_cells + 256 + kChunks * 256 + 1},  // the last round, "Ci"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_at);
    FaultFileSystem fs;
    auto store = create(fs);
    fill(*store, kChunks);
    const std::vector<std::string> before = all_cells(*store);
    CountingPoll::reset(c.stop_at);
    Status cleared;
    {
      base::InterruptScope asking(CountingPoll::poll);
      cleared = store->close();
    }
    const std::vector<std::string> after = all_cells(*store);
    if (c.stop_at == 0) {
      ASSERT_TRUE(cleared.ok()) << cleared.error().to_string();
      EXPECT_EQ(CountingPoll::asks, full_asks);
      EXPECT_EQ(after, std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error().to_string(), "Cancelled: clear interrupted");
    EXPECT_EQ(CountingPoll::asks, c.stop_at);  // nothing asks after the interrupt
    EXPECT_EQ(after, std::vector<std::string>(before.begin() + std::ptrdiff_t(c.deleted), before.end()));
    // Each chunk is whole or gone; a chunk left is found by its address and by a search.
    auto view = memory::testing::read_view(*store);
    size_t left = 0;
    for (int i = 0; i < kChunks; ++i) {
      const Chunk chunk = sparkle_chunk(kModel, "d", "p" + std::to_string(i), "note " + std::to_string(i));
      auto read = read_chunk_at(*view, chunk.domain_id(), chunk.pod_seed());
      if (!read.ok()) {
        EXPECT_EQ(read.error().code, hv::StatusCode::NotFound) << i;
        continue;
      }
      ++left;
      EXPECT_EQ(read->note, chunk.note);
      EXPECT_EQ(memory::testing::notes_of(NearNeighborSearch(std::nullopt, Literal::from_chunk(chunk)), *view),
                std::vector<std::string>{chunk.note});
    }
    EXPECT_EQ(left, c.deleted <= 1 ? size_t(kChunks) : 0u);
    view.reset();
    const Chunk again = sparkle_chunk(kModel, "d", "again", "again");
    ASSERT_TRUE(put_chunk(*store, again, again.id(), {}).ok());
    EXPECT_EQ(read_chunk_at(*memory::testing::read_view(*store), again.domain_id(), again.pod_seed())->note, "again");
    ASSERT_TRUE(store->close().ok());
    EXPECT_EQ(all_cells(*store), std::vector<std::string>{});
  }
}

// An interrupt poll that runs `action` at the `at`-th ask since `reset`, as a signal handler
// run at a clear's ask would, and then asks to stop when `stop`.
struct ActingPoll {
  static inline int asks = 0;
  static inline int at = 0;
  static inline bool stop = false;
  static inline std::function<void()> action;
  static void reset(int when, bool stop_there, std::function<void()> act) {
    asks = 0;
    at = when;
    stop = stop_there;
    action = std::move(act);
  }
  static bool poll() {
    if (++asks != at) return false;
    action();
    return stop;
  }
};

const Chunk kNew = sparkle_chunk(kModel, "new", "chunk", "new chunk");
constexpr IndexingFlags kBothBands{.enable_semantic_indexing = true};

using WriterStep = std::function<Status(TavekSubstrate&, MutableSubstrateView&)>;

Status stage_new(TavekSubstrate& store, MutableSubstrateView& view) {
  return stage_chunk(view, store.index(), kNew, kNew.id(), kBothBands);
}
Status put_new(TavekSubstrate& store, MutableSubstrateView&) { return put_chunk(store, kNew, kNew.id(), kBothBands); }
Status commit(TavekSubstrate&, MutableSubstrateView& view) { return view.commit(); }
Status nothing(TavekSubstrate&, MutableSubstrateView&) { return {}; }

// A writer that meets a clear at one of its asks, with a mutable view opened before the clear:
// `before` runs ahead of the clear, `at_ask` at the ask, `after` once the clear has returned;
// `writes_new` says whether `after` puts kNew.
struct Writer {
  const char* name;
  WriterStep before;
  WriterStep at_ask;
  WriterStep after;
  bool writes_new;
};

const Writer kWriters[] = {
    {"a chunk staged before the clear", stage_new, commit, commit, true},
    {"a chunk staged at the ask", nothing,
     [](TavekSubstrate& store, MutableSubstrateView& view) -> Status {
       QV_TRY_VOID(stage_new(store, view));
       return view.commit();
     },
     commit, true},
    {"a put in a view of its own", nothing, put_new, put_new, true},
    {"a deletion of a stored chunk staged before the clear",
     [](TavekSubstrate&, MutableSubstrateView& view) -> Status {
       const Chunk first = sparkle_chunk(kModel, "d", "p0");
       return delete_item(view, first.domain_id(), first.pod_seed());
     },
     commit, commit, false},
    {"a clear", nothing, [](TavekSubstrate& store, MutableSubstrateView&) -> Status { return store.close(); }, nothing,
     false},
};

// Whether the store holds kNew, read at its address and found by a search of its own code.
void expect_new_chunk(TavekSubstrate& store, bool there) {
  auto view = memory::testing::read_view(store);
  auto read = read_chunk_at(*view, kNew.domain_id(), kNew.pod_seed());
  EXPECT_EQ(read.ok() ? read->note : read.error().to_string(), there ? kNew.note : "NotFound: item not found");
  EXPECT_EQ(memory::testing::notes_of(NearNeighborSearch(std::nullopt, Literal::from_chunk(kNew)), *view),
            there ? std::vector<std::string>{kNew.note} : std::vector<std::string>{});
}

// A commit that meets a clear of its store, from code run at one of the clear's asks (in the
// items, before and after the items of the chunks, and in the index cells, inside and after the
// id cells), is refused before it writes anything, whatever its view and whenever it staged; the
// clear goes on and empties the store, or ends at that ask when asked to (leaving what an
// interrupted clear leaves). The view keeps its staging, and a commit after the clear writes
// the chunk whole, every index cell with it, found by a search of its own code, also once the
// store is reopened. A clear begun at an ask is refused the same way.
TEST(TavekSubstrateClear, ACommitDuringTheClearIsRefusedBeforeItWritesAndCanBeMadeWholeAfterIt) {
  constexpr int kChunks = int(kCellWritesPerInterruptPoll / 256) + 1;  // id cells for one round and a part
  struct Case {
    const Writer& writer;
    int at;
    bool interrupt;
  };
  std::vector<Case> cases;
  for (const Writer& writer : kWriters)
    for (const int at : {1, int('8'), '8' + 1, 256 + 1, 256 + 3, 256 + 4, 256 + 6 + 2}) cases.push_back({writer, at, false});
  for (const int at : {'8' + 1, 256 + 3}) cases.push_back({kWriters[0], at, true});
  // What a store that took only kNew's put holds.
  std::vector<std::string> whole;
  {
    FaultFileSystem fs;
    auto fresh = create(fs);
    ASSERT_TRUE(put_new(*fresh, *memory::testing::write_view(*fresh)).ok());
    whole = all_cells(*fresh);
    ASSERT_EQ(whole.size(), 1u + 2 * 256);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.writer.name) + " at ask " + std::to_string(c.at) + (c.interrupt ? ", interrupted" : ""));
    FaultFileSystem fs;
    auto store = create(fs);
    fill(*store, kChunks);
    auto view = memory::testing::write_view(*store);
    ASSERT_TRUE(c.writer.before(*store, *view).ok());
    std::optional<std::string> at_ask;
    ActingPoll::reset(c.at, c.interrupt, [&] {
      const std::vector<std::string> before = all_cells(*store);
      const Status s = c.writer.at_ask(*store, *view);
      at_ask = s.ok() ? "ok" : s.error().to_string();
      EXPECT_EQ(all_cells(*store), before);
    });
    Status cleared;
    {
      base::InterruptScope asking(ActingPoll::poll);
      cleared = store->close();
    }
    EXPECT_EQ(at_ask, "FailedPrecondition: store is being cleared");
    if (c.interrupt) {
      ASSERT_FALSE(cleared.ok());
      EXPECT_EQ(cleared.error().to_string(), "Cancelled: clear interrupted");
      EXPECT_NE(all_cells(*store), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(cleared.ok()) << cleared.error().to_string();
      EXPECT_EQ(all_cells(*store), std::vector<std::string>{});
    }
    expect_new_chunk(*store, false);

    ASSERT_TRUE(c.writer.after(*store, *view).ok());
    const std::vector<std::string> written = all_cells(*store);
    if (!c.interrupt) {
      EXPECT_EQ(written, c.writer.writes_new ? whole : std::vector<std::string>{});
    }
    for (const std::string& cell : whole)
      EXPECT_EQ(std::count(written.begin(), written.end(), cell), c.writer.writes_new ? 1 : 0);
    expect_new_chunk(*store, c.writer.writes_new);
    view.reset();
    store.reset();
    store = reopen(fs);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(all_cells(*store), written);
    expect_new_chunk(*store, c.writer.writes_new);
  }
}

// Stops the clear at each `stride`-th step, by a failed journal write or by a power cut: the
// store reopens without refusal, its cells are those before the clear less a leading part of
// them in the clear's order, its bootstrap record is whole, and a clear then empties it.
// Counts in `partial` the reopened stores that held some of the cells but not all.
void clear_cut_short(bool power_cut, uint64_t stride, size_t& partial) {
  for (uint64_t n = 0;; n += stride) {
    SCOPED_TRACE(n);
    FaultFileSystem fs;
    std::string record;
    {
      auto made = create(fs);
      fill(*made, 3);
      record = stored_bootstrap(*made);
    }  // the release syncs the journal: the cells before the clear are durable
    auto store = reopen(fs);
    ASSERT_NE(store, nullptr);
    const std::vector<std::string> before = all_cells(*store);
    if (power_cut) {
      fs.power_cut_after(n);
    } else {
      fs.fail(FsOp::Write, EIO, n);
    }
    const Status cleared = store->close();
    const bool cut = power_cut ? fs.power_is_off() : !cleared.ok();
    if (power_cut && !cut) fs.restore_power();
    if (!cut) {
      ASSERT_TRUE(cleared.ok()) << cleared.error().to_string();
      EXPECT_EQ(all_cells(*store), std::vector<std::string>{});
    } else if (!power_cut) {
      EXPECT_EQ(cleared.error().message.rfind("tavek delete: TavekError: ", 0), 0u) << cleared.error().message;
    }
    store.reset();
    fs.restore_power();
    fs.clear_faults();
    store = reopen(fs);
    ASSERT_NE(store, nullptr);
    const std::vector<std::string> after = all_cells(*store);
    ASSERT_LE(after.size(), before.size());
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.end() - std::ptrdiff_t(after.size())))
        << ::testing::PrintToString(after);
    EXPECT_EQ(stored_bootstrap(*store), record);
    partial += !after.empty() && after.size() < before.size();
    EXPECT_TRUE(store->close().ok());
    EXPECT_EQ(all_cells(*store), std::vector<std::string>{});
    if (!cut) return;
  }
}

TEST(TavekSubstrateClear, AFailedJournalWriteLeavesAKeyOrderedPartDeleted) {
  size_t partial = 0;
  clear_cut_short(false, 41, partial);
  EXPECT_GT(partial, 10u);  // the deletions before the failed write stay in the journal
}

TEST(TavekSubstrateClear, APowerCutLeavesAKeyOrderedPartDeleted) {
  size_t partial = 0;  // a cut drops the deletions not yet synced, so mostly all of them
  clear_cut_short(true, 43, partial);
}

}  // namespace memory_tavek_substrate_clear_test
}  // namespace quorvane::memory::tavek
