#include "quorvane/memory/in_memory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <span>
#include <utility>

#include "base/log.h"
#include "base/testing/stop_testing.h"
#include "base/testing/text_testing.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "quorvane/hv/rng.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/testing/reference_store.h"

namespace quorvane::memory {
namespace memory_in_memory_test {

using hv::Model;
using testing::bytes;
using testing::put_cells;
using testing::read_view;
using testing::RecordingSink;
using testing::scan_keys;
using testing::text;
using testing::write_view;

const Model M1 = Model::MODEL_64K_8BIT;
constexpr int64_t kFarFuture = int64_t(1) << 62;

std::optional<std::string> get_text(const SubstrateView& v, std::string_view key) {
  Result<std::optional<base::Bytes>> r = v.get(bytes(key));
  EXPECT_TRUE(r.ok());
  if (!r.ok() || !r->has_value()) return std::nullopt;
  return text(**r);
}

// The keys of `ref` under `prefix`, in order.
std::vector<std::string> keys_under(const std::set<std::string>& ref, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto it = ref.lower_bound(prefix); it != ref.end() && it->compare(0, prefix.size(), prefix) == 0; ++it)
    out.push_back(*it);
  return out;
}

// The ids posted under `position` in the Id band, sorted.
std::vector<uint64_t> posting_ids(const InMemoryIndex& index, const SubstrateView& r, uint32_t position) {
  std::vector<uint64_t> ids;
  const uint32_t one[] = {position};
  EXPECT_TRUE(index.collect_posting_ids(r, IndexBand::Id, one, ids).ok());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The ids posted under at least `min` of `positions` in the Id band with their counts, sorted.
std::vector<std::pair<uint64_t, uint16_t>> counted_ids(const InMemoryIndex& index, const SubstrateView& r,
                                                       std::span<const uint32_t> positions, uint16_t min) {
  std::vector<std::pair<uint64_t, uint16_t>> hits;
  EXPECT_TRUE(index.count_posting_ids(r, IndexBand::Id, positions, min, hits).value());
  std::sort(hits.begin(), hits.end());
  return hits;
}

// The owner id each index cell key holds after its posting prefix.
std::vector<uint64_t> ids_of(const std::vector<std::string>& keys) {
  std::vector<uint64_t> out;
  for (const std::string& k : keys) out.push_back(base::load_be64(reinterpret_cast<const uint8_t*>(k.data()) + 6));
  return out;
}

TEST(InMemory, LiveRule) {
  InMemorySubstrate store(M1, 0, 0);
  put_cells(store, {{"neg", "a", -5}, {"one", "b", 1}, {"zero", "c", 0}, {"far", "d", kFarFuture}});
  auto v = read_view(store);
  EXPECT_EQ(get_text(*v, "neg"), "a");  // never expires
  EXPECT_EQ(get_text(*v, "one"), std::nullopt);
  EXPECT_FALSE(v->key_exists(bytes("one")));
  EXPECT_TRUE(v->key_exists(bytes("zero")));
  EXPECT_EQ(get_text(*v, "far"), "d");
  EXPECT_EQ(scan_keys(*v, ""), (std::vector<std::string>{"far", "neg", "zero"}));
}

TEST(InMemory, ExpiredCellComesBackWhenSetAnew) {
  InMemorySubstrate store(M1, 0, 0);
  put_cells(store, {{"k", "old", 1}});
  {
    auto v = write_view(store);
    EXPECT_FALSE(v->key_exists(bytes("k")));
    EXPECT_TRUE(scan_keys(*v, "k").empty());
    ASSERT_TRUE(v->set(bytes("k"), bytes("new"), 0).ok());
    EXPECT_EQ(get_text(*v, "k"), "new");
    ASSERT_TRUE(v->commit().ok());
  }
  EXPECT_EQ(get_text(*read_view(store), "k"), "new");
}

TEST(InMemory, LaterSetWins) {
  InMemorySubstrate store(M1, 0, 0);
  auto v = write_view(store);
  ASSERT_TRUE(v->set(bytes("k"), bytes("first"), 0).ok());
  ASSERT_TRUE(v->set(bytes("k"), bytes("second"), 0).ok());
  EXPECT_EQ(get_text(*v, "k"), "second");
  ASSERT_TRUE(v->commit().ok());
  EXPECT_EQ(get_text(*v, "k"), "second");  // the view stays usable after commit
  v.reset();
  EXPECT_EQ(get_text(*read_view(store), "k"), "second");
}

TEST(InMemory, DeletionHidesTheKeyWhateverIsStagedAfter) {
  for (bool delete_first : {true, false}) {
    SCOPED_TRACE(delete_first ? "delete then set" : "set then delete");
    InMemorySubstrate store(M1, 0, 0);
    put_cells(store, {{"k", "stored", 0}, {"k2", "other", 0}});
    auto v = write_view(store);
    if (delete_first) {
      ASSERT_TRUE(v->del(ExactKey(bytes("k"))).ok());
      ASSERT_TRUE(v->set(bytes("k"), bytes("again"), 0).ok());
    } else {
      ASSERT_TRUE(v->set(bytes("k"), bytes("again"), 0).ok());
      ASSERT_TRUE(v->del(ExactKey(bytes("k"))).ok());
    }
    EXPECT_FALSE(v->key_exists(bytes("k")));
    EXPECT_EQ(get_text(*v, "k"), std::nullopt);
    EXPECT_EQ(scan_keys(*v, "k"), std::vector<std::string>{"k2"});
    ASSERT_TRUE(v->commit().ok());
    v.reset();
    auto r = read_view(store);
    EXPECT_FALSE(r->key_exists(bytes("k")));
    EXPECT_EQ(get_text(*r, "k2"), "other");
  }
}

TEST(InMemory, DeletingAStagedOnlyKeyDropsTheSet) {
  auto events = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(events);
  InMemorySubstrate store(M1, 0, 0);
  put_cells(store, {{"a", "1", 0}});
  {
    auto v = write_view(store);
    ASSERT_TRUE(v->set(bytes("j"), bytes("x"), 0).ok());
    ASSERT_TRUE(v->set(bytes("j"), bytes("y"), 0).ok());
    ASSERT_TRUE(v->set(bytes("b"), bytes("2"), 0).ok());
    ASSERT_TRUE(v->del(ExactKey(bytes("j"))).ok());
    ASSERT_TRUE(v->del(KeyPrefix(bytes("a"))).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  base::log::set_receiver(nullptr);
  auto r = read_view(store);
  EXPECT_EQ(scan_keys(*r, ""), std::vector<std::string>{"b"});
  // The commit event counts what is staged: one set (both sets of j were dropped), one deletion.
  std::vector<base::log::CapturingReceiver::Captured> seen;
  for (auto& e : events->events())
    if (e.target == "quorvane::memory::in_memory") seen.push_back(e);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].level, base::log::Level::Trace);
  EXPECT_EQ(seen[1].text, "in_memory{model=1}: in-memory commit sets=1 deletes=1");
}

TEST(InMemory, ScanSinkContract) {
  InMemorySubstrate store(M1, 0, 0);
  put_cells(store, {{"p1", "v1", 0}, {"p2", "v2", 7}, {"p3", "v3", kFarFuture}, {"q4", "v4", 0}});
  for (bool mutable_view : {false, true}) {
    SCOPED_TRACE(mutable_view ? "mutable view" : "read view");
    std::unique_ptr<SubstrateView> v = mutable_view ? std::unique_ptr<SubstrateView>(write_view(store)) : read_view(store);
    RecordingSink no_values(false);
    ASSERT_TRUE(v->scan_prefix(KeyPrefix(bytes("p")), no_values).ok());
    ASSERT_EQ(no_values.keys(), (std::vector<std::string>{"p1", "p3"}));  // p2 expired
    EXPECT_TRUE(no_values.entries[0].value.empty());
    EXPECT_TRUE(no_values.entries[1].value.empty());
    EXPECT_EQ(no_values.entries[1].expires_at, kFarFuture);

    RecordingSink values;
    ASSERT_TRUE(v->scan_prefix(KeyPrefix(bytes("p")), values).ok());
    EXPECT_EQ(text(values.entries[1].value), "v3");

    RecordingSink failing;
    failing.fail_at = 2;
    failing.fail_with = hv::HvError(hv::StatusCode::Internal, "sink says no");
    Status st = v->scan_prefix(KeyPrefix({}), failing);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, hv::StatusCode::Internal);
    EXPECT_EQ(st.error().message, "sink says no");
    EXPECT_EQ(failing.keys(), (std::vector<std::string>{"p1", "p3"}));
  }
}

// A sink that runs `during` on its first visit.
class CallbackSink final : public ScanSink {
 public:
  explicit CallbackSink(std::function<void()> during) : during_(std::move(during)) {}
  bool wants_values() const override { return false; }
  Status visit(ScanEntry) override {
    if (during_) std::exchange(during_, nullptr)();
    return {};
  }

 private:
  std::function<void()> during_;
};

TEST(InMemory, NoWritesThroughAViewWhileItIsScanned) {
  InMemorySubstrate store(M1, 0, 0);
  put_cells(store, {{"a", "1", 0}, {"b", "2", 0}});
  auto v = write_view(store);
  std::vector<Status> tried;
  std::vector<std::string> nested;
  CallbackSink sink([&] {
    tried.push_back(v->set(bytes("c"), bytes("3"), 0));
    tried.push_back(v->del(ExactKey(bytes("a"))));
    tried.push_back(v->commit());
    nested = scan_keys(*v, "");  // reading is fine
  });
  ASSERT_TRUE(v->scan_prefix(KeyPrefix({}), sink).ok());
  ASSERT_EQ(tried.size(), 3u);
  for (const Status& st : tried) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, hv::StatusCode::FailedPrecondition);
    EXPECT_EQ(st.error().message, "view is being scanned");
  }
  EXPECT_EQ(nested, (std::vector<std::string>{"a", "b"}));
  // A scan ended by a stop releases its hold as well.
  CallbackSink stopping([] { base::stop("stopped in a sink"); });
  EXPECT_EQ(stop_message([&] { (void)v->scan_prefix(KeyPrefix({}), stopping); }), "stopped in a sink");
  EXPECT_TRUE(v->set(bytes("c"), bytes("3"), 0).ok());
  EXPECT_TRUE(v->commit().ok());
  EXPECT_EQ(scan_keys(*v, ""), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(InMemory, MergedScanOrderAndPrecedence) {
  InMemorySubstrate store(M1, 0, 0);
  put_cells(store, {{"a", "A", 0}, {"c", "C", 0}, {"d", "D", 0}});
  auto v = write_view(store);
  ASSERT_TRUE(v->set(bytes("b"), bytes("B"), 0).ok());
  ASSERT_TRUE(v->del(ExactKey(bytes("c"))).ok());
  ASSERT_TRUE(v->set(bytes("d"), bytes("D2"), 0).ok());
  ASSERT_TRUE(v->set(bytes("e"), bytes("E"), 1).ok());  // staged but already expired
  ASSERT_TRUE(v->set(bytes("f"), bytes("F"), 0).ok());
  RecordingSink sink;
  ASSERT_TRUE(v->scan_prefix(KeyPrefix({}), sink).ok());
  std::vector<std::string> seen;
  for (const ScanEntry& e : sink.entries) seen.push_back(text(e.key) + "=" + text(e.value));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=A", "b=B", "d=D2", "f=F"}));
  // Other views see nothing of the staging until commit: they cannot even open meanwhile.
  EXPECT_FALSE(store.new_view(std::nullopt).ok());
}

// Index-shaped cells (14-byte keys, empty values, no expiry) are kept apart from the other
// cells; scans, reads and rewrites see one ordered map whatever shape a key had before.
TEST(InMemory, IndexShapedKeysBesideOthers) {
  InMemorySubstrate store(M1, 0, 0);
  put_cells(store, {{"headA_tail0001", "", 0},
                    {"headA_tail0002", "v", 0},
                    {"headA_tail0003", "", 1},  // index-shaped but expired
                    {"headA_tail0004", "", 0},
                    {"headA_tail0004x", "w", 0},
                    {"headA_", "", 0},
                    {"headA", "", 0},
                    {"headB_tail0001", "", 0}});
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"headA_", {"headA_", "headA_tail0001", "headA_tail0002", "headA_tail0004", "headA_tail0004x"}},
      {"headA_tail0004x", {"headA_tail0004x"}},
      {"headA_tail0004", {"headA_tail0004", "headA_tail0004x"}},
      {"headA_tail0002", {"headA_tail0002"}},
      {"headA_tail00", {"headA_tail0001", "headA_tail0002", "headA_tail0004", "headA_tail0004x"}},
      {"head", {"headA", "headA_", "headA_tail0001", "headA_tail0002", "headA_tail0004", "headA_tail0004x",
                "headB_tail0001"}},
      {"headB_tail0001a", {}},
  };
  {
    auto r = read_view(store);
    for (const auto& [prefix, want] : cases) EXPECT_EQ(scan_keys(*r, prefix), want) << prefix;
    EXPECT_TRUE(r->key_exists(bytes("headA_tail0001")));
    EXPECT_FALSE(r->key_exists(bytes("headA_tail0003")));
    EXPECT_EQ(get_text(*r, "headA_tail0002"), "v");
  }
  // Rewrites move a key between the two kinds of cell; a staged view merges with both.
  auto v = write_view(store);
  ASSERT_TRUE(v->set(bytes("headA_tail0001"), bytes("now"), 0).ok());
  ASSERT_TRUE(v->set(bytes("headA_tail0002"), {}, 0).ok());
  ASSERT_TRUE(v->set(bytes("headA_tail0003"), {}, 0).ok());
  ASSERT_TRUE(v->del(ExactKey(bytes("headA_tail0004"))).ok());
  const std::vector<std::string> after = {"headA_", "headA_tail0001", "headA_tail0002", "headA_tail0003",
                                          "headA_tail0004x"};
  EXPECT_EQ(scan_keys(*v, "headA_"), after);
  ASSERT_TRUE(v->commit().ok());
  v.reset();
  auto r = read_view(store);
  EXPECT_EQ(scan_keys(*r, "headA_"), after);
  EXPECT_EQ(get_text(*r, "headA_tail0001"), "now");
  EXPECT_EQ(get_text(*r, "headA_tail0002"), "");
  EXPECT_FALSE(r->key_exists(bytes("headA_tail0004")));
}

TEST(InMemory, DefaultTimeToLive) {
  InMemorySubstrate store(M1, 0, 0);
  EXPECT_EQ(read_view(store)->ttl(), std::nullopt);
  {
    auto r = store.new_view(10);  // a read view ignores the ttl
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->ttl(), std::nullopt);
  }
  auto v = write_view(store, 10);
  EXPECT_EQ(v->ttl(), std::optional<int32_t>(10));
  const int64_t before = now_micros();
  ASSERT_TRUE(v->set(bytes("a"), bytes("x"), 0).ok());
  const int64_t after = now_micros();
  ASSERT_TRUE(v->set(bytes("b"), bytes("y"), 5).ok());
  ASSERT_TRUE(v->set(bytes("c"), bytes("z"), -1).ok());
  ASSERT_TRUE(v->commit().ok());
  RecordingSink sink;
  ASSERT_TRUE(v->scan_prefix(KeyPrefix({}), sink).ok());
  ASSERT_EQ(sink.entries.size(), 2u);  // b (5) is already expired
  EXPECT_EQ(text(sink.entries[0].key), "a");
  EXPECT_GE(sink.entries[0].expires_at, before + 10'000'000);
  EXPECT_LE(sink.entries[0].expires_at, after + 10'000'000);
  EXPECT_EQ(sink.entries[1].expires_at, -1);

  // A default of 0 or less leaves 0.
  v.reset();
  for (int32_t ttl : {0, -3}) {
    auto w = write_view(store, ttl);
    ASSERT_TRUE(w->set(bytes("d"), bytes("q"), 0).ok());
    RecordingSink s;
    ASSERT_TRUE(w->scan_prefix(ExactKey(bytes("d")), s).ok());
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.entries[0].expires_at, 0);
  }
}

// Staging a chunk's index cells in one step leaves what staging them one at a time leaves:
// plain cells, cells with the view's time to live, and cells whose key a general entry (a value
// staged under an index-shaped key) already holds; the same in the staged view and after commit.
TEST(InMemory, ImpressAllStagesWhatImpressOneByOneDoes) {
  const std::vector<uint32_t> positions = {3, 256 + 7, 2 * 256 + 255, 255 * 256};
  const uint64_t domain_id = 0x0102030405060708, pod_seed = 0x1112131415161718;
  struct Case {
    const char* what;
    std::optional<int32_t> ttl;
    bool general_first;  // a value staged first under the second position's key
  };
  const std::vector<Case> cases = {
      {"plain", std::nullopt, false}, {"ttl 0", 0, false}, {"ttl 10", 10, false}, {"general entry", std::nullopt, true}};
  for (IndexBand band : {IndexBand::Id, IndexBand::Semantic}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // (key, value, expires or not) of every cell the view shows, before and after commit.
      auto staged = [&](bool in_one_step) {
        InMemorySubstrate store(M1, 3, 0);
        const auto& index = dynamic_cast<const InMemoryIndex&>(*store.index());
        std::vector<std::tuple<std::string, std::string, bool>> seen;
        auto record = [&](const SubstrateView& v) {
          RecordingSink sink;
          EXPECT_TRUE(v.scan_prefix(KeyPrefix({}), sink).ok());
          for (const ScanEntry& e : sink.entries) seen.emplace_back(text(e.key), text(e.value), e.expires_at != 0);
          seen.emplace_back("--", "", false);
        };
        auto v = write_view(store, c.ttl);
        if (c.general_first) {
          const auto key = IndexCompactEntryKey::make(M1, band, index.realm(), positions[1], domain_id, pod_seed).to_vec();
          EXPECT_TRUE(v->set(key, bytes("v"), 0).ok());
        }
        if (in_one_step) {
          EXPECT_TRUE(index.impress_all(*v, band, positions, domain_id, pod_seed).ok());
        } else {
          for (uint32_t p : positions) EXPECT_TRUE(index.impress(*v, band, p, domain_id, pod_seed).ok());
        }
        record(*v);
        EXPECT_TRUE(v->commit().ok());
        record(*v);
        return seen;
      };
      const auto one_step = staged(true);
      EXPECT_EQ(one_step, staged(false));
      EXPECT_EQ(one_step.size(), 2 * (positions.size() + 1));
    }
  }
}

// A band whose positions mostly hold postings (its lists then found through a table by
// position), with lists emptied by deletions and made again: every posting reads as the cells
// set and not deleted, through the scan, the posting walk and the id collection alike.
TEST(InMemory, DenselyPostedBandReadsAsItsCells) {
  InMemorySubstrate store(M1, 0, 0);
  const auto& index = dynamic_cast<const InMemoryIndex&>(*store.index());
  const uint64_t a = 0x1111000011110000, b = 0x2222000022220000, c = 0x3333000033330000;
  std::set<std::string> ref;  // every index key the store should hold
  auto key = [&](uint32_t position, uint64_t id) {
    return text(IndexCompactEntryKey::make(M1, IndexBand::Id, 0, position, id, id).to_vec());
  };
  auto impress = [&](uint64_t id, const std::vector<uint32_t>& positions) {
    auto v = write_view(store);
    ASSERT_TRUE(index.impress_all(*v, IndexBand::Id, positions, id, id).ok());
    ASSERT_TRUE(v->commit().ok());
    for (uint32_t p : positions) ref.insert(key(p, id));
  };
  std::vector<uint32_t> even, first_hundred, some;
  for (uint32_t p = 0; p < 65536; p += 2) even.push_back(p);
  for (uint32_t p = 0; p < 100; ++p) first_hundred.push_back(p);
  impress(a, even);  // half the band's positions: its lists go into a table
  impress(b, first_hundred);
  {
    // a's cells below 200 go: the lists from 100 on are emptied.
    auto v = write_view(store);
    for (uint32_t p = 0; p < 200; p += 2) {
      ASSERT_TRUE(v->del(ExactKey(bytes(key(p, a)))).ok());
      ref.erase(key(p, a));
    }
    ASSERT_TRUE(v->commit().ok());
  }
  impress(c, {150, 151, 65535});  // an emptied list, a new one, the last position
  const std::vector<uint32_t> probes = {0, 1, 2, 98, 99, 100, 101, 150, 151, 152, 198, 200, 201, 65534, 65535};
  auto r = read_view(store);
  for (uint32_t p : probes) {
    SCOPED_TRACE(p);
    const std::string prefix = key(p, 0).substr(0, kPostingPrefixLength);
    const std::vector<std::string> want = keys_under(ref, prefix);
    EXPECT_EQ(scan_keys(*r, prefix), want);
    std::vector<std::string> walked;
    ASSERT_TRUE(index
                    .scan_posting(*r, IndexBand::Id, p,
                                  [&](base::ByteView k) {
                                    walked.push_back(text(k));
                                    return Status();
                                  })
                    .ok());
    EXPECT_EQ(walked, want);
    std::vector<uint64_t> ids;
    const uint32_t one[] = {p};
    ASSERT_TRUE(index.collect_posting_ids(*r, IndexBand::Id, one, ids).ok());
    EXPECT_EQ(ids.size(), want.size());
  }
  size_t total = 0;
  for (uint32_t p = 0; p < 65536; ++p) total += scan_keys(*r, key(p, 0).substr(0, kPostingPrefixLength)).size();
  EXPECT_EQ(total, ref.size());
  EXPECT_EQ(ref.size(), 32768u - 100 + 100 + 3);
}

// Postings of thousands of ids under one position and a few under the next: set in one
// commit with repeats, partly deleted (emptying the last parts of the long list), set again
// across commits, every id counted once and every posting read as the cells it holds.
TEST(InMemory, LongPostingsReadAsTheirCells) {
  InMemorySubstrate store(M1, 0, 0);
  const auto& index = dynamic_cast<const InMemoryIndex&>(*store.index());
  std::set<std::string> ref;
  auto key = [](uint32_t position, uint64_t id) {
    return text(IndexCompactEntryKey::make(M1, IndexBand::Id, 0, position, id, id).to_vec());
  };
  auto set_all = [&](const std::vector<std::pair<uint32_t, uint64_t>>& cells) {
    auto v = write_view(store);
    for (const auto& [position, id] : cells) {
      ASSERT_TRUE(v->set(bytes(key(position, id)), {}, 0).ok());
      ref.insert(key(position, id));
    }
    ASSERT_TRUE(v->commit().ok());
  };
  auto id_of = [](uint64_t i) { return (i * 0x9E3779B97F4A7C15ull) & 0xFFFFFFFF00000000ull; };
  // Long enough to pass the chain's growing blocks into the repeated last size, and emptied
  // back below it.
  constexpr uint64_t kCells = 6000;
  std::vector<std::pair<uint32_t, uint64_t>> cells;
  for (uint64_t i = 0; i < kCells; ++i) {
    cells.emplace_back(7, id_of(i));
    if (i % 500 == 0) cells.emplace_back(8, id_of(i));
    if (i % 7 == 0) cells.emplace_back(7, id_of(i / 2));  // set again in the same commit
  }
  set_all(cells);
  {
    auto v = write_view(store);
    for (uint64_t i = 0; i < kCells; ++i) {
      if (i % 3 == 2 && i < kCells - 100) continue;
      ASSERT_TRUE(v->del(ExactKey(bytes(key(7, id_of(i))))).ok());
      ref.erase(key(7, id_of(i)));
    }
    ASSERT_TRUE(v->commit().ok());
  }
  set_all({{7, id_of(3)}, {7, id_of(1)}, {8, id_of(3)}, {7, id_of(kCells - 1)}, {7, id_of(kCells + 1)}});
  auto check = [&](const SubstrateView& r) {
    for (uint32_t position : {6u, 7u, 8u}) {
      SCOPED_TRACE(position);
      const std::string prefix = key(position, 0).substr(0, kPostingPrefixLength);
      const std::vector<std::string> want = keys_under(ref, prefix);
      EXPECT_EQ(scan_keys(r, prefix), want);
      EXPECT_EQ(posting_ids(index, r, position), ids_of(want));
    }
    // Counted over both positions: the ids under both count twice.
    const uint32_t both[] = {7, 8};
    const auto hits = counted_ids(index, r, both, 2);
    std::vector<std::pair<uint64_t, uint16_t>> want_hits;
    for (uint64_t i = 0; i < kCells; i += 500) {
      if (i % 3 != 2) continue;  // gone from position 7
      want_hits.emplace_back(base::load_be64(reinterpret_cast<const uint8_t*>(key(8, id_of(i)).data()) + 6), 2);
    }
    want_hits.emplace_back(base::load_be64(reinterpret_cast<const uint8_t*>(key(8, id_of(3)).data()) + 6), 2);
    std::sort(want_hits.begin(), want_hits.end());
    EXPECT_EQ(hits, want_hits);
  };
  check(*read_view(store));
  // Through a mutable view with nothing staged, the same.
  check(*write_view(store));
}

// Postings read the same before and after the store hands out its 65537th owner number, the
// point where every list's numbers widen, with repeats and deletions on both sides of it and
// in the commit that passes it.
TEST(InMemory, PostingsReadTheSameAcrossManyOwners) {
  InMemorySubstrate store(M1, 0, 0);
  const auto& index = dynamic_cast<const InMemoryIndex&>(*store.index());
  std::set<std::string> ref;
  auto key = [](uint32_t position, uint64_t i) {
    const uint64_t id = (i * 0x9E3779B97F4A7C15ull) | 1;
    return text(IndexCompactEntryKey::make(M1, IndexBand::Id, 0, position, id, id).to_vec());
  };
  auto position_of = [](uint64_t i) { return uint32_t(100 + i % 50); };
  auto commit = [&](const std::vector<std::pair<uint32_t, uint64_t>>& sets,
                    const std::vector<std::pair<uint32_t, uint64_t>>& dels, std::optional<uint32_t> emptied = {}) {
    // The deletions come first: a committed key deleted stays deleted whatever is staged after
    // it; one that is not committed takes the sets staged after.
    auto v = write_view(store);
    std::set<std::string> deleted;
    for (const auto& [position, i] : dels) {
      ASSERT_TRUE(v->del(ExactKey(bytes(key(position, i)))).ok());
      if (ref.erase(key(position, i)) != 0) deleted.insert(key(position, i));
    }
    if (emptied) {
      const std::string prefix = key(*emptied, 0).substr(0, kPostingPrefixLength);
      ASSERT_TRUE(v->del(KeyPrefix(bytes(prefix))).ok());
      for (auto it = ref.lower_bound(prefix); it != ref.end() && it->compare(0, prefix.size(), prefix) == 0;) {
        deleted.insert(*it);
        it = ref.erase(it);
      }
    }
    for (const auto& [position, i] : sets) {
      ASSERT_TRUE(v->set(bytes(key(position, i)), {}, 0).ok());
      if (!deleted.contains(key(position, i))) ref.insert(key(position, i));
    }
    ASSERT_TRUE(v->commit().ok());
  };
  const uint32_t positions[] = {99, 100, 101, 102, 149, 200};
  auto check = [&](const SubstrateView& r) {
    std::map<uint64_t, uint16_t> per_id;  // over positions 100 and 200
    for (uint32_t position : positions) {
      SCOPED_TRACE(position);
      const std::string prefix = key(position, 0).substr(0, kPostingPrefixLength);
      const std::vector<std::string> want = keys_under(ref, prefix);
      EXPECT_EQ(scan_keys(r, prefix), want);
      const std::vector<uint64_t> want_ids = ids_of(want);
      if (position == 100 || position == 200)
        for (uint64_t id : want_ids) ++per_id[id];
      EXPECT_EQ(posting_ids(index, r, position), want_ids);
    }
    const uint32_t pair[] = {100, 200};
    const auto hits = counted_ids(index, r, pair, 2);
    std::vector<std::pair<uint64_t, uint16_t>> want_hits;
    for (const auto& [id, n] : per_id)
      if (n >= 2) want_hits.emplace_back(id, n);
    EXPECT_EQ(hits, want_hits);
    EXPECT_FALSE(want_hits.empty());
  };
  constexpr uint64_t kBefore = 65530, kAfter = 70000;
  std::vector<std::pair<uint32_t, uint64_t>> sets, dels;
  for (uint64_t i = 0; i < kBefore; ++i) {
    sets.emplace_back(position_of(i), i);
    if (i % 1000 == 0) sets.emplace_back(200, i);
  }
  commit(sets, {});
  check(*read_view(store));
  // The commit that passes the point: old owners deleted and set again, new ones beside them.
  sets.clear();
  for (uint64_t i = 0; i < kBefore; ++i) {
    if (i % 5 == 0) dels.emplace_back(position_of(i), i);
    if (i % 7 == 0) sets.emplace_back(position_of(i), i);
  }
  for (uint64_t i = kBefore; i < kAfter; ++i) {
    sets.emplace_back(position_of(i), i);
    if (i % 1000 == 0) sets.emplace_back(200, i);
    if (i % 1000 == 1) sets.emplace_back(200, i - kBefore);
  }
  commit(sets, dels);
  check(*read_view(store));
  // And after it: new owners deleted, old ones back, every owner of position 102 deleted.
  sets.clear();
  dels.clear();
  for (uint64_t i = kBefore; i < kBefore + 500; ++i) dels.emplace_back(position_of(i), i);
  for (uint64_t i = 0; i < 2000; i += 5) sets.emplace_back(position_of(i), i);
  sets.emplace_back(99, kAfter + 1);
  commit(sets, dels, 102);
  check(*read_view(store));
  check(*write_view(store));
}

TEST(InMemory, CloseEmptiesTheStore) {
  InMemorySubstrate store(M1, 0, 0);
  const Chunk c = testing::sparkle_chunk(M1, "fruits", "apple");
  ASSERT_TRUE(put_chunk(store, c, c.id(), {true, false}).ok());
  EXPECT_EQ(scan_keys(*read_view(store), "").size(), 513u);
  ASSERT_TRUE(store.close().ok());
  auto v = read_view(store);
  EXPECT_TRUE(scan_keys(*v, "").empty());
  EXPECT_FALSE(v->key_exists(ItemMemoryKey{M1, c.domain_id(), c.pod_seed()}.to_vec()));
}

TEST(InMemory, DeletingAnItemLeavesItsIndexCells) {
  InMemorySubstrate store(M1, 0, 0);
  const Chunk c = testing::sparkle_chunk(M1, "fruits", "apple");
  ASSERT_TRUE(put_chunk(store, c, c.id(), {}).ok());
  {
    auto v = write_view(store);
    ASSERT_TRUE(v->del(ExactKey(ItemMemoryKey{M1, c.domain_id(), c.pod_seed()}.to_vec())).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  auto v = read_view(store);
  EXPECT_EQ(testing::count_cells(*v, ItemMemoryKey::prefix(M1)), 0u);
  EXPECT_EQ(testing::count_cells(*v, hex("38 69")), 256u);
}

TEST(InMemory, ScanPostingFindsThatPositionOnly) {
  InMemorySubstrate store(M1, 0, 0);
  struct Owner {
    uint64_t domain, pod;
  };
  // The middle two share their high halves, so they share their index cells.
  const Owner owners[] = {{0x3000000000000000, 1},
                          {0x1000000000000000, 0x2000000000000000},
                          {0x1000000000000007, 0x2000000000000009},
                          {0x1000000000000000, 5}};
  InMemoryIndex realm1(M1, 1);
  {
    auto v = write_view(store);
    const SubstrateIndex& index = *store.index();
    for (const Owner& o : owners) {
      ASSERT_TRUE(index.impress(*v, IndexBand::Id, 0x0102, o.domain, o.pod).ok());
      ASSERT_TRUE(index.impress(*v, IndexBand::Id, 0x0103, o.domain, o.pod).ok());
      ASSERT_TRUE(index.impress(*v, IndexBand::Semantic, 0x0102, o.domain, o.pod).ok());
      ASSERT_TRUE(realm1.impress(*v, IndexBand::Id, 0x0102, o.domain, o.pod).ok());
    }
    ASSERT_TRUE(v->commit().ok());
  }
  auto v = read_view(store);
  std::vector<std::string> found;
  PostingCallback collect = [&](base::ByteView key) -> Status {
    found.push_back(base::to_hex(key));
    return {};
  };
  ASSERT_TRUE(store.index()->scan_posting(*v, IndexBand::Id, 0x0102, collect).ok());
  // Ascending by the 8 id bytes; neither the other band nor realm 1 shows up.
  EXPECT_EQ(found, (std::vector<std::string>{"386900000102" "1000000000000000", "386900000102" "1000200000000000",
                                             "386900000102" "3000000000000000"}));
  found.clear();
  const uint32_t positions[] = {0x0103, 0x0102};
  ASSERT_TRUE(store.index()->scan_postings(*v, IndexBand::Semantic, positions, collect).ok());
  EXPECT_EQ(found.size(), 3u);  // nothing at 0x0103 in this band
  // The first callback error ends the scan.
  int calls = 0;
  Status st = store.index()->scan_postings(*v, IndexBand::Id, positions, [&](base::ByteView) -> Status {
    return ++calls == 2 ? Status(hv::HvError(hv::StatusCode::Aborted, "stop")) : Status();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "stop");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(store.index()->ttl(), TtlDuration{});
  EXPECT_TRUE(store.index()->flush().ok());
  EXPECT_EQ(store.index_arc().get(), store.index());
  EXPECT_EQ(v->index(), store.index());
}

// Index cells set again (in the same commit and in a later one), deleted and set anew: every
// posting holds each owner once, walks list it in key order, and the counted ids agree with the
// collected ones, through read views and through a mutable view with nothing staged.
TEST(InMemory, RepeatedAndDeletedIndexCellsCountOnce) {
  InMemorySubstrate store(M1, 0, 0);
  const SubstrateIndex& index = *store.index();
  // Owners by the high halves of their domain id and pod seed (the candidate id's source).
  const uint64_t a = uint64_t(3) << 32, b = uint64_t(1) << 32, c = uint64_t(2) << 32;
  auto impress = [&](MutableSubstrateView& v, uint64_t domain, std::initializer_list<uint32_t> positions) {
    for (uint32_t p : positions) ASSERT_TRUE(index.impress(v, IndexBand::Id, p, domain, 0).ok());
  };
  {
    auto v = write_view(store);
    impress(*v, a, {1, 2, 3});
    impress(*v, b, {1, 2});
    impress(*v, a, {1, 2, 3});  // again in the same commit
    ASSERT_TRUE(v->commit().ok());
    impress(*v, a, {1, 3});  // again in a later commit
    impress(*v, c, {3});
    ASSERT_TRUE(v->commit().ok());
    // b leaves position 1 and comes back; a leaves position 2.
    ASSERT_TRUE(v->del(ExactKey(IndexCompactEntryKey::make(M1, IndexBand::Id, 0, 1, b, 0).to_vec())).ok());
    ASSERT_TRUE(v->del(ExactKey(IndexCompactEntryKey::make(M1, IndexBand::Id, 0, 2, a, 0).to_vec())).ok());
    ASSERT_TRUE(v->commit().ok());
    impress(*v, b, {1});
    ASSERT_TRUE(v->commit().ok());
  }
  auto id_of = [](uint64_t domain) {
    const auto key = IndexCompactEntryKey::make(M1, IndexBand::Id, 0, 1, domain, 0).to_array();
    return base::load_be64(key.data() + 6);
  };
  const uint64_t ida = id_of(a), idb = id_of(b), idc = id_of(c);
  const std::vector<std::vector<uint64_t>> want_postings = {{}, {idb, ida}, {idb}, {idc, ida}};
  const uint32_t all[] = {0, 1, 2, 3};
  struct Row {
    uint16_t min;
    std::vector<std::pair<uint64_t, uint16_t>> hits;  // by id
  };
  const Row rows[] = {{0, {{idb, 2}, {idc, 1}, {ida, 2}}},
                      {1, {{idb, 2}, {idc, 1}, {ida, 2}}},
                      {2, {{idb, 2}, {ida, 2}}},
                      {3, {}}};
  auto check = [&](const SubstrateView& view) {
    for (uint32_t p : all) {
      std::vector<uint64_t> walked;
      ASSERT_TRUE(index
                      .scan_posting(view, IndexBand::Id, p,
                                    [&](base::ByteView key) -> Status {
                                      walked.push_back(base::load_be64(key.data() + 6));
                                      return {};
                                    })
                      .ok());
      EXPECT_EQ(walked, want_postings[p]) << p;
    }
    for (const Row& row : rows) {
      std::vector<std::pair<uint64_t, uint16_t>> hits;
      ASSERT_TRUE(index.count_posting_ids(view, IndexBand::Id, all, row.min, hits).value());
      std::sort(hits.begin(), hits.end());
      EXPECT_EQ(hits, row.hits) << row.min;
    }
  };
  check(*read_view(store));
  auto w = write_view(store);
  check(*w);
  // With something staged the mutable view has no direct count; the search collects instead.
  impress(*w, c, {1});
  std::vector<std::pair<uint64_t, uint16_t>> hits;
  EXPECT_FALSE(index.count_posting_ids(*w, IndexBand::Id, all, 1, hits).value());
  EXPECT_TRUE(hits.empty());
}

// Counting over a store of more ids than the kept room leaves the thread no more than that
// room, and counts right all the same; a small store's counts are kept for the next call.
TEST(InMemory, CountingPostingsKeepsAFixedRoomPerThread) {
  const InMemoryIndex index(M1, 0);
  InMemorySubstrate small(M1, 0, 0), large(M1, 0, 0);
  const uint64_t many = kKeptPostingCountBytes / sizeof(uint16_t) + 1000;  // ids past the room
  const uint32_t both[] = {7, 9};
  {
    auto v = write_view(small);
    ASSERT_TRUE(index.impress_all(*v, IndexBand::Id, both, 1ull << 32, 0).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  {
    auto v = write_view(large);
    const uint32_t seven[] = {7};
    for (uint64_t id = 1; id <= many; ++id) ASSERT_TRUE(index.impress_all(*v, IndexBand::Id, seven, id << 32, 0).ok());
    ASSERT_TRUE(index.impress_all(*v, IndexBand::Id, both, uint64_t(42) << 32, 0).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  const uint64_t id42 = base::load_be64(IndexCompactEntryKey::make(M1, IndexBand::Id, 0, 7, uint64_t(42) << 32, 0).to_array().data() + 6);
  EXPECT_EQ(counted_ids(index, *read_view(large), both, 2), (std::vector<std::pair<uint64_t, uint16_t>>{{id42, 2}}));
  EXPECT_EQ(counted_ids(index, *read_view(large), both, 1).size(), many);
  EXPECT_LE(in_memory_kept_posting_count_bytes(), kKeptPostingCountBytes);
  EXPECT_EQ(counted_ids(index, *read_view(small), both, 2).size(), 1u);
  EXPECT_GT(in_memory_kept_posting_count_bytes(), 0u);
  EXPECT_LE(in_memory_kept_posting_count_bytes(), kKeptPostingCountBytes);
}

// A commit's cells reach the postings once each however they are staged: an owner's cells in
// one run (in order, or out of order with repeats), an owner met again in the same commit, an
// owner's two bands one after the other in either order, owners interleaved, owners known from
// an earlier commit, and a cell staged first with a value and then as a plain cell.
TEST(InMemory, EachCellPostedOnceHoweverACommitStagesIt) {
  struct Step {
    char kind;  // 'a' impress_all, 'v' set with a value, 'p' set as a plain cell
    uint64_t owner;
    IndexBand band;
    std::vector<uint32_t> positions;
  };
  using Commit = std::vector<Step>;
  const IndexBand I = IndexBand::Id, S = IndexBand::Semantic;
  const uint64_t a = uint64_t(1) << 32, b = uint64_t(2) << 32, c = uint64_t(3) << 32;
  struct Case {
    const char* name;
    std::vector<Commit> commits;
  };
  const Case cases[] = {
      {"one run", {{{'a', a, I, {1, 5, 9}}}}},
      {"out of order with repeats", {{{'a', a, I, {9, 1, 5, 1, 9}}}}},
      {"owner again", {{{'a', a, I, {1, 5}}, {'a', b, I, {5}}, {'a', a, I, {5, 9}}}}},
      {"bands Id then Semantic", {{{'a', a, I, {1, 5}}, {'a', a, S, {1, 5}}}}},
      {"bands Semantic then Id", {{{'a', a, S, {1, 5}}, {'a', a, I, {1, 5}}}}},
      {"Semantic run back into Id", {{{'a', a, I, {5}}, {'a', a, S, {1, 5}}, {'a', a, I, {1, 5}}}}},
      {"known owners", {{{'a', a, I, {1, 5}}}, {{'a', a, I, {5, 9}}, {'a', c, I, {1}}, {'a', a, I, {1, 9}}}}},
      {"value then plain", {{{'v', a, I, {5}}, {'p', a, I, {5}}, {'a', a, I, {1, 5, 9}}}}},
      {"plain after the run", {{{'v', b, I, {1}}, {'a', a, I, {1, 5}}, {'p', a, I, {5}}, {'p', b, I, {1}}}}},
  };
  const uint32_t all[] = {0, 1, 5, 9};
  auto key_of = [](IndexBand band, uint32_t p, uint64_t owner) {
    return IndexCompactEntryKey::make(M1, band, 0, p, owner, 0).to_vec();
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    InMemorySubstrate store(M1, 0, 0);
    const SubstrateIndex& index = *store.index();
    std::map<std::pair<IndexBand, uint32_t>, std::set<uint64_t>> want;
    {
      auto v = write_view(store);
      for (const Commit& commit : test.commits) {
        for (const Step& step : commit) {
          for (uint32_t p : step.positions) {
            const base::Bytes key = key_of(step.band, p, step.owner);
            const uint64_t id = base::load_be64(key.data() + 6);
            // A cell set with a value is set again as a plain cell later in each case.
            if (step.kind != 'v') want[{step.band, p}].insert(id);
            if (step.kind != 'a') {
              ASSERT_TRUE(v->set(key, step.kind == 'v' ? bytes("v") : base::Bytes(), 0).ok());
            }
          }
          if (step.kind == 'a') {
            ASSERT_TRUE(index.impress_all(*v, step.band, step.positions, step.owner, 0).ok());
          }
        }
        ASSERT_TRUE(v->commit().ok());
      }
    }
    auto view = read_view(store);
    std::map<uint64_t, uint16_t> counts;
    for (IndexBand band : {I, S}) {
      for (uint32_t p : all) {
        std::vector<uint64_t> walked;
        ASSERT_TRUE(index
                        .scan_posting(*view, band, p,
                                      [&](base::ByteView key) -> Status {
                                        walked.push_back(base::load_be64(key.data() + 6));
                                        return {};
                                      })
                        .ok());
        const std::set<uint64_t>& ids = want[{band, p}];
        EXPECT_EQ(walked, std::vector<uint64_t>(ids.begin(), ids.end())) << int(band) << " " << p;
        if (band == I)
          for (uint64_t id : ids) ++counts[id];
      }
    }
    std::vector<std::pair<uint64_t, uint16_t>> hits;
    ASSERT_TRUE(index.count_posting_ids(*view, I, all, 1, hits).value());
    std::sort(hits.begin(), hits.end());
    const std::vector<std::pair<uint64_t, uint16_t>> want_hits(counts.begin(), counts.end());
    EXPECT_EQ(hits, want_hits);
  }
}

// A posting walk sees what a prefix scan of the posting sees, through every kind of view and
// whatever shape its cells have (plain index cells, ones with a time to live, other keys).
TEST(InMemory, ScanPostingAgreesWithThePrefixScan) {
  InMemorySubstrate store(M1, 0, 0);
  const SubstrateIndex& index = *store.index();
  const uint32_t position = 0x0102;
  const base::Bytes prefix = hex("386900000102");
  const std::string prefix_text = text(prefix);
  {
    auto v = write_view(store);
    for (uint64_t d : {5, 1, 9}) ASSERT_TRUE(index.impress(*v, IndexBand::Id, position, d << 32, 0).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  // The keys of the posting walk; the batch of ids must be their last 8 bytes (keys shorter
  // than 10 bytes have none).
  auto posting_keys = [&](const SubstrateView& view) {
    std::vector<std::string> keys;
    EXPECT_TRUE(index
                    .scan_posting(view, IndexBand::Id, position,
                                  [&](base::ByteView key) -> Status {
                                    keys.push_back(text(key));
                                    return {};
                                  })
                    .ok());
    std::vector<uint64_t> want_ids = {42};  // appended to, never cleared
    for (const std::string& k : keys)
      if (k.size() >= 10) want_ids.push_back(base::load_be64(bytes(k.substr(k.size() - 8)).data()));
    std::vector<uint64_t> ids = {42};
    const uint32_t positions[] = {position};
    EXPECT_TRUE(index.collect_posting_ids(view, IndexBand::Id, positions, ids).ok());
    // The same ids after the 42, in any order within the position.
    if (!ids.empty()) std::sort(ids.begin() + 1, ids.end());
    EXPECT_EQ(ids, want_ids);
    return keys;
  };
  enum class Extra { None, TimeToLive, Valued };
  for (Extra extra : {Extra::None, Extra::TimeToLive, Extra::Valued}) {
    SCOPED_TRACE(int(extra));
    if (extra == Extra::TimeToLive) {
      auto v = store.new_mutable_view(100).value();
      ASSERT_TRUE(index.impress(*v, IndexBand::Id, position, uint64_t(3) << 32, 0).ok());
      ASSERT_TRUE(v->commit().ok());
    }
    if (extra == Extra::Valued) put_cells(store, {{prefix_text + "value", "v", 0}});
    {
      auto r = read_view(store);
      EXPECT_EQ(posting_keys(*r), scan_keys(*r, prefix_text));
      EXPECT_EQ(posting_keys(*r).size(), 3u + (extra != Extra::None) + (extra == Extra::Valued));
    }
    auto v = write_view(store);
    const std::vector<std::string> committed = posting_keys(*v);
    EXPECT_EQ(committed, scan_keys(*v, prefix_text));
    // The callback cannot write through the view it walks.
    Status inner;
    ASSERT_TRUE(index.scan_posting(*v, IndexBand::Id, position, [&](base::ByteView key) -> Status {
      inner = v->set(key, {}, 0);
      return {};
    }).ok());
    ASSERT_FALSE(inner.ok());
    EXPECT_EQ(inner.error().message, "view is being scanned");
    // Staged cells and deletions show in the walk.
    ASSERT_TRUE(index.impress(*v, IndexBand::Id, position, uint64_t(7) << 32, 0).ok());
    ASSERT_TRUE(v->del(ExactKey(bytes(committed.front()))).ok());
    const std::vector<std::string> staged = posting_keys(*v);
    EXPECT_EQ(staged, scan_keys(*v, prefix_text));
    EXPECT_EQ(staged.size(), committed.size());
    EXPECT_NE(staged, committed);
  }
}

TEST(InMemory, ConflictingViewsFailAtOnce) {
  InMemorySubstrate store(M1, 0, 0);
  auto expect_locked = [](const auto& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, hv::StatusCode::FailedPrecondition);
    EXPECT_EQ(r.error().message, "store is locked by an open view");
  };
  {
    auto r1 = read_view(store);
    auto r2 = read_view(store);  // readers share
    expect_locked(store.new_mutable_view(std::nullopt));
    expect_locked(store.close());
    r1.reset();
    expect_locked(store.new_mutable_view(std::nullopt));
  }
  {
    auto w = write_view(store);
    expect_locked(store.new_view(std::nullopt));
    expect_locked(store.new_mutable_view(std::nullopt));
    expect_locked(store.close());
  }
  // Everything released: each kind opens again.
  EXPECT_TRUE(store.new_mutable_view(std::nullopt).ok());
  EXPECT_TRUE(store.new_view(std::nullopt).ok());
  EXPECT_TRUE(store.close().ok());
}

TEST(InMemory, AViewGivesItsLockBackEarlyOnce) {
  InMemorySubstrate store(M1, 0, 0);
  put_cells(store, {{"kept", "1", 0}});
  {
    // A mutable view's lock goes back; its staging is never committed, its release gives
    // nothing back a second time.
    auto w = write_view(store);
    ASSERT_TRUE(w->set(bytes("staged"), bytes("2"), 0).ok());
    ASSERT_TRUE(w->del(ExactKey(bytes("kept"))).ok());
    give_back_view_lock(*w);
    give_back_view_lock(*w);
    auto r = read_view(store);
    EXPECT_EQ(scan_keys(*r, ""), std::vector<std::string>{"kept"});
    w.reset();
    EXPECT_FALSE(store.new_mutable_view(std::nullopt).ok());  // `r` still holds its share
  }
  {
    // One read view's share goes back; the other's stays until it is released.
    auto r1 = read_view(store);
    auto r2 = read_view(store);
    give_back_view_lock(*r1);
    EXPECT_FALSE(store.new_mutable_view(std::nullopt).ok());
    r2.reset();
    auto w = write_view(store);
    r1.reset();  // gives nothing back: the mutable view keeps its lock
    EXPECT_FALSE(store.new_view(std::nullopt).ok());
  }
  EXPECT_TRUE(store.close().ok());
}

TEST(InMemory, ViewOutlivesItsStore) {
  auto store = std::make_unique<InMemorySubstrate>(M1, 0, 0);
  put_cells(*store, {{"k", "v", 0}});
  std::unique_ptr<MutableSubstrateView> v = write_view(*store);
  const SubstrateIndex* index = v->index();
  store.reset();
  EXPECT_EQ(get_text(*v, "k"), "v");
  ASSERT_TRUE(index->impress(*v, IndexBand::Id, 3, 1, 2).ok());
  ASSERT_TRUE(v->set(bytes("k2"), bytes("v2"), 0).ok());
  ASSERT_TRUE(v->commit().ok());
  EXPECT_EQ(scan_keys(*v, "k"), (std::vector<std::string>{"k", "k2"}));
}

TEST(InMemory, StopInsideAViewKeepsCommittedCellsAndTheStoreUsable) {
  // A model-4 store has no keys: its first item write stops.
  InMemorySubstrate store(Model::MODEL_256M_14BIT, 0, 0);
  put_cells(store, {{"kept", "1", 0}});
  const Chunk c{hv::Sparkle::from_word(Model::MODEL_256M_14BIT, hv::Domain::from_name("d"), "p")};
  EXPECT_EQ(stop_message([&] { (void)put_chunk(store, c, c.id(), {}); }),
            "IndexCompactEntryKey: unsupported model Model256m14bit / kind Id");
  EXPECT_EQ(stop_message([&] {
              auto v = write_view(store);
              ASSERT_TRUE(v->set(bytes("staged"), bytes("2"), 0).ok());
              (void)write_chunk(*v, c);
            }),
            "ItemMemoryKey: unsupported model Model256m14bit");
  // The views the stopped operations held were released without commit.
  auto v = write_view(store);
  EXPECT_EQ(scan_keys(*v, ""), std::vector<std::string>{"kept"});
}

TEST(InMemory, SparseOperationAndReseed) {
  const uint64_t hi = 0x1234, lo = 0x5678;
  InMemorySubstrate store(Model::MODEL_1M_10BIT, hi, lo);
  hv::Rng ref(hv::default_rng_hint(), hi, lo);
  {
    SparseOpAccess op = store.sparse_op();
    EXPECT_EQ(op->model(), Model::MODEL_1M_10BIT);
    EXPECT_EQ(op->seed(), hv::Seed128::from_raw(hi, lo));
    EXPECT_EQ(op->rng_hint(), hv::default_rng_hint());
    EXPECT_EQ(op->uint64(), ref.next_u64());
  }
  EXPECT_EQ(store.sparse_op()->uint64(), ref.next_u64());  // the draw advanced the store's generator
  store.reseed(7, 9);
  hv::Rng again(hv::default_rng_hint(), 7, 9);
  SparseOpAccess op = store.sparse_op();
  EXPECT_EQ(op->seed(), hv::Seed128::from_raw(7, 9));
  EXPECT_EQ(op->uint64(), again.next_u64());
  EXPECT_EQ(store.model(), Model::MODEL_1M_10BIT);
}

// Random operations against the plain reference of the same semantics; expirations are chosen
// so that the clock cannot change an answer during the run. Half the rounds use keys shaped like
// index cells (14 bytes, few posting prefixes, often empty values) beside shorter and longer
// ones, which the store keeps apart from the other cells.
// Item-shaped keys past the thousands a store orders in a small set before merging them into
// its sorted run: sets, rewrites and deletions of fresh and merged keys over many commits read
// back in key order, by prefix and one by one.
TEST(InMemory, ManyItemKeysReadInKeyOrder) {
  std::mt19937_64 rng(20261215);
  InMemorySubstrate store(M1, 0, 0);
  std::map<std::string, std::string> ref;
  std::vector<std::string> highs;  // shared first ten bytes, so short keys prefix long ones
  for (int i = 0; i < 64; ++i) {
    std::string h = "8m";
    for (int b = 0; b < 8; ++b) h += char(rng() % 3 == 0 ? 0 : rng() & 0xff);
    highs.push_back(h);
  }
  auto random_key = [&] {
    std::string k = highs[rng() % highs.size()];
    if (rng() % 8 != 0)
      for (int b = 0; b < 8; ++b) k += char(rng() & 0xff);
    return k;
  };
  auto check = [&](int round) {
    auto r = read_view(store);
    for (const std::string& prefix : {std::string("8m"), highs[0].substr(0, 3), highs[1], highs[2] + "\x80"}) {
      RecordingSink sink;
      ASSERT_TRUE(r->scan_prefix(KeyPrefix(bytes(prefix)), sink).ok());
      std::vector<std::pair<std::string, std::string>> seen, want;
      for (const ScanEntry& e : sink.entries) seen.emplace_back(text(e.key), text(e.value));
      for (auto it = ref.lower_bound(prefix); it != ref.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        want.emplace_back(*it);
      ASSERT_EQ(seen, want) << round;
    }
    for (int i = 0; i < 50; ++i) {
      const std::string k = random_key();
      auto want = ref.find(k);
      EXPECT_EQ(get_text(*r, k), want == ref.end() ? std::nullopt : std::optional<std::string>(want->second)) << round;
    }
  };
  std::vector<std::string> deleted;
  for (int round = 0; round < 12; ++round) {
    auto v = write_view(store);
    for (int i = 0; i < 1500; ++i) {
      const std::string k = rng() % 10 == 0 && !deleted.empty() ? deleted[rng() % deleted.size()] : random_key();
      const std::string value = "r" + std::to_string(round) + "." + std::to_string(i);
      ASSERT_TRUE(v->set(bytes(k), bytes(value), 0).ok());
      ref[k] = value;
    }
    for (int i = 0; i < 300 && !ref.empty(); ++i) {
      auto it = ref.lower_bound(random_key());
      if (it == ref.end()) it = ref.begin();
      ASSERT_TRUE(v->del(ExactKey(bytes(it->first))).ok());
      deleted.push_back(it->first);
      ref.erase(it);
    }
    ASSERT_TRUE(v->commit().ok());
    v.reset();
    check(round);
  }
}

TEST(InMemory, AgreesWithReference) {
  std::mt19937_64 rng(20240611);
  const std::vector<std::string> alphabet = {std::string(1, '\0'), "a", "b", "\xff"};
  // Two heads share their first byte and differ in the second, as the two bands of a model do.
  const std::vector<std::string> heads = {std::string(6, '\0'), std::string("8i\0\0\x01\x02", 6),
                                          std::string("8I\0\0\x01\x02", 6), std::string(6, '\xff')};
  const std::vector<std::string> tails = {std::string(8, '\0'), std::string("\0\0\0\0\0\0\0\x01", 8), "abcdefgh",
                                          std::string(8, '\xff')};
  // Item-shaped keys (10 and 18 bytes) are kept apart too: the short form is a prefix of long
  // ones, and some begin with an index head.
  const std::vector<std::string> middles = {std::string(4, '\0'), "mm\x01\xff", std::string(4, '\xff')};
  bool index_shaped = false, item_shaped = false;
  auto random_key = [&] {
    std::string k;
    if (item_shaped && rng() % 4 != 0) {
      k = heads[rng() % heads.size()] + middles[rng() % middles.size()];
      if (rng() % 3 != 0) k += tails[rng() % tails.size()];
      const int cut = int(rng() % 8);  // mostly whole keys, else a prefix of one, or one byte more
      if (cut < 2) k.resize(size_t(rng() % 18));
      if (cut == 2) k += alphabet[rng() % alphabet.size()];
      return k;
    }
    if (index_shaped && rng() % 4 != 0) {
      k = heads[rng() % heads.size()] + tails[rng() % tails.size()];
      const int cut = int(rng() % 8);  // mostly whole keys, else a prefix of one, or one byte more
      if (cut < 3) k.resize(size_t(rng() % 14));
      if (cut == 3) k += alphabet[rng() % alphabet.size()];
      return k;
    }
    const int len = int(rng() % 4);
    for (int i = 0; i < len; ++i) k += alphabet[rng() % alphabet.size()];
    return k;
  };
  const int64_t expiries[] = {0, -5, 1, kFarFuture};
  for (int round = 0; round < 120; ++round) {
    index_shaped = round % 3 != 0;
    item_shaped = round % 3 == 2;
    InMemorySubstrate store(M1, 0, 0);
    testing::ReferenceStore ref;
    std::unique_ptr<MutableSubstrateView> v = write_view(store);
    for (int step = 0; step < 300; ++step) {
      const std::string k = random_key();
      testing::ReferenceStore::Matcher m{int(rng() % 3), random_key()};
      std::unique_ptr<KeyMatcher> matcher;
      if (m.kind == 0) matcher = std::make_unique<ExactKey>(bytes(m.bytes));
      if (m.kind == 1) matcher = std::make_unique<KeyPrefix>(bytes(m.bytes));
      if (m.kind == 2) matcher = std::make_unique<MaskedKey>(bytes(m.bytes));
      const int64_t now = now_micros();
      switch (rng() % 10) {
        case 0: case 1: case 2: {
          const bool plain = index_shaped && rng() % 2 == 0;
          const std::string value = plain ? "" : "v" + std::to_string(step);
          const int64_t exp = plain ? 0 : expiries[rng() % 4];
          ASSERT_TRUE(v->set(bytes(k), bytes(value), exp).ok());
          ref.set(k, value, exp);
          break;
        }
        case 3:
          ASSERT_TRUE(v->del(*matcher).ok());
          ref.del(m);
          break;
        case 4:
          ASSERT_TRUE(v->commit().ok());
          ref.commit();
          break;
        case 5: {  // release without commit; look through a read view; reopen
          v.reset();
          ref.drop_staging();
          auto r = read_view(store);
          EXPECT_EQ(get_text(*r, k), ref.get(k, now)) << step;
          RecordingSink sink;
          ASSERT_TRUE(r->scan_prefix(*matcher, sink).ok());
          auto want = ref.scan(m, now, false);
          ASSERT_EQ(sink.entries.size(), want.size()) << step;
          for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(text(sink.entries[i].key), want[i].key);
          r.reset();
          if (rng() % 8 == 0) {
            ASSERT_TRUE(store.close().ok());
            ref.clear();
          }
          v = write_view(store);
          break;
        }
        case 6: case 7:
          EXPECT_EQ(get_text(*v, k), ref.staged_get(k, now)) << step;
          EXPECT_EQ(v->key_exists(bytes(k)), ref.staged_get(k, now).has_value()) << step;
          break;
        default: {
          RecordingSink sink;
          ASSERT_TRUE(v->scan_prefix(*matcher, sink).ok());
          auto want = ref.scan(m, now, true);
          ASSERT_EQ(sink.entries.size(), want.size()) << step;
          for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(text(sink.entries[i].key), want[i].key);
            EXPECT_EQ(text(sink.entries[i].value), want[i].value);
            EXPECT_EQ(sink.entries[i].expires_at, want[i].expires_at);
          }
        }
      }
    }
  }
}

}  // namespace memory_in_memory_test
}  // namespace quorvane::memory
