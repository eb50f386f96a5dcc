/*
 * Pins down the cache that keeps the posting keys under a six-byte prefix, so that repeated scans
 * need not open the store. `offer` either serves a scan, from the list or by reading the store and
 * filling the list, or declines and returns nothing, leaving the caller to scan another way.
 * Writers wrap their work in a `CommitScope`, which advances a generation at its start and end and
 * drops the entries of the prefixes it names. A fill is kept only if no commit overlapped it.
 * `cells.opens()` counts reads of the store and so tells a served list from a new fill.
 */
#include "quorvane/memory/tavek/posting_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testing/stop_testing.h"
#include "quorvane/memory/tavek/testing/tavek_testing.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_posting_cache_test {

using memory::testing::bytes;
using memory::testing::RecordingSink;
using testing::enveloped;
using testing::index_key;
using testing::SharedCells;
using Kind = PostingCache::EntryKind;

// The length is given because the prefixes contain zero bytes, at which a plain literal would end.
// They differ in the last byte alone, so they are neighbours in key order but separate entries in
// the cache.
const std::string kP("8i\x00\x00\x01\x02", 6);
const std::string kQ("8i\x00\x00\x01\x03", 6);
const int64_t kPast = 1;

// Scans prefix `p` through the cache; nothing when the cache declined.
std::optional<std::vector<std::string>> offer(PostingCache& cache, SharedCells& cells, const std::string& p,
                                              const Staging& staging = {}) {
  // The sink takes no values, which suits posting cells, as their payload is empty.
  RecordingSink sink(false);
  std::optional<Status> result = cache.offer(bytes(p), cells.open(p), staging, KeyPrefix(bytes(p)), sink);
  if (!result) return std::nullopt;
  EXPECT_TRUE(result->ok());
  return sink.keys();
}

TEST(PostingCache, TheFirstScanFillsAndLaterScansAreServedFromTheList) {
  PostingCache cache;
  SharedCells cells;
  cells.put(index_key(kP, 7), "");
  // An envelope that never expires and has no payload counts as an empty cell, so it does not keep
  // the prefix out of the cache. Key 3 is written after 7 and still comes first in the list.
  cells.put(index_key(kP, 3), enveloped(-1));
  cells.put(index_key(kQ, 1), "");
  const std::vector<std::string> expected{index_key(kP, 3), index_key(kP, 7)};
  EXPECT_EQ(cache.entry_kind(bytes(kP)), Kind::Absent);
  EXPECT_EQ(offer(cache, cells, kP), expected);
  EXPECT_EQ(cache.entry_kind(bytes(kP)), Kind::Postings);
  EXPECT_EQ(cells.opens(), 1);
  EXPECT_EQ(offer(cache, cells, kP), expected);
  EXPECT_EQ(cells.opens(), 1);
  // An empty prefix is cached as an empty list.
  const std::string empty("8I\x00\x00\x00\x09", 6);
  EXPECT_EQ(offer(cache, cells, empty), std::vector<std::string>{});
  EXPECT_EQ(cache.entry_kind(bytes(empty)), Kind::Postings);
}

TEST(PostingCache, ServedListsMergeTheViewsStagingAndSkipExpiredPostings) {
  PostingCache cache;
  SharedCells cells;
  cells.put(index_key(kP, 1), "");
  cells.put(index_key(kP, 2), enveloped(kPast));  // cached with its expiry, never served
  cells.put(index_key(kP, 4), "");
  cells.put(index_key(kP, 6), "");
  ASSERT_EQ(offer(cache, cells, kP), (std::vector<std::string>{index_key(kP, 1), index_key(kP, 4), index_key(kP, 6)}));

  // The staged 3 and 9 are merged in, 5 is skipped as expired and 4 is hidden by the deletion,
  // which leaves 1, 3, 6, 9.
  Staging staging;
  staging.sets[index_key(kP, 3)] = StagedCell{0, {}};
  staging.sets[index_key(kP, 9)] = StagedCell{0, {}};
  staging.sets[index_key(kP, 5)] = StagedCell{kPast, {}};
  staging.deletes.insert(index_key(kP, 4));
  EXPECT_EQ(offer(cache, cells, kP, staging),
            (std::vector<std::string>{index_key(kP, 1), index_key(kP, 3), index_key(kP, 6), index_key(kP, 9)}));
  // Key 4 is back and 3 and 9 are gone: one view's staging is merged on the way out and must not
  // be written into the shared list. The open count of 1 shows that all three scans used a single
  // read.
  EXPECT_EQ(offer(cache, cells, kP), (std::vector<std::string>{index_key(kP, 1), index_key(kP, 4), index_key(kP, 6)}));
  EXPECT_EQ(cells.opens(), 1);
}

// A list holds keys and expiries only, so one cell with a payload, or with a key of other than 14
// bytes, rules out the whole prefix. The short key here has 8 bytes and the long one 15. The
// verdict is remembered, and the second offer declines without opening the store again.
TEST(PostingCache, PrefixesWithOtherCellsAreMarkedNotCacheableAndDeclined) {
  struct Case {
    const char* name;
    std::string key, stored;
  };
  const Case cases[] = {
      {"raw payload", index_key(kP, 5), "x"},
      {"enveloped payload", index_key(kP, 5), enveloped(-1, "x")},
      {"short key", kP + "ab", ""},
      {"long key", index_key(kP, 5) + "z", ""},
  };
  for (const Case& c : cases) {
    PostingCache cache;
    SharedCells cells;
    cells.put(index_key(kP, 1), "");
    cells.put(c.key, c.stored);
    EXPECT_EQ(offer(cache, cells, kP), std::nullopt) << c.name;
    EXPECT_EQ(cache.entry_kind(bytes(kP)), Kind::NotCacheable) << c.name;
    EXPECT_EQ(offer(cache, cells, kP), std::nullopt) << c.name;
    EXPECT_EQ(cells.opens(), 1) << c.name;
  }
}

// The read breaks after one good cell. Nothing has reached the sink by then, so the caller can run
// another scan into it without duplicates. The entry stays `Absent`, not `NotCacheable`, since a
// failed read says nothing about the cells and a later offer may try again.
TEST(PostingCache, AReadErrorWhileFillingDeclinesAndLeavesTheCacheAsItWas) {
  PostingCache cache;
  SharedCells cells;
  cells.put(index_key(kP, 1), "");
  RecordingSink sink(false);
  Staging staging;
  EXPECT_EQ(cache.offer(bytes(kP), cells.open(kP, /*fail_at=*/1), staging, KeyPrefix(bytes(kP)), sink), std::nullopt);
  EXPECT_TRUE(sink.entries.empty());
  EXPECT_EQ(cache.entry_kind(bytes(kP)), Kind::Absent);
}

TEST(PostingCache, AMalformedEnvelopeStopsTheFillAndLeavesTheCacheAsItWas) {
  PostingCache cache;
  SharedCells cells;
  // A lone zero byte announces an envelope and ends before its version.
  cells.put(index_key(kP, 1), std::string("\x00", 1));
  EXPECT_EQ(stop_message([&] { (void)offer(cache, cells, kP); }), "truncated envelope");
  EXPECT_EQ(cache.entry_kind(bytes(kP)), Kind::Absent);
}

// The generation goes 0, 1 inside the first commit, 2 after it, and 4 after the second. Only `kP`
// is named, so the list of `kQ` outlives the commit.
TEST(PostingCache, CommitsAdvanceTheGenerationTwiceAndDropTheEntriesTheyTouch) {
  PostingCache cache;
  SharedCells cells;
  cells.put(index_key(kP, 1), "x");
  cells.put(index_key(kQ, 1), "");
  EXPECT_EQ(offer(cache, cells, kP), std::nullopt);
  EXPECT_EQ(offer(cache, cells, kQ), (std::vector<std::string>{index_key(kQ, 1)}));
  EXPECT_EQ(cache.generation(), 0u);
  {
    PostingCache::CommitScope commit(cache, {kP});
    EXPECT_EQ(cache.generation(), 1u);
    // Rewriting the cell without its payload makes the prefix fit for caching, which helps only
    // because the commit also dropped the old mark.
    cells.put(index_key(kP, 1), "");
  }
  EXPECT_EQ(cache.generation(), 2u);
  EXPECT_EQ(cache.entry_kind(bytes(kP)), Kind::Absent);  // the NotCacheable mark went too
  EXPECT_EQ(cache.entry_kind(bytes(kQ)), Kind::Postings);
  EXPECT_EQ(offer(cache, cells, kP), (std::vector<std::string>{index_key(kP, 1)}));
  { PostingCache::CommitScope commit(cache, {}); }
  // A commit that names no prefix still advances the generation twice, but drops no entry.
  EXPECT_EQ(cache.generation(), 4u);
  EXPECT_EQ(cache.entry_kind(bytes(kP)), Kind::Postings);
}

// In each block the scan is answered correctly, yet the list may predate the commit's writes, so
// keeping it could serve stale keys later.
TEST(PostingCache, AFillOverlappingACommitServesButStoresNothing) {
  SharedCells cells;
  cells.put(index_key(kP, 1), "");
  const std::vector<std::string> one{index_key(kP, 1)};
  {  // Started while a commit was in progress.
    PostingCache cache;
    PostingCache::CommitScope commit(cache, {kP});
    EXPECT_EQ(offer(cache, cells, kP), one);
    EXPECT_EQ(cache.entry_kind(bytes(kP)), Kind::Absent);
  }
  {  // A whole commit ran between the fill's start and its store.
    PostingCache cache;
    RecordingSink sink(false);
    // `offer` calls this after the fill has begun, so the commit starts and ends inside the fill.
    // The generation moves from 0 to 2, even both times, so the fill has to compare the two
    // numbers and not just test for an odd one. `offer` also cannot hold, during this call, a
    // plain mutex that a commit needs.
    OpenStoredCells open = [&, inner = cells.open(kP)] {
      auto read = inner();
      PostingCache::CommitScope commit(cache, {kP});
      return read;
    };
    ASSERT_TRUE(cache.offer(bytes(kP), open, {}, KeyPrefix(bytes(kP)), sink).value().ok());
    EXPECT_EQ(sink.keys(), one);
    EXPECT_EQ(cache.entry_kind(bytes(kP)), Kind::Absent);
    EXPECT_EQ(cache.generation(), 2u);
  }
  {  // A commit began during the fill and was still writing when the fill ended.
    PostingCache cache;
    // The optional lets the commit outlive the callback that starts it. The set is spelled out
    // below because `emplace` cannot deduce a type from a bare braced list.
    std::optional<PostingCache::CommitScope> commit;
    OpenStoredCells open = [&, inner = cells.open(kP)] {
      commit.emplace(cache, std::set<std::string>{kP});
      return inner();
    };
    RecordingSink sink(false);
    ASSERT_TRUE(cache.offer(bytes(kP), open, {}, KeyPrefix(bytes(kP)), sink).value().ok());
    EXPECT_EQ(cache.entry_kind(bytes(kP)), Kind::Absent);
    EXPECT_EQ(cache.generation(), 1u);
    commit.reset();
    EXPECT_EQ(cache.generation(), 2u);
  }
  {  // Two commits at once: the generation is even while both run, and still no fill stores.
    // Two starts bring the generation to 2, and it stays there for the whole fill, so neither its
    // parity nor a comparison reveals the commits; that they are running has to be known
    // separately. Both name `kQ` while the scan is of `kP`: a running commit blocks storing for
    // other prefixes too.
    PostingCache cache;
    PostingCache::CommitScope a(cache, {kQ});
    std::optional<PostingCache::CommitScope> b;
    b.emplace(cache, std::set<std::string>{kQ});
    EXPECT_EQ(cache.generation(), 2u);
    EXPECT_EQ(offer(cache, cells, kP), one);
    EXPECT_EQ(cache.entry_kind(bytes(kP)), Kind::Absent);
    b.reset();
    EXPECT_EQ(cache.generation(), 3u);
  }
}

// The length is checked before the generation moves, so a scope refused for its seven-byte prefix
// leaves no commit half begun, and the count is still 0.
TEST(PostingCache, PrefixesOfOtherLengthsStop) {
  PostingCache cache;
  EXPECT_EQ(stop_message([&] { (void)cache.entry_kind(bytes("8i\x00\x01")); }), "posting prefix of other than 6 bytes");
  EXPECT_EQ(stop_message([&] { PostingCache::CommitScope scope(cache, {"8i0000z"}); }),
            "posting prefix of other than 6 bytes");
  EXPECT_EQ(cache.generation(), 0u);
}

}  // namespace memory_tavek_posting_cache_test
}  // namespace quorvane::memory::tavek
