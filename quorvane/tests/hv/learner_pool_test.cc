/*
 * Checks a pool of learners that share one roster and one index of member identities. A write goes
 * down the members in order of overlap with the address and lands in the first one that has room
 * for it. A read walks the same order over an access circle, so tests write first and then compare
 * ages, counts and circles with an order computed apart from the index. A pool must pass through
 * init or hydrate before it takes writes or reads. Later tests cover savepoints, loading stored
 * members, failures part way through loading, and display text.
 */
#include "quorvane/hv/learner_pool.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "base/testing/text_testing.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quorvane/hv/display.h"
#include "quorvane/hv/operators.h"
#include "quorvane/hv/rng.h"
#include "quorvane/hv/similarity.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/types/writer.h"

namespace quorvane::hv {
namespace hv_learner_pool_test {

// This model has 256 segments of 256 offsets. The 256 in the room sums below is that segment
// count, which gives a member room for 16 distinct data of weight 1.
constexpr Model M1 = Model::MODEL_64K_8BIT;
// The code make takes for Philox4x64; the roster test checks that each member's generator reports
// that hint.
constexpr int32_t kPhilox = 3;

HyperBinaryKind word(Model m, const std::string& w) { return Sparkle::from_word(m, Domain::from_name("data"), w); }
// An address as a bare core carrying the seed of the Sparkle it was computed from.
SparseSegmented address(Model m, const std::string& w) {
  return Sparkle::from_word(m, Domain::from_name("addr"), w).node->core();
}

// Member pods are drawn from the hint and the domain id, so two pools built with the same
// arguments have the same roster. Several tests rely on this when they compare two pools or work
// out a winner in one and write to another.
LearnerPool fresh(Model m, uint32_t total, const std::string& domain = "pool") {
  LearnerPool pool = LearnerPool::make(m, Domain::from_name(domain), kPhilox, total);
  pool.init();
  return pool;
}

// Position i of the result is member i, since member_iter yields ids in ascending order from 0.
std::vector<uint64_t> ages(const LearnerPool& pool) {
  std::vector<uint64_t> out;
  for (const auto& [id, l] : pool.member_iter()) out.push_back(l.age());
  return out;
}

// The descent order computed independently: every member's overlap by the overlap kernel,
// then (address pod seed XOR member pod seed), then id.
std::vector<uint32_t> descent_order(const LearnerPool& pool, const HyperBinary& addr) {
  struct Entry {
    uint32_t overlap;
    uint64_t key;
    uint32_t id;
  };
  std::vector<Entry> entries;
  for (uint32_t id = 0; id < pool.total(); ++id) {
    const Learner& m = *pool.member(id);
    // The identity is rebuilt from the member's own domain and pod, not read from the index, so a
    // wrong index entry shows up as a different order.
    HyperBinaryKind ident = Sparkle::from_domain_pod(m.model(), m.domain(), m.pod());
    entries.push_back({overlap(ident, addr), addr.pod().seed ^ m.pod().seed, id});
  }
  // Higher overlap comes first, then the smaller key. The id settles equal keys, which makes the
  // order total, so the result does not depend on how std::sort treats equal elements.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.overlap != b.overlap) return a.overlap > b.overlap;
    return a.key != b.key ? a.key < b.key : a.id < b.id;
  });
  std::vector<uint32_t> out;
  for (const Entry& e : entries) out.push_back(e.id);
  return out;
}

// Entry k is the chance that a Poisson variable of mean 1 is at least k: entry 1 is 1 - 1/e =
// 0.632. The rows compare exactly, so the table must come out bit for bit the same. From 19 on,
// the listed entries are tiny negative rounding residues, and callers have to cope with them.
TEST(PoissonTail, KnownEntries) {
  const auto& t = poisson_tail();
  struct Row {
    int k;
    double v;
  };
  for (const Row& r : {Row{0, 1.0}, Row{1, 0.6321205588285577}, Row{2, 0.26424111765711533},
                       Row{3, 0.08030139707139416},
                       Row{4, 0.018988156876153774}, Row{12, 8.316107059161666e-10}, Row{18, 2.3870740053911145e-17},
                       Row{19, -3.3589111257534836e-17}, Row{32, -3.6772066718244594e-17}})
    EXPECT_EQ(t[r.k], r.v) << r.k;
  // Close to the exact tail 1 - sum_{j<k} e^-1 / j! where that is well above the rounding.
  double cdf = 0, term = std::exp(-1.0);
  // At the top of round k, term holds e^-1 / (k-1)!, so cdf covers j < k once it is added.
  // Dividing by k afterwards prepares the next round.
  for (int k = 1; k <= 10; ++k) {
    cdf += term;
    term /= k;
    EXPECT_NEAR(t[k], 1.0 - cdf, 1e-15) << k;
  }
}

// The size is the total times the tail at tau: 1000 * 0.6321 gives 632 and 1000 * 0.2642 gives
// 264. A tau beyond the table, such as 33 or UINT32_MAX, gives 0.
TEST(PoissonTail, ExpectedAccessCircleSize) {
  struct Row {
    uint64_t total;
    uint32_t tau;
    uint64_t want;
  };
  // The largest value below 2^53, where doubles still hold each integer exactly. UINT64_MAX with
  // tau 0 must also come back unchanged, though as a double it rounds up to 2^64. With tau 19 its
  // product is about -620, which must become 0 and not a huge unsigned number.
  const uint64_t big = (uint64_t(1) << 53) - 1;
  for (const Row& r : {Row{0, 0, 0}, Row{12345, 0, 12345}, Row{big, 0, big}, Row{1000, 1, 632}, Row{1000, 2, 264},
                       Row{1000, 33, 0}, Row{UINT64_MAX, 33, 0}, Row{1000, UINT32_MAX, 0}, Row{1000, 19, 0},
                       Row{UINT64_MAX, 19, 0}, Row{UINT64_MAX, 32, 0}, Row{UINT64_MAX, 0, UINT64_MAX}})
    EXPECT_EQ(expected_access_circle_size(r.total, r.tau), r.want) << r.total << " " << r.tau;
}

TEST(LearnerPool, BaseTauAtTheEdgesOfItsTable) {
  // Pairs of totals on both sides of each step. They fit the smallest tau whose tail times the
  // total is below 1: 12 * 0.0803 = 0.96 still gives 3, while 13 * 0.0803 = 1.04 moves on to 4.
  const uint32_t edges[][2] = {
      {1, 1},         {2, 2},          {3, 2},          {4, 3},          {12, 3},         {13, 4},
      {52, 4},        {53, 5},         {273, 5},        {274, 6},        {1682, 6},       {1683, 7},
      {12013, 7},     {12014, 8},      {97568, 8},      {97569, 9},      {888728, 9},     {888729, 10},
      {8974608, 10},  {8974609, 11},   {99524607, 11},  {99524608, 12}, {1202485721, 12}, {1202485722, 13},
      {UINT32_MAX, 13},
  };
  for (const auto& e : edges) EXPECT_EQ(LearnerPool::make(M1, Domain(), kPhilox, e[0]).base_tau(), e[1]) << e[0];
}

TEST(LearnerPool, MakeStops) {
  EXPECT_EQ(stop_message([] { LearnerPool::make(M1, Domain(), kPhilox, 0); }), "zero-member pool?");
  // These values lie just outside the accepted codes. -1 is not among them because it asks for the
  // default generator, as the last check here shows.
  for (int32_t hint : {0, 5, -2})
    EXPECT_EQ(stop_message([&] { LearnerPool::make(M1, Domain(), hint, 1); }), "unknown RNG hint") << hint;
  EXPECT_EQ(stop_message([] { LearnerPool::make(Model::MODEL_UNKNOWN, Domain(), kPhilox, 1); }), "invalid model");
  // The cast builds a value with no valid model behind it, so make has to check the range itself.
  EXPECT_EQ(stop_message([] { LearnerPool::make(Model(6), Domain(), kPhilox, 1); }), "invalid model");
  EXPECT_EQ(LearnerPool::make(M1, Domain(), -1, 1).rng_hint(), rng_hint_code(default_rng_hint()));
}

// make only fixes the parameters. Plain accessors answer with empty or null before init, while
// calls that need members stop with one common message.
TEST(LearnerPool, NotInitialised) {
  LearnerPool pool = LearnerPool::make(M1, Domain::from_name("pool"), kPhilox, 4);
  EXPECT_FALSE(pool.initialized());
  EXPECT_TRUE(pool.member_iter().empty());
  EXPECT_EQ(pool.member(0), nullptr);
  EXPECT_EQ(pool.index(), nullptr);
  // base_tau depends on the total alone, so it is available before init: 4 members give 3.
  EXPECT_EQ(pool.base_tau(), 3);
  const HyperBinaryKind a = word(M1, "a");
  const std::string stop = "LearnerPool not initialized?";
  EXPECT_EQ(stop_message([&] { pool.load(); }), stop);
  EXPECT_EQ(stop_message([&] { (void)pool.bundle(a, a); }), stop);
  EXPECT_EQ(stop_message([&] { pool.access_circle(a); }), stop);
  EXPECT_EQ(stop_message([&] { pool.count(a, a); }), stop);
  EXPECT_EQ(stop_message([&] { pool.support(a, a); }), stop);
  EXPECT_EQ(stop_message([&] { pool.read_members(a); }), stop);
  EXPECT_EQ(stop_message([&] { pool.savepoint(); }), stop);
  pool.rollback();  // no savepoint: nothing to put back
  EXPECT_FALSE(pool.initialized());
}

TEST(LearnerPool, InitBuildsTheRosterOnce) {
  for (Model m : {M1, Model::MODEL_16M_12BIT}) {
    SCOPED_TRACE(model_code(m));
    LearnerPool pool = fresh(m, 5);
    ASSERT_TRUE(pool.initialized());
    EXPECT_EQ(pool.load(), 0u);
    // Member i: the member domain and the (i + 1)-th draw of Rng(hint, domain id, 0).
    Rng roster(RngHint::Philox4x64, Domain::from_name("pool").id, 0);
    auto members = pool.member_iter();
    ASSERT_EQ(members.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
      const Learner& l = members[i].second;
      EXPECT_EQ(members[i].first, i);
      // The draws are consumed in id order, so one extra or missing draw would shift the pods of
      // the members after it.
      EXPECT_EQ(l.pod(), Pod::from_seed(roster.next_u64()));
      EXPECT_EQ(l.domain(), Domain::from_name("pool"));
      EXPECT_EQ(l.model(), m);
      EXPECT_TRUE(l.blank());
      EXPECT_EQ(l.rng().hint(), RngHint::Philox4x64);
    }
    // The index holds member i's identity under id i: an address equal to member 3's
    // identity reaches member 3 first.
    EXPECT_EQ(pool.index()->size(), 5u);
    HyperBinaryKind third = Sparkle::from_domain_pod(m, Domain::from_name("pool"), members[3].second.pod());
    // Blank members stay out of a circle, so even full agreement with member 3 yields no ids
    // before the first write.
    EXPECT_EQ(pool.access_circle(third).ids, std::vector<uint32_t>{});
    // Full agreement means a match in each segment, so member 3's count equals the segment count.
    EXPECT_EQ(pool.index()->count(3), segment_size(m));
    // A second init must not draw new pods or add the identities again; a repeat would change the
    // roster under stored data or double the index.
    pool.init();
    EXPECT_EQ(pool.index()->size(), 5u);
    EXPECT_EQ(pool.member_iter()[4].second.pod(), members[4].second.pod());
  }
}

TEST(LearnerPool, FirstWriteGoesToTheTopOfTheDescent) {
  for (Model m : {M1, Model::MODEL_1M_10BIT, Model::MODEL_16M_12BIT}) {
    SCOPED_TRACE(model_code(m));
    LearnerPool pool = fresh(m, 40);
    const SparseSegmented addr = address(m, "where");
    const HyperBinaryKind data = word(m, "what");
    // The order rests on identities and the address, not on contents, so it can be worked out
    // before or after a write.
    const uint32_t want = descent_order(pool, addr)[0];
    ASSERT_TRUE(pool.bundle(data, addr).ok());
    EXPECT_EQ(pool.load(), 1u);
    std::vector<uint64_t> want_ages(40, 0);
    want_ages[want] = 1;
    EXPECT_EQ(ages(pool), want_ages);
    // The read visits that member only and finds the datum once.
    AccessCircle circle = pool.access_circle(addr);
    EXPECT_EQ(circle.ids, std::vector<uint32_t>{want});
    EXPECT_EQ(circle.address, addr);
    EXPECT_EQ(pool.count(addr, data), 1u);
    EXPECT_EQ(pool.count(addr, word(m, "other")), 0u);
    // Support is the overlap above chance. The stored datum matches in each segment and one match
    // is expected at random, which gives 255 of 256 for the smallest model.
    EXPECT_EQ(pool.support(addr, data), segment_size(m) - 1);
    std::vector<HyperBinaryKind> read = pool.read_members(addr);
    ASSERT_EQ(read.size(), 1u);
    // A read hands back the member bound to the address, with the two parts still visible: the
    // learner first, then the address.
    const Knot* k = read[0].get_if<Knot>();
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->parts.size(), 2u);
    EXPECT_TRUE(k->parts[0].is<Learner>());
    EXPECT_EQ(k->parts[0].get_if<Learner>()->pod(), pool.member(want)->pod());
    EXPECT_EQ(k->parts[1].get_if<SparseSegmented>()->stable_hash(), addr.stable_hash());
    EXPECT_EQ(k->node->domain().id, 0u);
    // The learner is copied for the binding, so the pool's own member is left as it is.
    EXPECT_EQ(read[0].stable_hash(), bind_pair(Learner(*pool.member(want)), addr).stable_hash());
  }
}

TEST(LearnerPool, TiesGoToTheSmallestKey) {
  // An address that shares no position with any member: every member sits at level 0, so the
  // order is (address pod seed XOR member pod seed, id) alone.
  LearnerPool pool = fresh(M1, 12);
  // used[s][o] marks offset o of segment s as taken by some member.
  std::vector<std::vector<bool>> used(256, std::vector<bool>(256));
  for (uint32_t id = 0; id < 12; ++id) {
    const Learner& l = *pool.member(id);
    std::vector<uint32_t> o = Sparkle::from_domain_pod(M1, l.domain(), l.pod()).node->core().offsets();
    for (uint32_t s = 0; s < 256; ++s) used[s][o[s]] = true;
  }
  // Twelve members take at most 12 of the 256 offsets in a segment, so the search ends at offset
  // 12 or earlier.
  std::vector<uint32_t> free_offsets(256);
  for (uint32_t s = 0; s < 256; ++s)
    while (used[s][free_offsets[s]]) ++free_offsets[s];
  // Address seed 0 leaves the member seeds as keys, so the smallest seed wins. All ones inverts
  // them, so the largest wins. Member 7's own seed gives it key 0, which nothing can undercut.
  for (uint64_t a : {uint64_t(0), uint64_t(0xDEADBEEF), pool.member(7)->pod().seed, ~uint64_t(0)}) {
    SparseSegmented addr = SparseSegmented::from_offsets(M1, free_offsets);
    // The seed is set by hand because the tie rule reads it from the address, and bare offsets say
    // nothing about it.
    addr.set_seed(Domain(), Pod::from_seed(a));
    // The strict comparison keeps the earlier id when two keys are equal, as the tie rule asks.
    uint32_t want = 0;
    for (uint32_t id = 1; id < 12; ++id)
      if ((a ^ pool.member(id)->pod().seed) < (a ^ pool.member(want)->pod().seed)) want = id;
    EXPECT_EQ(descent_order(pool, addr)[0], want);
    // A new pool for each address keeps the ages down to this one write. Its roster equals that of
    // the pool above, so the id found there holds here too.
    LearnerPool p = fresh(M1, 12);
    ASSERT_TRUE(p.bundle(word(M1, "x"), addr).ok());
    EXPECT_EQ(p.member(want)->age(), 1u) << a;
    // No member shares a position with the address, so the index touches none; the write above
    // still had to find a member among the untouched ones.
    EXPECT_TRUE(p.index()->touched().empty());
  }
}

TEST(LearnerPool, FreshPoolHasAnEmptyCircle) {
  LearnerPool pool = fresh(M1, 8);
  const SparseSegmented addr = address(M1, "a");
  // The walk ends at the first blank member without listing it, so the reads below run over no
  // members and give 0 or an empty list.
  EXPECT_TRUE(pool.access_circle(addr).ids.empty());
  EXPECT_EQ(pool.count(addr, word(M1, "x")), 0u);
  EXPECT_EQ(pool.support(addr, word(M1, "x")), 0u);
  EXPECT_TRUE(pool.read_members(addr).empty());
}

TEST(LearnerPool, OneMemberTakesWritesUntilFull) {
  LearnerPool pool = fresh(M1, 1);
  EXPECT_EQ(pool.base_tau(), 1);
  const SparseSegmented addr = address(M1, "a");
  // Distinct data: a blank member accepts while 256 >= 16 * (1 + age), so 16 writes.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(pool.bundle(word(M1, "d" + std::to_string(i)), addr).ok()) << i;
  EXPECT_EQ(pool.load(), 16u);
  // With age 16 the test is 256 >= 16 * 17 = 272, which fails, and there is no second member to go
  // on to.
  Status full = pool.bundle(word(M1, "one more"), addr);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code, StatusCode::ResourceExhausted);
  EXPECT_EQ(full.error().to_string(), "ResourceExhausted: LearnerPool saturated: all 1 members full");
  // A refused write leaves the load and the member's age as they were.
  EXPECT_EQ(pool.load(), 16u);
  EXPECT_EQ(pool.member(0)->age(), 16u);
}

TEST(LearnerPool, AMemberCountsThePatternItAlreadyHolds) {
  // Age 16 leaves no room for new data ((1 + 0) * 256 < 16 * 17), but the same datum brings
  // its earlier weight: (1 + 16) * 256 >= 16 * 17.
  LearnerPool pool = fresh(M1, 2);
  const SparseSegmented addr = address(M1, "a");
  const HyperBinaryKind x = word(M1, "x");
  // A write of weight w needs (w + weight already held for that datum) * 256 >= 16 * (w + age).
  // Here 16 * 256 >= 16 * 16, so a blank member takes the whole weight at once.
  ASSERT_TRUE(pool.bundle(x, addr, 16).ok());
  const std::vector<uint32_t> order = descent_order(pool, addr);
  ASSERT_TRUE(pool.bundle(x, addr).ok());
  EXPECT_EQ(pool.member(order[0])->age(), 17u);
  // The repeated datum is merged into its entry, one weight of 17, and not stored as a second
  // entry.
  EXPECT_EQ(pool.member(order[0])->deferred_weights(), std::vector<uint64_t>{17});
  // y has no earlier weight in the first member: 256 < 16 * 18, so the write moves on to the next
  // one in the order.
  ASSERT_TRUE(pool.bundle(word(M1, "y"), addr).ok());
  EXPECT_EQ(pool.member(order[1])->age(), 1u);
  EXPECT_EQ(pool.count(addr, x), 17u);
  EXPECT_EQ(pool.load(), 18u);
}

TEST(LearnerPool, LargeWeightsAreComparedWithoutWrapping) {
  const SparseSegmented addr = address(M1, "a");
  {
    // 2^59 * 256 and 16 * 2^59 both pass 2^64: a blank member still accepts.
    LearnerPool one = fresh(M1, 1);
    // In 64 bits 2^59 * 256 = 2^67 would wrap to 0 while 16 * 2^59 = 2^63 would not, so a plain
    // product would turn this write away from a blank member.
    ASSERT_TRUE(one.bundle(word(M1, "x"), addr, uint64_t(1) << 59).ok());
    EXPECT_EQ(one.load(), uint64_t(1) << 59);
  }
  // A member of age 2^60 is full: it refuses a write of weight 1 (256 < 16 * (2^60 + 1)) and
  // the access circle passes it on to the member that took that write.
  LearnerPool pool = fresh(M1, 2);
  // In 64 bits 16 * (2^60 + 1) would wrap to 16, and 256 >= 16 would make this full member look
  // almost blank. y would then land in it, and the age check below would fail.
  const uint64_t w = uint64_t(1) << 60;
  ASSERT_TRUE(pool.bundle(word(M1, "x"), addr, w).ok());
  const std::vector<uint32_t> order = descent_order(pool, addr);
  ASSERT_TRUE(pool.bundle(word(M1, "y"), addr).ok());
  EXPECT_EQ(pool.member(order[0])->age(), w);
  EXPECT_EQ(pool.member(order[1])->age(), 1u);
  EXPECT_EQ(pool.access_circle(addr).ids, (std::vector<uint32_t>{order[0], order[1]}));
  EXPECT_EQ(pool.load(), w + 1);
}

TEST(LearnerPool, AccessCircleStopsAtTheFirstMemberWithRoom) {
  const SparseSegmented addr = address(M1, "a");
  const HyperBinaryKind x = word(M1, "x"), y = word(M1, "y");
  {
    // Age 15: 16 * 16 = 256 leaves room; the circle ends there.
    LearnerPool pool = fresh(M1, 4);
    ASSERT_TRUE(pool.bundle(x, addr, 15).ok());
    const std::vector<uint32_t> order = descent_order(pool, addr);
    // A member with room still belongs to the circle when it holds data; the walk includes it and
    // then ends.
    EXPECT_EQ(pool.access_circle(addr).ids, std::vector<uint32_t>{order[0]});
    EXPECT_EQ(pool.count(addr, x), 15u);
  }
  // Age 16: full, passed over; the next write goes on down the descent and the circle holds
  // both members.
  LearnerPool pool = fresh(M1, 4);
  ASSERT_TRUE(pool.bundle(x, addr, 16).ok());
  const std::vector<uint32_t> order = descent_order(pool, addr);
  EXPECT_EQ(pool.member(order[0])->age(), 16u);
  // Again one id, but for another reason: the full member is passed over and the next one is
  // blank, so it ends the walk unlisted.
  EXPECT_EQ(pool.access_circle(addr).ids, std::vector<uint32_t>{order[0]});
  ASSERT_TRUE(pool.bundle(y, addr).ok());
  EXPECT_EQ(pool.member(order[1])->age(), 1u);
  EXPECT_EQ(pool.access_circle(addr).ids, (std::vector<uint32_t>{order[0], order[1]}));
  EXPECT_EQ(pool.count(addr, x), 16u);
  EXPECT_EQ(pool.count(addr, y), 1u);
  // Member 1 holds y's pattern (255 above random); the full member holds x's, whose pattern
  // shares with y's what x shares with y (the same address releases both).
  const uint32_t xy = overlap(x, y);
  // Support adds up over the circle, and a member at or below chance adds 0 instead of a negative
  // amount. With an overlap of 3 between x and y the sum would be 255 + 2 = 257.
  EXPECT_EQ(pool.support(addr, y), 255u + (xy > 1 ? xy - 1 : 0));
  EXPECT_EQ(pool.read_members(addr).size(), 2u);
  EXPECT_EQ(pool.load(), 17u);
}

TEST(LearnerPool, ModelFiveFullAgreementPicksThatMember) {
  // The address is member 2's identity: it agrees with it in all 65,536 segments, the top of
  // the descent whatever the keys say.
  const Model m5 = Model::MODEL_4G_16BIT;
  LearnerPool pool = fresh(m5, 3);
  const Learner& target = *pool.member(2);
  HyperBinaryKind addr = Sparkle::from_domain_pod(m5, target.domain(), target.pod());
  ASSERT_TRUE(pool.bundle(word(m5, "d"), addr).ok());
  EXPECT_EQ(ages(pool), (std::vector<uint64_t>{0, 0, 1}));
  // 65536 is one more than a 16-bit counter can hold, so the counts must be kept in a wider type
  // or full agreement would read as 0.
  EXPECT_EQ(pool.index()->count(2), 65536u);
}

TEST(LearnerPool, ModelMismatchChangesNothing) {
  LearnerPool pool = fresh(M1, 4);
  const SparseSegmented addr = address(M1, "a");
  // One good write first, so the checks at the end can tell an unchanged pool from an emptied one.
  ASSERT_TRUE(pool.bundle(word(M1, "x"), addr).ok());
  const HyperBinaryKind other = word(Model::MODEL_1M_10BIT, "x");
  EXPECT_EQ(stop_message([&] { (void)pool.bundle(word(M1, "x"), other); }), "model mismatch");
  // Data of another model is refused before any member could store it.
  EXPECT_EQ(stop_message([&] { (void)pool.bundle(other, addr); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { pool.access_circle(other); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { pool.count(other, addr); }), "model mismatch");
  EXPECT_EQ(stop_message([&] { pool.read_members(other); }), "model mismatch");
  EXPECT_EQ(pool.load(), 1u);
  EXPECT_EQ(pool.count(addr, word(M1, "x")), 1u);
  // Looks inside the members themselves, since the load alone would not show an entry of the wrong
  // model.
  for (const auto& [id, l] : pool.member_iter())
    for (const HyperBinaryKind& e : l.deferred_entries()) EXPECT_EQ(e.model(), M1);
}

// What bundles change: the load and every member's message.
std::pair<uint64_t, std::vector<base::Bytes>> state(const LearnerPool& pool) {
  std::vector<base::Bytes> members;
  // The encoded bytes let one comparison cover the members' messages, in id order.
  for (const auto& [id, l] : pool.member_iter()) members.push_back(types::to_proto(l).encode_to_vec());
  return {pool.load(), std::move(members)};
}

TEST(LearnerPool, RollbackPutsBackWhatBundlesChangedSinceTheSavepoint) {
  // One member under one address: a list of up to 8 data (d0 twice: a weight of 2), the spill
  // into offsets at the 9th distinct datum, then offsets, until the member refuses new data.
  std::vector<std::string> data = {"d0", "d1", "d0"};
  // This makes 19 writes of 18 distinct data. The first 16 bring the age to 16, and d15, d16 and
  // d17 are then refused.
  for (int i = 2; i < 18; ++i) data.push_back("d" + std::to_string(i));
  const SparseSegmented addr = address(M1, "a");
  // Returns the status of the last write alone; earlier refusals are overwritten, which is fine
  // because the callers compare the final state.
  auto bundle_from = [&](LearnerPool& pool, size_t first) {
    Status last;
    for (size_t i = first; i < data.size(); ++i) last = pool.bundle(word(M1, data[i]), addr);
    return last;
  };
  LearnerPool whole = fresh(M1, 1);
  const Status last = bundle_from(whole, 0);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().message, "LearnerPool saturated: all 1 members full");
  ASSERT_TRUE(whole.member(0)->offsets_mode());
  // The number of writes made before the savepoint. 0 saves a blank member, 3 follows the repeated
  // d0, 8 comes before the spill and 10 just after it, 17 is an already full member, and 19 leaves
  // nothing to write afterwards.
  for (size_t at : {0, 1, 3, 8, 10, 12, 17, 19}) {
    SCOPED_TRACE(at);
    LearnerPool pool = fresh(M1, 1);
    for (size_t i = 0; i < at; ++i) (void)pool.bundle(word(M1, data[i]), addr);
    pool.savepoint();
    const auto saved = state(pool);
    (void)bundle_from(pool, at);
    // Taking a savepoint must not alter what later writes do, so this pool ends where the
    // uninterrupted one did.
    EXPECT_EQ(state(pool), state(whole));
    pool.rollback();
    EXPECT_EQ(state(pool), saved);
    pool.rollback();  // the savepoint stays, with nothing changed since
    EXPECT_EQ(state(pool), saved);
    // The member's generator went back too: the same bundles learn the same again.
    (void)bundle_from(pool, at);
    EXPECT_EQ(state(pool), state(whole));
  }
}

TEST(LearnerPool, ASavepointKeepsWhatWasBundledBeforeIt) {
  LearnerPool pool = fresh(M1, 4);
  // Three addresses take turns, so some members receive several writes within one round.
  auto bundles = [&](const std::string& round, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(pool.bundle(word(M1, round + std::to_string(i)), address(M1, "a" + std::to_string(i % 3))).ok());
  };
  bundles("x", 6);
  const auto first = state(pool);
  pool.savepoint();
  bundles("y", 9);  // members changed twice and more are put back once, as they were
  const auto second = state(pool);
  // If the second round had changed nothing, the rollback check below would pass without proving
  // anything.
  ASSERT_NE(second, first);
  pool.rollback();
  EXPECT_EQ(state(pool), first);
  bundles("y", 9);
  // A new savepoint replaces the earlier one: the next rollback returns to the state after the
  // second y round, not to the first state.
  pool.savepoint();
  bundles("z", 7);
  pool.rollback();
  EXPECT_EQ(state(pool), second);
  // A moved pool keeps its savepoint.
  bundles("z", 7);
  // The savepoint survived the rollback above, and the move must carry it along with the changes
  // made since.
  LearnerPool moved = std::move(pool);
  moved.rollback();
  EXPECT_EQ(state(moved), second);
}

TEST(LearnerPool, CircleReadsCheckTheirIds) {
  LearnerPool pool = fresh(M1, 2);
  // A circle built by hand. Id 1 is in range but its member is blank, and id 7 is past the last
  // member; both stop with the same message, so a read never goes through an id that holds
  // nothing.
  AccessCircle circle{{1}, address(M1, "a")};
  EXPECT_EQ(stop_message([&] { pool.count(circle, word(M1, "x")); }), "trained id");
  circle.ids = {7};
  EXPECT_EQ(stop_message([&] { pool.read_members(circle); }), "trained id");
}

// ---- hydrate ----

// A loader over stored members, by pod seed; nothing for the others.
LearnerPool::MemberLoader loader_of(std::vector<Learner> stored, int* calls = nullptr) {
  // The loader owns the stored members and returns copies, so it can be asked again. It matches on
  // the seed and ignores the domain, and an empty optional means nothing is stored, which leaves
  // that member blank. A counter passed in must outlive the loader.
  return [stored = std::move(stored), calls](const Domain&, const Pod& pod) -> Result<std::optional<Learner>> {
    if (calls) ++*calls;
    for (const Learner& l : stored)
      if (l.pod().seed == pod.seed) return std::optional<Learner>(l);
    return std::optional<Learner>();
  };
}

TEST(LearnerPool, HydrateRestoresWrittenMembers) {
  LearnerPool written = fresh(M1, 6);
  std::vector<SparseSegmented> addrs;
  for (int i = 0; i < 6; ++i) {
    addrs.push_back(address(M1, "a" + std::to_string(i)));
    // Weights 1 to 6 make the load 21 and give each datum a count of its own, so a mix-up between
    // members would show.
    ASSERT_TRUE(written.bundle(word(M1, "d" + std::to_string(i)), addrs.back(), uint64_t(i + 1)).ok());
  }
  std::vector<Learner> stored;
  for (auto& [id, l] : written.member_iter())
    if (!l.blank()) stored.push_back(l);

  LearnerPool restored = LearnerPool::make(M1, Domain::from_name("pool"), kPhilox, 6);
  int calls = 0;
  ASSERT_TRUE(restored.hydrate(loader_of(stored, &calls)).ok());
  // The loader is asked once per member, including those that were blank and so not stored.
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(restored.load(), written.load());
  EXPECT_EQ(restored.load(), 21u);
  EXPECT_EQ(ages(restored), ages(written));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(restored.count(addrs[i], word(M1, "d" + std::to_string(i))), uint64_t(i + 1));
    // Equal circles show that the index was rebuilt to give the same order as in the written pool.
    EXPECT_EQ(restored.access_circle(addrs[i]).ids, written.access_circle(addrs[i]).ids);
  }
  // Idempotent: a second hydrate asks nothing.
  ASSERT_TRUE(restored.hydrate(loader_of({}, &calls)).ok());
  EXPECT_EQ(calls, 6);
}

TEST(LearnerPool, HydrateWithNothingStoredEqualsInit) {
  LearnerPool a = fresh(Model::MODEL_1M_10BIT, 9);
  LearnerPool b = LearnerPool::make(Model::MODEL_1M_10BIT, Domain::from_name("pool"), kPhilox, 9);
  ASSERT_TRUE(b.hydrate(loader_of({})).ok());
  // hydrate draws the roster the same way as init, and the loader is asked about those pods.
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(a.member(i)->pod(), b.member(i)->pod());
  const SparseSegmented addr = address(Model::MODEL_1M_10BIT, "a");
  ASSERT_TRUE(a.bundle(word(Model::MODEL_1M_10BIT, "x"), addr).ok());
  ASSERT_TRUE(b.bundle(word(Model::MODEL_1M_10BIT, "x"), addr).ok());
  EXPECT_EQ(ages(a), ages(b));
  // init after hydrate changes nothing, and hydrate after init does not call the loader.
  b.init();
  EXPECT_EQ(b.load(), 1u);
  int calls = 0;
  ASSERT_TRUE(a.hydrate(loader_of({}, &calls)).ok());
  EXPECT_EQ(calls, 0);
}

TEST(LearnerPool, FailedHydrateLeavesThePoolAsNew) {
  LearnerPool source = fresh(M1, 4);
  ASSERT_TRUE(source.bundle(word(M1, "x"), address(M1, "a"), 3).ok());
  const Learner member0 = *source.member(0);
  const Learner member1 = *source.member(1);
  // Carries member 1's own pod, so it passes the seed check and fails on the model alone.
  Learner other_model =
      Learner::make(Model::MODEL_1M_10BIT, Seed128(Domain::from_name("pool"), member1.pod()), kPhilox);

  struct Row {
    const char* name;
    LearnerPool::MemberLoader loader;
    std::string error;  // "" for a stop
  };
  // Serves the source's members, except at member `at`, where it answers `r`.
  const LearnerPool* src = &source;
  // Relies on hydrate asking for members in id order: call i is answered with member i.
  auto failing_at = [src](uint32_t at, Result<std::optional<Learner>> r) {
    // Copies of the loader share this counter, and a lambda that is not mutable can still advance
    // it through the pointer. It is not reset, so each loader serves one hydrate.
    auto asked = std::make_shared<uint32_t>(0);
    return [src, at, r, asked](const Domain&, const Pod&) -> Result<std::optional<Learner>> {
      const uint32_t i = (*asked)++;
      if (i == at) return r;
      return std::optional<Learner>(*src->member(i));
    };
  };
  std::vector<Row> rows;
  // Failing at the last of four members means three have already been loaded and must be dropped
  // again.
  rows.push_back({"loader error at the last member",
                  failing_at(3, HvError::not_found("item not found")), "NotFound: item not found"});
  rows.push_back({"member 0 offered as member 1", failing_at(1, std::optional<Learner>(member0)),
                  "FailedPrecondition: pod mismatch"});
  rows.push_back({"member of another model", failing_at(1, std::optional<Learner>(other_model)),
                  "FailedPrecondition: model mismatch"});
  rows.push_back({"loader stops", [](const Domain&, const Pod&) -> Result<std::optional<Learner>> {
                    base::stop("loader gave up");
                  }, ""});
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    LearnerPool pool = LearnerPool::make(M1, Domain::from_name("pool"), kPhilox, 4);
    // The last row leaves by a stop and not by a returned status, so cleanup has to work on that
    // way out too.
    if (r.error.empty()) {
      EXPECT_EQ(stop_message([&] { (void)pool.hydrate(r.loader); }), "loader gave up");
    } else {
      Status s = pool.hydrate(r.loader);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().to_string(), r.error);
    }
    // No half-built roster or index may stay visible after a failure.
    EXPECT_FALSE(pool.initialized());
    EXPECT_TRUE(pool.member_iter().empty());
    EXPECT_EQ(pool.index(), nullptr);
    EXPECT_EQ(stop_message([&] { pool.load(); }), "LearnerPool not initialized?");
    // The pool works as a new one afterwards.
    pool.init();
    EXPECT_EQ(pool.load(), 0u);
    EXPECT_EQ(pool.index()->size(), 4u);
  }
}

TEST(LearnerPool, HydrateKeepsALoadedMembersOwnDomain) {
  // Only the pod seed has to match; the identity in the index is the member's own.
  LearnerPool source = fresh(M1, 2);
  Learner renamed = Learner::make(M1, Seed128(Domain::from_name("elsewhere"), source.member(1)->pod()), kPhilox);
  LearnerPool pool = LearnerPool::make(M1, Domain::from_name("pool"), kPhilox, 2);
  ASSERT_TRUE(pool.hydrate(loader_of({renamed})).ok());
  EXPECT_EQ(pool.member(1)->domain(), Domain::from_name("elsewhere"));
  // The address is built from the renamed member's domain. Had the index been filled with the
  // pool's domain instead, it would hold a different identity and the full count of 256 below
  // would not come out.
  HyperBinaryKind own = Sparkle::from_domain_pod(M1, renamed.domain(), renamed.pod());
  ASSERT_TRUE(pool.bundle(word(M1, "x"), own).ok());
  EXPECT_EQ(pool.index()->count(1), 256u);
  EXPECT_EQ(ages(pool), (std::vector<uint64_t>{0, 1}));
}

// ---- display ----

TEST(LearnerPool, Display) {
  // Display needs only the domain and the total, so these pools are never initialised.
  EXPECT_EQ(to_display(LearnerPool::make(M1, Domain::from_name("pool"), kPhilox, 4)),
            "LearnerPool{" + utf8({0x1F517}) + "pool,total=4}");
  EXPECT_EQ(to_display(LearnerPool::make(M1, Domain(), kPhilox, 1)), "LearnerPool{(d0),total=1}");
  // A domain known only by id shows its last four hex digits, in lower case: 0x1234ABCD becomes
  // 0x..abcd.
  EXPECT_EQ(to_display(LearnerPool::make(M1, Domain::from_id(0x1234ABCD), kPhilox, UINT32_MAX)),
            "LearnerPool{" + utf8({0x1F310}) + "0x..abcd,total=4294967295}");
  // A prefix adds its own symbol, and a dot then separates it from the name.
  EXPECT_EQ(to_display(LearnerPool::make(M1, Domain::from_prefix_and_name(DomainPrefix::LISP, "sym"), kPhilox, 2)),
            "LearnerPool{" + utf8({0x1F517, 0x3BB}) + ".sym,total=2}");
}

}  // namespace hv_learner_pool_test
}  // namespace quorvane::hv
