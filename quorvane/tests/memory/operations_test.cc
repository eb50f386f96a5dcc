/*
 * Checks the functions that take the first pick of a selector, read or probe a chunk by its
 * address, keep what a selection passes to a sink, and count stored items. Most tests fill an
 * in-memory store where they need items, let go of the write view, and then read through a view
 * opened afterwards. A small hand-written store serves where a scan has to fail midway. What a
 * caller gets on a missing, expired or damaged item matters here as much as the good results.
 */
#include "quorvane/memory/operations.h"

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "base/testing/text_testing.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/selection_sinks.h"

namespace quorvane::memory {
namespace memory_operations_test {

using hv::Model;
using hv::StatusCode;
using testing::ListSelector;
using testing::read_view;
using testing::sparkle_chunk;
using testing::write_view;

const Model M1 = Model::MODEL_64K_8BIT;

// Compares the whole message, not a part of it, so rewording an error breaks the tests that use
// this.
void expect_error(const hv::HvError& e, StatusCode code, const std::string& message) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message, message);
}

// Every field equal, the code by content.
void expect_same_chunk(const Chunk& a, const Chunk& b) {
  EXPECT_TRUE(hv::HyperBinaryKind::equal(a.code, b.code));
  EXPECT_EQ(a.note, b.note);
  EXPECT_EQ(a.extra, b.extra);
  EXPECT_EQ(a.enable_semantic_indexing, b.enable_semantic_indexing);
  EXPECT_EQ(a.disable_id_indexing, b.disable_id_indexing);
}

TEST(PickFirst, FirstPickOnly) {
  InMemorySubstrate store(M1, 0, 0);
  auto v = read_view(store);
  Chunk a = sparkle_chunk(M1, "d", "a", "first");
  // The extra and the flag are set so that a copy which lost one of them would fail
  // expect_same_chunk.
  a.extra = proto::Any{"/t", {1, 2}};
  a.enable_semantic_indexing = true;
  ListSelector two({a, sparkle_chunk(M1, "d", "b", "second")});
  auto got = pick_first(*v, two);
  ASSERT_TRUE(got.ok());
  expect_same_chunk(got->first, a);
  EXPECT_EQ(got->second, (SelectorExtra{0, 0}));
  EXPECT_EQ(two.visits, 1);  // the second is never visited
  // A kept copy shares no node with the picked chunk.
  EXPECT_NE(got->first.code.node(), a.code.node());
  // The selector was only borrowed.
  EXPECT_TRUE(pick_first(*v, two).ok());
}

// A walk without a pick: success becomes NotFound, and an error is handed on as it came. That
// holds even for Aborted, which after a pick is just the way a sink ends the walk.
TEST(PickFirst, OutcomesWithoutAPick) {
  InMemorySubstrate store(M1, 0, 0);
  auto v = read_view(store);
  struct Case {
    const char* what;
    // The status the walk ends with; the default value is success.
    Status walk;
    StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"empty walk", {}, StatusCode::NotFound, "nothing picked"},
      {"failure before the first pick", hv::HvError::internal("boom"), StatusCode::Internal, "boom"},
      {"aborted", hv::HvError(StatusCode::Aborted, "range done"), StatusCode::Aborted, "range done"},
      {"already exists", hv::HvError(StatusCode::AlreadyExists, "dup"), StatusCode::AlreadyExists, "dup"},
  };
  for (const Case& c : cases) {
    auto got = pick_first(*v, ListSelector({}, c.walk));
    ASSERT_FALSE(got.ok()) << c.what;
    expect_error(got.error(), c.code, c.message);
  }
  // Once a chunk is kept, a later error of the walk is dropped.
  class PickThenFail final : public Selector {
   public:
    void fmt(std::string& out) const override { out += "PickThenFail"; }
    Status select(const SubstrateView&, const ChunkSink& sink) const override {
      (void)sink(sparkle_chunk(M1, "d", "a", "kept"), std::nullopt);
      // The sink's answer was dropped, and the walk ends with an error of its own. pick_first has
      // to go by whether a chunk was kept, not by this status.
      return hv::HvError::internal("late");
    }
    Result<SelectorMessage> to_proto() const override { return hv::HvError::unimplemented("test"); }
  };
  auto got = pick_first(*v, PickThenFail());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first.note, "kept");
  EXPECT_EQ(got->second, std::nullopt);
}

TEST(ReadChunk, AtAnAddress) {
  InMemorySubstrate store(M1, 0, 0);
  const Chunk stored = sparkle_chunk(M1, "fruits", "apple", "red");
  const base::Bytes key_of = ItemMemoryKey{M1, 11, 0x2200000033}.to_vec();
  {
    // An open write view locks the store, as LiveItemCellsOnly checks, so this block ends the
    // view's life before read_view is called.
    auto v = write_view(store);
    ASSERT_TRUE(write_chunk(*v, stored).ok());
    // An expired item, bytes that are not a Chunk message, and a message without code.
    ASSERT_TRUE(v->set(ItemMemoryKey{M1, 1, 1}.to_vec(), stored.to_proto().encode_to_vec(), 1).ok());
    // The bytes end before the field they begin does, hence the buffer underflow expected below.
    // The last argument is the expiry: the 1 used above has passed, while a cell written with 0 is
    // still read.
    ASSERT_TRUE(v->set(ItemMemoryKey{M1, 2, 2}.to_vec(), base::Bytes{0x12, 0x05, 0x08}, 0).ok());
    proto::Chunk no_code;
    no_code.note = "note only";
    ASSERT_TRUE(v->set(key_of, no_code.encode_to_vec(), 0).ok());
    ASSERT_TRUE(v->commit().ok());
  }
  auto v = read_view(store);
  Result<Chunk> got = read_chunk_at(*v, stored.domain_id(), stored.pod_seed());
  ASSERT_TRUE(got.ok());
  expect_same_chunk(*got, stored);
  // The id carries domain and pod together, so it must lead to the same item as the two numbers
  // did.
  Result<Chunk> by_seed = read_chunk_by_seed(*v, stored.id());
  ASSERT_TRUE(by_seed.ok());
  EXPECT_EQ(by_seed->note, "red");
  EXPECT_TRUE(chunk_exists_at(*v, stored.domain_id(), stored.pod_seed()));

  struct Case {
    uint64_t domain, pod;
    StatusCode code;
    const char* message;
  };
  // The last two cases share their status code; the message alone separates a cell that cannot be
  // decoded from one that decodes but has no code.
  const Case cases[] = {
      {stored.domain_id(), stored.pod_seed() + 1, StatusCode::NotFound, "item not found"},
      {1, 1, StatusCode::NotFound, "item not found"},  // expired
      {2, 2, StatusCode::FailedPrecondition,
       "proto decode: failed to decode Protobuf message: Chunk.code: buffer underflow"},
      {11, 0x2200000033, StatusCode::FailedPrecondition, "chunk missing code"},
  };
  for (const Case& c : cases) {
    Result<Chunk> r = read_chunk_at(*v, c.domain, c.pod);
    ASSERT_FALSE(r.ok()) << c.message;
    expect_error(r.error(), c.code, c.message);
  }
  // Existence looks at the cell and its expiry, not at its content. The item at 2, 2 exists
  // although reading it fails, so a true answer does not promise a readable chunk.
  EXPECT_FALSE(chunk_exists_at(*v, 1, 1));
  EXPECT_TRUE(chunk_exists_at(*v, 2, 2));
}

TEST(SelectionSinks, FirstPicked) {
  FirstPickedSink sink;
  Chunk a = sparkle_chunk(M1, "d", "a", "A");
  a.extra = proto::Any{"/e", {9}};
  a.disable_id_indexing = true;
  // The sink keeps the pick and then answers Aborted to end the walk. A failed status is its
  // normal answer, and the result has to be taken from picked().
  Status st = sink(a, SelectorExtra{4, 7});
  ASSERT_FALSE(st.ok());
  expect_error(st.error(), StatusCode::Aborted, "first picked");
  ASSERT_TRUE(sink.picked().has_value());
  expect_same_chunk(sink.picked()->first, a);
  EXPECT_EQ(sink.picked()->second, (SelectorExtra{4, 7}));
  // A second call replaces the kept pick.
  (void)sink(sparkle_chunk(M1, "d", "b", "B"), std::nullopt);
  EXPECT_EQ(sink.picked()->first.note, "B");
  EXPECT_EQ(sink.picked()->second, std::nullopt);
}

TEST(SelectionSinks, CollectingReadsTheStoredForm) {
  InMemorySubstrate store(M1, 0, 0);
  const Chunk stored = sparkle_chunk(M1, "fruits", "apple", "as stored");
  ASSERT_TRUE(put_chunk(store, stored, stored.id(), {}).ok());
  auto v = read_view(store);

  // Picked with another note: the collected message is the one the store holds.
  ListSelector picks({sparkle_chunk(M1, "fruits", "apple", "as picked"), stored, sparkle_chunk(M1, "fruits", "pear")});
  // The sink needs the view because it reads each picked chunk back by its address and collects
  // that message, not the picked one.
  CollectingSink sink(*v);
  Status st = picks.select(*v, sink.as_sink());
  ASSERT_FALSE(st.ok());
  expect_error(st.error(), StatusCode::NotFound, "item not found");
  ASSERT_EQ(sink.collected().size(), 2u);  // the pear is not stored; what came before stays
  EXPECT_EQ(sink.collected()[0], stored.to_proto());
  EXPECT_EQ(sink.collected()[1], stored.to_proto());
}

TEST(CountItems, LiveItemCellsOnly) {
  InMemorySubstrate store(M1, 0, 0);
  EXPECT_EQ(*count_items(store), 0u);
  const Chunk a = sparkle_chunk(M1, "d", "a"), b = sparkle_chunk(M1, "d", "b");
  ASSERT_TRUE(put_chunk(store, a, a.id(), {.enable_semantic_indexing = true}).ok());
  // Whatever index cells the two puts add, they are not items: the final count is 2.
  ASSERT_TRUE(put_chunk(store, b, b.id(), {}).ok());
  {
    auto w = write_view(store);
    ASSERT_TRUE(w->set(ItemMemoryKey{M1, 7, 7}.to_vec(), base::Bytes{1}, 1).ok());  // expired
    ASSERT_TRUE(w->set(ItemMemoryKey{Model::MODEL_1M_10BIT, 7, 7}.to_vec(), base::Bytes{1}, 0).ok());  // another model
    ASSERT_TRUE(w->commit().ok());
    // The store's lock conflict is reported.
    auto busy = count_items(store);
    // The view has committed but still exists, so the lock lasts as long as the view, not just
    // until the commit.
    ASSERT_FALSE(busy.ok());
    expect_error(busy.error(), StatusCode::FailedPrecondition, "store is locked by an open view");
  }
  EXPECT_EQ(*count_items(store), 2u);

  // A model without item keys is a stop, not an error result, so stop_message has to catch it.
  InMemorySubstrate m4(Model::MODEL_256M_14BIT, 0, 0);
  EXPECT_EQ(stop_message([&] { (void)count_items(m4); }), "ItemMemoryKey: unsupported model Model256m14bit");
}

// A store whose views visit one cell of every scan and then fail.
class FailingScanStore final : public Substrate {
  class View final : public SubstrateView {
   public:
    std::optional<int32_t> ttl() const override { return std::nullopt; }
    bool key_exists(base::ByteView) const override { return false; }
    Result<std::optional<base::Bytes>> get(base::ByteView) const override { return std::optional<base::Bytes>(); }
    Status scan_prefix(const KeyMatcher& m, ScanSink& sink) const override {
      // One cell, made from the scan's own prefix, reaches the sink before the failure, so a
      // counter stands at 1 when the error arrives. If the sink refuses the cell, its status is
      // returned instead.
      QV_TRY_VOID(sink.visit_parts(m.prefix(), {}, 0));
      return hv::HvError::internal("disk gone");
    }
    Model model() const override { return M1; }
    const SubstrateIndex* index() const override { return nullptr; }
  };

 public:
  SparseOpAccess sparse_op() override { return op_.access(); }
  void reseed(uint64_t, uint64_t) override {}
  Result<std::unique_ptr<SubstrateView>> new_view(std::optional<int32_t>) override {
    return std::unique_ptr<SubstrateView>(std::make_unique<View>());
  }
  // Counting has to manage with a read view, as this store offers no other.
  Result<std::unique_ptr<MutableSubstrateView>> new_mutable_view(std::optional<int32_t>) override {
    return hv::HvError::unimplemented("read only");
  }
  const SubstrateIndex* index() const override { return nullptr; }
  std::shared_ptr<const SubstrateIndex> index_arc() const override { return nullptr; }
  Status close() override { return {}; }

 private:
  SparseOpSlot op_{M1, 0, 0};
};

// By default a failed scan makes the whole count an error, and the 1 already reached is not given
// out.
TEST(CountItems, AScanErrorIsNoPartialCount) {
  FailingScanStore store;
  auto n = count_items(store);
  ASSERT_FALSE(n.ok());
  expect_error(n.error(), StatusCode::Internal, "disk gone");
}

TEST(CountItems, KeepCountGivesTheCountReachedBeforeAScanError) {
  FailingScanStore store;
  // With KeepCount the same failure gives a plain success of 1. Nothing in the result says that
  // the scan was cut short, so this mode suits callers who can live with a low count.
  auto n = count_items(store, OnScanFailure::KeepCount);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
}

}  // namespace memory_operations_test
}  // namespace quorvane::memory
