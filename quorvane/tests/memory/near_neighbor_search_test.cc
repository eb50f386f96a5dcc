#include "quorvane/memory/near_neighbor_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "base/interrupt.h"
#include "base/testing/stop_testing.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/knot.h"
#include "quorvane/hv/operators.h"
#include "quorvane/hv/sparse_segmented.h"
#include "quorvane/memory/attractors.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/tavek/testing/store_testing.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory {
namespace memory_near_neighbor_search_test {

using hv::Model;
using hv::StatusCode;
using testing::PickRecorder;
using testing::read_view;
using testing::write_view;

const Model M1 = Model::MODEL_64K_8BIT;

// The candidate id of a chunk: the interleaved high halves of its domain id and pod seed.
uint64_t candidate_id(uint64_t domain_id, uint64_t pod_seed) {
  const uint64_t d = domain_id >> 32, p = pod_seed >> 32;
  return (d >> 16) << 48 | (p >> 16) << 32 | (d & 0xFFFF) << 16 | (p & 0xFFFF);
}

Chunk raw_chunk(uint64_t domain_id, uint64_t pod_seed, std::string note = "") {
  return Chunk{hv::Sparkle::from_domain_pod(M1, hv::Domain::from_id(domain_id), hv::Pod::from_seed(pod_seed)),
               std::move(note)};
}

std::vector<uint32_t> identity_offsets(const Chunk& c) { return hv::HyperBinaryKind(c.id()).core().offsets(); }

void put_all(Substrate& store, const std::vector<Chunk>& chunks, IndexingFlags flags = {}) {
  for (const Chunk& c : chunks) ASSERT_TRUE(put_chunk(store, c, c.id(), flags).ok());
}

// Puts `chunks` into `store` in one commit, and returns their identities' offsets in order.
std::vector<std::vector<uint32_t>> put_in_one_commit(Substrate& store, const std::vector<Chunk>& chunks) {
  auto w = write_view(store);
  std::vector<std::vector<uint32_t>> ids;
  for (const Chunk& c : chunks) {
    EXPECT_TRUE(stage_chunk(*w, store.index(), c, c.id(), {}).ok());
    ids.push_back(identity_offsets(c));
  }
  EXPECT_TRUE(w->commit().ok());
  return ids;
}

// A model-1 query code sharing exactly `want[i]` segments with `targets[i]` and no segment with
// any other target: each segment goes to a target that still needs hits and whose offset there
// no other target has, the rest get an offset no target has.
hv::SparseSegmented query_sharing(const std::vector<std::vector<uint32_t>>& targets, std::vector<int> want) {
  std::vector<uint32_t> q(256);
  for (uint32_t s = 0; s < 256; ++s) {
    auto taken = [&](uint32_t off) {
      for (const auto& t : targets)
        if (t[s] == off) return true;
      return false;
    };
    bool given = false;
    for (size_t i = 0; i < targets.size() && !given; ++i) {
      if (want[i] == 0) continue;
      int owners = 0;
      for (const auto& t : targets) owners += t[s] == targets[i][s];
      if (owners != 1) continue;
      q[s] = targets[i][s];
      --want[i];
      given = true;
    }
    if (!given) {
      uint32_t off = 0;
      while (taken(off)) ++off;
      q[s] = off;
    }
  }
  for (int w : want) EXPECT_EQ(w, 0) << "not enough free segments";
  return hv::SparseSegmented::from_offsets(M1, q);
}

std::unique_ptr<Literal> queries(std::vector<hv::SparseSegmented> codes) {
  std::vector<Chunk> chunks;
  for (auto& c : codes) chunks.emplace_back(std::move(c));
  return std::make_unique<Literal>(std::move(chunks));
}

struct Delivered {
  std::string note;
  SelectorExtra extra;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};
std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << d.note << "{" << d.extra.idx << "," << d.extra.weight << "}";
}

std::vector<Delivered> run(const Selector& sel, const SubstrateView& view, Status* status = nullptr) {
  PickRecorder rec;
  Status s = sel.select(view, rec.sink());
  if (status)
    *status = s;
  else
    EXPECT_TRUE(s.ok()) << s.error().message;
  std::vector<Delivered> out;
  for (auto& p : rec.picks) out.push_back({p.chunk.note, *p.extra});
  return out;
}

TEST(NearNeighborSearch, OneQueryChunkWeighsByHits) {
  InMemorySubstrate store(M1, 0, 0);
  const Chunk x = raw_chunk(1, 0x10000000000, "x"), y = raw_chunk(2, 0x20000000000, "y");
  put_all(store, {x, y});
  auto v = read_view(store);
  const auto q = query_sharing({identity_offsets(x), identity_offsets(y)}, {8, 7});
  struct Case {
    std::optional<uint32_t> min;
    std::vector<Delivered> want;
  };
  const Case cases[] = {
      {std::nullopt, {{"x", {0, 8}}}},
      {7, {{"x", {0, 8}}, {"y", {1, 7}}}},
      {9, {}},
      {0x10007, {{"x", {0, 8}}, {"y", {1, 7}}}},  // only the low 16 bits count
  };
  for (const Case& c : cases) EXPECT_EQ(run(NearNeighborSearch(c.min, queries({q})), *v), c.want);
}

TEST(NearNeighborSearch, SeveralQueryChunksAverageTheirSums) {
  InMemorySubstrate store(M1, 0, 0);
  const Chunk x = raw_chunk(1, 0x10000000000, "x"), y = raw_chunk(2, 0x20000000000, "y"),
              z = raw_chunk(3, 0x30000000000, "z");
  put_all(store, {x, y, z});
  auto v = read_view(store);
  const std::vector<std::vector<uint32_t>> t = {identity_offsets(x), identity_offsets(y), identity_offsets(z)};
  // x: 10 then 4 (below the minimum) -> 10 / 2 = 5; y: 8 and 9 -> 17 / 2 rounds up to 9; z: one
  // hit in all never reaches the sums.
  auto two = queries({query_sharing(t, {10, 8, 1}), query_sharing(t, {4, 9, 0})});
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, std::move(two)), *v),
            (std::vector<Delivered>{{"y", {0, 9}}, {"x", {1, 5}}}));

  // A mean that rounds to 0 gives weight 1: 8 hits over 17 query chunks.
  std::vector<hv::SparseSegmented> many = {query_sharing(t, {8, 0, 0})};
  for (int i = 0; i < 16; ++i) many.push_back(query_sharing(t, {0, 0, 0}));
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, queries(std::move(many))), *v),
            (std::vector<Delivered>{{"x", {0, 1}}}));
}

TEST(NearNeighborSearch, RanksByWeightThenAscendingId) {
  InMemorySubstrate store(M1, 0, 0);
  // Candidate ids 7, 3 and 9 (a pod seed's high half, domain id high half 0).
  const Chunk c7 = raw_chunk(1, uint64_t(7) << 32, "7"), c3 = raw_chunk(1, uint64_t(3) << 32, "3"),
              c9 = raw_chunk(1, uint64_t(9) << 32, "9");
  ASSERT_EQ(candidate_id(1, uint64_t(7) << 32), 7u);
  put_all(store, {c7, c3, c9});
  auto v = read_view(store);
  const auto q = query_sharing({identity_offsets(c7), identity_offsets(c3), identity_offsets(c9)}, {12, 12, 20});
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, queries({q})), *v),
            (std::vector<Delivered>{{"9", {0, 20}}, {"3", {1, 12}}, {"7", {2, 12}}}));

  // A consumer that stops at its first chunk ends the search with success.
  PickRecorder first;
  first.fail_at = 1;
  ASSERT_TRUE(NearNeighborSearch(std::nullopt, queries({q})).select(*v, first.sink()).ok());
  EXPECT_EQ(first.notes(), std::vector<std::string>{"9"});
}

TEST(NearNeighborSearch, EdgesOfTheWalk) {
  InMemorySubstrate store(M1, 0, 0);
  const Chunk x = raw_chunk(1, 0x10000000000, "x"), gone = raw_chunk(2, 0x20000000000, "gone");
  put_all(store, {x, gone});
  {  // The item of `gone` is deleted; its index cells stay and it is skipped silently.
    auto w = write_view(store);
    ASSERT_TRUE(w->del(ExactKey(ItemMemoryKey{M1, gone.domain_id(), gone.pod_seed()}.to_vec())).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  auto v = read_view(store);
  const auto q = query_sharing({identity_offsets(gone), identity_offsets(x)}, {30, 20});
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, queries({q})), *v), (std::vector<Delivered>{{"x", {0, 20}}}));

  // An attractor that yields nothing: no candidate, success.
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, queries({})), *v), std::vector<Delivered>{});

  // The attractor's own Aborted ends the query phase cleanly; another error is returned.
  auto aborting = std::make_unique<testing::ListSelector>(std::vector<Chunk>{Chunk(q)},
                                                          hv::HvError(StatusCode::Aborted, "stop"));
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, std::move(aborting)), *v), (std::vector<Delivered>{{"x", {0, 20}}}));
  Status s;
  auto failing = std::make_unique<testing::ListSelector>(std::vector<Chunk>{Chunk(q)}, hv::HvError::internal("bad"));
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, std::move(failing)), *v, &s), std::vector<Delivered>{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "bad");

  // An item that does not decode fails the fetch after the chunks delivered before it.
  v.reset();
  {
    auto w = write_view(store);
    ASSERT_TRUE(w->set(ItemMemoryKey{M1, gone.domain_id(), gone.pod_seed()}.to_vec(), base::Bytes{0xFF}, 0).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  v = read_view(store);
  const auto q2 = query_sharing({identity_offsets(gone), identity_offsets(x)}, {20, 30});
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, queries({q2})), *v, &s), (std::vector<Delivered>{{"x", {0, 30}}}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, StatusCode::FailedPrecondition);
  EXPECT_EQ(s.error().message.rfind("proto decode: ", 0), 0u);
}

// A view that hands every call on to another view.
class ForwardingView : public SubstrateView {
 public:
  explicit ForwardingView(const SubstrateView& v) : v_(v) {}
  std::optional<int32_t> ttl() const override { return v_.ttl(); }
  bool key_exists(base::ByteView key) const override { return v_.key_exists(key); }
  Result<std::optional<base::Bytes>> get(base::ByteView key) const override { return v_.get(key); }
  Status scan_prefix(const KeyMatcher& m, ScanSink& s) const override { return v_.scan_prefix(m, s); }
  Model model() const override { return v_.model(); }
  const SubstrateIndex* index() const override { return v_.index(); }

 private:
  const SubstrateView& v_;
};

// A view of another store without an index.
class NoIndexView final : public ForwardingView {
 public:
  using ForwardingView::ForwardingView;
  const SubstrateIndex* index() const override { return nullptr; }
};

TEST(NearNeighborSearch, RefusalsAndStops) {
  InMemorySubstrate store(M1, 0, 0);
  auto v = read_view(store);
  Status s;
  run(NearNeighborSearch(std::nullopt, queries({})), NoIndexView(*v), &s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, StatusCode::FailedPrecondition);
  EXPECT_EQ(s.error().message, "no index");

  InMemorySubstrate m5(Model::MODEL_4G_16BIT, 0, 0);
  auto v5 = read_view(m5);
  EXPECT_EQ(stop_message([&] { (void)NearNeighborSearch(std::nullopt, queries({})).select(*v5, {}); }),
            "ItemMemoryKey: unsupported model Model4g16bit");
}

// An index that reports `hits` cells of one id for every posting scan.
class FloodIndex final : public SubstrateIndex {
 public:
  FloodIndex(uint64_t id, int hits) : id_(id), hits_(hits) {}
  Status impress(MutableSubstrateView&, IndexBand, uint32_t, uint64_t, uint64_t) const override { return {}; }
  Status scan_posting(const SubstrateView&, IndexBand, uint32_t, const PostingCallback&) const override { return {}; }
  Status scan_postings(const SubstrateView&, IndexBand, std::span<const uint32_t>,
                       const PostingCallback& callback) const override {
    base::Bytes key = {'8', 'i', 0, 0, 0, 0};
    base::append_be64(key, id_);
    for (int i = 0; i < hits_; ++i) QV_TRY_VOID(callback(key));
    return callback(base::Bytes{'8', 'i', 0, 0, 0, 0, 0, 0, 0});  // shorter than 10 bytes: ignored
  }
  TtlDuration ttl() const override { return {}; }
  Status flush() const override { return {}; }

 private:
  uint64_t id_;
  int hits_;
};

// The item is the query's own identity, so it earns 256 by its positions wherever its id reaches
// the minimum; a 16-bit count that wrapped would leave 70005 hits at 4469 and 65541 at 5.
TEST(NearNeighborSearch, HitCountsSaturate) {
  const Chunk x = raw_chunk(1, 0x10000000000, "x");
  const uint64_t id = candidate_id(x.domain_id(), x.pod_seed());
  struct Case {
    int hits;
    int query_chunks;
    std::vector<Delivered> want;
  };
  const Case cases[] = {
      {65541, 1, {{"x", {0, 256}}}},
      {65541, 3, {{"x", {0, 256}}}},
      {70005, 1, {{"x", {0, 256}}}},
      {100, 1, {{"x", {0, 100}}}},  // capped at its id's weight
      {7, 1, {}},
  };
  for (const Case& c : cases) {
    InMemorySubstrate store(M1, 0, 0, std::make_shared<FloodIndex>(id, c.hits));
    put_all(store, {x});
    auto v = read_view(store);
    std::vector<hv::SparseSegmented> q(c.query_chunks, hv::HyperBinaryKind(x.id()).core());
    EXPECT_EQ(run(NearNeighborSearch(std::nullopt, queries(std::move(q))), *v), c.want) << c.hits;
  }
}

TEST(Similar, SearchesTheSemanticBand) {
  InMemorySubstrate store(M1, 0, 0);
  auto member = [](const char* w) { return hv::HyperBinaryKind(hv::Sparkle::from_word(M1, hv::Domain{}, w)); };
  const hv::Set set = hv::Set::from_members(hv::Seed128(hv::Domain::from_name("sets"), hv::Pod::from_word("s1")),
                                            {member("a"), member("b"), member("c")});
  const Chunk with_semantic(set, "indexed");
  const Chunk without = raw_chunk(5, 0x50000000000, "plain");
  const Chunk hidden = raw_chunk(6, 0x60000000000, "hidden");
  put_all(store, {with_semantic}, {.enable_semantic_indexing = true});
  put_all(store, {without});
  put_all(store, {hidden}, {.disable_id_indexing = true});
  auto v = read_view(store);

  // The Set's code finds the Set in the Semantic band with full weight; a plain chunk is not
  // there.
  EXPECT_EQ(run(Similar(Literal::with_code(set)), *v), (std::vector<Delivered>{{"indexed", {0, 256}}}));
  EXPECT_EQ(run(Similar(Literal::with_code(without.code)), *v), std::vector<Delivered>{});
  // The Id band holds identities: the plain chunk is found by its own, the hidden one never.
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, Literal::with_code(without.id())), *v),
            (std::vector<Delivered>{{"plain", {0, 256}}}));
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, Literal::with_code(hidden.id())), *v), std::vector<Delivered>{});
}

TEST(NearNeighborSearch, TextsAndMessageForms) {
  NearNeighborSearch nns(7, Literal::with_code(hv::SparseSegmented::identity(M1)));
  EXPECT_EQ(display_text(nns), "NearNeighborSearch(Literal(1 chunks))");
  auto m = nns.to_proto();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->kind, SelectorKind::NearNeighborSearch);
  EXPECT_EQ(m->min_overlap, 7u);
  ASSERT_EQ(m->inner.size(), 1u);
  EXPECT_EQ(m->inner[0].kind, SelectorKind::Literal);
  EXPECT_EQ(NearNeighborSearch(std::nullopt, queries({})).to_proto()->min_overlap, std::nullopt);

  Similar similar(queries({}));
  EXPECT_EQ(display_text(similar), "Similar(Literal(0 chunks))");
  EXPECT_EQ(similar.to_proto()->kind, SelectorKind::Similar);
}

// The items of an id that many share are a walk like any other over stored items: an interrupt
// ends it with its own record, before anything of the id is delivered.
int g_polls = 0;
bool stop_after_ten_polls() { return ++g_polls > 10; }

TEST(NearNeighborSearch, AnInterruptEndsTheWalkOverASharedId) {
  const uint64_t domain = 0x0123456789ABCDEF, high = uint64_t(0x12345678) << 32;
  std::vector<Chunk> items;
  for (uint64_t low = 1; low <= 50; ++low) items.push_back(raw_chunk(domain, high | low, std::to_string(low)));
  InMemorySubstrate store(M1, 0, 0);
  put_all(store, items);
  auto v = read_view(store);
  g_polls = 0;
  PickRecorder rec;
  Status s;
  {
    base::InterruptScope scope(stop_after_ten_polls);
    s = NearNeighborSearch(std::nullopt, Literal::with_code(items[40].id())).select(*v, rec.sink());
  }
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, StatusCode::Cancelled);
  EXPECT_EQ(s.error().message, "selection interrupted");
  EXPECT_EQ(g_polls, 11);
  EXPECT_TRUE(rec.picks.empty());
  // Not interrupted, the one it agrees with is all it finds.
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, Literal::with_code(items[40].id())), *v),
            (std::vector<Delivered>{{"41", {0, 256}}}));
}

// Counts the asks for an interrupt, and requests one at ask number g_stop_at (never when 0).
int g_asks = 0, g_stop_at = 0;
bool stop_at_ask() { return ++g_asks == g_stop_at; }

// A long search asks for an interrupt all along: every few query chunks, after runs of postings
// and batches of posting ids, before each query chunk weighed again from the attractor, every
// few ids whose items are read and before each item cell. Interrupted at any ask, it ends with
// its own record and asks no more, having delivered a first part of what it delivers in full; a
// store and a thread interrupted any number of times answer the next search in full.
TEST(NearNeighborSearch, AnInterruptAtAnyAskEndsTheSearch) {
  std::mt19937_64 rng(71);
  std::vector<Chunk> items;
  for (int i = 0; i < 300; ++i) items.push_back(raw_chunk(rng(), rng() | 1, std::to_string(i)));
  InMemorySubstrate store(M1, 0, 0);
  put_in_one_commit(store, items);
  // A crowd: 300 ids whose index cells hold every position of `crowded` (76,800 posting ids for
  // it, more than a batch) and whose items are gone, so that their ids are read for nothing.
  const Chunk crowded = raw_chunk(7, 0x70000000000, "crowded");
  {
    auto w = write_view(store);
    const std::vector<uint32_t> offsets = identity_offsets(crowded);
    std::vector<uint32_t> positions;
    for (uint32_t e = 0; e < offsets.size(); ++e) positions.push_back(offsets[e] + (e << 8));
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(store.index()->impress_all(*w, IndexBand::Id, positions, rng(), rng()).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  put_all(store, {crowded});
  const Chunk x = raw_chunk(1, 0x10000000000, "x");
  InMemorySubstrate flooded(M1, 0, 0, std::make_shared<FloodIndex>(candidate_id(x.domain_id(), x.pod_seed()), 140000));
  put_all(flooded, {x});

  auto identities = [&](int n, int stride) {
    std::vector<hv::SparseSegmented> q;
    for (int i = 0; i < n; ++i) q.push_back(hv::HyperBinaryKind(items[size_t(i * stride) % items.size()].id()).core());
    return q;
  };
  auto read = [&]() -> std::unique_ptr<SubstrateView> { return read_view(store); };
  auto staged = [&]() -> std::unique_ptr<SubstrateView> {
    auto w = write_view(store);  // with a cell staged the posting ids are collected, not counted in place
    EXPECT_TRUE(w->set(testing::bytes("zz"), testing::bytes("v"), 0).ok());
    return w;
  };
  auto flood = [&]() -> std::unique_ptr<SubstrateView> { return read_view(flooded); };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<SubstrateView>()> open;
    std::vector<hv::SparseSegmented> queries;
    size_t min_asks;  // the asks of the sites the case is about, at the least
  };
  auto crowd = [&](size_t n) { return std::vector<hv::SparseSegmented>(n, hv::HyperBinaryKind(crowded.id()).core()); };
  const Case cases[] = {
      {"few query chunks", read, identities(8, 7), 1 + 2 * 8},
      {"query chunks past the kept room", read, identities(1030, 30), 1030 / 8 + 1030},
      {"a crowd counted in place", read, crowd(4), 4 + 300 / 16},
      {"a crowd collected", staged, crowd(1), 1 + 300 / 16},
      {"a flooded index", flood, std::vector<hv::SparseSegmented>(2, hv::HyperBinaryKind(x.id()).core()), 2 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<SubstrateView> view = c.open();
    const NearNeighborSearch search(std::nullopt, queries(c.queries));
    const std::vector<Delivered> full = run(search, *view);
    ASSERT_FALSE(full.empty());
    g_asks = 0;
    g_stop_at = 0;
    {
      base::InterruptScope asking(stop_at_ask);
      EXPECT_EQ(run(search, *view), full);
    }
    const int asks = g_asks;
    EXPECT_GE(size_t(asks), c.min_asks);
    std::vector<int> stops;
    for (int k = 1; k <= asks; k += k < 4 ? 1 : std::max(1, asks / 8)) stops.push_back(k);
    stops.push_back(asks);
    for (int k : stops) {
      g_asks = 0;
      g_stop_at = k;
      Status status;
      std::vector<Delivered> got;
      {
        base::InterruptScope asking(stop_at_ask);
        got = run(search, *view, &status);
      }
      ASSERT_FALSE(status.ok()) << k;
      EXPECT_EQ(status.error().code, StatusCode::Cancelled) << k;
      EXPECT_EQ(status.error().message, "selection interrupted") << k;
      EXPECT_EQ(g_asks, k);
      ASSERT_LE(got.size(), full.size()) << k;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin())) << k;
    }
    EXPECT_EQ(run(search, *view), full);
  }
}

// The searches a poll runs, one per ask in turn, each with what it answers alone; an ask that
// the nested search makes itself runs none.
struct Nesting {
  std::vector<std::function<std::vector<Delivered>()>> searches;
  std::vector<std::vector<Delivered>> alone;
  size_t every = 1;  // nests at every so many asks
  size_t asks = 0, runs = 0, wrong = 0;
  bool busy = false;
};
Nesting* g_nesting = nullptr;

bool nest_a_search() {
  Nesting& n = *g_nesting;
  if (n.busy || ++n.asks % n.every != 0) return false;
  n.busy = true;
  const size_t k = n.runs++ % n.searches.size();
  if (n.searches[k]() != n.alone[k]) ++n.wrong;
  n.busy = false;
  return false;
}

// A signal handler may search while the search it interrupted waits at its ask, on the same
// thread. Searches nested at the asks (over the same view, a larger in-process store and an
// embedded one) answer what they answer alone, and so does the search they were nested in,
// however it gathers its hits. Each search runs on a thread of its own, whose kept counts start
// empty, so that a count in the larger store needs more room than the one it is nested in took.
TEST(NearNeighborSearch, SearchesNestedInTheAsksAnswerAsAlone) {
  std::mt19937_64 rng(75);
  auto chunks = [&](size_t n, const std::string& tag) {
    std::vector<Chunk> out;
    for (size_t i = 0; i < n; ++i) out.push_back(raw_chunk(rng(), rng() | 1, tag + std::to_string(i)));
    return out;
  };
  const std::vector<Chunk> items = chunks(300, "s"), more = chunks(500, "l");
  InMemorySubstrate small(M1, 0, 0), large(M1, 0, 0);
  put_in_one_commit(small, items);
  put_in_one_commit(large, more);
  tavek::testing::TestStore embedded;
  {
    auto w = embedded.writer();
    for (size_t i = 0; i < 60; ++i) ASSERT_TRUE(stage_chunk(*w, embedded.index().get(), items[i], items[i].id(), {}).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  auto identities = [](const std::vector<Chunk>& of, size_t n, size_t stride) {
    std::vector<hv::SparseSegmented> q;
    for (size_t i = 0; i < n; ++i) q.push_back(hv::HyperBinaryKind(of[i * stride % of.size()].id()).core());
    return q;
  };
  auto search = [&](const std::vector<Chunk>& of, size_t n, size_t stride) -> SelectorPtr {
    return std::make_unique<NearNeighborSearch>(std::nullopt, queries(identities(of, n, stride)));
  };
  // Query chunks that the tentacle of "k" turns back into the identities.
  auto through_tentacle = [&](size_t n, size_t stride) -> SelectorPtr {
    const hv::HyperBinaryKind key(hv::Sparkle::from_word(M1, hv::Domain{}, "k"));
    std::vector<Chunk> knots;
    for (const hv::SparseSegmented& id : identities(items, n, stride))
      knots.emplace_back(hv::Knot::make(hv::Seed128::zero(), {hv::HyperBinaryKind(id), key}));
    return std::make_unique<NearNeighborSearch>(
        std::nullopt, std::make_unique<TentacleAttractor>(std::make_unique<Literal>(std::move(knots)), "k"));
  };
  const std::vector<Chunk> stored(items.begin(), items.begin() + 60);
  auto staged = [&]() -> std::unique_ptr<SubstrateView> {
    auto w = write_view(small);  // with a cell staged the posting ids are collected, not counted in place
    EXPECT_TRUE(w->set(testing::bytes("zz"), testing::bytes("v"), 0).ok());
    return w;
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<SubstrateView>()> open;
    std::function<SelectorPtr()> outer;
    size_t every;
  };
  const Case cases[] = {
      {"counted in place", [&] { return read_view(small); }, [&] { return search(items, 24, 7); }, 1},
      {"through an attractor", [&] { return read_view(small); }, [&] { return through_tentacle(24, 7); }, 1},
      {"collected", staged, [&] { return search(items, 24, 7); }, 1},
      {"an embedded store", [&]() -> std::unique_ptr<SubstrateView> { return embedded.reader(); },
       [&] { return search(stored, 24, 7); }, 1},
      {"query chunks past the kept room", [&] { return read_view(small); }, [&] { return search(items, 1030, 30); },
       97},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<SubstrateView> view = c.open();
    const SelectorPtr outer = c.outer();
    const std::vector<Delivered> full = run(*outer, *view);
    ASSERT_FALSE(full.empty());
    Nesting nesting;
    nesting.every = c.every;
    nesting.searches = {
        [&] { return run(*search(items, 2, 13), *view); },
        [&] { return run(*search(more, 2, 17), *read_view(large)); },
        [&] { return run(*search(stored, 2, 5), *embedded.reader()); },
    };
    for (const auto& nested : nesting.searches) {
      nesting.alone.push_back(nested());
      ASSERT_FALSE(nesting.alone.back().empty());
    }
    g_nesting = &nesting;
    std::vector<Delivered> got;
    std::thread([&] {
      {
        base::InterruptScope asking(nest_a_search);
        got = run(*outer, *view);
      }
      EXPECT_LE(in_memory_kept_posting_count_bytes(), kKeptPostingCountBytes);
      EXPECT_EQ(run(*search(more, 2, 17), *read_view(large)), nesting.alone[1]);  // what the thread kept is all zero
    }).join();
    g_nesting = nullptr;
    EXPECT_EQ(got, full);
    EXPECT_EQ(nesting.wrong, 0u);
    EXPECT_GE(nesting.runs, 3 * nesting.searches.size());
  }
}

// What the search delivers, worked out by brute force: every item's overlap with every query
// chunk over all segments, the overlaps reaching the minimum summed (and averaged over several
// query chunks), by weight descending, then candidate id, then item key. Equal query chunks are
// counted once and their overlaps taken as often as they come.
std::vector<Delivered> brute_force_ranking(const std::vector<Chunk>& chunks,
                                           const std::vector<std::vector<uint32_t>>& qs, uint32_t min) {
  std::map<std::vector<uint32_t>, uint64_t> distinct;
  for (const auto& q : qs) ++distinct[q];
  struct Ranked {
    uint32_t weight;
    uint64_t id;
    base::Bytes key;
    std::string note;
  };
  std::vector<Ranked> ranked;
  for (const Chunk& c : chunks) {
    const std::vector<uint32_t> own = identity_offsets(c);
    uint64_t sum = 0;
    for (const auto& [q, times] : distinct) {
      uint32_t overlap = 0;
      for (uint32_t s = 0; s < 256; ++s) overlap += q[s] == own[s];
      if (overlap >= min && overlap > 0) sum += overlap * times;
    }
    if (sum == 0) continue;
    const uint64_t n = qs.size();
    const uint32_t w = n == 1 ? uint32_t(sum) : std::max<uint32_t>(1, uint32_t((2 * sum + n) / (2 * n)));
    ranked.push_back({w, candidate_id(c.domain_id(), c.pod_seed()), ItemMemoryKey{M1, c.domain_id(), c.pod_seed()}.to_vec(),
                      c.note});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.id != b.id ? a.id < b.id : a.key < b.key;
  });
  std::vector<Delivered> want;
  for (size_t i = 0; i < ranked.size(); ++i) want.push_back({ranked[i].note, {int32_t(i), ranked[i].weight}});
  return want;
}

// The search against the brute-force ranking on random data: several stored chunks share many
// segments with the queries, the rest only by chance. In the second round items come in groups
// of one to three whose domain ids and pod seeds share their high halves, so that they share
// one candidate id and its index cells.
TEST(NearNeighborSearch, EqualsTheBruteForceRanking) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "ids shared" : "ids of their own");
    std::mt19937_64 rng(17);
    InMemorySubstrate store(M1, 0, 0);
    std::vector<Chunk> chunks;
    // Enough chunks that a query chunk hits more ids than one counting bucket holds.
    while (chunks.size() < 2500) {
      const uint64_t domain = rng(), high = rng() & 0xFFFFFFFF00000000;
      const int group = shared ? 1 + int(rng() % 3) : 1;
      for (int k = 0; k < group; ++k)
        chunks.push_back(raw_chunk(domain, high | (rng() >> 32 | 1), std::to_string(chunks.size())));
    }
    const std::vector<std::vector<uint32_t>> ids = put_in_one_commit(store, chunks);
    auto v = read_view(store);

    for (int trial = 0; trial < 6; ++trial) {
      const int n_queries = 1 + trial % 3;
      const uint32_t min = trial < 3 ? 8 : 2;
      // Each query copies runs of segments from a few chunks and draws the rest at random.
      std::vector<std::vector<uint32_t>> qs;
      for (int k = 0; k < n_queries; ++k) {
        std::vector<uint32_t> q(256);
        for (uint32_t s = 0; s < 256; ++s) q[s] = rng() % 256;
        for (int src = 0; src < 4; ++src) {
          const auto& from = ids[rng() % ids.size()];
          const uint32_t start = rng() % 256, len = 4 + rng() % 40;
          for (uint32_t s = start; s < std::min<uint32_t>(256, start + len); ++s) q[s] = from[s];
        }
        qs.push_back(q);
      }
      const std::vector<Delivered> want = brute_force_ranking(chunks, qs, min);
      ASSERT_FALSE(want.empty());
      std::vector<hv::SparseSegmented> codes;
      for (const auto& q : qs) codes.push_back(hv::SparseSegmented::from_offsets(M1, q));
      EXPECT_EQ(run(NearNeighborSearch(min, queries(std::move(codes))), *v), want) << "trial " << trial;
    }
  }
}

// A view that counts the item scans made through it (not the posting scans).
class CountingView final : public ForwardingView {
 public:
  using ForwardingView::ForwardingView;
  Status scan_prefix(const KeyMatcher& m, ScanSink& s) const override {
    if (m.prefix().size() > 1 && m.prefix()[1] == 'm') ++item_scans;
    return ForwardingView::scan_prefix(m, s);
  }
  mutable int item_scans = 0;
};

// Items whose domain ids and pod seeds agree in their high halves share a candidate id and its
// index cells; each is delivered by its own overlap, in both bands, whatever their key order.
// "a", "b" and "c" share an id (in the key order b, c, a: by their pods' low halves), "x" has
// its own.
TEST(NearNeighborSearch, ItemsThatShareAnIdAreWeighedAlone) {
  const uint64_t domain = 0x0123456789ABCDEF, high = uint64_t(0x12345678) << 32;
  auto member = [](const std::string& w) { return hv::HyperBinaryKind(hv::Sparkle::from_word(M1, hv::Domain{}, w)); };
  // In the Semantic band the codes count: Sets whose head carries the item's domain and pod.
  auto set_chunk = [&](uint64_t pod_seed, const std::string& note) {
    const hv::Seed128 head(hv::Domain::from_id(domain), hv::Pod::from_seed(pod_seed));
    return Chunk(hv::Set::from_members(head, {member(note + "1"), member(note + "2"), member(note + "3")}), note);
  };
  struct Band {
    IndexBand band;
    IndexingFlags flags;
    std::function<Chunk(uint64_t, const std::string&)> make;
    std::function<std::vector<uint32_t>(const Chunk&)> offsets;
  };
  const Band bands[] = {
      {IndexBand::Id, {}, [&](uint64_t pod, const std::string& n) { return raw_chunk(domain, pod, n); }, identity_offsets},
      {IndexBand::Semantic, {.enable_semantic_indexing = true}, set_chunk,
       [](const Chunk& c) { return c.code.core().offsets(); }},
  };
  struct Case {
    const char* what;
    std::vector<std::vector<int>> shares;  // per query chunk: segments shared with a, b, c, x
    std::optional<uint32_t> min;
    std::vector<Delivered> want;
  };
  const Case cases[] = {
      {"one query chunk: b is below the minimum", {{40, 3, 12, 20}}, std::nullopt,
       {{"a", {0, 40}}, {"x", {1, 20}}, {"c", {2, 12}}}},
      {"with a minimum of 3 b too", {{40, 3, 12, 20}}, 3, {{"a", {0, 40}}, {"x", {1, 20}}, {"c", {2, 12}}, {"b", {3, 3}}}},
      {"equal weights go by key: b before a, or a before b swapped", {{12, 12, 0, 0}}, std::nullopt,
       {{"b", {0, 12}}, {"a", {1, 12}}}},
      {"only one of them near", {{0, 9, 0, 0}}, std::nullopt, {{"b", {0, 9}}}},
      {"two query chunks: b reaches the minimum in neither", {{20, 4, 9, 0}, {10, 5, 0, 16}}, std::nullopt,
       {{"a", {0, 15}}, {"x", {1, 8}}, {"c", {2, 5}}}},
      {"two query chunks, a minimum of 5", {{20, 4, 9, 0}, {10, 5, 0, 16}}, 5,
       {{"a", {0, 15}}, {"x", {1, 8}}, {"c", {2, 5}}, {"b", {3, 3}}}},
  };
  for (const Band& band : bands) {
    for (const bool swapped : {false, true}) {
      // Swapped, a and b trade their pods' low halves, and with them their key order.
      const uint64_t low_a = swapped ? 0x10000001 : 0x90000001, low_b = swapped ? 0x90000001 : 0x10000001;
      const std::vector<Chunk> items = {band.make(high | low_a, "a"), band.make(high | low_b, "b"),
                                        band.make(high | 0x50000001, "c")};
      const Chunk x = band.make(uint64_t(0x7777) << 32 | 1, "x");
      ASSERT_EQ(candidate_id(domain, items[0].pod_seed()), candidate_id(domain, items[1].pod_seed()));
      InMemorySubstrate store(M1, 0, 0);
      put_all(store, {items[0], items[1], items[2], x}, band.flags);
      auto v = read_view(store);
      const std::vector<std::vector<uint32_t>> targets = {band.offsets(items[0]), band.offsets(items[1]),
                                                          band.offsets(items[2]), band.offsets(x)};
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(band.band == IndexBand::Id ? "Id, " : "Semantic, ") + (swapped ? "swapped, " : "") +
                     c.what);
        std::vector<hv::SparseSegmented> codes;
        for (const auto& share : c.shares) codes.push_back(query_sharing(targets, share));
        PickRecorder rec;
        ASSERT_TRUE(near_neighbor_search(*queries(std::move(codes)), c.min, band.band, *v, rec.sink()).ok());
        std::vector<Delivered> got;
        for (auto& p : rec.picks) got.push_back({p.chunk.note, *p.extra});
        std::vector<Delivered> want = c.want;
        if (swapped && c.shares[0][0] == c.shares[0][1]) std::swap(want[0].note, want[1].note);
        EXPECT_EQ(got, want);
      }
    }
  }
}

// An id shared by two items, one of whose records says its identity was kept out of the Id
// band: only the other is found there. A consumer that stops at its first chunk costs one item
// scan per id it reached, a shared one included. An item some of whose index cells are gone
// earns no more than the cells left to its id.
TEST(NearNeighborSearch, SharedIdEdges) {
  const uint64_t domain = 0x0123456789ABCDEF, high = uint64_t(0x12345678) << 32;
  const Chunk indexed = raw_chunk(domain, high | 0x90000001, "indexed");
  Chunk hidden = raw_chunk(domain, high | 0x10000001, "hidden");
  hidden.disable_id_indexing = true;
  const Chunk x = raw_chunk(7, uint64_t(0x7777) << 32 | 1, "x");
  InMemorySubstrate store(M1, 0, 0);
  put_all(store, {indexed, x});
  put_all(store, {hidden}, {.disable_id_indexing = true});
  auto v = read_view(store);
  const auto q = query_sharing({identity_offsets(indexed), identity_offsets(hidden), identity_offsets(x)}, {10, 30, 9});
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, queries({q})), *v),
            (std::vector<Delivered>{{"indexed", {0, 10}}, {"x", {1, 9}}}));

  CountingView counting(*v);
  PickRecorder first;
  first.fail_at = 1;
  ASSERT_TRUE(NearNeighborSearch(std::nullopt, queries({q})).select(counting, first.sink()).ok());
  EXPECT_EQ(first.notes(), std::vector<std::string>{"indexed"});
  EXPECT_EQ(counting.item_scans, 1);

  v.reset();
  const auto q30 = query_sharing({identity_offsets(indexed), identity_offsets(hidden), identity_offsets(x)}, {30, 0, 9});
  const std::vector<uint32_t> own = identity_offsets(indexed), asked = hv::HyperBinaryKind(q30).core().offsets();
  {  // 20 of the 30 segments the query shares with `indexed` lose their index cells
    auto w = write_view(store);
    int removed = 0;
    for (uint32_t s = 0; s < 256 && removed < 20; ++s) {
      if (asked[s] != own[s]) continue;
      const uint32_t position = s << 8 | own[s];
      const auto key = IndexCompactEntryKey::make(M1, IndexBand::Id, 0, position, domain, indexed.pod_seed()).to_vec();
      ASSERT_TRUE(w->del(ExactKey(key)).ok());
      ++removed;
    }
    ASSERT_TRUE(w->commit().ok());
  }
  v = read_view(store);
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, queries({q30})), *v),
            (std::vector<Delivered>{{"indexed", {0, 10}}, {"x", {1, 9}}}));
}

// Index cells outlive a deleted item and an overwritten code. Where one live item is left under
// an id, it is weighed by its own positions like any other: the query of a deleted twin finds
// nothing, the old members of an overwritten code find nothing, its new ones find it with its
// own weight.
TEST(NearNeighborSearch, ALoneItemIsWeighedByItsOwnPositions) {
  // Small pods of one domain share candidate id 0.
  const Chunk one = raw_chunk(1, 1, "1"), two = raw_chunk(1, 2, "2");
  ASSERT_EQ(candidate_id(1, 1), candidate_id(1, 2));
  auto word = [](const char* w) {
    return hv::HyperBinaryKind(hv::Sparkle::from_word(M1, hv::Domain::from_name("words"), w));
  };
  auto doc = [&](const char* name, std::vector<const char*> words) {
    std::vector<hv::HyperBinaryKind> members;
    for (const char* w : words) members.push_back(word(w));
    const hv::Seed128 seed(hv::Domain::from_name("docs"), hv::Pod::from_word(name));
    return Chunk(hv::bundle(seed, std::move(members)), name);
  };
  auto overlap = [](const hv::HyperBinaryKind& a, const hv::HyperBinaryKind& b) {
    const std::vector<uint32_t> x = a.core().offsets(), y = b.core().offsets();
    uint32_t n = 0;
    for (size_t s = 0; s < x.size(); ++s) n += x[s] == y[s];
    return n;
  };
  const Chunk fruit = doc("doc1", {"apple", "pear", "plum"}), other = doc("doc2", {"apple", "fig", "kiwi"}),
              traffic = doc("doc1", {"car", "bus", "train"});
  ASSERT_EQ(candidate_id(fruit.domain_id(), fruit.pod_seed()), candidate_id(traffic.domain_id(), traffic.pod_seed()));
  const uint32_t apple_in_other = overlap(other.code, word("apple")), car_in_traffic = overlap(traffic.code, word("car"));
  ASSERT_GE(apple_in_other, 8u);
  ASSERT_GE(car_in_traffic, 8u);
  ASSERT_LT(overlap(traffic.code, word("apple")), 8u);

  for (const bool rewritten_semantic : {true, false}) {
    SCOPED_TRACE(rewritten_semantic ? "rewritten with semantic indexing" : "rewritten without");
    InMemorySubstrate store(M1, 0, 0);
    put_all(store, {one, two});
    put_all(store, {fruit, other}, {.enable_semantic_indexing = true});
    put_all(store, {traffic}, {.enable_semantic_indexing = rewritten_semantic});
    {
      auto w = write_view(store);
      ASSERT_TRUE(w->del(ExactKey(ItemMemoryKey{M1, two.domain_id(), two.pod_seed()}.to_vec())).ok());
      ASSERT_TRUE(w->commit().ok());
    }
    auto v = read_view(store);
    EXPECT_EQ(run(NearNeighborSearch(std::nullopt, Literal::with_code(two.id())), *v), std::vector<Delivered>{});
    EXPECT_EQ(run(NearNeighborSearch(std::nullopt, Literal::with_code(one.id())), *v),
              (std::vector<Delivered>{{"1", {0, 256}}}));
    EXPECT_EQ(run(Similar(Literal::with_code(word("apple"))), *v),
              (std::vector<Delivered>{{"doc2", {0, apple_in_other}}}));
    EXPECT_EQ(run(Similar(Literal::with_code(word("car"))), *v),
              (rewritten_semantic ? std::vector<Delivered>{{"doc1", {0, car_in_traffic}}} : std::vector<Delivered>{}));
    EXPECT_EQ(run(NearNeighborSearch(std::nullopt, Literal::with_code(traffic.id())), *v),
              (std::vector<Delivered>{{"doc1", {0, 256}}}));
  }
}

// An item whose code is of another model than the store's put other positions into the Semantic
// band than one per segment of the store's model; it is weighed by those all the same. A model-1
// code in a model-2 store holds position s << 8 | o for its offset o in segment s; the model-2
// query below holds it for every fourth s: in its segment s / 4, at offset o.
TEST(Similar, AnItemOfAnotherModelIsWeighedByItsOwnPositions) {
  const Model m2 = Model::MODEL_1M_10BIT;
  const Chunk narrow(hv::Sparkle::from_word(M1, hv::Domain::from_name("narrow"), "n"), "narrow");
  const std::vector<uint32_t> own = narrow.code.core().offsets();
  std::vector<uint32_t> q(1024, 1023);
  for (uint32_t e = 0; e < 64; ++e) q[e] = own[4 * e];
  InMemorySubstrate store(m2, 0, 0);
  ASSERT_TRUE(put_chunk(store, narrow, narrow.id(), {.enable_semantic_indexing = true}).ok());
  auto v = read_view(store);
  EXPECT_EQ(run(Similar(queries({hv::SparseSegmented::from_offsets(m2, q)})), *v),
            (std::vector<Delivered>{{"narrow", {0, 64}}}));
}

// A code of a smaller model than the store's is indexed by its identity in the store's model
// when the store's put writes it, and in its own model when a producer does: either way the
// item's own identity carries the weight, and the stale cells of a deleted twin under the same
// id deliver nothing of it. A query of the store's model meets a narrower identity's positions
// where its segment e holds the offset of that identity's segment 4e (as in the Semantic test
// above): 64 of them.
TEST(NearNeighborSearch, AnItemOfASmallerModelIsWeighedByTheIdentityItWasIndexedBy) {
  const Model m2 = Model::MODEL_1M_10BIT;
  const hv::Domain domain = hv::Domain::from_id(1);
  const Chunk narrow(hv::Sparkle::from_domain_pod(M1, domain, hv::Pod::from_seed(1)), "narrow");
  const Chunk twin(hv::Sparkle::from_domain_pod(M1, domain, hv::Pod::from_seed(2)), "twin");
  auto in_store_model = [&](const Chunk& c) { return hv::Sparkle::from_domain_pod(m2, domain, c.code.pod()); };
  auto meeting_narrow_positions = [&](const Chunk& c) {
    const std::vector<uint32_t> own = c.code.core().offsets();
    std::vector<uint32_t> q(1024, 1023);
    for (uint32_t e = 0; e < 64; ++e) q[e] = own[4 * e];
    return hv::HyperBinaryKind(hv::SparseSegmented::from_offsets(m2, q));
  };
  for (const bool by_producer : {false, true}) {
    SCOPED_TRACE(by_producer ? "indexed in the code's model" : "indexed in the store's model");
    auto query_of = [&](const Chunk& c) {
      return by_producer ? meeting_narrow_positions(c) : hv::HyperBinaryKind(in_store_model(c));
    };
    InMemorySubstrate store(m2, 0, 0);
    for (const Chunk& c : {narrow, twin})
      ASSERT_TRUE(put_chunk(store, c, by_producer ? c.id() : in_store_model(c), {}).ok());
    {
      auto w = write_view(store);
      ASSERT_TRUE(w->del(ExactKey(ItemMemoryKey{m2, twin.domain_id(), twin.pod_seed()}.to_vec())).ok());
      ASSERT_TRUE(w->commit().ok());
    }
    auto v = read_view(store);
    EXPECT_EQ(run(NearNeighborSearch(std::nullopt, Literal::with_code(query_of(narrow))), *v),
              (std::vector<Delivered>{{"narrow", {0, by_producer ? 64u : 1024u}}}));
    EXPECT_EQ(run(NearNeighborSearch(std::nullopt, Literal::with_code(query_of(twin))), *v), std::vector<Delivered>{});
  }
}

// Runs its inner selector and counts the runs.
class CountingSelector final : public Selector {
 public:
  explicit CountingSelector(SelectorPtr inner) : inner_(std::move(inner)) {}
  void fmt(std::string& out) const override { inner_->fmt(out); }
  Status select(const SubstrateView& view, const ChunkSink& sink) const override {
    ++runs;
    return inner_->select(view, sink);
  }
  Result<SelectorMessage> to_proto() const override { return inner_->to_proto(); }
  mutable int runs = 0;

 private:
  SelectorPtr inner_;
};

// More query chunks than the search keeps the positions of: each round of items is weighed by
// running the attractor again, and the result equals the brute-force ranking all the same. 4,200
// of the items share one id, more than a round holds (4,096 items of model 1), so that a round
// ends inside the scan of their id, with the query chunks kept or not.
TEST(NearNeighborSearch, ManyQueryChunksAreWeighedRightPastTheirKeptRoom) {
  const uint64_t domain = 0x0123456789ABCDEF, high = uint64_t(0x12345678) << 32;
  std::mt19937_64 rng(29);
  std::vector<Chunk> chunks;
  for (uint64_t k = 1; k <= 4200; ++k) chunks.push_back(raw_chunk(domain, high | k << 8 | 1, std::to_string(chunks.size())));
  while (chunks.size() < 4240) chunks.push_back(raw_chunk(rng(), rng() | 1, std::to_string(chunks.size())));
  InMemorySubstrate store(M1, 0, 0);
  const std::vector<std::vector<uint32_t>> ids = put_in_one_commit(store, chunks);
  auto v = read_view(store);

  // A query chunk is the identity of one of six items (three of the shared id), in shares of
  // 3:2:1:1:1:1 tenths, or a random one that copies a run of segments from a random item.
  const size_t picked[] = {3, 1500, 4210, 4199, 4220, 4239};
  const int share[] = {0, 0, 0, 1, 1, 2, 3, 4, 5, -1};
  struct Case {
    int query_chunks;
    bool kept;  // 1024 query chunks of model 1 fill the room
  };
  for (const Case& c : {Case{1000, true}, Case{1100, false}}) {
    SCOPED_TRACE(c.query_chunks);
    std::vector<std::vector<uint32_t>> qs;
    for (int j = 0; j < c.query_chunks; ++j) {
      if (share[j % 10] >= 0) {
        qs.push_back(ids[picked[share[j % 10]]]);
        continue;
      }
      std::vector<uint32_t> q(256);
      for (uint32_t s = 0; s < 256; ++s) q[s] = rng() % 256;
      const auto& from = ids[rng() % ids.size()];
      const uint32_t start = rng() % 200, len = 12 + rng() % 40;
      for (uint32_t s = start; s < std::min<uint32_t>(256, start + len); ++s) q[s] = from[s];
      qs.push_back(q);
    }
    const std::vector<Delivered> want = brute_force_ranking(chunks, qs, 8);
    ASSERT_GT(want.size(), 6u);
    std::vector<hv::SparseSegmented> codes;
    for (const auto& q : qs) codes.push_back(hv::SparseSegmented::from_offsets(M1, q));
    auto counting = std::make_unique<CountingSelector>(queries(std::move(codes)));
    const CountingSelector& attractor = *counting;
    const NearNeighborSearch search(std::nullopt, std::move(counting));
    EXPECT_EQ(run(search, *v), want);
    EXPECT_EQ(attractor.runs > 1, !c.kept) << attractor.runs;

    PickRecorder first;
    first.fail_at = 1;
    ASSERT_TRUE(search.select(*v, first.sink()).ok());
    EXPECT_EQ(first.notes(), std::vector<std::string>{want[0].note});
    EXPECT_LE(near_neighbor_search_kept_bytes(), kKeptSearchBytes);
  }
}

// What a thread keeps for its next searches stays within its bound whatever a search met: an
// item with a large note, more query chunks than the positions' room, a query chunk that hits
// a million index cells.
TEST(NearNeighborSearch, AThreadKeepsLittleBetweenSearches) {
  const Chunk big = raw_chunk(1, 0x10000000000, std::string(size_t(32) << 20, 'n'));
  ASSERT_GT(big.note.size(), kKeptSearchBytes);
  InMemorySubstrate store(M1, 0, 0);
  put_all(store, {big});
  auto v = read_view(store);
  PickRecorder rec;
  ASSERT_TRUE(NearNeighborSearch(std::nullopt, Literal::with_code(big.id())).select(*v, rec.sink()).ok());
  ASSERT_EQ(rec.picks.size(), 1u);
  EXPECT_EQ(rec.picks[0].chunk.note.size(), big.note.size());
  EXPECT_LE(near_neighbor_search_kept_bytes(), kKeptSearchBytes);

  std::vector<hv::SparseSegmented> many(5000, hv::HyperBinaryKind(big.id()).core());
  PickRecorder heavy;
  ASSERT_TRUE(NearNeighborSearch(std::nullopt, queries(std::move(many))).select(*v, heavy.sink()).ok());
  ASSERT_EQ(heavy.picks.size(), 1u);
  EXPECT_EQ(heavy.picks[0].extra->weight, 256u);
  EXPECT_LE(near_neighbor_search_kept_bytes(), kKeptSearchBytes);

  const Chunk x = raw_chunk(1, 0x10000000000, "x");
  InMemorySubstrate flooded(M1, 0, 0, std::make_shared<FloodIndex>(candidate_id(x.domain_id(), x.pod_seed()), 1 << 20));
  put_all(flooded, {x});
  auto fv = read_view(flooded);
  EXPECT_EQ(run(NearNeighborSearch(std::nullopt, Literal::with_code(x.id())), *fv),
            (std::vector<Delivered>{{"x", {0, 256}}}));
  EXPECT_LE(near_neighbor_search_kept_bytes(), kKeptSearchBytes);
}

}  // namespace memory_near_neighbor_search_test
}  // namespace quorvane::memory
