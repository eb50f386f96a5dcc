/*
 * Checks what writing a chunk leaves in a store: one item cell, plus index cells chosen by flags,
 * and no cells at all when the write is refused or fails. The tests stage through a mutable view
 * with stage_chunk or write_chunk, or let put_chunk open and commit its own, then scan the cells
 * back and compare keys and values. Index keys are rebuilt by hand, so a mistake in the key
 * encoder cannot cancel itself out. An open view locks the store, so views are scoped to end
 * before a conflicting one is opened.
 */
#include "quorvane/memory/chunk_write.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/text_testing.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "quorvane/hv/composite.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/sparse_segmented.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/operations.h"

namespace quorvane::memory {
namespace memory_chunk_write_test {

using hv::Model;
using testing::read_view;
using testing::RecordingSink;
using testing::write_view;

// Every staged cell of `view` whose key begins with `prefix`, as entries.
std::vector<ScanEntry> cells(const SubstrateView& view, base::Bytes prefix) {
  RecordingSink sink;
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. An empty prefix
  // matches the whole view, which the tests use to count all cells.
  EXPECT_TRUE(view.scan_prefix(KeyPrefix(std::move(prefix)), sink).ok());
  return sink.entries;
}

// The index keys the walk should write for `value` under `owner`'s ids, built here from the
// value's offsets without the key encoder.
std::vector<base::Bytes> expected_index_keys(Model m, char band, const hv::HyperBinary& value, const Chunk& owner) {
  const unsigned b = hv::sparsity_bits(m);
  // Codes 1, 2 and 3 pick '8', 'A' and 'C'; a code of 0 would index before the literal.
  const char letter = "8AC"[hv::model_code(m) - 1];
  // Only the upper 32 bits of each id go into an index key.
  const uint64_t d = owner.domain_id() >> 32, p = owner.pod_seed() >> 32;
  std::vector<base::Bytes> keys;
  std::vector<uint32_t> offsets = value.core().offsets();
  for (uint32_t s = 0; s < offsets.size(); ++s) {
    // The segment number sits above the b offset bits: with b = 8, segment 3 at offset 17 gives 3
    // * 256 + 17 = 785.
    const uint32_t pos = (s << b) | offsets[s];
    // The position is big-endian, so byte order follows numeric order: 785 becomes 00 00 03 11.
    // The ids are interleaved by halves: d = AABBCCDD and p = 11223344 give AA BB 11 22 CC DD 33
    // 44.
    base::Bytes k = {uint8_t(letter), uint8_t(band), uint8_t(pos >> 24), uint8_t(pos >> 16), uint8_t(pos >> 8), uint8_t(pos),
                     uint8_t(d >> 24), uint8_t(d >> 16), uint8_t(p >> 24), uint8_t(p >> 16),
                     uint8_t(d >> 8), uint8_t(d), uint8_t(p >> 8), uint8_t(p)};
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<base::Bytes> keys_of(const std::vector<ScanEntry>& entries) {
  std::vector<base::Bytes> out;
  for (const ScanEntry& e : entries) out.push_back(e.key);
  return out;
}

TEST(ChunkWrite, StagesIndexAndItemCellsByFlags) {
  struct Case {
    Model model;
    IndexingFlags flags;
    size_t id_cells, semantic_cells;
  };
  // The first flag is enable_semantic_indexing and the second disable_id_indexing, so {true, true}
  // leaves only the semantic band. A band holds one cell per segment: 256, 1024 or 4096 for 8, 10
  // or 12 bits.
  const Case cases[] = {
      {Model::MODEL_64K_8BIT, {false, false}, 256, 0},
      {Model::MODEL_64K_8BIT, {true, false}, 256, 256},
      {Model::MODEL_64K_8BIT, {true, true}, 0, 256},
      {Model::MODEL_64K_8BIT, {false, true}, 0, 0},
      {Model::MODEL_1M_10BIT, {true, false}, 1024, 1024},
      {Model::MODEL_16M_12BIT, {false, false}, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(hv::model_debug_name(c.model)) + (c.flags.enable_semantic_indexing ? " semantic" : "") +
                 (c.flags.disable_id_indexing ? " no-id" : ""));
    InMemorySubstrate store(c.model, 0, 0);
    const hv::Domain d = hv::Domain::from_name("shapes");
    std::vector<hv::HyperBinaryKind> members = {hv::Sparkle::from_word(c.model, d, "circle"),
                                               hv::Sparkle::from_word(c.model, d, "square")};
    // The code is a Set while the identity is a Sparkle, so the two bands are checked against
    // different values and a walk over the wrong one would show.
    const Chunk chunk{hv::Set::from_members(hv::Seed128(d, hv::Pod::from_word("all")), members), "note"};
    auto v = write_view(store);
    // Nothing is committed here; the scans below read the staged cells through the same view.
    ASSERT_TRUE(stage_chunk(*v, store.index(), chunk, chunk.id(), c.flags).ok());

    const uint8_t letter = *model_letter(c.model);
    std::vector<ScanEntry> id_cells = cells(*v, {letter, 'i'});
    std::vector<ScanEntry> semantic_cells = cells(*v, {letter, 'I'});
    EXPECT_EQ(id_cells.size(), c.id_cells);
    EXPECT_EQ(semantic_cells.size(), c.semantic_cells);
    if (c.id_cells > 0) {
      EXPECT_EQ(keys_of(id_cells), expected_index_keys(c.model, 'i', hv::HyperBinaryKind(chunk.id()), chunk));
    }
    if (c.semantic_cells > 0) {  // the code's positions, keyed by the identity
      EXPECT_EQ(keys_of(semantic_cells), expected_index_keys(c.model, 'I', chunk.code, chunk));
    }
    // An index cell says everything in its key, so its value stays empty.
    for (const ScanEntry& e : id_cells) EXPECT_TRUE(e.value.empty());

    std::vector<ScanEntry> items = cells(*v, ItemMemoryKey::prefix(c.model));
    // One item cell is expected whatever the flags, even when neither band is written. ASSERT
    // guards the items[0] reads that follow.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].key, (ItemMemoryKey{c.model, chunk.domain_id(), chunk.pod_seed()}.to_vec()));
    EXPECT_EQ(items[0].value, chunk.to_proto().encode_to_vec());
    EXPECT_EQ(items[0].expires_at, 0);
  }
}

TEST(ChunkWrite, WithoutIndexOnlyTheItemCell) {
  InMemorySubstrate store(Model::MODEL_64K_8BIT, 0, 0);
  const Chunk chunk = testing::sparkle_chunk(Model::MODEL_64K_8BIT, "d", "p");
  auto v = write_view(store);
  // The flags ask for both bands, but a null index leaves nothing to write them with, and the call
  // still succeeds.
  ASSERT_TRUE(stage_chunk(*v, nullptr, chunk, chunk.id(), {true, false}).ok());
  EXPECT_EQ(cells(*v, {}).size(), 1u);
}

TEST(ChunkWrite, SameIdentityTwiceLaterValueWins) {
  InMemorySubstrate store(Model::MODEL_64K_8BIT, 0, 0);
  const Chunk first = testing::sparkle_chunk(Model::MODEL_64K_8BIT, "d", "p", "first");
  const Chunk second = testing::sparkle_chunk(Model::MODEL_64K_8BIT, "d", "p", "second");
  {
    auto v = write_view(store);
    ASSERT_TRUE(write_chunk(*v, first).ok());
    ASSERT_TRUE(write_chunk(*v, second).ok());
    // Both chunks share domain and pod and so the item key; the second write replaces the staged
    // first one instead of adding a cell.
    ASSERT_EQ(cells(*v, {}).size(), 1u);
    ASSERT_TRUE(v->commit().ok());
  }
  auto v = read_view(store);
  Result<Chunk> got = read_chunk_at(*v, first.domain_id(), first.pod_seed());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->note, "second");
}

// Counts impress calls and fails at call number `fail_at`.
class CountingIndex final : public SubstrateIndex {
 public:
  Status impress(MutableSubstrateView&, IndexBand band, uint32_t position, uint64_t domain_id,
                 uint64_t pod_seed) const override {
    calls.push_back({band, position, domain_id, pod_seed});
    // The call is recorded before this check, so the failing call is counted too. With fail_at at
    // 0 it never matches, since the size is at least 1 here.
    if (int(calls.size()) == fail_at) return hv::HvError::internal("third time");
    return {};
  }
  Status scan_posting(const SubstrateView&, IndexBand, uint32_t, const PostingCallback&) const override { return {}; }
  Status scan_postings(const SubstrateView&, IndexBand, std::span<const uint32_t>,
                       const PostingCallback&) const override {
    return {};
  }
  TtlDuration ttl() const override { return {}; }
  Status flush() const override { return {}; }

  struct Call {
    IndexBand band;
    uint32_t position;
    uint64_t domain_id, pod_seed;
  };
  // Mutable because impress is const in the interface yet has to record its calls.
  mutable std::vector<Call> calls;
  int fail_at = 0;
};

TEST(ChunkWrite, PositionWalk) {
  InMemorySubstrate store(Model::MODEL_64K_8BIT, 0, 0);
  auto v = write_view(store);
  const hv::Sparkle identity = hv::Sparkle::from_word(Model::MODEL_64K_8BIT, hv::Domain::from_name("d"), "p");
  const hv::HyperBinaryKind value(hv::Sparkle::from_word(Model::MODEL_64K_8BIT, hv::Domain::from_name("x"), "y"));

  // A null index makes the walk a successful no-op.
  EXPECT_TRUE(for_each_on_position(nullptr, *v, IndexBand::Id, value, identity).ok());

  CountingIndex all;
  ASSERT_TRUE(for_each_on_position(&all, *v, IndexBand::Semantic, value, identity).ok());
  ASSERT_EQ(all.calls.size(), 256u);
  const std::vector<uint32_t> offsets = value.core().offsets();
  for (uint32_t s = 0; s < 256; ++s) {
    // Positions come from the value while the ids come from the identity, in segment order. The
    // ids arrive whole, not cut to their upper halves as in the keys.
    EXPECT_EQ(all.calls[s].position, (s << 8) | offsets[s]);
    EXPECT_EQ(all.calls[s].band, IndexBand::Semantic);
    EXPECT_EQ(all.calls[s].domain_id, identity.node->domain().id);
    EXPECT_EQ(all.calls[s].pod_seed, identity.node->pod().seed);
  }

  CountingIndex failing;
  failing.fail_at = 3;
  Status st = for_each_on_position(&failing, *v, IndexBand::Id, value, identity);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "third time");
  // The walk stops at the first error and passes it on, so the remaining 253 segments are not
  // tried.
  EXPECT_EQ(failing.calls.size(), 3u);

  // An index failure ends the write sequence before the item cell.
  Chunk chunk{value};
  // Without this the count would go on from 3 to 4, never equal fail_at again, and the write would
  // succeed.
  failing.calls.clear();
  EXPECT_FALSE(stage_chunk(*v, &failing, chunk, chunk.id(), {}).ok());
  EXPECT_TRUE(cells(*v, {}).empty());
}

TEST(ChunkWrite, PutChunkCommitsOrLeavesNothing) {
  InMemorySubstrate store(Model::MODEL_64K_8BIT, 0, 0);
  const Chunk chunk = testing::sparkle_chunk(Model::MODEL_64K_8BIT, "fruits", "apple");
  {
    // The open reader holds the lock that put_chunk needs for its own mutable view, so the put is
    // refused until this scope ends.
    auto reader = read_view(store);
    Status st = put_chunk(store, chunk, chunk.id(), {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "store is locked by an open view");
  }
  // The temporary view lives only to the end of this statement, which frees the store for the put
  // below.
  EXPECT_TRUE(cells(*read_view(store), {}).empty());
  ASSERT_TRUE(put_chunk(store, chunk, chunk.id(), {}).ok());
  auto v = read_view(store);
  // 256 id cells and one item cell; default flags write no semantic band.
  EXPECT_EQ(cells(*v, {}).size(), 257u);
  EXPECT_TRUE(chunk_exists_at(*v, chunk.domain_id(), chunk.pod_seed()));
}

// A code whose message would not read back is refused before any cell is staged, on every
// write path: nothing unreadable is ever stored.
TEST(ChunkWrite, CodesThatWouldNotReadBackAreRefusedBeforeAnyCell) {
  const Model m1 = Model::MODEL_64K_8BIT;
  const hv::HyperBinaryKind a = hv::Sparkle::from_word(m1, hv::Domain::from_name("d"), "a");
  const hv::HyperBinaryKind b = hv::Sparkle::from_word(Model::MODEL_1M_10BIT, hv::Domain::from_name("d"), "b");
  // Building the mixed Set succeeds; the mismatch surfaces only when the chunk is written.
  const Chunk mixed(hv::Set::from_members(hv::Seed128(hv::Domain::from_name("s"), hv::Pod::from_word("p")), {a, b}));
  const std::string text =
      "InvalidArgument: members of different models, MODEL_64K_8BIT and MODEL_1M_10BIT: "
      "the message of this Set could not be read back";
  InMemorySubstrate store(m1, 0, 0);
  {
    // This view must be gone before put_chunk runs, or the put would report the lock instead of
    // the mixed models.
    auto v = write_view(store);
    EXPECT_EQ(write_chunk(*v, mixed).error().to_string(), text);
    EXPECT_EQ(stage_chunk(*v, store.index(), mixed, mixed.id(), {.enable_semantic_indexing = true})
                  .error()
                  .to_string(),
              text);
    EXPECT_TRUE(cells(*v, {}).empty());
  }
  EXPECT_EQ(put_chunk(store, mixed, mixed.id(), {}).error().to_string(), text);
  EXPECT_TRUE(cells(*read_view(store), {}).empty());
}

}  // namespace memory_chunk_write_test
}  // namespace quorvane::memory
