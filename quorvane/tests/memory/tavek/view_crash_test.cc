// Power cuts at every file-system call of a commit and of the compactions that run the expiry
// filter: the database reopens, and what the views read is a state the operation could have
// left: for a commit, the cells before it with a key-ordered part of its writes applied; for a
// compaction, the live cells before it, whether or not the compaction's result survived.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/testing/text_testing.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/near_neighbor_search.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/selector_impls.h"
#include "quorvane/memory/tavek/testing/store_testing.h"
#include "quorvane/memory/tavek/testing/tavek_testing.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_view_crash_test {

using memory::testing::bytes;
using memory::testing::notes_of;
using memory::testing::RecordingSink;
using memory::testing::text;
using testing::enveloped;
using testing::index_key;
using testing::TestStore;

const std::string kP1("8i\x00\x00\x00\x01", 6);

// Every live cell of both keyspaces as "key=value", through a read view.
std::vector<std::string> live_cells(const TestStore& store) {
  auto view = store.reader();
  std::vector<std::string> out;
  for (const char* prefix : {"8", "\xff"}) {
    RecordingSink sink;
    EXPECT_TRUE(view->scan_prefix(KeyPrefix(bytes(prefix)), sink).ok());
    for (const ScanEntry& e : sink.entries) out.push_back(text(e.key) + "=" + text(e.value));
  }
  RecordingSink index;
  EXPECT_TRUE(view->scan_prefix(KeyPrefix(bytes(kP1)), index).ok());
  for (const ScanEntry& e : index.entries) out.push_back(text(e.key) + "=" + text(e.value));
  return out;
}

// Whether the armed cut happened during the operation; if not, disarms it.
bool cut_happened(TestStore& store) {
  if (store.fs.power_is_off()) return true;
  store.fs.restore_power();
  return false;
}

// Cuts the power unless it is off, brings it back, closes the database and opens it again.
void cut_and_reopen(TestStore& store) {
  if (!store.fs.power_is_off()) store.fs.power_cut();
  store.fs.restore_power();
  store.close();
  store.open();
}

TEST(TavekViewCrash, APowerCutAtAnyCallOfACommitLeavesTheCellsBeforeItWithAKeyOrderedPartOfItsWrites) {
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    TestStore store;
    // The cells before the commit, made durable in tables.
    store.put_raw(store.items, "8mA", "a");
    store.put_raw(store.items, "8mD", "d");
    store.put_raw(store.index_cells, index_key(kP1, 1), "");
    TestStore::flush(store.items);
    TestStore::flush(store.index_cells);

    auto view = store.writer();
    ASSERT_TRUE(view->set(bytes(index_key(kP1, 2)), {}, 0).ok());
    ASSERT_TRUE(view->set(bytes("8mB"), bytes("b"), 0).ok());
    ASSERT_TRUE(view->set(bytes("8mC"), bytes("c"), -1).ok());
    ASSERT_TRUE(view->del(ExactKey(bytes("8mA"))).ok());
    ASSERT_TRUE(view->del(ExactKey(bytes(index_key(kP1, 1)))).ok());
    // Each state the commit passes through, in order: its writes go one by one.
    const std::vector<std::vector<std::string>> states = {
        {"8mA=a", "8mD=d", index_key(kP1, 1) + "="},
        {"8mA=a", "8mD=d", index_key(kP1, 1) + "=", index_key(kP1, 2) + "="},
        {"8mA=a", "8mB=b", "8mD=d", index_key(kP1, 1) + "=", index_key(kP1, 2) + "="},
        {"8mA=a", "8mB=b", "8mC=c", "8mD=d", index_key(kP1, 1) + "=", index_key(kP1, 2) + "="},
        {"8mB=b", "8mC=c", "8mD=d", index_key(kP1, 1) + "=", index_key(kP1, 2) + "="},
        {"8mB=b", "8mC=c", "8mD=d", index_key(kP1, 2) + "="},
    };
    EXPECT_EQ(live_cells(store), states.front());

    store.fs.power_cut_after(n);
    const Status committed = view->commit();
    view.reset();
    const bool cut = cut_happened(store);
    if (!cut) {
      ASSERT_TRUE(committed.ok()) << committed.error().to_string();
      EXPECT_EQ(live_cells(store), states.back());
    }
    cut_and_reopen(store);
    const std::vector<std::string> after = live_cells(store);
    EXPECT_NE(std::find(states.begin(), states.end(), after), states.end()) << ::testing::PrintToString(after);
    // The reopened store takes writes and reads them back.
    auto again = store.writer();
    ASSERT_TRUE(again->set(bytes("8mE"), bytes("e"), 0).ok());
    ASSERT_TRUE(again->commit().ok());
    EXPECT_EQ(TestStore::raw(store.items, "8mE"), "e");
    if (!cut) break;
  }
}

TEST(TavekViewCrash, APowerCutAtAnyCallOfACompactionWithTheExpiryFilterChangesNoRead) {
  const int64_t future = now_micros() + 3'600'000'000;
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    TestStore store;
    auto view = store.writer();
    ASSERT_TRUE(view->set(bytes("8mP"), bytes("past"), 1).ok());
    ASSERT_TRUE(view->set(bytes("8mF"), bytes("future"), future).ok());
    ASSERT_TRUE(view->set(bytes("8mN"), bytes("never"), -1).ok());
    ASSERT_TRUE(view->set(bytes("8mR"), bytes("raw"), 0).ok());
    ASSERT_TRUE(view->set(bytes(index_key(kP1, 1)), {}, 1).ok());
    ASSERT_TRUE(view->set(bytes(index_key(kP1, 2)), {}, 0).ok());
    ASSERT_TRUE(view->commit().ok());
    TestStore::flush(store.items);
    TestStore::flush(store.index_cells);
    const std::vector<std::string> live = {"8mF=future", "8mN=never", "8mR=raw", index_key(kP1, 2) + "="};
    ASSERT_EQ(live_cells(store), live);

    store.fs.power_cut_after(n);
    const bool compacted = store.items->major_compact().ok() && store.index_cells->major_compact().ok();
    const bool cut = cut_happened(store);
    if (!cut) {
      ASSERT_TRUE(compacted);
      EXPECT_EQ(TestStore::raw(store.items, "8mP"), std::nullopt);
      EXPECT_EQ(TestStore::raw(store.index_cells, index_key(kP1, 1)), std::nullopt);
    }
    cut_and_reopen(store);
    EXPECT_EQ(live_cells(store), live);
    // Whatever survived, the expired cells are either still stored as they were or gone.
    for (const auto& [keyspace, key, stored] :
         {std::tuple{&store.items, std::string("8mP"), enveloped(1, "past")},
          std::tuple{&store.index_cells, index_key(kP1, 1), enveloped(1)}}) {
      const std::optional<std::string> now_stored = TestStore::raw(*keyspace, key);
      EXPECT_TRUE(!now_stored || *now_stored == stored);
    }
    if (!cut) break;
  }
}

// ---- a kill inside a commit of short addresses ----

// Twins of the default domain: one 10-byte key, each its own full key.
constexpr uint64_t kPods[] = {1, 2, 3};  // A, B, C
const hv::Domain kDomain = hv::Domain::from_id(0);

Chunk twin(uint64_t pod, std::string note) {
  return Chunk{hv::Sparkle::from_domain_pod(hv::Model::MODEL_64K_8BIT, kDomain, hv::Pod::from_seed(pod)), std::move(note)};
}

// The item cell alone: the index cells are written before.
void write_twin(MutableSubstrateView& view, uint64_t pod, std::string note) {
  ASSERT_TRUE(write_chunk(view, twin(pod, std::move(note))).ok());
}


// For each twin, the item keys whose cell holds its chunk (by the chunk's address).
std::map<uint64_t, std::vector<std::string>> cells_by_twin(const TestStore& store) {
  auto view = store.reader();
  RecordingSink sink;
  EXPECT_TRUE(view->scan_prefix(KeyPrefix(ItemMemoryKey::prefix(hv::Model::MODEL_64K_8BIT)), sink).ok());
  std::map<uint64_t, std::vector<std::string>> out;
  for (const ScanEntry& e : sink.entries) {
    Result<StoredAddress> stored = decode_stored_address(e.value);
    EXPECT_TRUE(stored.ok());
    if (stored.ok()) out[stored->pod_seed].push_back(base::to_hex(e.key));
  }
  return out;
}

// A kill at each journal write of a commit of twins' items (the writes after it never happen;
// what was handed to the system stays): after a reopen each twin answers one value, one of the commit's before
// and after, in a point read, the domain query and a near-neighbour search alike; and its next
// write leaves it in one cell, its deletion in none.
TEST(TavekViewCrash, AKillAtAnyWriteOfACommitOfTwinsLeavesEachOneValueAndItsNextWriteOneCell) {
  struct Scenario {
    const char* name;
    std::function<void(TavekView&)> before;   // committed with every twin's index cells, then flushed
    std::function<void(TavekView&)> staged;   // the commit that is killed
    std::array<std::set<std::string>, 3> allowed;  // per twin: its notes before and after ("-": none)
  };
  auto a0_b0 = [](TavekView& v) {
    write_twin(v, kPods[0], "A0");
    write_twin(v, kPods[1], "B0");
  };
  const Scenario scenarios[] = {
      {"A deleted and written again",
       a0_b0,
       [](TavekView& v) {
         ASSERT_TRUE(delete_item(v, 0, kPods[0]).ok());
         write_twin(v, kPods[0], "A1");
       },
       {{{"A0", "A1"}, {"B0"}, {"-"}}}},
      {"A deleted, C written",
       a0_b0,
       [](TavekView& v) {
         ASSERT_TRUE(delete_item(v, 0, kPods[0]).ok());
         write_twin(v, kPods[2], "C1");
       },
       {{{"A0", "-"}, {"B0"}, {"-", "C1"}}}},
      {"A written beside a second cell of it",
       [&](TavekView& v) {
         a0_b0(v);
         ASSERT_TRUE(v.set(ItemMemoryKey{hv::Model::MODEL_64K_8BIT, 0, kPods[0]}.full_vec(),
                           twin(kPods[0], "stale").to_proto().encode_to_vec(), 0)
                         .ok());
       },
       [](TavekView& v) { write_twin(v, kPods[0], "A1"); },
       {{{"A0", "A1"}, {"B0"}, {"-"}}}},
      {"three twins written at once", [](TavekView&) {},
       [](TavekView& v) {
         for (int t = 0; t < 3; ++t) write_twin(v, kPods[t], std::string(1, char('A' + t)) + "1");
       },
       {{{"-", "A1"}, {"-", "B1"}, {"-", "C1"}}}},
  };
  for (const Scenario& sc : scenarios) {
   // The commit writes what it staged, or, after another view's commit, places each twin anew.
   for (const bool after_another : {false, true}) {
    for (uint64_t k = 0;; ++k) {
      SCOPED_TRACE(std::string(sc.name) + (after_another ? ", after another commit" : "") + ", killed at write " +
                   std::to_string(k));
      TestStore store;
      {
        auto v = store.writer();
        // The index cells of every twin, so that a search finds each one that has an item.
        for (uint64_t pod : kPods) {
          const hv::Sparkle id = twin(pod, "").id();
          ASSERT_TRUE(for_each_on_position(v->index(), *v, IndexBand::Id, hv::HyperBinaryKind(id), id).ok());
        }
        sc.before(*v);
        ASSERT_TRUE(v->commit().ok());
        TestStore::flush(store.items);
        TestStore::flush(store.index_cells);
      }
      auto v = store.writer();
      sc.staged(*v);
      if (after_another) {
        auto other = store.writer();
        ASSERT_TRUE(other->set(bytes("8x"), bytes("other"), 0).ok());
        ASSERT_TRUE(other->commit().ok());
      }
      store.fs.fail(base::fs::FsOp::Write, EIO, k, UINT64_MAX);
      const bool killed = !v->commit().ok();
      v.reset();
      store.fs.clear_faults();
      store.close();
      store.open();

      auto r = store.reader();
      std::vector<std::string> present;
      for (int t = 0; t < 3; ++t) {
        Result<Chunk> c = read_chunk_at(*r, 0, kPods[t]);
        const std::string note = c.ok() ? c->note : "-";
        EXPECT_TRUE(sc.allowed[size_t(t)].contains(note)) << "twin " << t << ": " << note;
        EXPECT_EQ(chunk_exists_at(*r, 0, kPods[t]), c.ok());
        if (!c.ok()) continue;
        present.push_back(note);
        const NearNeighborSearch nns(std::nullopt, Literal::from_chunk(Chunk(twin(kPods[t], "").id())));
        const std::vector<std::string> found = notes_of(nns, *r);
        EXPECT_EQ(std::count(found.begin(), found.end(), note), 1) << ::testing::PrintToString(found);
        EXPECT_EQ(std::count(found.begin(), found.end(), "stale"), 0);
      }
      std::vector<std::string> by_domain = notes_of(ByItemKey(kDomain, std::nullopt), *r);
      std::sort(by_domain.begin(), by_domain.end());
      EXPECT_EQ(by_domain, present);

      // The next write of each twin leaves it in one cell; a deletion in none.
      {
        auto w = store.writer();
        for (int t = 0; t < 3; ++t) ASSERT_TRUE(write_chunk(*w, twin(kPods[t], "next")).ok());
        ASSERT_TRUE(w->commit().ok());
      }
      for (const auto& [pod, keys] : cells_by_twin(store)) EXPECT_EQ(keys.size(), 1u) << pod;
      EXPECT_EQ(cells_by_twin(store).size(), 3u);
      {
        auto w = store.writer();
        ASSERT_TRUE(delete_item(*w, 0, kPods[0]).ok());
        ASSERT_TRUE(w->commit().ok());
      }
      EXPECT_FALSE(cells_by_twin(store).contains(kPods[0]));
      EXPECT_EQ(cells_by_twin(store).size(), 2u);
      if (!killed) break;
    }
   }
  }
}

}  // namespace memory_tavek_view_crash_test
}  // namespace quorvane::memory::tavek
