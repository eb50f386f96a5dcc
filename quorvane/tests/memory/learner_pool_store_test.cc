/*
 * Tests how a pool of learners is written to an in-memory store and read back. A flush stages one
 * sentinel cell carrying the pool's metadata, plus one cell for each member that has been trained.
 * Loading builds a new pool from those cells, while hydrating fills an existing pool after
 * comparing it with the sentinel. The fixture supplies the store, the domain and helpers that
 * commit through short-lived write views. Tests drop one view before opening a conflicting one,
 * since the store can refuse a view while another holds it.
 */
#include "quorvane/memory/learner_pool_store.h"

#include <gtest/gtest.h>

#include "base/interrupt.h"
#include "base/testing/stop_testing.h"
#include "quorvane/hv/rng.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory {
namespace memory_learner_pool_store_test {

using hv::HyperBinaryKind;
using hv::LearnerPool;
using hv::Model;
using hv::StatusCode;
using testing::count_cells;
using testing::read_view;
using testing::write_view;

const Model M1 = Model::MODEL_64K_8BIT;
const int32_t kPhilox = hv::rng_hint_code(hv::RngHint::Philox4x64);

// ASSERT_FALSE leaves only this helper, so error() is not read from a successful status, but the
// calling test carries on after the failure.
void expect_error(const Status& s, StatusCode code, const std::string& message) {
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, code);
  EXPECT_EQ(s.error().message, message);
}
template <typename T>
void expect_error(const Result<T>& r, StatusCode code, const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
}

HyperBinaryKind word(const std::string& w) { return hv::Sparkle::from_word(M1, hv::Domain::from_name("w"), w); }

class PoolStore : public ::testing::Test {
 protected:
  // A pool of 6 members with a few patterns bundled, so some members are trained and some not.
  LearnerPool trained_pool() {
    LearnerPool pool = LearnerPool::make(M1, domain, kPhilox, 6);
    pool.init();
    // EXPECT is used because ASSERT macros return without a value and so don't compile in a
    // function that returns a pool.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.bundle(word("data" + std::to_string(i)), word("addr")).ok());
    return pool;
  }
  // The write view dies on return, so the caller can open a read view straight afterwards.
  void flush(const LearnerPool& pool) {
    auto w = write_view(store);
    ASSERT_TRUE(flush_to_view(pool, *w).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  // Stores an encoded chunk under a chosen key without going through flush_to_view, which lets
  // tests plant sentinels and members that a flush would not write.
  void put_raw(const base::Bytes& key, const proto::Chunk& c) {
    auto w = write_view(store);
    ASSERT_TRUE(w->set(key, c.encode_to_vec(), 0).ok());
    ASSERT_TRUE(w->commit().ok());
  }

  InMemorySubstrate store{M1, 0, 0};
  const hv::Domain domain = hv::Domain::from_name("pool");
};

TEST_F(PoolStore, FlushAndReload) {
  const LearnerPool pool = trained_pool();
  size_t trained = 0;
  for (auto& [id, m] : pool.member_iter()) trained += m.age() > 0;
  // Both bounds matter: with at least one trained and one untrained member, the reload covers
  // members read from cells as well as members that have none.
  ASSERT_GT(trained, 0u);
  ASSERT_LT(trained, 6u);

  auto w = write_view(store);
  auto sentinel = flush_to_view(pool, *w);
  ASSERT_TRUE(sentinel.ok());
  EXPECT_TRUE(HyperBinaryKind::equal(sentinel->code, hv::Sparkle::from_domain_pod(M1, domain, hv::Pod{})));
  EXPECT_EQ(sentinel->note, "");
  ASSERT_TRUE(sentinel->extra.has_value());
  EXPECT_EQ(sentinel->extra->type_url, "/quorvane.api.v1.LearnerPoolProto");
  EXPECT_FALSE(sentinel->enable_semantic_indexing);
  EXPECT_TRUE(sentinel->disable_id_indexing);
  // Item cells only: the sentinel and the trained members.
  EXPECT_EQ(count_cells(*w, {'8', 'm'}), 1 + trained);
  // The counts are taken through the write view before the commit, so they cover staged cells. No
  // index cells may appear for the sentinel or the members.
  EXPECT_EQ(count_cells(*w, {'8', 'i'}), 0u);
  ASSERT_TRUE(w->commit().ok());
  w.reset();

  auto v = read_view(store);
  auto loaded = load_from_view(*v, domain);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->model(), pool.model());
  EXPECT_EQ(loaded->rng_hint(), pool.rng_hint());
  EXPECT_EQ(loaded->member_domain(), pool.member_domain());
  EXPECT_EQ(loaded->total(), pool.total());
  EXPECT_EQ(loaded->load(), pool.load());
  for (uint32_t i = 0; i < pool.total(); ++i) {
    const hv::Learner* a = pool.member(i);
    const hv::Learner* b = loaded->member(i);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->age(), a->age()) << i;
    EXPECT_EQ(b->pod(), a->pod()) << i;
    EXPECT_EQ(b->stable_hash(), a->stable_hash()) << i;  // untrained members come back fresh
  }
}

int g_polls = 0;
int g_stop_at = 0;
// Lets g_stop_at polls pass and interrupts from the next one on: with 5, polls 1 to 5 return false
// and poll 6 returns true.
bool stop_at_some_poll() { return ++g_polls > g_stop_at; }

// An interrupt before any member is read ends the load with its own record; a pool hydrated in
// place stays as it was, uninitialised, and loads whole once nothing interrupts.
TEST_F(PoolStore, AnInterruptEndsTheLoadAndLeavesThePoolAsItWas) {
  const LearnerPool pool = trained_pool();
  flush(pool);
  auto v = read_view(store);
  // With six members these limits interrupt at the first, second and last poll.
  for (int at : {0, 1, 5}) {
    SCOPED_TRACE(at);
    g_polls = 0;
    g_stop_at = at;
    base::InterruptScope scope(stop_at_some_poll);
    expect_error(load_from_view(*v, domain), StatusCode::Cancelled, "pool loading interrupted");
    // Exactly one poll beyond the limit shows that the load stops asking once it has been
    // interrupted.
    EXPECT_EQ(g_polls, at + 1);
    LearnerPool fresh = LearnerPool::make(M1, domain, kPhilox, 6);
    // The same scope is still active, so without this reset the count would already be past the
    // limit and hydration would stop at its first poll whatever the value of `at`.
    g_polls = 0;
    expect_error(hydrate_from_view(fresh, *v), StatusCode::Cancelled, "pool loading interrupted");
    EXPECT_FALSE(fresh.initialized());
  }
  g_polls = 0;
  g_stop_at = 6;  // one poll per member
  base::InterruptScope scope(stop_at_some_poll);
  auto loaded = load_from_view(*v, domain);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(g_polls, 6);
  EXPECT_EQ(loaded->load(), pool.load());
}

// Each stage overwrites what the previous one stored, so the load gets one step further before
// failing: no sentinel, no metadata, metadata of another type, then a bad member.
TEST_F(PoolStore, LoadFailures) {
  auto v = read_view(store);
  expect_error(load_from_view(*v, domain), StatusCode::NotFound, "item not found");
  v.reset();

  // The sentinel lives at pod seed 0 of the pool's domain; members are keyed by their own pod
  // seeds.
  const base::Bytes sentinel_key = ItemMemoryKey{M1, domain.id, 0}.to_vec();
  proto::Chunk c = Chunk(hv::Sparkle::from_domain_pod(M1, domain, hv::Pod{})).to_proto();
  put_raw(sentinel_key, c);
  v = read_view(store);
  expect_error(load_from_view(*v, domain), StatusCode::FailedPrecondition, "pool sentinel has no metadata");
  v.reset();

  c.extra = proto::Any{"/quorvane.api.v1.Other", {}};
  put_raw(sentinel_key, c);
  v = read_view(store);
  expect_error(load_from_view(*v, domain), StatusCode::FailedPrecondition,
               "unmarshal pool metadata: failed to decode Protobuf message: unexpected type URL.type_url: expected "
               "type URL: \"/quorvane.api.v1.LearnerPoolProto\" (got: \"/quorvane.api.v1.Other\")");
  v.reset();

  // A member item that is no Learner stops the load.
  const LearnerPool pool = trained_pool();
  // This also replaces the broken sentinel left by the previous stage, so the load gets as far as
  // the members.
  flush(pool);
  const hv::Pod member0 = pool.member(0)->pod();
  // The replacement keeps member 0's domain and pod, so the key still matches and only the kind of
  // code is wrong. It works whether or not the flush wrote a cell for that member.
  put_raw(ItemMemoryKey{M1, domain.id, member0.seed}.to_vec(),
          Chunk(hv::Sparkle::from_domain_pod(M1, domain, member0)).to_proto());
  v = read_view(store);
  // This failure is raised as a stop rather than returned as a Result, hence stop_message instead
  // of expect_error.
  EXPECT_EQ(stop_message([&] { (void)load_from_view(*v, domain); }), "pool member chunk is not a Learner");
}

TEST_F(PoolStore, HydrateChecksTheSentinel) {
  auto v = read_view(store);
  LearnerPool fresh = LearnerPool::make(M1, domain, kPhilox, 6);
  expect_error(hydrate_from_view(fresh, *v), StatusCode::NotFound, "pool sentinel not found: item not found");
  v.reset();
  flush(trained_pool());
  v = read_view(store);

  // A named domain prints id 0 here, while the one made from an id below prints that id and an
  // empty name. The two share an id yet still count as a mismatch.
  const std::string stored_domain = "Some(Domain { prefix: Unknown, name: \"pool\", id: 0 })";
  struct Case {
    LearnerPool pool;
    std::string message;
  };
  // Each pool differs from the stored one in a single property, so the expected message can name
  // exactly that field.
  Case cases[] = {
      {LearnerPool::make(M1, domain, kPhilox, 7), "pool metadata mismatch: total: stored 6 vs resident 7"},
      {LearnerPool::make(M1, domain, hv::rng_hint_code(hv::RngHint::PcgDxsm), 6),
       "pool metadata mismatch: rng_hint: stored " + std::to_string(kPhilox) + " vs resident " +
           std::to_string(hv::rng_hint_code(hv::RngHint::PcgDxsm))},
      {LearnerPool::make(Model::MODEL_1M_10BIT, domain, kPhilox, 6), "pool metadata mismatch: model: stored 1 vs resident 2"},
      // The same id by another name.
      {LearnerPool::make(M1, hv::Domain::from_id(domain.id), kPhilox, 6),
       "pool metadata mismatch: member_domain: stored " + stored_domain + " vs resident Some(Domain { prefix: Unknown, "
       "name: \"\", id: " + std::to_string(domain.id) + " })"},
  };
  for (Case& c : cases) {
    expect_error(hydrate_from_view(c.pool, *v), StatusCode::FailedPrecondition, c.message);
    EXPECT_FALSE(c.pool.initialized());
  }
  // `fresh` already failed once with NotFound above; a failed hydration leaves a pool that can be
  // hydrated later.
  ASSERT_TRUE(hydrate_from_view(fresh, *v).ok());
  EXPECT_TRUE(fresh.initialized());
}

TEST_F(PoolStore, FlushOfAnUninitialisedPoolStagesNothing) {
  auto w = write_view(store);
  LearnerPool pool = LearnerPool::make(M1, domain, kPhilox, 3);
  expect_error(flush_to_view(pool, *w), StatusCode::FailedPrecondition, "flush of uninitialized pool");
  // An empty prefix matches every cell, so this would also catch a stray sentinel or index cell.
  EXPECT_EQ(count_cells(*w, {}), 0u);
  // A blank initialised pool writes its sentinel alone.
  pool.init();
  ASSERT_TRUE(flush_to_view(pool, *w).ok());
  EXPECT_EQ(count_cells(*w, {}), 1u);
}

}  // namespace memory_learner_pool_store_test
}  // namespace quorvane::memory
