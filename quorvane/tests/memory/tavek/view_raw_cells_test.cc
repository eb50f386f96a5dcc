// A view's writes of the items of short addresses that share one 10-byte key, and raw writes (set,
// delete) of their cells before or after them: what the view reads of the items and of the cells
// is what its commit leaves, whether or not another writer committed elsewhere in between, and
// the in-process store answers the same sequence alike. When another writer committed under the
// same 10-byte key, the view's commit keeps that writer's items unless the view wrote their very
// cells raw, and its own chunk writes stay chunk writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/item_cells.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/near_neighbor_search.h"
#include "quorvane/memory/selector_impls.h"
#include "quorvane/memory/tavek/store_commits.h"
#include "quorvane/memory/tavek/testing/store_testing.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_view_raw_cells_test {

using memory::testing::notes_of;
using memory::testing::RecordingSink;
using testing::TestStore;

const hv::Model M1 = hv::Model::MODEL_64K_8BIT;

// Pods A, B and C of the default domain (id 0): short addresses that share one 10-byte key.
constexpr uint64_t kDefault = 0;
constexpr uint64_t kA = 1, kB = 2, kC = 3;

Chunk chunk_at(uint64_t domain_id, uint64_t pod_seed, std::string note) {
  return Chunk{hv::Sparkle::from_domain_pod(M1, hv::Domain::from_id(domain_id), hv::Pod::from_seed(pod_seed)),
               std::move(note)};
}

// The cells the cases write raw: the 10-byte key of A, B and C, and their full keys.
enum class Cell { Short, FullA, FullB, FullC };

base::Bytes key_of(Cell cell) {
  switch (cell) {
    case Cell::Short:
      return ItemMemoryKey{M1, kDefault, kA}.to_vec();
    case Cell::FullA:
      return ItemMemoryKey{M1, kDefault, kA}.full_vec();
    case Cell::FullB:
      return ItemMemoryKey{M1, kDefault, kB}.full_vec();
    case Cell::FullC:
      return ItemMemoryKey{M1, kDefault, kC}.full_vec();
  }
  return {};
}

std::string name_of_key(base::ByteView key) {
  for (const auto& [cell, name] : {std::pair{Cell::Short, "short"}, std::pair{Cell::FullA, "full A"},
                                   std::pair{Cell::FullB, "full B"}}) {
    if (base::as_chars(key) == base::as_chars(key_of(cell))) return name;
  }
  const uint64_t pod = key.size() == kItemKeyLength ? ItemMemoryKey::address_of(key).second : 0;
  return pod == kC ? "full C" : "other " + base::to_hex(key);
}

// One write of a case: an item written or deleted by the item-cell rule, or a raw set (of the
// chunk of `pod` with `note`) or raw deletion of one cell.
struct Op {
  enum Kind { Item, DeleteItem, RawSet, RawDelete } kind;
  uint64_t pod = 0;
  std::string note;
  Cell cell = Cell::Short;
};

Op item(uint64_t pod, std::string note) { return Op{Op::Item, pod, std::move(note)}; }
Op delete_item_op(uint64_t pod) { return Op{Op::DeleteItem, pod, "", Cell::Short}; }
Op raw_set(Cell cell, uint64_t pod, std::string note) { return Op{Op::RawSet, pod, std::move(note), cell}; }
Op raw_delete(Cell cell) { return Op{Op::RawDelete, 0, "", cell}; }

void apply(MutableSubstrateView& v, const Op& op) {
  Status done;
  switch (op.kind) {
    case Op::Item:
      done = write_chunk(v, chunk_at(kDefault, op.pod, op.note));
      break;
    case Op::DeleteItem:
      done = delete_item(v, kDefault, op.pod);
      break;
    case Op::RawSet:
      done = v.set(key_of(op.cell), chunk_at(kDefault, op.pod, op.note).to_proto().encode_to_vec(), 0);
      break;
    case Op::RawDelete:
      done = v.del(ExactKey(key_of(op.cell)));
      break;
  }
  ASSERT_TRUE(done.ok()) << done.error().to_string();
}

std::string listed(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (const std::string& p : parts) out += (out.size() == 1 ? "" : ", ") + p;
  return out + "]";
}

// What `v` reads, as text: the note of A, B and C by a point read ("-" for none, chunk_exists_at
// agreeing), the notes of the default domain's query, and every live cell under the 10-byte key
// as its name and the note of the chunk it holds.
std::string reads(const SubstrateView& v) {
  std::string out;
  for (const auto& [name, pod] : {std::pair{"A", kA}, std::pair{"B", kB}, std::pair{"C", kC}}) {
    out += std::string(name) + "=" + memory::testing::note_read_at(v, kDefault, pod) + " ";
  }
  out += "| domain " + listed(notes_of(ByItemKey(hv::Domain::from_id(kDefault), std::nullopt), v));
  RecordingSink sink;
  EXPECT_TRUE(v.scan_prefix(KeyPrefix(key_of(Cell::Short)), sink).ok());
  std::vector<std::string> cells;
  for (const ScanEntry& e : sink.entries) {
    Result<Chunk> c = decode_stored_chunk(e.value);
    cells.push_back(name_of_key(e.key) + "=" + (c.ok() ? c->note : "?"));
  }
  return out + " | cells " + listed(cells);
}

struct Case {
  std::string name;
  std::vector<Op> before;  // each committed on its own before the view opens
  std::vector<Op> in_view;
  std::string expected;  // what the view reads before its commit, and the store after it
  // The in-process store's, where it differs: its commit applies its deletions before its
  // writes, so a cell its view set after deleting it stays.
  std::string in_process = "";
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"an item in the free 10-byte cell, then a raw deletion of that cell",
       {},
       {item(kA, "A"), raw_delete(Cell::Short)},
       "A=- B=- C=- | domain [] | cells []"},
      {"an item in the free 10-byte cell, then a raw set of that cell to its twin's chunk",
       {},
       {item(kA, "A"), raw_set(Cell::Short, kB, "B raw")},
       "A=- B=B raw C=- | domain [B raw] | cells [short=B raw]"},
      {"the same with the twin stored in its full key",
       {item(kC, "C"), item(kB, "B"), delete_item_op(kC)},
       {item(kA, "A"), raw_set(Cell::Short, kB, "B raw")},
       "A=- B=B raw C=- | domain [B raw] | cells [short=B raw, full B=B]"},
      {"a raw deletion of a twin's 10-byte cell, then an item",
       {item(kC, "C")},
       {raw_delete(Cell::Short), item(kA, "A")},
       "A=A B=- C=- | domain [A] | cells [full A=A]"},
      {"a raw set of the free 10-byte cell to a twin's chunk, then an item",
       {},
       {raw_set(Cell::Short, kB, "B raw"), item(kA, "A")},
       "A=A B=B raw C=- | domain [B raw, A] | cells [short=B raw, full A=A]"},
      {"an item beside a twin, then a raw deletion of the twin's 10-byte cell",
       {item(kB, "B")},
       {item(kA, "A"), raw_delete(Cell::Short)},
       "A=A B=- C=- | domain [A] | cells [full A=A]"},
      {"an item beside a twin, then a raw deletion of the item's full key",
       {item(kB, "B")},
       {item(kA, "A"), raw_delete(Cell::FullA)},
       "A=- B=B C=- | domain [B] | cells [short=B]"},
      {"an item in the free 10-byte cell, then a raw set of its full key",
       {},
       {item(kA, "A"), raw_set(Cell::FullA, kA, "A raw")},
       "A=A B=- C=- | domain [A] | cells [short=A, full A=A raw]"},
      {"a deletion of an item in the 10-byte cell, then a raw set of its full key",
       {item(kA, "A")},
       {delete_item_op(kA), raw_set(Cell::FullA, kA, "A raw")},
       "A=A raw B=- C=- | domain [A raw] | cells [full A=A raw]"},
      {"a deletion of an item in the 10-byte cell, then a raw set of that cell, which the deletion hides",
       {item(kA, "A")},
       {delete_item_op(kA), raw_set(Cell::Short, kB, "B raw")},
       "A=- B=- C=- | domain [] | cells []"},
      {"a raw set of a twin's full key beside an item in the 10-byte cell",
       {},
       {item(kA, "A"), raw_set(Cell::FullB, kB, "B raw")},
       "A=A B=B raw C=- | domain [A, B raw] | cells [short=A, full B=B raw]"},
      // No raw write: the items stay where the view staged them, though their keys' order differs.
      {"an item in the free 10-byte cell, then a twin beside it",
       {},
       {item(kC, "C"), item(kA, "A")},
       "A=A B=- C=C | domain [C, A] | cells [short=C, full A=A]"},
      {"a deletion of an item in the 10-byte cell, then a twin, which the deletion keeps out of it",
       {item(kA, "A")},
       {delete_item_op(kA), item(kC, "C")},
       "A=- B=- C=C | domain [C] | cells [full C=C]"},
      {"an item beside a twin, its deletion, then the item again in its full key, which the deletion hides",
       {item(kC, "C")},
       {item(kA, "A1"), delete_item_op(kA), item(kA, "A2")},
       "A=- B=- C=C | domain [C] | cells [short=C]",
       "A=A2 B=- C=C | domain [C, A2] | cells [short=C, full A=A2]"},
  };
  return all;
}

// What another writer commits between the view's writes and its commit: nothing, an item of an
// address with both low halves set, or an item of a short address under another 10-byte key.
enum class Meanwhile { Nothing, LongPut, OtherShortPut };

void commit_meanwhile(TestStore& s, Meanwhile meanwhile) {
  if (meanwhile == Meanwhile::Nothing) return;
  auto w = s.writer();
  const Chunk other = meanwhile == Meanwhile::LongPut ? chunk_at(0x0000000700000009, 0x0000000B0000000D, "long")
                                                      : chunk_at(uint64_t(7) << 32, 5, "short elsewhere");
  ASSERT_TRUE(write_chunk(*w, other).ok());
  ASSERT_TRUE(w->commit().ok());
}

// Commits each of `ops`, applied by `how`, in a view of its own.
template <typename How>
void commit_each(TestStore& s, const std::vector<Op>& ops, How how) {
  for (const Op& op : ops) {
    auto w = s.writer();
    how(*w, op);
    ASSERT_TRUE(w->commit().ok());
  }
}

TEST(ViewRawCells, TheEmbeddedStoreCommitsWhatTheViewReadsAloneOrAfterAnotherWriter) {
  for (const Case& c : cases()) {
    for (Meanwhile meanwhile : {Meanwhile::Nothing, Meanwhile::LongPut, Meanwhile::OtherShortPut}) {
      SCOPED_TRACE(c.name + ", meanwhile " + std::to_string(int(meanwhile)));
      TestStore s;
      commit_each(s, c.before, apply);
      auto v = s.writer();
      for (const Op& op : c.in_view) apply(*v, op);
      commit_meanwhile(s, meanwhile);
      EXPECT_EQ(reads(*v), c.expected) << "the view";
      ASSERT_TRUE(v->commit().ok());
      v.reset();
      for (const char* when : {"committed", "reopened"}) {
        EXPECT_EQ(reads(*s.reader()), c.expected) << when;
        s.close();
        s.open();
      }
    }
  }
}

TEST(ViewRawCells, TheInProcessStoreAnswersTheSameSequencesAlike) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    InMemorySubstrate store(M1, 0, 0);
    for (const Op& op : c.before) {
      auto w = memory::testing::write_view(store);
      apply(*w, op);
      ASSERT_TRUE(w->commit().ok());
    }
    auto v = memory::testing::write_view(store);
    for (const Op& op : c.in_view) apply(*v, op);
    const std::string& expected = c.in_process.empty() ? c.expected : c.in_process;
    EXPECT_EQ(reads(*v), expected) << "the view";
    ASSERT_TRUE(v->commit().ok());
    v.reset();
    EXPECT_EQ(reads(*memory::testing::read_view(store)), expected) << "committed";
  }
}

// The whole write sequence of a chunk (its identity's index cells, then its item) into `v`.
void put_indexed(MutableSubstrateView& v, uint64_t domain_id, uint64_t pod, std::string note) {
  const Chunk c = chunk_at(domain_id, pod, std::move(note));
  const Status staged = stage_chunk(v, v.index(), c, c.id(), IndexingFlags{});
  ASSERT_TRUE(staged.ok()) << staged.error().to_string();
}

// The index cells of band Id whose item no live item cell holds: the cells the chunks of all
// live item cells would index, taken away from those the store holds.
size_t index_cells_without_item(const TestStore& s) {
  auto r = s.reader();
  RecordingSink items;
  EXPECT_TRUE(r->scan_prefix(KeyPrefix(ItemMemoryKey::prefix(M1)), items).ok());
  auto indexed = s.writer();  // stages what the chunks would index, never committed
  for (const ScanEntry& e : items.entries) {
    Result<Chunk> c = decode_stored_chunk(e.value);
    if (!c.ok()) continue;
    const hv::Sparkle id = c->id();
    EXPECT_TRUE(for_each_on_position(r->index(), *indexed, IndexBand::Id, hv::HyperBinaryKind(id), id).ok());
  }
  RecordingSink cells;
  EXPECT_TRUE(r->scan_prefix(KeyPrefix(memory::testing::bytes("8i")), cells).ok());
  size_t without = 0;
  for (const ScanEntry& e : cells.entries) without += indexed->staging().sets.contains(base::as_chars(e.key)) ? 0 : 1;
  return without;
}

// What another writer commits under the view: nothing, a chunk of twin B under the view's
// 10-byte key, or a chunk of a short address under another 10-byte key, in the same bucket of
// the store's commits or in another.
enum class Other { Nothing, SameKey, SameBucket, OtherBucket };

// A domain id whose items' 10-byte key lands in the bucket of the default domain's, or in another.
uint64_t domain_in(bool same_bucket) {
  const size_t bucket = StoreCommits::bucket(key_of(Cell::Short));
  for (uint64_t high = 1;; ++high) {
    const uint64_t domain_id = high << 32;
    if ((StoreCommits::bucket(ItemMemoryKey{M1, domain_id, kA}.to_vec()) == bucket) == same_bucket) return domain_id;
  }
}

struct OverlapCase {
  std::string name;
  std::vector<Op> before;     // each committed on its own before the view opens
  std::vector<Op> in_view;    // Item ops stage the whole write sequence here
  std::vector<Op> other;      // the other writer's under the same 10-byte key, each committed alone
  std::string alone;          // what the view reads before its commit, and the store after a lone one
  std::string overlapped;     // what the store holds after the other writer's and the view's commits
  // Whether index cells are left without their item, alone and overlapped: by the view's raw
  // deletion of an item cell, or by a deletion of an item, which leaves its index cells.
  std::pair<bool, bool> loses_index = {false, false};
};

void apply_indexed(MutableSubstrateView& v, const Op& op) {
  if (op.kind == Op::Item) return put_indexed(v, kDefault, op.pod, op.note);
  apply(v, op);
}

// Chunk writes of twins with a raw write of another twin's full key, of the 10-byte cell itself,
// or none, committed alone, after another writer's under the same 10-byte key, and after one
// under another key (in the commits' bucket of it, or not), then reopened.
TEST(ViewRawCells, AViewsRawWriteOfOneCellNeverCostsAnotherWritersChunk) {
  const std::vector<OverlapCase> cases = {
      {"A written into the free 10-byte cell, nothing raw",
       {},
       {item(kA, "A")},
       {item(kB, "B")},
       "A=A B=- C=- | domain [A] | cells [short=A]",
       "A=A B=B C=- | domain [B, A] | cells [short=B, full A=A]"},
      {"A written into the free 10-byte cell, then a raw set of C's full key",
       {},
       {item(kA, "A"), raw_set(Cell::FullC, kC, "C raw")},
       {item(kB, "B")},
       "A=A B=- C=C raw | domain [A, C raw] | cells [short=A, full C=C raw]",
       "A=A B=B C=C raw | domain [B, A, C raw] | cells [short=B, full A=A, full C=C raw]"},
      {"A written into the free 10-byte cell, then a raw deletion of that cell",
       {},
       {item(kA, "A"), raw_delete(Cell::Short)},
       {item(kB, "B")},
       "A=- B=- C=- | domain [] | cells []",
       "A=- B=- C=- | domain [] | cells []",
       {true, true}},
      {"B written into its full key beside A, then a raw set of C's full key, while the other writer "
       "deletes A and writes B into the freed 10-byte cell",
       {item(kA, "A0")},
       {item(kB, "B view"), raw_set(Cell::FullC, kC, "C raw")},
       {delete_item_op(kA), item(kB, "B other")},
       "A=A0 B=B view C=C raw | domain [A0, B view, C raw] | cells [short=A0, full B=B view, full C=C raw]",
       "A=- B=B view C=C raw | domain [B view, C raw] | cells [short=B view, full C=C raw]",
       {false, true}},
  };
  for (const OverlapCase& c : cases) {
    for (const Other other : {Other::Nothing, Other::SameKey, Other::SameBucket, Other::OtherBucket}) {
      SCOPED_TRACE(c.name + ", other " + std::to_string(int(other)));
      TestStore s;
      commit_each(s, c.before, apply_indexed);
      auto v = s.writer();
      for (const Op& op : c.in_view) apply_indexed(*v, op);
      EXPECT_EQ(reads(*v), c.alone) << "the view";
      std::string expected = c.alone;
      if (other == Other::SameKey) {
        commit_each(s, c.other, apply_indexed);
        expected = c.overlapped;
      } else if (other != Other::Nothing) {
        auto w = s.writer();
        put_indexed(*w, domain_in(other == Other::SameBucket), kA, "elsewhere");
        ASSERT_TRUE(w->commit().ok());
      }
      ASSERT_TRUE(v->commit().ok());
      v.reset();
      for (const char* when : {"committed", "reopened"}) {
        SCOPED_TRACE(when);
        {
          auto r = s.reader();
          EXPECT_EQ(reads(*r), expected);
          // Every twin that reads as an indexed chunk is found by a search for it.
          for (const uint64_t pod : {kA, kB}) {
            const std::string note = memory::testing::note_read_at(*r, kDefault, pod);
            if (note == "-") continue;
            const NearNeighborSearch nns(std::nullopt, Literal::from_chunk(Chunk(chunk_at(kDefault, pod, "").id())));
            const std::vector<std::string> found = notes_of(nns, *r);
            EXPECT_EQ(std::count(found.begin(), found.end(), note), 1) << ::testing::PrintToString(found);
          }
        }
        EXPECT_EQ(index_cells_without_item(s) > 0, other == Other::SameKey ? c.loses_index.second : c.loses_index.first);
        s.close();
        s.open();
      }
    }
  }
}

}  // namespace memory_tavek_view_raw_cells_test
}  // namespace quorvane::memory::tavek
