// Where an address keeps its item cell, in both stores: twins that share a 10-byte key each keep
// their own cell, reads and deletions act on the asked address alone, staging and expiry decide
// whether the 10-byte cell is free, and cells written before full keys existed read as before.
#include "quorvane/memory/item_cells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/testing/stop_testing.h"
#include "base/testing/text_testing.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/learner_producers.h"
#include "quorvane/memory/near_neighbor_search.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/selector_impls.h"
#include "quorvane/memory/tavek/testing/store_testing.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory {
namespace memory_item_cells_test {

using hv::Model;
using hv::StatusCode;
using testing::ListSelector;
using testing::notes_of;
using testing::RecordingSink;

const Model M1 = Model::MODEL_64K_8BIT;

// Two short addresses of the default domain that share one 10-byte key, a third twin, and an
// address of the same high halves with both low halves set.
constexpr uint64_t kDefault = 0;
constexpr uint64_t kPodA = 1, kPodB = 2, kPodC = 3;
constexpr uint64_t kLongDomain = 0x0000000100000000 | 5;

Chunk chunk_at(uint64_t domain_id, uint64_t pod_seed, std::string note) {
  return Chunk{hv::Sparkle::from_domain_pod(M1, hv::Domain::from_id(domain_id), hv::Pod::from_seed(pod_seed)),
               std::move(note)};
}

std::string shared_key(uint64_t d, uint64_t p) { return base::to_hex(ItemMemoryKey{M1, d, p}.to_vec()); }
std::string full_key(uint64_t d, uint64_t p) { return base::to_hex(ItemMemoryKey{M1, d, p}.full_vec()); }

// The keys of every live item cell, in key order, as hexadecimal.
std::vector<std::string> item_keys_of(const SubstrateView& v) {
  RecordingSink sink(false);
  EXPECT_TRUE(v.scan_prefix(KeyPrefix(ItemMemoryKey::prefix(M1)), sink).ok());
  std::vector<std::string> out;
  for (const ScanEntry& e : sink.entries) out.push_back(base::to_hex(e.key));
  return out;
}

// Stages a chunk of the default domain with its identity's index cells, as a put does.
void stage(MutableSubstrateView& v, uint64_t p, std::string note) {
  const Chunk c = chunk_at(kDefault, p, std::move(note));
  ASSERT_TRUE(stage_chunk(v, v.index(), c, c.id(), {}).ok());
}

std::string joined(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Everything `v` reads of pods A, B and C of the default domain, as text: each one's note by a
// point read ("-" for none; chunk_exists_at agreeing), the notes of the domain query and of the
// query of every item in the order they hand them out, and what a near-neighbour search by each
// one's identity finds (in brackets, A's first).
std::string reads(const SubstrateView& v) {
  std::string out;
  std::string nns;
  for (const auto& [name, pod] : {std::pair{"A", kPodA}, std::pair{"B", kPodB}, std::pair{"C", kPodC}}) {
    out += std::string(name) + "=" + testing::note_read_at(v, kDefault, pod) + " ";
    const NearNeighborSearch search(std::nullopt, Literal::from_chunk(Chunk(chunk_at(kDefault, pod, "").id())));
    nns += (nns.empty() ? "[" : " [") + joined(notes_of(search, v)) + "]";
  }
  out += "| domain " + joined(notes_of(ByItemKey(hv::Domain::from_id(kDefault), std::nullopt), v));
  out += " | all " + joined(notes_of(ByItemKey(std::nullopt, std::nullopt), v));
  return out + " | nns " + nns;
}

// The two stores behind the same calls: views of a fresh store, and the cells of the store as
// hexadecimal keys.
struct InMemoryStore {
  InMemorySubstrate store{M1, 0, 0};
  std::unique_ptr<MutableSubstrateView> writer() { return testing::write_view(store); }
  std::unique_ptr<SubstrateView> reader() { return testing::read_view(store); }
};

struct EmbeddedStore {
  tavek::testing::TestStore store;
  std::unique_ptr<MutableSubstrateView> writer() { return store.writer(); }
  std::unique_ptr<SubstrateView> reader() { return store.reader(); }
};

template <typename S>
class ItemCells : public ::testing::Test {
 protected:
  std::vector<std::string> item_keys() { return item_keys_of(*s.reader()); }
  // The note of the chunk the address reads as, or "-" when it lives nowhere.
  std::string note_at(const SubstrateView& v, uint64_t d, uint64_t p) { return testing::note_read_at(v, d, p); }
  std::string note_at(uint64_t d, uint64_t p) { return note_at(*s.reader(), d, p); }
  void write(const std::vector<Chunk>& chunks) {
    auto v = s.writer();
    for (const Chunk& c : chunks) ASSERT_TRUE(write_chunk(*v, c).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  void erase(uint64_t d, uint64_t p) {
    auto v = s.writer();
    ASSERT_TRUE(delete_item(*v, d, p).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  // Sets a raw cell past the rule, as a store written before full keys existed holds it.
  void set_raw(const base::Bytes& key, const base::Bytes& value, int64_t expires_at = 0) {
    auto v = s.writer();
    ASSERT_TRUE(v->set(key, value, expires_at).ok());
    ASSERT_TRUE(v->commit().ok());
  }

  S s;
};

using Stores = ::testing::Types<InMemoryStore, EmbeddedStore>;
struct StoreNames {
  template <typename S>
  static std::string GetName(int) {
    return std::is_same_v<S, InMemoryStore> ? "InMemory" : "Embedded";
  }
};
TYPED_TEST_SUITE(ItemCells, Stores, StoreNames);

TYPED_TEST(ItemCells, TwinsKeepTheirOwnCells) {
  this->write({chunk_at(kDefault, kPodA, "A"), chunk_at(kDefault, kPodB, "B"), chunk_at(kLongDomain, kPodA, "L")});
  // A took the 10-byte cell, B its full key; the long address has its one key.
  EXPECT_EQ(this->item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodA), full_key(kDefault, kPodB),
                                                         full_key(kLongDomain, kPodA)}));
  EXPECT_EQ(shared_key(kDefault, kPodA), shared_key(kDefault, kPodB));
  EXPECT_EQ(this->note_at(kDefault, kPodA), "A");
  EXPECT_EQ(this->note_at(kDefault, kPodB), "B");
  EXPECT_EQ(this->note_at(kDefault, kPodC), "-");
  EXPECT_EQ(this->note_at(kLongDomain, kPodA), "L");

  // Writing each again replaces it where it lives.
  this->write({chunk_at(kDefault, kPodB, "B2"), chunk_at(kDefault, kPodA, "A2")});
  EXPECT_EQ(this->item_keys().size(), 3u);
  EXPECT_EQ(this->note_at(kDefault, kPodA), "A2");
  EXPECT_EQ(this->note_at(kDefault, kPodB), "B2");

  // Deleting an address never written removes nothing; deleting A leaves B.
  this->erase(kDefault, kPodC);
  EXPECT_EQ(this->item_keys().size(), 3u);
  this->erase(kDefault, kPodA);
  EXPECT_EQ(this->note_at(kDefault, kPodA), "-");
  EXPECT_EQ(this->note_at(kDefault, kPodB), "B2");

  // The freed 10-byte cell goes to the next twin without a cell; B stays where it lives.
  this->write({chunk_at(kDefault, kPodC, "C"), chunk_at(kDefault, kPodB, "B3")});
  EXPECT_EQ(this->item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodC), full_key(kDefault, kPodB),
                                                         full_key(kLongDomain, kPodA)}));
  EXPECT_EQ(this->note_at(kDefault, kPodB), "B3");
  EXPECT_EQ(this->note_at(kDefault, kPodC), "C");
  this->erase(kDefault, kPodB);
  EXPECT_EQ(this->item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodC), full_key(kLongDomain, kPodA)}));
}

TYPED_TEST(ItemCells, AMutableViewReadsAndPlacesThroughItsStaging) {
  {
    auto v = this->s.writer();
    ASSERT_TRUE(write_chunk(*v, chunk_at(kDefault, kPodA, "A")).ok());
    ASSERT_TRUE(write_chunk(*v, chunk_at(kDefault, kPodB, "B")).ok());
    EXPECT_EQ(this->note_at(*v, kDefault, kPodA), "A");
    EXPECT_EQ(this->note_at(*v, kDefault, kPodB), "B");
    ASSERT_TRUE(v->commit().ok());
  }
  // A committed A deleted, then its twin C written, in one view: the deletion would remove C's
  // write from the 10-byte cell at commit, so C takes its full key.
  {
    auto v = this->s.writer();
    ASSERT_TRUE(delete_item(*v, kDefault, kPodA).ok());
    ASSERT_TRUE(write_chunk(*v, chunk_at(kDefault, kPodC, "C")).ok());
    EXPECT_EQ(this->note_at(*v, kDefault, kPodA), "-");
    EXPECT_EQ(this->note_at(*v, kDefault, kPodC), "C");
    EXPECT_EQ(this->note_at(*v, kDefault, kPodB), "B");
    ASSERT_TRUE(v->commit().ok());
  }
  EXPECT_EQ(this->item_keys(), (std::vector<std::string>{full_key(kDefault, kPodB), full_key(kDefault, kPodC)}));
  EXPECT_EQ(this->note_at(kDefault, kPodA), "-");
  EXPECT_EQ(this->note_at(kDefault, kPodB), "B");
  EXPECT_EQ(this->note_at(kDefault, kPodC), "C");
  // The 10-byte cell is free again for a later view.
  this->write({chunk_at(kDefault, kPodA, "A")});
  EXPECT_EQ(this->item_keys().front(), shared_key(kDefault, kPodA));
  EXPECT_EQ(this->note_at(kDefault, kPodA), "A");
}

// Through a mutable view that deleted A from the 10-byte cell and wrote C and B beside it, every
// read answers alike, and the store after the commit answers the same.
TYPED_TEST(ItemCells, AViewsScansAnswerEachAddressAsItsPointReadsDo) {
  {
    auto v = this->s.writer();
    stage(*v, kPodA, "A");
    stage(*v, kPodB, "B");
    ASSERT_TRUE(v->commit().ok());
  }
  auto v = this->s.writer();
  ASSERT_TRUE(delete_item(*v, kDefault, kPodA).ok());
  stage(*v, kPodC, "C");
  stage(*v, kPodB, "B2");
  const std::string expected = "A=- B=B2 C=C | domain B2, C | all B2, C | nns [] [B2] [C]";
  EXPECT_EQ(reads(*v), expected);
  ASSERT_TRUE(v->commit().ok());
  v.reset();
  EXPECT_EQ(reads(*this->s.reader()), expected);
  EXPECT_EQ(this->item_keys(), (std::vector<std::string>{full_key(kDefault, kPodB), full_key(kDefault, kPodC)}));
}

TYPED_TEST(ItemCells, AnExpiredCellIsFree) {
  const base::Bytes shared = ItemMemoryKey{M1, kDefault, kPodA}.to_vec();
  this->set_raw(shared, chunk_at(kDefault, kPodA, "old A").to_proto().encode_to_vec(), 1);
  EXPECT_EQ(this->note_at(kDefault, kPodA), "-");
  this->write({chunk_at(kDefault, kPodB, "B")});
  EXPECT_EQ(this->item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodB)}));
  EXPECT_EQ(this->note_at(kDefault, kPodB), "B");
  EXPECT_EQ(this->note_at(kDefault, kPodA), "-");
}

TYPED_TEST(ItemCells, CellsOfTheOldLayoutReadAsBefore) {
  // A store written before full keys existed: A in its 10-byte cell.
  const base::Bytes shared = ItemMemoryKey{M1, kDefault, kPodA}.to_vec();
  this->set_raw(shared, chunk_at(kDefault, kPodA, "A").to_proto().encode_to_vec());
  EXPECT_EQ(this->note_at(kDefault, kPodA), "A");
  EXPECT_EQ(this->note_at(kDefault, kPodB), "-");  // its twin is not answered with A
  this->write({chunk_at(kDefault, kPodB, "B"), chunk_at(kDefault, kPodA, "A2")});
  EXPECT_EQ(this->item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodA), full_key(kDefault, kPodB)}));
  EXPECT_EQ(this->note_at(kDefault, kPodA), "A2");
  EXPECT_EQ(this->note_at(kDefault, kPodB), "B");
}

TYPED_TEST(ItemCells, AnUndecodableTenByteCellIsReportedUnlessTheFullKeyHoldsTheAddress) {
  const base::Bytes shared = ItemMemoryKey{M1, kDefault, kPodA}.to_vec();
  this->set_raw(shared, {0x12, 0x05, 0x08});
  {
    auto v = this->s.reader();
    Result<Chunk> c = read_chunk_at(*v, kDefault, kPodA);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().code, StatusCode::FailedPrecondition);
    EXPECT_EQ(c.error().message.rfind("proto decode: ", 0), 0u) << c.error().message;
    EXPECT_TRUE(chunk_exists_at(*v, kDefault, kPodA));
  }
  // A write replaces the cell it cannot tell from its own; a twin's write is kept apart.
  this->set_raw(ItemMemoryKey{M1, kDefault, kPodB}.full_vec(), chunk_at(kDefault, kPodB, "B").to_proto().encode_to_vec());
  EXPECT_EQ(this->note_at(kDefault, kPodB), "B");
  this->write({chunk_at(kDefault, kPodA, "A")});
  EXPECT_EQ(this->note_at(kDefault, kPodA), "A");
  EXPECT_EQ(this->item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodA), full_key(kDefault, kPodB)}));
}


// A second cell (the full key of an address that lives in its 10-byte cell) is left by a raw
// write, or by a store written before commits placed items again: every read answers the
// 10-byte cell's chunk once, and the address's next write or deletion removes the second cell.
TYPED_TEST(ItemCells, ASecondCellReadsAsOneAndGoesWithTheNextWriteOrDeletion) {
  const Chunk a = chunk_at(kDefault, kPodA, "A");
  const hv::Domain domain = hv::Domain::from_id(kDefault);
  auto add_second_cell = [&] {
    this->set_raw(ItemMemoryKey{M1, kDefault, kPodA}.full_vec(), chunk_at(kDefault, kPodA, "stale").to_proto().encode_to_vec());
  };
  {
    auto v = this->s.writer();
    for (const Chunk& c : {a, chunk_at(kDefault, kPodB, "B")}) ASSERT_TRUE(stage_chunk(*v, v->index(), c, c.id(), {}).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  add_second_cell();
  EXPECT_EQ(this->item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodA), full_key(kDefault, kPodA),
                                                         full_key(kDefault, kPodB)}));
  {
    auto v = this->s.reader();
    EXPECT_EQ(this->note_at(*v, kDefault, kPodA), "A");
    EXPECT_EQ(notes_of(ByItemKey(domain, std::nullopt), *v), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(notes_of(ByItemKey(std::nullopt, std::nullopt), *v), (std::vector<std::string>{"A", "B"}));
    const NearNeighborSearch nns(std::nullopt, Literal::from_chunk(Chunk(a.id())));
    const std::vector<std::string> found = notes_of(nns, *v);
    EXPECT_EQ(std::count(found.begin(), found.end(), "A"), 1);
    EXPECT_EQ(std::count(found.begin(), found.end(), "stale"), 0);
  }
  this->write({chunk_at(kDefault, kPodA, "A2")});
  EXPECT_EQ(this->item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodA), full_key(kDefault, kPodB)}));
  EXPECT_EQ(this->note_at(kDefault, kPodA), "A2");
  add_second_cell();
  this->erase(kDefault, kPodA);
  EXPECT_EQ(this->item_keys(), (std::vector<std::string>{full_key(kDefault, kPodB)}));
  EXPECT_EQ(this->note_at(kDefault, kPodA), "-");
}

// ---- writers that overlap: the embedded store's views hold no lock ----

class OverlappingWriters : public ::testing::Test {
 protected:
  std::vector<std::string> item_keys() { return item_keys_of(*s.reader()); }
  std::string note_at(uint64_t p) {
    Result<Chunk> c = read_chunk_at(*s.reader(), kDefault, p);
    return c.ok() ? c->note : "-";
  }
  void put(uint64_t p, std::string note) {
    auto v = s.writer();
    ASSERT_TRUE(write_chunk(*v, chunk_at(kDefault, p, std::move(note))).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  void erase(uint64_t p) {
    auto v = s.writer();
    ASSERT_TRUE(delete_item(*v, kDefault, p).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  // As put, with the identity's index cells.
  void put_indexed(uint64_t p, std::string note) {
    auto v = s.writer();
    stage(*v, p, std::move(note));
    ASSERT_TRUE(v->commit().ok());
  }
  // `expected` is what the view `v` reads (reads above), and what the store reads after v's
  // commit, with its items in `keys`: then and after a reopen.
  void expect_read_and_committed(std::unique_ptr<tavek::TavekView> v, const std::string& expected,
                                 const std::vector<std::string>& keys) {
    EXPECT_EQ(reads(*v), expected);
    ASSERT_TRUE(v->commit().ok());
    v.reset();
    for (int reopened = 0; reopened < 2; ++reopened) {
      SCOPED_TRACE(reopened ? "reopened" : "committed");
      EXPECT_EQ(reads(*s.reader()), expected);
      EXPECT_EQ(item_keys(), keys);
      s.close();
      s.open();
    }
  }

  tavek::testing::TestStore s;
};

// A read view that runs other writers' commits as its reads go to the store: each step, in turn,
// right before the first read of its key (a get, a read of the view's one state, or a scan
// visiting it) after the step before it ran.
class CommitDuringRead final : public SubstrateView {
 public:
  using Steps = std::vector<std::pair<std::string, std::function<void()>>>;
  CommitDuringRead(std::unique_ptr<SubstrateView> view, Steps steps) : view_(std::move(view)), steps_(std::move(steps)) {}
  CommitDuringRead(std::unique_ptr<SubstrateView> view, std::string key, std::function<void()> meanwhile)
      : CommitDuringRead(std::move(view), Steps{{std::move(key), std::move(meanwhile)}}) {}
  std::optional<int32_t> ttl() const override { return view_->ttl(); }
  bool key_exists(base::ByteView key) const override { return before(key), view_->key_exists(key); }
  Result<std::optional<base::Bytes>> get(base::ByteView key) const override { return before(key), view_->get(key); }
  Status scan_prefix(const KeyMatcher& matcher, ScanSink& sink) const override {
    Passing passing(*this, sink);
    return view_->scan_prefix(matcher, passing);
  }
  Model model() const override { return view_->model(); }
  const SubstrateIndex* index() const override { return view_->index(); }
  Status read_at_once(absl::FunctionRef<Status(ReadCell)> reads) const override {
    return view_->read_at_once([&](ReadCell get) {
      return reads([&](base::ByteView key) { return before(key), get(key); });
    });
  }
  Status scan_items(const KeyMatcher& matcher, ScanSink& sink) const override {
    Passing passing(*this, sink);
    return view_->scan_items(matcher, passing);
  }
  bool all_ran() const { return next_ == steps_.size(); }

 private:
  struct Passing final : ScanSink {
    Passing(const CommitDuringRead& r, ScanSink& inner) : r(r), inner(inner) {}
    bool wants_values() const override { return inner.wants_values(); }
    Status visit(ScanEntry e) override { return r.before(e.key), inner.visit(std::move(e)); }
    Status visit_parts(base::ByteView k, base::ByteView v, int64_t x) override {
      return r.before(k), inner.visit_parts(k, v, x);
    }
    const CommitDuringRead& r;
    ScanSink& inner;
  };
  void before(base::ByteView key) const {
    if (next_ < steps_.size() && base::to_hex(key) == steps_[next_].first) steps_[next_++].second();
  }

  std::unique_ptr<SubstrateView> view_;
  Steps steps_;
  mutable size_t next_ = 0;
};

// Reads are not one snapshot, and a commit can meet them half-way. A point read: A lives in its
// full key beside its twin B in the 10-byte cell; after the read looked at the 10-byte cell and
// before it looks at the full key, B and A are deleted and A written again, into the 10-byte
// cell. A scan (one snapshot) holding A in both cells: after it passed the
// 10-byte cell, A is deleted and B put there. Each finds A, once.
TEST_F(OverlappingWriters, ReadsThatMeetACommitMovingTheAddressFindItOnce) {
  put(kPodB, "B");
  put(kPodA, "A");  // into its full key
  auto move_a = [&] {
    erase(kPodB);
    erase(kPodA);
    put(kPodA, "A moved");
  };
  {
    CommitDuringRead r(s.reader(), full_key(kDefault, kPodA), move_a);
    Result<Chunk> got = read_chunk_at(r, kDefault, kPodA);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->note, "A moved");
  }
  EXPECT_EQ(item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodA)}));

  {
    auto v = s.writer();  // a second cell, as a commit cut short leaves it
    ASSERT_TRUE(v->set(ItemMemoryKey{M1, kDefault, kPodA}.full_vec(),
                       chunk_at(kDefault, kPodA, "stale").to_proto().encode_to_vec(), 0)
                    .ok());
    ASSERT_TRUE(v->commit().ok());
  }
  CommitDuringRead r(s.reader(), shared_key(kDefault, kPodA), [&] {
    erase(kPodA);
    put(kPodB, "B");
  });
  EXPECT_EQ(notes_of(ByItemKey(hv::Domain::from_id(kDefault), std::nullopt), r),
            (std::vector<std::string>{"A moved"}));
}

// A point read that two commits meet, each moving A while it stays live: from its full key into
// the 10-byte cell right after the read found that cell empty, and back into its full key before
// the 10-byte cell is read again. The read looks at the two cells as of one state of the store,
// so A is found, by read_chunk_at and chunk_exists_at alike.
TEST_F(OverlappingWriters, APointReadThatTwoMovesOfALiveAddressMeetFindsIt) {
  put(kPodB, "B");
  put(kPodA, "A");  // into its full key
  erase(kPodB);     // the 10-byte cell is empty, A lives in its full key
  auto into_shared = [&] {  // one commit: A's new cell is written before its old one goes
    auto v = s.writer();
    ASSERT_TRUE(delete_item(*v, kDefault, kPodA).ok());
    ASSERT_TRUE(write_chunk(*v, chunk_at(kDefault, kPodA, "A moved")).ok());
    ASSERT_TRUE(v->commit().ok());
    ASSERT_EQ(item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodA)}));
  };
  auto into_full = [&] {  // one commit: A and its twin B go to their full keys, then the 10-byte cell
    auto v = s.writer();
    ASSERT_TRUE(delete_item(*v, kDefault, kPodA).ok());
    ASSERT_TRUE(write_chunk(*v, chunk_at(kDefault, kPodB, "B")).ok());
    ASSERT_TRUE(write_chunk(*v, chunk_at(kDefault, kPodA, "A")).ok());
    ASSERT_TRUE(v->commit().ok());
    ASSERT_EQ(item_keys(), (std::vector<std::string>{full_key(kDefault, kPodA), full_key(kDefault, kPodB)}));
  };
  auto two_moves = [&] {
    return CommitDuringRead::Steps{{full_key(kDefault, kPodA), into_shared}, {shared_key(kDefault, kPodA), into_full}};
  };
  {
    CommitDuringRead r(s.reader(), two_moves());
    Result<Chunk> got = read_chunk_at(r, kDefault, kPodA);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->note, "A moved");
    EXPECT_TRUE(r.all_ran());
  }
  erase(kPodB);  // A in its full key, the 10-byte cell empty
  {
    CommitDuringRead r(s.reader(), two_moves());
    EXPECT_TRUE(chunk_exists_at(r, kDefault, kPodA));
    EXPECT_TRUE(r.all_ran());
  }
}

// A view that staged A into the free 10-byte cell reads its twin B, which another writer put
// into that cell since, as the store holds it, in point reads and in every scan; its commit then
// keeps both.
TEST_F(OverlappingWriters, AViewReadsATwinAnotherWriterPutInTheCellItStagedItsOwnIn) {
  auto v = s.writer();
  stage(*v, kPodA, "A staged");  // into the free 10-byte cell
  put_indexed(kPodB, "B put");   // takes that cell in the store
  expect_read_and_committed(
      std::move(v), "A=A staged B=B put C=- | domain B put, A staged | all B put, A staged | nns [A staged] [B put] []",
      {shared_key(kDefault, kPodB), full_key(kDefault, kPodA)});
}

// A producer in the view updates B's learner, which another writer put into the 10-byte cell the
// view staged A in: the updater finds B there, and its write is B's one cell after the commit.
TEST_F(OverlappingWriters, AProducerInAViewUpdatesTheLearnerOfATwinAnotherWriterPut) {
  const hv::Domain domain = hv::Domain::from_id(kDefault);
  auto v = s.writer();
  stage(*v, kPodA, "A staged");
  {
    auto w = s.writer();
    ASSERT_TRUE(LearnerProducer(domain, hv::Pod::from_seed(kPodB), {.note = "B learns"}).produce(*w, w->index()).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  const Chunk observed = chunk_at(kLongDomain, kPodC, "seen");
  const SemanticUpdater update(ProducerHead{}, std::make_unique<ByItemKey>(domain, hv::Pod::from_seed(kPodB)),
                               std::make_unique<ListSelector>(std::vector<Chunk>{observed}));
  Result<Chunk> updated = update.produce(*v, v->index());
  ASSERT_TRUE(updated.ok()) << updated.error().to_string();
  EXPECT_EQ(updated->note, "B learns");
  auto age_of_b = [&](const SubstrateView& r) {
    Result<Chunk> b = read_chunk_at(r, kDefault, kPodB);
    EXPECT_TRUE(b.ok());
    const hv::Learner* l = b.ok() ? b->code.get_if<hv::Learner>() : nullptr;
    return l ? l->count(observed.code) : 0;
  };
  EXPECT_EQ(age_of_b(*v), 1u);
  ASSERT_TRUE(v->commit().ok());
  v.reset();
  for (int reopened = 0; reopened < 2; ++reopened) {
    EXPECT_EQ(age_of_b(*s.reader()), 1u);
    EXPECT_EQ(note_at(kPodA), "A staged");
    EXPECT_EQ(item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodB), full_key(kDefault, kPodA)}));
    s.close();
    s.open();
  }
}

// A view that staged C into its full key, beside A, reads its own C, not the C another writer
// put into the 10-byte cell after deleting A; its commit writes its C there.
TEST_F(OverlappingWriters, AViewReadsItsOwnWriteOfAnAddressAnotherWriterPutSince) {
  put_indexed(kPodA, "A");
  auto v = s.writer();
  stage(*v, kPodC, "C staged");  // beside A, in its full key
  erase(kPodA);
  put_indexed(kPodC, "C put");  // into the freed 10-byte cell
  expect_read_and_committed(std::move(v), "A=- B=- C=C staged | domain C staged | all C staged | nns [] [] [C staged]",
                            {shared_key(kDefault, kPodC)});
}

// A view's staged deletion of an address is what it reads of it, whatever others write after;
// and deleting, through the view, a twin that another writer put in the 10-byte cell that the
// view's staging holds deleted takes that twin away at the commit, which places C in the cell.
TEST_F(OverlappingWriters, AViewReadsItsOwnDeletionsAndDeletesWhatItReads) {
  put_indexed(kPodA, "A");
  auto v = s.writer();
  ASSERT_TRUE(delete_item(*v, kDefault, kPodA).ok());  // A lived in the 10-byte cell
  stage(*v, kPodC, "C staged");                         // the cell is the deletion's: C's full key
  erase(kPodA);
  put_indexed(kPodB, "B put");    // into the freed 10-byte cell
  put_indexed(kPodA, "A again");  // beside it, in its full key
  EXPECT_EQ(reads(*v), "A=- B=B put C=C staged | domain B put, C staged | all B put, C staged | nns [] [B put] [C staged]");
  ASSERT_TRUE(delete_item(*v, kDefault, kPodB).ok());
  expect_read_and_committed(std::move(v), "A=- B=- C=C staged | domain C staged | all C staged | nns [] [] [C staged]",
                            {shared_key(kDefault, kPodC)});
}

TEST_F(OverlappingWriters, AViewStagingATwinWhileAPutCommitsTheOtherKeepsBoth) {
  auto v = s.writer();
  ASSERT_TRUE(write_chunk(*v, chunk_at(kDefault, kPodA, "A")).ok());  // staged into the free 10-byte cell
  put(kPodB, "B");                                                     // takes that cell first
  ASSERT_TRUE(v->commit().ok());
  EXPECT_EQ(note_at(kPodA), "A");
  EXPECT_EQ(note_at(kPodB), "B");
  EXPECT_EQ(item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodB), full_key(kDefault, kPodA)}));
}

TEST_F(OverlappingWriters, TwoViewsEachWritingOneTwinKeepBothInEitherOrder) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first);
    tavek::testing::TestStore fresh;
    auto va = fresh.writer();
    auto vb = fresh.writer();
    ASSERT_TRUE(write_chunk(*va, chunk_at(kDefault, kPodA, "A")).ok());
    ASSERT_TRUE(write_chunk(*vb, chunk_at(kDefault, kPodB, "B")).ok());
    ASSERT_TRUE((a_first ? va : vb)->commit().ok());
    ASSERT_TRUE((a_first ? vb : va)->commit().ok());
    auto r = fresh.reader();
    EXPECT_EQ(read_chunk_at(*r, kDefault, kPodA)->note, "A");
    EXPECT_EQ(read_chunk_at(*r, kDefault, kPodB)->note, "B");
    const std::vector<std::string> keys = item_keys_of(*r);
    ASSERT_EQ(keys.size(), 2u);
    // The first commit took the 10-byte cell.
    EXPECT_EQ(keys[0], shared_key(kDefault, a_first ? kPodA : kPodB));
  }
}

TEST_F(OverlappingWriters, AWriteStagedInAFullKeyGoesWhereTheAddressLivesAtCommit) {
  put(kPodA, "A");
  auto v = s.writer();
  ASSERT_TRUE(write_chunk(*v, chunk_at(kDefault, kPodB, "B staged")).ok());  // A holds the 10-byte cell
  erase(kPodA);
  put(kPodB, "B put");  // into the freed 10-byte cell
  ASSERT_TRUE(v->commit().ok());
  // The later commit wins, in B's one cell.
  EXPECT_EQ(item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodB)}));
  EXPECT_EQ(note_at(kPodB), "B staged");
  EXPECT_EQ(note_at(kPodA), "-");
}

TEST_F(OverlappingWriters, AStagedDeletionRemovesOnlyItsOwnAddress) {
  put(kPodA, "A");
  auto v = s.writer();
  ASSERT_TRUE(delete_item(*v, kDefault, kPodA).ok());  // A lived in the 10-byte cell
  erase(kPodA);
  put(kPodB, "B");  // takes the 10-byte cell since
  ASSERT_TRUE(v->commit().ok());
  EXPECT_EQ(note_at(kPodB), "B");
  EXPECT_EQ(note_at(kPodA), "-");
  EXPECT_EQ(item_keys(), (std::vector<std::string>{shared_key(kDefault, kPodB)}));

  // A deletion staged before another writer wrote the address again is the later write.
  auto w = s.writer();
  ASSERT_TRUE(delete_item(*w, kDefault, kPodB).ok());
  put(kPodB, "B again");
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(note_at(kPodB), "-");
  EXPECT_TRUE(item_keys().empty());
}

TEST_F(OverlappingWriters, RawCellsAndLongAddressesCommitAsStaged) {
  put(kPodA, "A");
  auto v = s.writer();
  ASSERT_TRUE(v->set(testing::bytes("8mraw"), testing::bytes("r"), 0).ok());
  ASSERT_TRUE(write_chunk(*v, chunk_at(kLongDomain, kPodA, "L")).ok());
  ASSERT_TRUE(v->commit().ok());
  EXPECT_EQ(tavek::testing::TestStore::raw(s.items, "8mraw"), "r");
  EXPECT_EQ(read_chunk_at(*s.reader(), kLongDomain, kPodA)->note, "L");
  EXPECT_EQ(note_at(kPodA), "A");
}

TEST(DomainItemKeys, WalksTheTopSixteenBitsAndSkipsOtherDomains) {
  const uint64_t d = 0x0123456789ABCDEF;
  const DomainItemKeys keys(M1, d);
  EXPECT_EQ(base::to_hex(base::Bytes(keys.prefix().begin(), keys.prefix().end())), "386d0123");
  EXPECT_EQ(base::to_hex(base::Bytes(keys.seek_key().begin(), keys.seek_key().end())), "386d0123");
  EXPECT_FALSE(keys.stops_at_mismatch());
  EXPECT_FALSE(keys.exact_key().has_value());
  struct Case {
    const char* what;
    base::Bytes key;
    bool matches;
    bool whole;
  };
  const Case cases[] = {
      {"18 bytes of the domain", ItemMemoryKey{M1, d, 0x1111111122222222}.to_vec(), true, true},
      {"full key of a short address of the domain", ItemMemoryKey{M1, d, 0x1111111100000000}.full_vec(), true, true},
      {"18 bytes, another low half", ItemMemoryKey{M1, 0x0123456700000001, 7}.to_vec(), false, true},
      {"10 bytes of the high half", ItemMemoryKey{M1, d, 0x1111111100000000}.to_vec(), true, false},
      {"10 bytes of the high half, low half 0", ItemMemoryKey{M1, 0x0123456700000000, 7}.to_vec(), true, false},
      {"10 bytes, another high half", ItemMemoryKey{M1, 0x0123999900000000, 7}.to_vec(), false, false},
      {"12 bytes", testing::bytes(std::string_view("8m\x01\x23\x45\x67\x89\xAB\xCD\xEF\x00\x00", 12)), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys.matches(c.key), c.matches) << c.what;
    if (c.matches) {
      EXPECT_EQ(DomainItemKeys::holds_whole_domain(c.key), c.whole) << c.what;
    }
  }
  EXPECT_EQ(stop_message([] { DomainItemKeys(Model::MODEL_4G_16BIT, 1); }),
            "ItemMemoryKey: unsupported model Model4g16bit");
}

}  // namespace memory_item_cells_test
}  // namespace quorvane::memory
