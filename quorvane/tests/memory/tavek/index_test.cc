/*
 * Checks how index entries turn into keys and how those keys are read back. The plain tests hand
 * `impress` a recording view and compare the exact key, value and expiry staged there, or the
 * message of a refusal or stop. The fixture tests commit cells to an in-memory substrate first and
 * then scan them by position through a read view. Both depend on the same key layout: six bytes
 * that name model, band, realm and position, then eight bytes mixed from the two ids, so one
 * position's cells lie side by side.
 */
#include "quorvane/memory/tavek/index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/stop_testing.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_index_test {

using hv::Model;
using memory::testing::text;

// Records the sets it is asked for; refuses them all when `refuse`.
class SetRecorder final : public MutableSubstrateView {
 public:
  struct Set {
    std::string key, value;
    int64_t expires_at;
  };
  // With no default time to live here, an expiry that the tests see recorded can only have come
  // from the index itself.
  std::optional<int32_t> ttl() const override { return std::nullopt; }
  bool key_exists(base::ByteView) const override { return false; }
  Result<std::optional<base::Bytes>> get(base::ByteView) const override { return std::optional<base::Bytes>(); }
  Status scan_prefix(const KeyMatcher&, ScanSink&) const override { return {}; }
  Model model() const override { return Model::MODEL_64K_8BIT; }
  const SubstrateIndex* index() const override { return nullptr; }
  // The refusal comes before the recording, so a refused set leaves `sets` as it was. Key and
  // value are kept as strings of the recorder's own, since the views passed in own no bytes.
  Status set(base::ByteView key, base::ByteView value, int64_t expires_at) override {
    if (refuse) return hv::HvError::failed_precondition("view not mutable");
    sets.push_back({text(key), text(value), expires_at});
    return {};
  }
  Status del(const KeyMatcher&) override { return {}; }
  Status commit() override { return {}; }

  std::vector<Set> sets;
  bool refuse = false;
};

// Only the high 32 bits of each id reach the key, and their 16-bit halves alternate. 0xAABBCCDD
// and 0x11223344 become AABB 1122 CCDD 3344, while the low words 1 and 2 are dropped. Before them
// stand the model byte '8', the band byte 'I', a zero, realm 3 and the two-byte position 0102.
TEST(TavekIndex, ImpressStagesTheIndexCellWithAnEmptyValue) {
  const TavekIndex index({}, Model::MODEL_64K_8BIT, 3);
  SetRecorder view;
  ASSERT_TRUE(index.impress(view, IndexBand::Semantic, 0x0102, 0xAABBCCDD00000001, 0x1122334400000002).ok());
  ASSERT_EQ(view.sets.size(), 1u);
  EXPECT_EQ(view.sets[0].key, std::string("8I\x00\x03\x01\x02\xAA\xBB\x11\x22\xCC\xDD\x33\x44", 14));
  EXPECT_EQ(view.sets[0].value, "");
  EXPECT_EQ(view.sets[0].expires_at, 0);  // the view's default time to live may then apply

  // This model's position takes three bytes, so realm 255 sits directly before FFFFFF with no zero
  // between. Ids 1 and 2 have empty high words, which leaves the last eight bytes zero.
  const TavekIndex model3({}, Model::MODEL_16M_12BIT, 255);
  ASSERT_TRUE(model3.impress(view, IndexBand::Id, 0xFFFFFF, 1, 2).ok());
  EXPECT_EQ(view.sets[1].key, std::string("Ci\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00\x00\x00", 14));
}

// The duration is seconds and nanoseconds, the expiry microseconds: 30 s and 500,000 ns give
// 30,000,000 + 500 = 30,000,500. The clock is read before and after the call because the moment
// `impress` reads it is unknown, so the expiry can only be held between two bounds.
TEST(TavekIndex, ImpressWithATimeToLiveStagesAnExpiryThatFarAhead) {
  const TavekIndex index({30, 500'000}, Model::MODEL_64K_8BIT, 0);
  SetRecorder view;
  const int64_t before = now_micros();
  ASSERT_TRUE(index.impress(view, IndexBand::Id, 1, 0, 0).ok());
  const int64_t after = now_micros();
  ASSERT_EQ(view.sets.size(), 1u);
  EXPECT_GE(view.sets[0].expires_at, before + 30'000'500);
  EXPECT_LE(view.sets[0].expires_at, after + 30'000'500);
  EXPECT_EQ(index.ttl(), (TtlDuration{30, 500'000}));
}

TEST(TavekIndex, ImpressPassesTheViewsErrorAndTheKeyLayersStops) {
  const TavekIndex index({}, Model::MODEL_64K_8BIT, 0);
  SetRecorder view;
  view.refuse = true;
  auto refused = index.impress(view, IndexBand::Id, 1, 0, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "FailedPrecondition: view not mutable");
  view.refuse = false;
  // 1 << 16 is 65536, one past the largest position that fits in 16 bits. The key is built before
  // anything is staged, which is why the stops here and below leave `sets` empty.
  EXPECT_EQ(stop_message([&] { (void)index.impress(view, IndexBand::Id, 1 << 16, 0, 0); }),
            "IndexCompactEntryKey slot 65536 exceeds 16-bit max for Model64k8bit");
  const TavekIndex model4({}, Model::MODEL_256M_14BIT, 0);
  EXPECT_EQ(stop_message([&] { (void)model4.impress(view, IndexBand::Id, 1, 0, 0); }),
            "IndexCompactEntryKey: unsupported model Model256m14bit / kind Id");
  EXPECT_TRUE(view.sets.empty());
}

// Cells of three chunks at positions 5 and 6 of the id band, and one at 5 of the semantic band.
class TavekIndexScans : public ::testing::Test {
 protected:
  // The ids go in as 3, 1, 2, so an ordered scan cannot merely be repeating the order of writing.
  // They are shifted into the high word because the low word never reaches the key. The commit
  // comes last so that the read views opened by the tests find the cells.
  void SetUp() override {
    auto view = memory::testing::write_view(store_);
    for (uint64_t id : {3, 1, 2}) ASSERT_TRUE(index_.impress(*view, IndexBand::Id, 5, id << 32, id << 32).ok());
    ASSERT_TRUE(index_.impress(*view, IndexBand::Id, 6, 9ull << 32, 0).ok());
    ASSERT_TRUE(index_.impress(*view, IndexBand::Semantic, 5, 4ull << 32, 0).ok());
    ASSERT_TRUE(view->commit().ok());
  }
  InMemorySubstrate store_{Model::MODEL_64K_8BIT, 0, 0};
  TavekIndex index_{{}, Model::MODEL_64K_8BIT, 0};
};

TEST_F(TavekIndexScans, ScanPostingHandsOverTheKeysUnderOnePrefixInOrder) {
  auto view = memory::testing::read_view(store_);
  std::vector<std::string> keys;
  ASSERT_TRUE(index_.scan_posting(*view, IndexBand::Id, 5, [&](base::ByteView key) -> Status {
    keys.push_back(text(key));
    return {};
  }).ok());
  ASSERT_EQ(keys.size(), 3u);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].substr(0, 6), std::string("8i\x00\x00\x00\x05", 6));
    EXPECT_EQ(keys[i].size(), 14u);
    // Ids i in both high words interleave to the number (i << 16) | i.
    EXPECT_EQ(base::load_be64(base::as_bytes(keys[i]).data() + 6), (i + 1) << 16 | (i + 1));
  }
}

TEST_F(TavekIndexScans, ScanPostingsWalksPositionsInListOrderAndStopsAtTheFirstError) {
  auto view = memory::testing::read_view(store_);
  std::vector<uint32_t> positions_seen;
  int calls = 0;
  // An array cannot have length zero, so the empty list is a span of length 0 over one unused
  // element.
  const uint32_t none[] = {0};
  ASSERT_TRUE(index_.scan_postings(*view, IndexBand::Id, std::span<const uint32_t>(none, 0), [&](base::ByteView) -> Status {
    ++calls;
    return {};
  }).ok());
  EXPECT_EQ(calls, 0);

  // Position 7 has no cells and must neither fail nor end the walk. The result is one key from 6,
  // then three from 5, in the order of the list and not of the keys.
  const uint32_t positions[] = {6, 7, 5};
  std::vector<std::string> keys;
  ASSERT_TRUE(index_.scan_postings(*view, IndexBand::Id, positions, [&](base::ByteView key) -> Status {
    keys.push_back(text(key).substr(0, 6));
    return {};
  }).ok());
  EXPECT_EQ(keys, (std::vector<std::string>{std::string("8i\x00\x00\x00\x06", 6), std::string("8i\x00\x00\x00\x05", 6),
                                            std::string("8i\x00\x00\x00\x05", 6), std::string("8i\x00\x00\x00\x05", 6)}));

  // Position 5 holds three cells and 6 holds one, so a single call shows that the error ended both
  // the scan of 5 and the walk on to 6.
  const uint32_t failing[] = {5, 6};
  calls = 0;
  auto status = index_.scan_postings(*view, IndexBand::Id, failing, [&](base::ByteView) -> Status {
    ++calls;
    return hv::HvError(hv::StatusCode::Aborted, "stop here");
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "Aborted: stop here");
  EXPECT_EQ(calls, 1);
}

// `flush` takes no view, and the index still reports the duration, model and realm it was built
// with afterwards.
TEST(TavekIndex, FlushSucceedsAndChangesNothing) {
  const TavekIndex index({7, 0}, Model::MODEL_1M_10BIT, 12);
  EXPECT_TRUE(index.flush().ok());
  EXPECT_EQ(index.ttl(), (TtlDuration{7, 0}));
  EXPECT_EQ(index.model(), Model::MODEL_1M_10BIT);
  EXPECT_EQ(index.realm(), 12);
}

}  // namespace memory_tavek_index_test
}  // namespace quorvane::memory::tavek
