/*
 * Exercises `scan_merged`, which walks stored cells and a view's staged changes side by side and
 * hands the live ones to a sink in key order. The tests list some stored cells, fill a `Staging`
 * with sets and deletions, scan a prefix and compare what the sink recorded. Together they fix how
 * a key is decided: a staged deletion beats a staged set, a staged set beats the stored cell, and
 * expiry is judged before the matcher is asked.
 */
#include "quorvane/memory/tavek/merged_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/testing/stop_testing.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/tavek/testing/tavek_testing.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_merged_scan_test {

using memory::testing::bytes;
using memory::testing::RecordingSink;
using memory::testing::text;
using testing::enveloped;
using testing::ListedCells;

using Visit = std::tuple<std::string, std::string, int64_t>;
const int64_t kPast = 1;                 // long expired
const int64_t kFuture = INT64_MAX / 2;  // far ahead

// Turns the recorded entries into tuples, which compare and print as a whole in one expectation.
std::vector<Visit> visits(const RecordingSink& sink) {
  std::vector<Visit> out;
  for (const ScanEntry& e : sink.entries) out.emplace_back(text(e.key), text(e.value), e.expires_at);
  return out;
}

// Staged values are kept bare with the expiry beside them, unlike stored ones, which carry an
// expiry inside an envelope. An expiration of 0, the default, means the cell does not expire.
// Staging a key twice keeps the later cell.
void stage(Staging& s, const std::string& key, std::string value, int64_t expiration = 0) {
  s.sets[key] = StagedCell{expiration, bytes(value)};
}

// "pc" is on both sides and appears once, with the staged value and its expiration of -7 passed on
// unchanged. "pe" arrives unwrapped, its expiry taken from the envelope, while a bare stored value
// such as "pa" reports 0. "o" and "q" lie just below and above the prefix and test both ends of
// the staged range.
TEST(MergedScan, InterleavesStagedAndStoredCellsInKeyOrderStagedWinning) {
  ListedCells stored({{"pa", "stored-a"}, {"pc", "stored-c"}, {"pe", enveloped(kFuture, "stored-e")}});
  Staging staging;
  stage(staging, "pb", "staged-b");
  stage(staging, "pc", "staged-c", -7);
  stage(staging, "pf", "staged-f");
  stage(staging, "q", "outside");
  stage(staging, "o", "outside");
  RecordingSink sink;
  ASSERT_TRUE(scan_merged(stored, staging, KeyspaceKind::Items, bytes("p"), KeyPrefix(bytes("p")), sink).ok());
  EXPECT_EQ(visits(sink), (std::vector<Visit>{{"pa", "stored-a", 0},
                                              {"pb", "staged-b", 0},
                                              {"pc", "staged-c", -7},
                                              {"pe", "stored-e", kFuture},
                                              {"pf", "staged-f", 0}}));
}

// "k2" is both staged and deleted, and the deletion wins. A sink made with `false` records empty
// values, so "k3" and "k5" show "" though both cells have contents.
TEST(MergedScan, StagedDeletionsHideStoredAndStagedCells) {
  ListedCells stored({{"k1", "one"}, {"k2", "two"}, {"k3", "three"}});
  Staging staging;
  stage(staging, "k2", "staged over a deletion");
  stage(staging, "k4", "staged then deleted");
  stage(staging, "k5", "kept");
  staging.deletes = {"k1", "k2", "k4"};
  RecordingSink sink(false);
  ASSERT_TRUE(scan_merged(stored, staging, KeyspaceKind::Items, bytes("k"), KeyPrefix(bytes("k")), sink).ok());
  EXPECT_EQ(visits(sink), (std::vector<Visit>{{"k3", "", 0}, {"k5", "", 0}}));
}

// Zero and negative expirations never expire, hence -1 and -3 survive. The staged "a2" is expired
// yet still hides the live stored "a2": the staged cell is chosen first and its expiry judged
// afterwards, so the older value does not show through.
TEST(MergedScan, SkipsExpiredCellsWhateverTheirSource) {
  ListedCells stored({{"a1", enveloped(kPast)}, {"a2", enveloped(kFuture, "v")}, {"a3", enveloped(-1, "w")}});
  Staging staging;
  stage(staging, "a2", "staged but expired", kPast);
  stage(staging, "a4", "expired", kPast);
  stage(staging, "a5", "never", -3);
  RecordingSink sink;
  ASSERT_TRUE(scan_merged(stored, staging, KeyspaceKind::Items, bytes("a"), KeyPrefix(bytes("a")), sink).ok());
  EXPECT_EQ(visits(sink), (std::vector<Visit>{{"a3", "w", -1}, {"a5", "never", -3}}));
}

TEST(MergedScan, TheFirstLiveCellTheMatcherRejectsEndsTheScan) {
  // Pattern "m?x": prefix "m", matches keys of 3 or more bytes with 'x' third.
  MaskedKey matcher(base::Bytes{'m', 0, 'x'});
  // "m5x" would match again but is not reached, since a rejection ends the scan instead of
  // skipping one cell.
  ListedCells stored({{"m1x", "a"}, {"m2y", enveloped(kPast)}, {"m3x", "b"}, {"m4y", "c"}, {"m5x", "d"}});
  Staging staging;
  RecordingSink sink(false);
  ASSERT_TRUE(scan_merged(stored, staging, KeyspaceKind::Items, matcher.prefix(), matcher, sink).ok());
  // The expired m2y is invisible and ends nothing; the live m4y ends the scan.
  EXPECT_EQ(sink.keys(), (std::vector<std::string>{"m1x", "m3x"}));
}

TEST(MergedScan, ErrorsEndTheScanAfterWhatWasVisited) {
  {
    ListedCells stored({{"s1", "a"}, {"s2", "b"}, {"s3", "c"}});
    Staging staging;
    RecordingSink sink;
    // The sink fails on its second visit, and that cell is still recorded, so "s2" is listed and
    // "s3" is not.
    sink.fail_at = 2;
    auto status = scan_merged(stored, staging, KeyspaceKind::Items, bytes("s"), KeyPrefix(bytes("s")), sink);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().to_string(), "Aborted: enough");
    EXPECT_EQ(sink.keys(), (std::vector<std::string>{"s1", "s2"}));
  }
  {
    // The stored side breaks after one cell. The staged "s2" is not visited although it is at
    // hand, because without the next stored key the merge cannot tell which of the two comes
    // first.
    ListedCells stored({{"s1", "a"}, {"s3", "c"}}, /*fail_at=*/1);
    Staging staging;
    stage(staging, "s2", "staged");
    RecordingSink sink;
    auto status = scan_merged(stored, staging, KeyspaceKind::Items, bytes("s"), KeyPrefix(bytes("s")), sink);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().to_string(), "Internal: tavek scan: broken");
    EXPECT_EQ(sink.keys(), (std::vector<std::string>{"s1"}));
  }
}

TEST(MergedScan, AMalformedStoredValueStopsOnlyWhenNothingHidesIt) {
  // A leading zero byte marks an envelope and the next byte is its version, here 7. The length is
  // passed explicitly because the string begins with a zero byte.
  const std::string malformed("\x00\x07", 2);
  {
    ListedCells stored({{"x1", malformed}, {"x2", malformed}, {"x3", "fine"}});
    Staging staging;
    stage(staging, "x1", "staged");
    staging.deletes = {"x2"};
    RecordingSink sink(false);
    ASSERT_TRUE(scan_merged(stored, staging, KeyspaceKind::Items, bytes("x"), KeyPrefix(bytes("x")), sink).ok());
    EXPECT_EQ(sink.keys(), (std::vector<std::string>{"x1", "x3"}));
  }
  {
    // The bad cell is decoded only when the scan reaches it, so "x1" has already gone to the sink
    // when the stop comes.
    ListedCells stored({{"x1", "fine"}, {"x2", malformed}});
    Staging staging;
    RecordingSink sink(false);
    EXPECT_EQ(stop_message([&] { (void)scan_merged(stored, staging, KeyspaceKind::Items, bytes("x"), KeyPrefix(bytes("x")), sink); }),
              "unknown envelope version: 7");
    EXPECT_EQ(sink.keys(), (std::vector<std::string>{"x1"}));
  }
}

// A range's upper end is often found by raising the prefix's last byte, but FF bytes cannot be
// raised, so here the staged range has to run to the end of the map. The two keys before it, FE FF
// and a lone FF, must stay out.
TEST(MergedScan, APrefixOfFfBytesTakesEveryStagedKeyBeginningWithIt) {
  ListedCells stored({});
  Staging staging;
  stage(staging, "\xfe\xff", "below");
  stage(staging, "\xff", "shorter");
  stage(staging, "\xff\xff", "a");
  stage(staging, std::string("\xff\xff\x00", 3), "b");
  stage(staging, "\xff\xff\xff\xff", "c");
  RecordingSink sink(false);
  ASSERT_TRUE(scan_merged(stored, staging, KeyspaceKind::Items, bytes("\xff\xff"), KeyPrefix(bytes("\xff\xff")), sink).ok());
  EXPECT_EQ(sink.keys(), (std::vector<std::string>{"\xff\xff", std::string("\xff\xff\x00", 3), "\xff\xff\xff\xff"}));
}

// One `Staging` holds the sets of both keyspaces, so a scan has to sort them out by the shape of
// the key. The 14-byte index cell falls between "8" and "8mA" under the prefix "8", yet the items
// scan passes over it without ending. The one-byte "8" is too short to name a band and counts as
// an item.
TEST(MergedScan, StagedSetsOfTheOtherKeyspaceArePassedOver) {
  const std::string index_cell = std::string("8i\x00\x00\x00\x01", 6) + std::string(8, '\x02');
  ListedCells stored(std::vector<std::pair<std::string, std::string>>{{"8mA", "stored item"}});
  Staging staging;
  stage(staging, index_cell, "");
  stage(staging, "8", "one byte");
  stage(staging, "8mB", "staged item");
  RecordingSink sink(false);
  ASSERT_TRUE(scan_merged(stored, staging, KeyspaceKind::Items, bytes("8"), KeyPrefix(bytes("8")), sink).ok());
  EXPECT_EQ(sink.keys(), (std::vector<std::string>{"8", "8mA", "8mB"}));
  ListedCells none({});
  RecordingSink index_sink(false);
  ASSERT_TRUE(scan_merged(none, staging, KeyspaceKind::Index, bytes("8i"), KeyPrefix(bytes("8i")), index_sink).ok());
  EXPECT_EQ(index_sink.keys(), std::vector<std::string>{index_cell});
}

}  // namespace memory_tavek_merged_scan_test
}  // namespace quorvane::memory::tavek
