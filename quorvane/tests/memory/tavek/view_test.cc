/*
 * Checks what a store view reads and writes against a store over a faultable file system. Most
 * tests take a mutable view from `store.writer()`, stage sets and deletions, compare point reads
 * and scans with the staging laid over the store, then commit and inspect the stored bytes through
 * `TestStore::raw`. `put_raw` goes the other way and plants cells that no commit announced, which
 * is how the tests tell a scan of the engine from one served by the posting cache. Views of one
 * store share its keyspaces, posting cache and generation, while staging belongs to one view until
 * it commits. Later tests reach the same cells through the index and through compaction.
 */
#include "quorvane/memory/tavek/view.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "quorvane/memory/expiry.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/tavek/testing/store_testing.h"
#include "quorvane/memory/tavek/testing/tavek_testing.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_view_test {

using base::fs::FsOp;
using memory::testing::bytes;
using memory::testing::RecordingSink;
using memory::testing::scan_keys;
using memory::testing::text;
using testing::enveloped;
using testing::index_key;
using testing::TestStore;

using Visit = std::tuple<std::string, std::string, int64_t>;
// Expirations are microseconds on the `now_micros` clock. This is the smallest value that can
// count as expired: 0 means a cell without expiration, and negative values are kept as given and
// never expire.
const int64_t kPast = 1;                // long expired
// Equals 0x3fffffffffffffff, so in a stored envelope its eight bytes are 3f followed by seven ff,
// which the commit test spells out.
const int64_t kFuture = INT64_MAX / 2;  // far ahead
// A posting prefix is six bytes: two for the band and four for the position, high byte first, here
// position 1. The length must be passed because the literal holds zero bytes; without it the
// string would end after "8i".
const std::string kP1("8i\x00\x00\x00\x01", 6);
const std::string kP2("8i\x00\x00\x00\x02", 6);
// The pod seed whose index cells (with domain id 0) carry the id `id` < 65536.
uint64_t pod_of(uint64_t id) { return id << 32; }

// Flattens a scan into tuples that compare in one `EXPECT_EQ`, so a mismatch in order, value or
// expiration fails alike. With `values` false the sink asks for no values and the middle field
// stays empty. A failed scan is reported but still returns the visits made before it.
std::vector<Visit> scan(const SubstrateView& view, const KeyMatcher& matcher, bool values = true) {
  RecordingSink sink(values);
  const Status status = view.scan_prefix(matcher, sink);
  EXPECT_TRUE(status.ok()) << status.error().to_string();
  std::vector<Visit> out;
  for (const ScanEntry& e : sink.entries) out.emplace_back(text(e.key), text(e.value), e.expires_at);
  return out;
}
std::vector<Visit> scan(const SubstrateView& view, std::string_view prefix) {
  return scan(view, KeyPrefix(bytes(prefix)));
}

// An empty stored value comes back as "" and an absent key as nullopt, so the two stay distinct. A
// read error also gives nullopt, but it has already failed the test by then.
std::optional<std::string> get(const SubstrateView& view, std::string_view key) {
  auto got = view.get(base::as_bytes(key));
  EXPECT_TRUE(got.ok()) << got.error().to_string();
  if (!got.ok() || !*got) return std::nullopt;
  return text(**got);
}

// `ASSERT_TRUE` returns only from this helper, so after a refused set the test is marked failed
// but its body goes on. Tests that need the status itself call `view.set` directly.
void set(MutableSubstrateView& view, std::string_view key, std::string_view value, int64_t expiration = 0) {
  ASSERT_TRUE(view.set(base::as_bytes(key), base::as_bytes(value), expiration).ok());
}

// An exact-key matcher that rejects every key it is asked about.
class ExactKeyRejectingAll final : public KeyMatcher {
 public:
  explicit ExactKeyRejectingAll(std::string key) : key_(bytes(key)) {}
  base::ByteView seek_key() const override { return key_; }
  // Saying no to everything is the point: if the view consulted this during an exact-key scan,
  // nothing would be visited. A visit therefore shows that the key came from `exact_key()` alone.
  bool matches(base::ByteView) const override { return false; }
  bool stops_at_mismatch() const override { return true; }
  base::ByteView prefix() const override { return key_; }
  std::optional<base::ByteView> exact_key() const override { return base::ByteView(key_); }

 private:
  base::Bytes key_;
};

TEST(RouteKeyspace, IndexCellKeysGoToIndexAndEveryOtherKeyToItems) {
  // The first two bytes settle the route in these cases: twelve more bytes after "8i" change
  // nothing, and a key shorter than two bytes goes to items. Case and letter both count: "Ai" is
  // an index key, while "ai" and "Bi" are not.
  const std::vector<std::pair<std::string, KeyspaceKind>> cases = {
      {"8I", KeyspaceKind::Index},     {"Ai", KeyspaceKind::Index},   {"Ci\x00\xff", KeyspaceKind::Index},
      {"8i" + std::string(12, 'z'), KeyspaceKind::Index},            {"8m", KeyspaceKind::Items},
      {"Bi", KeyspaceKind::Items},     {"8j", KeyspaceKind::Items},   {"8", KeyspaceKind::Items},
      {"", KeyspaceKind::Items},       {"IN", KeyspaceKind::Items},   {"ai", KeyspaceKind::Items},
  };
  for (const auto& [key, kind] : cases) EXPECT_EQ(route_keyspace(base::as_bytes(key)), kind) << key;
  EXPECT_STREQ(keyspace_name(KeyspaceKind::Items), "items");
  EXPECT_STREQ(keyspace_name(KeyspaceKind::Index), "index");
}

class TavekViewTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with its own store, an
  // empty cache and generation 0. Assertions on exact generations and cache entry kinds rely on
  // that.
  TestStore store;
};

TEST_F(TavekViewTest, CellsGoToTheKeyspaceTheirKeyRoutesTo) {
  auto view = store.writer();
  set(*view, "8mA", "item");
  set(*view, index_key(kP1, 7), "");
  set(*view, "8", "short");
  ASSERT_TRUE(view->commit().ok());
  // `raw` looks into one named keyspace and returns the bytes as stored, with no routing, envelope
  // decoding or expiry check. That is what lets the two nullopt checks below show that a cell went
  // to one keyspace and not to both.
  EXPECT_EQ(TestStore::raw(store.items, "8mA"), "item");
  EXPECT_EQ(TestStore::raw(store.items, "8"), "short");
  EXPECT_EQ(TestStore::raw(store.index_cells, index_key(kP1, 7)), "");
  EXPECT_EQ(TestStore::raw(store.items, index_key(kP1, 7)), std::nullopt);
  EXPECT_EQ(TestStore::raw(store.index_cells, "8mA"), std::nullopt);
  auto reader = store.reader();
  EXPECT_EQ(get(*reader, "8mA"), "item");
  EXPECT_EQ(get(*reader, index_key(kP1, 7)), "");
  EXPECT_TRUE(reader->key_exists(base::as_bytes(index_key(kP1, 7))));
}

TEST_F(TavekViewTest, StagedSetsAreReadBeforeTheStoreAndExpiredOnesReadAsAbsent) {
  store.put_raw(store.items, "8mA", "stored-a");
  store.put_raw(store.items, "8mB", "stored-b");
  auto view = store.writer();
  set(*view, "8mA", "staged-a");
  set(*view, "8mB", "staged-b", kPast);
  set(*view, "8mC", "staged-c", kFuture);
  set(*view, "8mD", "staged-d", -5);
  // 8mB is the telling case: its staged set has expired, yet the read does not fall back to
  // "stored-b". A staged set shadows the stored cell whether or not it is itself live. 8mD stays
  // readable because a negative expiration is never due.
  const std::vector<std::tuple<std::string, std::optional<std::string>>> cases = {
      {"8mA", "staged-a"}, {"8mB", std::nullopt}, {"8mC", "staged-c"}, {"8mD", "staged-d"}, {"8mE", std::nullopt}};
  for (const auto& [key, value] : cases) {
    EXPECT_EQ(get(*view, key), value) << key;
    EXPECT_EQ(view->key_exists(base::as_bytes(key)), value.has_value()) << key;
  }
  // Staging is the view's own.
  auto reader = store.reader();
  EXPECT_EQ(get(*reader, "8mA"), "stored-a");
  EXPECT_EQ(get(*reader, "8mB"), "stored-b");
  EXPECT_EQ(get(*reader, "8mC"), std::nullopt);
}

TEST_F(TavekViewTest, AStagedDeletionHidesTheKeyEvenFromALaterStagedSet) {
  // The stored cell is needed for the deletion below to stage anything, because `del` stages only
  // keys that read as live at that moment.
  store.put_raw(store.items, "8mA", "stored");
  auto view = store.writer();
  ASSERT_TRUE(view->del(ExactKey(bytes("8mA"))).ok());
  set(*view, "8mA", "deleted then set");
  set(*view, "8mB", "set then deleted");
  ASSERT_TRUE(view->del(ExactKey(bytes("8mB"))).ok());
  set(*view, "8mC", "kept");
  for (const char* key : {"8mA", "8mB"}) {
    EXPECT_EQ(get(*view, key), std::nullopt) << key;
    EXPECT_FALSE(view->key_exists(base::as_bytes(std::string_view(key)))) << key;
    EXPECT_EQ(scan(*view, ExactKey(bytes(key))), std::vector<Visit>{}) << key;
  }
  EXPECT_EQ(scan(*view, "8m"), (std::vector<Visit>{{"8mC", "kept", 0}}));

  // A commit writes its sets first and its deletions after them. So the set of 8mA, though staged
  // after the deletion, is covered by the tombstone, and the store ends up as the view already
  // read it.
  ASSERT_TRUE(view->commit().ok());
  auto reader = store.reader();
  EXPECT_EQ(scan(*reader, "8m"), (std::vector<Visit>{{"8mC", "kept", 0}}));
  EXPECT_EQ(TestStore::raw(store.items, "8mA"), std::nullopt);
  EXPECT_EQ(TestStore::raw(store.items, "8mB"), std::nullopt);
}

TEST_F(TavekViewTest, AOneBytePrefixScansItemsOnlyStagedCellsIncluded) {
  store.put_raw(store.items, "8mX", "item");
  store.put_raw(store.index_cells, index_key(kP1, 7), "");
  auto view = store.writer();
  set(*view, index_key(kP1, 9), "");
  set(*view, "8mY", "staged item");
  set(*view, "8", "one byte");
  // The prefix itself is routed: a single byte goes to items, so index cells beginning with "8"
  // stay out, whether stored or staged. The staged key "8" equals the whole prefix, still matches,
  // and sorts first.
  EXPECT_EQ(scan(*view, "8"), (std::vector<Visit>{{"8", "one byte", 0}, {"8mX", "item", 0}, {"8mY", "staged item", 0}}));
  EXPECT_EQ(scan(*view, "8i"), (std::vector<Visit>{{index_key(kP1, 7), "", 0}, {index_key(kP1, 9), "", 0}}));
  // A full six-byte prefix is the kind the posting cache keeps entries for. It must give the same
  // cells, the staged one included, as the shorter "8i" above.
  EXPECT_EQ(scan(*view, kP1), (std::vector<Visit>{{index_key(kP1, 7), "", 0}, {index_key(kP1, 9), "", 0}}));
}

TEST_F(TavekViewTest, AnExactKeyScanIsAPointReadThatNeverAsksTheMatcher) {
  store.put_raw(store.items, "8mS", enveloped(kFuture, "stored"));
  store.put_raw(store.items, "8mE", enveloped(kPast, "expired"));
  store.put_raw(store.items, "8mH", "hidden");
  auto view = store.writer();
  set(*view, "8mT", "staged", -2);
  set(*view, "8mU", "staged expired", kPast);
  ASSERT_TRUE(view->del(ExactKey(bytes("8mH"))).ok());
  // One key for each state a point read can meet: live in the store, live in the staging, expired
  // in the store, expired in the staging, hidden by a staged deletion, and absent. Only the first
  // two produce a visit, and it carries the cell's own expiration.
  const std::vector<std::pair<std::string, std::vector<Visit>>> cases = {
      {"8mS", {{"8mS", "stored", kFuture}}},
      {"8mT", {{"8mT", "staged", -2}}},
      {"8mE", {}},
      {"8mU", {}},
      {"8mH", {}},
      {"8mZ", {}},
  };
  for (const auto& [key, visits] : cases) {
    EXPECT_EQ(scan(*view, ExactKeyRejectingAll(key)), visits) << key;
    std::vector<Visit> keys_only = visits;
    // A scan without values still reports key and expiration, so only the value field is blanked
    // in the expected visits.
    for (Visit& v : keys_only) std::get<1>(v).clear();
    EXPECT_EQ(scan(*view, ExactKeyRejectingAll(key), false), keys_only) << key;
  }
}

TEST_F(TavekViewTest, APrefixScanInterleavesStagedAndStoredCellsTheStagedWinning) {
  store.put_raw(store.items, "pa", "stored-a");
  store.put_raw(store.items, "pc", enveloped(kFuture, "stored-c"));
  store.put_raw(store.items, "pe", enveloped(kPast, "stored-e"));
  store.put_raw(store.items, "pg", "stored-g");
  // Flushing here puts the cells so far into a table, while "pf" and "q", written afterwards, stay
  // in memory. The scan then has to merge both of the engine's sources as well as the staging.
  TestStore::flush(store.items);
  store.put_raw(store.items, "pf", "stored-f");
  store.put_raw(store.items, "q", "outside");
  auto view = store.writer();
  set(*view, "pb", "staged-b");
  set(*view, "pc", "staged-c", -7);
  set(*view, "pd", "staged-d", kPast);
  set(*view, "pe", "staged-e");
  set(*view, "pg", "staged-g", kPast);
  set(*view, "o", "outside");
  // The staged cell decides wherever both exist. "pe" is expired in the store but live as staged,
  // so it shows; "pg" is live in the store but staged as expired, so neither version shows. "pc"
  // takes its value and its expiration of -7 from the staging, not the stored kFuture.
  EXPECT_EQ(scan(*view, "p"), (std::vector<Visit>{{"pa", "stored-a", 0},
                                                  {"pb", "staged-b", 0},
                                                  {"pc", "staged-c", -7},
                                                  {"pe", "staged-e", 0},
                                                  {"pf", "stored-f", 0}}));
  // A masked key ends the scan at the first live cell it rejects.
  EXPECT_EQ(scan(*view, MaskedKey(base::Bytes{'p', 0})), (std::vector<Visit>{{"pa", "stored-a", 0},
                                                                            {"pb", "staged-b", 0},
                                                                            {"pc", "staged-c", -7},
                                                                            {"pe", "staged-e", 0},
                                                                            {"pf", "stored-f", 0}}));
  // A zero byte in the mask accepts any byte, which is why {'p', 0} took all five live cells. With
  // 'a' in that place only "pa" fits, and the scan is over before the cells behind it.
  EXPECT_EQ(scan(*view, MaskedKey(base::Bytes{'p', 'a'})), (std::vector<Visit>{{"pa", "stored-a", 0}}));
}

// A prefix made only of ff bytes has no successor of the same length, so an upper bound cannot be
// formed by raising its last byte. A scan that tried would lose cells such as ff ff ff ff 01. The
// two ff fe keys sort just below the range and must stay out.
TEST_F(TavekViewTest, APrefixOfFfBytesTakesEveryKeyBeginningWithIt) {
  store.put_raw(store.items, "\xff\xff\x05", "stored");
  store.put_raw(store.items, "\xff\xfe", "below");
  auto view = store.writer();
  set(*view, "\xff\xff", "staged-1");
  set(*view, "\xff\xff\xff\xff\x01", "staged-2");
  set(*view, "\xff\xfe\xff", "below");
  EXPECT_EQ(scan(*view, "\xff\xff"), (std::vector<Visit>{{"\xff\xff", "staged-1", 0},
                                                         {"\xff\xff\x05", "stored", 0},
                                                         {"\xff\xff\xff\xff\x01", "staged-2", 0}}));
}

TEST_F(TavekViewTest, EmptyStartBytesFailBeforeAnythingIsVisitedOrStaged) {
  store.put_raw(store.items, "8mA", "a");
  auto view = store.writer();
  set(*view, "8mB", "b");
  std::vector<std::unique_ptr<KeyMatcher>> matchers;
  matchers.push_back(std::make_unique<KeyPrefix>(base::Bytes{}));
  // The fixed byte 'm' does not help here: the mask opens with a wildcard, so the matcher has no
  // leading bytes to start a scan from. It is refused just like a matcher with no bytes at all.
  matchers.push_back(std::make_unique<MaskedKey>(base::Bytes{0, 'm'}));
  matchers.push_back(std::make_unique<ExactKey>(base::Bytes{}));
  for (const auto& matcher : matchers) {
    RecordingSink sink;
    const Status scanned = view->scan_prefix(*matcher, sink);
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.error().to_string(), "FailedPrecondition: empty prefix not supported");
    EXPECT_TRUE(sink.entries.empty());
    const Status deleted = view->del(*matcher);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().to_string(), "FailedPrecondition: empty prefix not supported");
    // `del` finds its keys by scanning, so it is refused for the same reason as the scan and
    // leaves no deletion behind, even though the staged 8mB was there to be found.
    EXPECT_TRUE(view->staging().deletes.empty());
  }
}

TEST_F(TavekViewTest, ASinkErrorEndsTheScanAfterTheVisitsBeforeIt) {
  for (const char* key : {"8m1", "8m2", "8m3"}) store.put_raw(store.items, key, "v");
  auto view = store.reader();
  RecordingSink sink;
  // The sink records an entry before it fails on it, so the second key still appears in `keys()`.
  // The third never does, because the scan hands back the sink's own error at once and unchanged.
  sink.fail_at = 2;
  const Status status = view->scan_prefix(KeyPrefix(bytes("8m")), sink);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "Aborted: enough");
  EXPECT_EQ(sink.keys(), (std::vector<std::string>{"8m1", "8m2"}));
}

TEST_F(TavekViewTest, EngineReadErrorsAreRecordsAndKeyExistsLogsThemAndSaysFalse) {
  store.put_raw(store.items, "8mA", "stored");
  // The cell has to leave memory for this test to work: only a read that goes to the table file
  // calls the file system, where the fault set next makes it fail.
  TestStore::flush(store.items);
  store.fs.fail_always(FsOp::Read, EIO);
  auto view = store.reader();

  auto got = view->get(bytes("8mA"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, hv::StatusCode::Internal);
  const std::string engine =
      "TavekError: Storage(Io(Os { op: \"pread\", path: \"/db/keyspaces/1/tables/0\", code: 5, message: "
      "\"Input/output error\" }))";
  // The words before the engine's text tell which path failed: "tavek get" for a point read,
  // "tavek scan point get" for an exact-key scan, "tavek scan" for a range. The checks below
  // depend on these staying distinct.
  EXPECT_EQ(got.error().message, "tavek get: " + engine);

  RecordingSink sink;
  Status point = view->scan_prefix(ExactKey(bytes("8mA")), sink);
  ASSERT_FALSE(point.ok());
  EXPECT_EQ(point.error().to_string(), "Internal: tavek scan point get: " + engine);
  Status range = view->scan_prefix(KeyPrefix(bytes("8m")), sink);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().to_string(), "Internal: tavek scan: " + engine);
  Status items = view->scan_items(KeyPrefix(bytes("8m")), sink);
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().to_string(), "Internal: tavek scan: " + engine);
  EXPECT_TRUE(sink.entries.empty());
  Status at_once = view->read_at_once([](ReadCell get) -> Status {
    QV_TRY_VOID(get(bytes("8mA")));
    return {};
  });
  ASSERT_FALSE(at_once.ok());
  EXPECT_EQ(at_once.error().to_string(), "Internal: tavek get: " + engine);

  CaptureEvents events;
  // `key_exists` returns a plain bool and has no way to pass an error on. Its false can mean
  // absent or unreadable, and the logged event is the only sign of the second.
  EXPECT_FALSE(view->key_exists(bytes("8mA")));
  // A view takes the store's span when it is opened. The older view logs without path and realm,
  // and only the reader opened after this line logs with them.
  store.span = StoreSpan::open("/db", 0);
  EXPECT_FALSE(store.reader()->key_exists(bytes("8mA")));
  EXPECT_EQ(events.of("quorvane::memory::tavek::view"),
            (std::vector<std::string>{"ERROR tavek key_exists error err=" + engine,
                                      "ERROR tavek{path=/db realm=0}: tavek key_exists error err=" + engine}));
  store.fs.clear_faults();
}

TEST_F(TavekViewTest, AMalformedStoredEnvelopeStopsTheReadThatMeetsIt) {
  // A leading 0x00 marks an envelope, the next byte is its version, and eight bytes of expiration
  // follow. The first value ends before the version, the second names version 7 instead of 'Q',
  // and the third has 5 of the 10 bytes needed. These end in a stop, not in an error status.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"8mA", std::string("\x00", 1), "truncated envelope"},
      {"8nB", std::string("\x00\x07", 2) + std::string(8, '\0'), "unknown envelope version: 7"},
      {"8oC", std::string("\x00Q", 2) + "abc", "truncated envelope: 5 bytes"},
  };
  auto view = store.reader();
  for (const auto& [key, stored, message] : cases) {
    store.put_raw(store.items, key, stored);
    EXPECT_EQ(stop_message([&] { (void)view->get(bytes(key)); }), message) << key;
    EXPECT_EQ(stop_message([&] { (void)view->key_exists(bytes(key)); }), message) << key;
    RecordingSink sink;
    EXPECT_EQ(stop_message([&] { (void)view->scan_prefix(ExactKey(bytes(key)), sink); }), message) << key;
    // Each case has its own first two bytes, so this range meets only its own malformed cell and
    // not those left by earlier rounds of the loop.
    EXPECT_EQ(stop_message([&] { (void)view->scan_prefix(KeyPrefix(bytes(key.substr(0, 2))), sink); }), message) << key;
  }
}

TEST_F(TavekViewTest, ScansSeeTheStoreAsOfTheirSnapshot) {
  store.put_raw(store.items, "8m1", "one");
  store.put_raw(store.items, "8m3", "three");
  auto view = store.reader();
  // Commits two cells inside the range while the scan is between its first and second visit.
  class CommittingSink final : public ScanSink {
   public:
    explicit CommittingSink(TestStore& store) : store_(store) {}
    bool wants_values() const override { return false; }
    Status visit(ScanEntry entry) override {
      keys.push_back(text(entry.key));
      // Committing from inside a visit also shows that a running scan holds nothing a commit of
      // another view has to wait for; otherwise this would hang.
      if (keys.size() == 1) {
        auto writer = store_.writer();
        EXPECT_TRUE(writer->set(bytes("8m2"), bytes("two"), 0).ok());
        EXPECT_TRUE(writer->set(bytes("8m4"), bytes("four"), 0).ok());
        EXPECT_TRUE(writer->del(ExactKey(bytes("8m3"))).ok());
        EXPECT_TRUE(writer->commit().ok());
      }
      return {};
    }
    std::vector<std::string> keys;

   private:
    TestStore& store_;
  } sink(store);
  ASSERT_TRUE(view->scan_prefix(KeyPrefix(bytes("8m")), sink).ok());
  // 8m2 lies ahead of the scan's position when it is committed and still does not appear, and 8m3
  // appears although it has just been deleted. The scan keeps to the state it started from; the
  // next scan by the same view sees all three changes.
  EXPECT_EQ(sink.keys, (std::vector<std::string>{"8m1", "8m3"}));
  EXPECT_EQ(scan_keys(*view, "8m"), (std::vector<std::string>{"8m1", "8m2", "8m4"}));
  // Point reads see the newest data.
  EXPECT_EQ(get(*view, "8m4"), "four");
}

// Item reads (quorvane/memory/item_cells.h) see one state of the store, and the view's staging but
// the cells of the short items it keeps apart: those read as committed, and staged_item answers
// the addresses themselves. Reads that two commits met run again, at a snapshot. A raw write of
// one of an item's cells after it ends keeping that item apart; one of another cell does not.
TEST_F(TavekViewTest, ItemReadsSeeOneStateAndTheStagingButTheCellsOfShortItems) {
  const hv::Model m = hv::Model::MODEL_64K_8BIT;
  const std::string shared = text(ItemMemoryKey{m, 0, 1}.to_vec());  // pods 1 to 3 share it
  const std::string full2 = text(ItemMemoryKey{m, 0, 2}.full_vec());
  // A short address under another 10-byte key.
  const std::string full3 = text(ItemMemoryKey{m, uint64_t(9) << 32, 3}.full_vec());
  store.put_raw(store.items, shared, "stored 1");
  store.put_raw(store.items, full2, "stored 2");
  auto view = store.writer();
  // What the item-cell rule stages and tells of pods 1 and 2; the rest are raw writes.
  const ItemMemoryKey pod1{m, 0, 1}, pod2{m, 0, 2};
  // From here to the call with nullptr, writes count as the item-cell rule's own work for pod 1.
  // The same set outside such a pair would be a raw write, which can end the keeping apart, as the
  // last part of the test shows.
  view->staging_short_item(&pod1);
  set(*view, shared, "staged 1");
  view->note_short_item(0, 1, bytes(shared));
  view->staging_short_item(nullptr);
  set(*view, full3, "raw 3");
  set(*view, "8mX", "raw x");
  view->staging_short_item(&pod2);
  ASSERT_TRUE(view->del(ExactKey(bytes(full2))).ok());
  // Passing no key records the item as deleted. `staged_item` then answers with an item that has
  // no value, which differs from no answer at all: the first means deleted here, the second that
  // this view knows nothing of the address.
  view->note_short_item(0, 2, std::nullopt);
  view->staging_short_item(nullptr);

  auto staged = [&](uint64_t pod) -> std::string {
    const std::optional<StagedItem> item = view->staged_item(ItemMemoryKey{m, 0, pod});
    if (!item) return "not staged";
    return item->value ? text(*item->value) : "deleted";
  };
  EXPECT_EQ((std::vector<std::string>{staged(1), staged(2), staged(3)}),
            (std::vector<std::string>{"staged 1", "deleted", "not staged"}));
  EXPECT_TRUE(view->stages_items_apart());
  EXPECT_FALSE(store.writer()->stages_items_apart());

  // What the last run of the reads read, and how many runs there were; with `meanwhile`, two
  // commits come between the first run's first and second reads.
  auto read_all = [&](bool meanwhile) {
    std::vector<std::string> read;
    int runs = 0;
    EXPECT_TRUE(view->read_at_once([&](ReadCell get) -> Status {
                      // The function may be run more than once, so whatever it gathers has to be
                      // reset at its start. Without this the result would mix keys read from two
                      // states of the store.
                      read.clear();
                      for (const std::string& key : {shared, full2, full3, std::string("8mX"), std::string("8mY")}) {
                        std::optional<base::Bytes> value = QV_TRY(get(bytes(key)));
                        read.push_back(value ? text(*value) : "-");
                        // The commit lands after the first run has read the shared cell and before
                        // it reads 8mY. Left alone, that run would pair "stored 1" with a "8mY"
                        // written later, a combination the store never held.
                        if (meanwhile && runs == 0 && key == shared) {
                          auto other = store.writer();
                          set(*other, shared, "committed later");
                          set(*other, "8mY", "committed later");
                          EXPECT_TRUE(other->commit().ok());
                        }
                      }
                      ++runs;
                      return {};
                    })
                    .ok());
    read.push_back(std::to_string(runs) + " run(s)");
    return read;
  };
  // The first two values come from the store although this view has staged a new value for one and
  // a deletion for the other, because those belong to items kept apart. The raw writes 8mX and the
  // full key of pod 3 are read from the staging as usual.
  EXPECT_EQ(read_all(false), (std::vector<std::string>{"stored 1", "stored 2", "raw 3", "raw x", "-", "1 run(s)"}));
  EXPECT_EQ(read_all(true), (std::vector<std::string>{"committed later", "stored 2", "raw 3", "raw x",
                                                      "committed later", "2 run(s)"}));
  // The raw reads keep to the staging.
  EXPECT_EQ(get(*view, shared), "staged 1");
  EXPECT_EQ(get(*view, full2), std::nullopt);

  // A raw write of a twin's full key beside them changes nothing of them, nor does pod 1 written
  // again by the rule.
  set(*view, text(ItemMemoryKey{m, 0, 3}.full_vec()), "raw 3 beside");
  view->staging_short_item(&pod1);
  set(*view, shared, "staged 1 again");
  view->note_short_item(0, 1, bytes(shared));
  view->staging_short_item(nullptr);
  EXPECT_EQ((std::vector<std::string>{staged(1), staged(2), staged(3)}),
            (std::vector<std::string>{"staged 1 again", "deleted", "not staged"}));
  // Pod 1 was staged anew, yet its cell still reads as the other view committed it: a write by the
  // rule keeps the item apart. Nothing was committed during this read, so one run is enough.
  EXPECT_EQ(read_all(false), (std::vector<std::string>{"committed later", "stored 2", "raw 3", "raw x",
                                                       "committed later", "1 run(s)"}));
  // A raw write of the 10-byte cell replaces pod 1's item there and is one of pod 2's cells: both
  // read as their cells stand in the staging.
  set(*view, shared, "raw shared");
  EXPECT_EQ((std::vector<std::string>{staged(1), staged(2), staged(3)}),
            (std::vector<std::string>{"not staged", "not staged", "not staged"}));
  // With both items no longer apart, their cells follow the staging: the shared cell shows the raw
  // write, and the full key of pod 2 shows its staged deletion, which had been there all along.
  EXPECT_EQ(read_all(false),
            (std::vector<std::string>{"raw shared", "-", "raw 3", "raw x", "committed later", "1 run(s)"}));

  RecordingSink none;
  EXPECT_EQ(view->scan_items(KeyPrefix(base::Bytes{}), none).error().to_string(),
            "FailedPrecondition: empty prefix not supported");
}

TEST_F(TavekViewTest, SetGivesCellsWithoutExpirationTheDefaultTimeToLiveWhenStaged) {
  auto view = store.writer(60);
  const int64_t before = now_micros();
  set(*view, "8mT", "ttl");
  const int64_t after = now_micros();
  set(*view, "8mN", "negative kept", -3);
  set(*view, "8mF", "given kept", kFuture);
  const int64_t staged = view->staging().sets.at("8mT").expiration;
  // The time to live is in seconds and expirations are in microseconds, so 60 becomes 60'000'000.
  // Clock readings on both sides of the set bound the result without assuming how long the call
  // takes.
  EXPECT_GE(staged, before + 60'000'000);
  EXPECT_LE(staged, after + 60'000'000);
  ASSERT_TRUE(view->commit().ok());
  // The stored expiration equals the staged one exactly: the time to live counts from staging, and
  // a late commit does not extend it.
  EXPECT_EQ(TestStore::raw(store.items, "8mT"), enveloped(staged, "ttl"));
  EXPECT_EQ(TestStore::raw(store.items, "8mN"), enveloped(-3, "negative kept"));
  EXPECT_EQ(TestStore::raw(store.items, "8mF"), enveloped(kFuture, "given kept"));

  // No time to live, zero and a negative one all act the same: a cell without expiration stays
  // without one and is stored as its bare bytes, with no envelope.
  for (std::optional<int32_t> ttl : {std::optional<int32_t>(), std::optional<int32_t>(0), std::optional<int32_t>(-5)}) {
    auto raw_view = store.writer(ttl);
    EXPECT_EQ(raw_view->ttl(), ttl);
    set(*raw_view, "8mR", "raw");
    ASSERT_TRUE(raw_view->commit().ok());
    EXPECT_EQ(TestStore::raw(store.items, "8mR"), "raw");
  }
}

TEST_F(TavekViewTest, ALaterSetOfAKeyReplacesTheEarlierValueAndExpiration) {
  auto view = store.writer();
  set(*view, "8mK", "first", kFuture);
  set(*view, "8mK", "second", -9);
  EXPECT_EQ(view->staging().sets.size(), 1u);
  EXPECT_EQ(scan(*view, "8mK"), (std::vector<Visit>{{"8mK", "second", -9}}));
  ASSERT_TRUE(view->commit().ok());
  EXPECT_EQ(TestStore::raw(store.items, "8mK"), enveloped(-9, "second"));
}

TEST_F(TavekViewTest, CommitStoresValuesRawOrEnvelopedAndReadsThemBackUnchanged) {
  auto view = store.writer();
  const std::string zero_led("\x00zero", 5);
  set(*view, "8mA", "abc");
  set(*view, "8mB", "");
  set(*view, "8mC", "", kFuture);
  set(*view, "8mD", "never", -1);
  set(*view, "8mE", zero_led);
  set(*view, "8mF", "\x01Q-led");
  ASSERT_TRUE(view->commit().ok());
  EXPECT_TRUE(view->staging().empty());
  // An envelope is 0x00, 'Q', eight bytes of expiration with the high byte first, then the
  // payload: 10 bytes for the empty 8mC, and 10 + 5 = 15 for "never" with its -1 as eight ff. A
  // cell without expiration is stored bare unless its payload begins with 0x00, since readers
  // would take that for an envelope.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"8mA", "abc"},
      {"8mB", ""},
      {"8mC", std::string("\x00Q\x3f\xff\xff\xff\xff\xff\xff\xff", 10)},
      {"8mD", std::string("\x00Q\xff\xff\xff\xff\xff\xff\xff\xffnever", 15)},
      // A raw payload led by 0x00 goes into an envelope that never expires.
      {"8mE", std::string("\x00Q\xff\xff\xff\xff\xff\xff\xff\xff\x00zero", 15)},
      {"8mF", "\x01Q-led"},
  };
  for (const auto& [key, bytes_stored] : stored) EXPECT_EQ(TestStore::raw(store.items, key), bytes_stored) << key;
  auto reader = store.reader();
  // The values return as they were set, but the expiration of 8mE does not: it was staged with 0
  // and reads as -1, because wrapping it gave it an envelope that never expires.
  EXPECT_EQ(scan(*reader, "8m"), (std::vector<Visit>{{"8mA", "abc", 0},
                                                     {"8mB", "", 0},
                                                     {"8mC", "", kFuture},
                                                     {"8mD", "never", -1},
                                                     {"8mE", zero_led, -1},
                                                     {"8mF", "\x01Q-led", 0}}));
  EXPECT_EQ(get(*reader, "8mE"), zero_led);
  EXPECT_EQ(get(*reader, "8mB"), "");
  EXPECT_TRUE(reader->key_exists(bytes("8mB")));

  // The view goes on staging and committing after a commit.
  set(*view, "8mG", "again");
  ASSERT_TRUE(view->commit().ok());
  EXPECT_EQ(get(*reader, "8mG"), "again");
}

TEST_F(TavekViewTest, ACellWrittenAlreadyExpiredIsStoredButAbsentToEveryRead) {
  auto view = store.writer();
  set(*view, "8mP", "past", kPast);
  ASSERT_TRUE(view->commit().ok());
  // A commit does not filter by expiry; the bytes are written like any others. Hiding the cell is
  // up to each read, and removing it is up to compaction.
  EXPECT_EQ(TestStore::raw(store.items, "8mP"), enveloped(kPast, "past"));
  auto reader = store.reader();
  EXPECT_EQ(get(*reader, "8mP"), std::nullopt);
  EXPECT_FALSE(reader->key_exists(bytes("8mP")));
  EXPECT_EQ(scan(*reader, "8m"), std::vector<Visit>{});
  EXPECT_EQ(scan(*reader, ExactKey(bytes("8mP"))), std::vector<Visit>{});
}

TEST_F(TavekViewTest, DeletingAnAbsentOrExpiredKeyStagesNothingAndWritesNoTombstone) {
  store.put_raw(store.items, "8mE", enveloped(kPast, "expired"));
  auto view = store.writer();
  set(*view, "8mS", "staged but expired", kPast);
  ASSERT_TRUE(view->del(ExactKey(bytes("8mZ"))).ok());
  ASSERT_TRUE(view->del(ExactKey(bytes("8mE"))).ok());
  ASSERT_TRUE(view->del(ExactKey(bytes("8mS"))).ok());
  ASSERT_TRUE(view->del(KeyPrefix(bytes("8q"))).ok());
  EXPECT_TRUE(view->staging().deletes.empty());
  // A fresh view is needed for the sequence check: the old one still holds its expired set of 8mS,
  // and committing that would write a cell and advance the number.
  view = store.writer();
  ASSERT_TRUE(view->del(ExactKey(bytes("8mZ"))).ok());
  const uint64_t seqno = store.next_seqno();
  ASSERT_TRUE(view->commit().ok());
  EXPECT_EQ(store.next_seqno(), seqno);
}

TEST_F(TavekViewTest, ADeletionStagesEveryLiveKeyItsMatcherSelectsStagedOnesIncluded) {
  store.put_raw(store.items, "8mA", "a");
  store.put_raw(store.items, "8mB", enveloped(kFuture, "b"));
  store.put_raw(store.items, "8mX", enveloped(kPast, "expired"));
  store.put_raw(store.items, "8n", "outside");
  auto view = store.writer();
  set(*view, "8mC", "c");
  ASSERT_TRUE(view->del(KeyPrefix(bytes("8m"))).ok());
  // The deletion is turned into concrete keys when it is staged, from what the view reads then:
  // stored and staged live cells, but not the expired 8mX. A matching key written by others later
  // is therefore not covered.
  EXPECT_EQ(view->staging().deletes, (std::set<std::string, std::less<>>{"8mA", "8mB", "8mC"}));
  const uint64_t seqno = store.next_seqno();
  ASSERT_TRUE(view->commit().ok());
  EXPECT_EQ(store.next_seqno(), seqno + 4);  // 8mC written, then three tombstones
  for (const char* key : {"8mA", "8mB", "8mC"}) EXPECT_EQ(TestStore::raw(store.items, key), std::nullopt) << key;
  EXPECT_EQ(TestStore::raw(store.items, "8n"), "outside");
}

TEST_F(TavekViewTest, ACommitAdvancesTheGenerationByTwoAndAnEmptyOneLeavesIt) {
  CaptureEvents events;
  store.span = StoreSpan::open("/db", 7);
  auto view = store.writer();
  ASSERT_TRUE(view->commit().ok());
  EXPECT_EQ(store.cache->generation(), 0u);
  set(*view, "8mA", "a");
  ASSERT_TRUE(view->commit().ok());
  EXPECT_EQ(store.cache->generation(), 2u);
  // The commit before emptied the staging, so this one has nothing to write. It leaves the
  // generation at 2 and logs nothing.
  ASSERT_TRUE(view->commit().ok());
  EXPECT_EQ(store.cache->generation(), 2u);
  ASSERT_TRUE(view->del(ExactKey(bytes("8mA"))).ok());
  ASSERT_TRUE(view->commit().ok());
  EXPECT_EQ(store.cache->generation(), 4u);
  // Only commits that write anything log.
  EXPECT_EQ(events.of("quorvane::memory::tavek::view"),
            (std::vector<std::string>{"DEBUG tavek{path=/db realm=7}: tavek_commit sets=1 deletes=0",
                                      "DEBUG tavek{path=/db realm=7}: tavek_commit sets=0 deletes=1"}));
}

TEST_F(TavekViewTest, ACommitDropsTheCacheEntriesOfThePostingPrefixesItTouches) {
  store.put_raw(store.index_cells, index_key(kP1, 1), "");
  store.put_raw(store.index_cells, index_key(kP2, 5), "");
  auto reader = store.reader();
  // These scans fill the cache for both prefixes; without them the later checks for Absent would
  // hold from the start and prove nothing.
  EXPECT_EQ(scan_keys(*reader, kP1), std::vector<std::string>{index_key(kP1, 1)});
  EXPECT_EQ(scan_keys(*reader, kP2), std::vector<std::string>{index_key(kP2, 5)});
  EXPECT_EQ(store.cache->entry_kind(bytes(kP1)), PostingCache::EntryKind::Postings);
  EXPECT_EQ(store.cache->entry_kind(bytes(kP2)), PostingCache::EntryKind::Postings);

  auto writer = store.writer();
  set(*writer, index_key(kP1, 3), "");
  set(*writer, "8mA", "an item");
  ASSERT_TRUE(writer->commit().ok());
  EXPECT_EQ(store.cache->entry_kind(bytes(kP1)), PostingCache::EntryKind::Absent);
  EXPECT_EQ(store.cache->entry_kind(bytes(kP2)), PostingCache::EntryKind::Postings);
  // A surviving cache entry would still list only id 1 here. The commit has to drop it for a
  // reader opened earlier to find id 3.
  EXPECT_EQ(scan_keys(*reader, kP1), (std::vector<std::string>{index_key(kP1, 1), index_key(kP1, 3)}));
  EXPECT_EQ(store.cache->entry_kind(bytes(kP1)), PostingCache::EntryKind::Postings);

  ASSERT_TRUE(writer->del(ExactKey(bytes(index_key(kP2, 5)))).ok());
  ASSERT_TRUE(writer->commit().ok());
  EXPECT_EQ(store.cache->entry_kind(bytes(kP2)), PostingCache::EntryKind::Absent);
  EXPECT_EQ(scan_keys(*reader, kP2), std::vector<std::string>{});
}

TEST_F(TavekViewTest, ACommitStopsAtTheFirstRefusedInsertAndDropsTheRest) {
  store.put_raw(store.items, "8m0", "stored");
  auto view = store.writer();
  set(*view, "8m1", "one");
  set(*view, "8m2", "two");
  set(*view, "8m3" + std::string(65536, 'x'), "too long a key");
  set(*view, "8m4", "four");
  set(*view, "8m5", "five");
  // Deletions come after the sets, so the refused 8m3 also keeps this one from being carried out,
  // and 8m0 is still stored at the end.
  ASSERT_TRUE(view->del(ExactKey(bytes("8m0"))).ok());
  set(*view, index_key(kP1, 1), "");
  const Status status = view->commit();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(),
            "Internal: tavek insert: TavekError: Io(InvalidInput { op: \"insert\", path: \"\", message: \"keys can be "
            "65535 bytes in length\" })");
  // A failed commit is not undone and not kept for another try: 8m1 and 8m2 stay written, and what
  // had not been reached is dropped from the staging. A caller who wants the rest has to stage it
  // again.
  EXPECT_TRUE(view->staging().empty());
  // The generation moves by two even though the commit failed, since some of its cells did reach
  // the store.
  EXPECT_EQ(store.cache->generation(), 2u);
  EXPECT_EQ(TestStore::raw(store.items, "8m1"), "one");
  EXPECT_EQ(TestStore::raw(store.items, "8m2"), "two");
  for (const char* key : {"8m4", "8m5"}) EXPECT_EQ(TestStore::raw(store.items, key), std::nullopt) << key;
  EXPECT_EQ(TestStore::raw(store.items, "8m0"), "stored");
  // Sets go in key order across both keyspaces: the index cell sorts first.
  EXPECT_EQ(TestStore::raw(store.index_cells, index_key(kP1, 1)), "");
}

TEST_F(TavekViewTest, AnEmptyKeyReachesTheEngineAsARefusedInsert) {
  auto view = store.writer();
  set(*view, "", "empty key");
  // Staging accepts an empty key and a point read finds it, although a scan starting from empty
  // bytes is refused. The key's length is checked only when the commit hands it to the engine.
  EXPECT_EQ(get(*view, ""), "empty key");
  const Status status = view->commit();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(),
            "Internal: tavek insert: TavekError: Io(InvalidInput { op: \"insert\", path: \"\", message: \"key may not "
            "be empty\" })");
  auto reader = store.reader();
  EXPECT_EQ(get(*reader, ""), std::nullopt);
  EXPECT_FALSE(reader->key_exists({}));
}

TEST_F(TavekViewTest, AFailedJournalWriteEndsTheCommitAndThePoisonedDatabaseRefusesLaterOnes) {
  store.put_raw(store.items, "8m0", "zero");
  store.put_raw(store.items, "8m9", "nine");
  auto view = store.writer();
  set(*view, "8m1", "one");
  set(*view, "8m2", "two");
  ASSERT_TRUE(view->del(ExactKey(bytes("8m0"))).ok());
  ASSERT_TRUE(view->del(ExactKey(bytes("8m9"))).ok());
  const uint64_t writes = store.fs.calls(FsOp::Write);
  {
    // Counts the journal writes of one insert.
    auto probe = store.writer();
    set(*probe, "8mp", "probe");
    ASSERT_TRUE(probe->commit().ok());
  }
  const uint64_t per_insert = store.fs.calls(FsOp::Write) - writes;
  ASSERT_GE(per_insert, 1u);
  // Lets the journal writes of two inserts through and fails the next one. The commit writes 8m1
  // and 8m2 first, so the fault falls on the first tombstone, that of 8m0. Measuring `per_insert`
  // with a probe avoids assuming how many writes the journal makes for each insert.
  store.fs.fail(FsOp::Write, EIO, 2 * per_insert);
  const Status status = view->commit();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(),
            "Internal: tavek delete: TavekError: Io(Os { op: \"write\", path: \"/db/0.jnl\", code: 5, message: "
            "\"Input/output error\" })");
  EXPECT_TRUE(view->staging().empty());
  EXPECT_EQ(TestStore::raw(store.items, "8m1"), "one");
  EXPECT_EQ(TestStore::raw(store.items, "8m2"), "two");
  EXPECT_EQ(TestStore::raw(store.items, "8m0"), "zero");
  // The second deletion is not carried out after the first has failed, so 8m9 survives as well.
  EXPECT_EQ(TestStore::raw(store.items, "8m9"), "nine");
  EXPECT_TRUE(store.db().is_poisoned());

  set(*view, "8m3", "three");
  // The fault applied to a single write, but the engine now refuses by itself: once a journal
  // write has failed, the database stays poisoned and later commits fail without the file system's
  // help.
  const Status refused = view->commit();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Internal: tavek insert: TavekError: Poisoned");
}

TEST_F(TavekViewTest, ReadViewsRefuseToStageOrCommit) {
  store.put_raw(store.items, "8mA", "a");
  auto view = store.reader();
  EXPECT_FALSE(view->is_mutable());
  const Status set_status = view->set(bytes("8mB"), bytes("b"), 0);
  const Status del_status = view->del(ExactKey(bytes("8mA")));
  const Status commit_status = view->commit();
  // Read views have the same interface as writers and are told apart at run time, so each of the
  // three calls must return the refusal and leave the staging empty.
  for (const Status* s : {&set_status, &del_status, &commit_status}) {
    ASSERT_FALSE(s->ok());
    EXPECT_EQ(s->error().to_string(), "FailedPrecondition: view not mutable");
  }
  EXPECT_TRUE(view->staging().empty());
  EXPECT_EQ(get(*view, "8mA"), "a");
}

TEST_F(TavekViewTest, AViewStaysUsableAfterTheStoreReleasesItsHandles) {
  auto view = store.writer();
  auto reader = store.reader();
  // After this the store no longer holds its handles. The two views opened before must keep alive
  // what they use, or the commit and reads below would touch released objects.
  store.close();
  set(*view, "8mA", "after");
  ASSERT_TRUE(view->commit().ok());
  EXPECT_EQ(get(*reader, "8mA"), "after");
  EXPECT_EQ(scan_keys(*reader, "8m"), std::vector<std::string>{"8mA"});
  EXPECT_EQ(reader->model(), hv::Model::MODEL_64K_8BIT);
  EXPECT_EQ(reader->index(), store.index().get());
}

// The index over a real store.

TEST(TavekViewIndex, IndexCellsAreStoredRawOrAsTenByteEnvelopes) {
  for (uint64_t ttl : {0, 30}) {
    TestStore store(0, TtlDuration{ttl, 0});
    auto view = store.writer();
    const int64_t before = now_micros();
    // Pod seed 9 << 32 with domain id 0 gives the cell id 9, and position 1 gives the prefix kP1,
    // hence the key looked up below. The time to live is the store's, given at its construction;
    // the view is opened without one.
    ASSERT_TRUE(store.index()->impress(*view, IndexBand::Id, 1, 0, pod_of(9)).ok());
    const int64_t after = now_micros();
    ASSERT_TRUE(view->commit().ok());
    const std::optional<std::string> stored = TestStore::raw(store.index_cells, index_key(kP1, 9));
    ASSERT_TRUE(stored) << ttl;
    if (ttl == 0) {
      EXPECT_EQ(*stored, "");
      continue;
    }
    // Two bytes of marker and version plus eight of expiration, and no payload: an index cell says
    // everything in its key.
    ASSERT_EQ(stored->size(), 10u);
    const int64_t expiry = ValueEnvelope::decode(base::as_bytes(*stored)).expiry;
    EXPECT_GE(expiry, before + 30'000'000);
    EXPECT_LE(expiry, after + 30'000'000);
  }
}

std::vector<std::string> posting_keys(const TestStore& store, const SubstrateView& view, uint32_t position) {
  std::vector<std::string> keys;
  EXPECT_TRUE(store.index()
                  ->scan_posting(view, IndexBand::Id, position,
                                 [&](base::ByteView key) -> Status {
                                   keys.push_back(text(key));
                                   return {};
                                 })
                  .ok());
  return keys;
}

TEST_F(TavekViewTest, TheFirstPostingScanFillsTheCacheAndLaterOnesAreServedFromIt) {
  auto writer = store.writer();
  for (uint64_t id : {4, 2, 8}) ASSERT_TRUE(store.index()->impress(*writer, IndexBand::Id, 1, 0, pod_of(id)).ok());
  ASSERT_TRUE(writer->commit().ok());
  // Already expired when the cache fills: listed, never handed over.
  store.put_raw(store.index_cells, index_key(kP1, 6), enveloped(kPast));
  auto reader = store.reader();
  const std::vector<std::string> expected = {index_key(kP1, 2), index_key(kP1, 4), index_key(kP1, 8)};
  EXPECT_EQ(posting_keys(store, *reader, 1), expected);
  EXPECT_EQ(store.cache->entry_kind(bytes(kP1)), PostingCache::EntryKind::Postings);
  // Written past any commit, so only a scan of the engine would see it.
  store.put_raw(store.index_cells, index_key(kP1, 3), "");
  // Id 3 is in the engine but missing here, which shows that the second scan did not go there. A
  // cached entry is trusted until a commit touches its prefix, so cells written around the commit
  // path stay unseen.
  EXPECT_EQ(posting_keys(store, *reader, 1), expected);

  // A view's staging shows in its own scans of a cached prefix, and only there.
  auto staging = store.writer();
  ASSERT_TRUE(store.index()->impress(*staging, IndexBand::Id, 1, 0, pod_of(5)).ok());
  ASSERT_TRUE(staging->del(ExactKey(bytes(index_key(kP1, 8)))).ok());
  EXPECT_EQ(posting_keys(store, *staging, 1),
            (std::vector<std::string>{index_key(kP1, 2), index_key(kP1, 4), index_key(kP1, 5)}));
  EXPECT_EQ(posting_keys(store, *reader, 1), expected);
  ASSERT_TRUE(staging->commit().ok());
  // The commit dropped the entry, so this scan reads the engine and fills it anew. Id 3, planted
  // earlier, now shows beside the committed 5, id 8 is gone, and the expired 6 is still withheld.
  EXPECT_EQ(posting_keys(store, *reader, 1),
            (std::vector<std::string>{index_key(kP1, 2), index_key(kP1, 3), index_key(kP1, 4), index_key(kP1, 5)}));
}

TEST_F(TavekViewTest, APrefixWithOtherCellsIsScannedThroughTheEngineUntilACommitTouchesIt) {
  store.put_raw(store.index_cells, index_key(kP1, 1), "");
  store.put_raw(store.index_cells, index_key(kP1, 2), "payload");
  auto reader = store.reader();
  EXPECT_EQ(posting_keys(store, *reader, 1), (std::vector<std::string>{index_key(kP1, 1), index_key(kP1, 2)}));
  // One cell with a value is enough to mark the whole prefix. The mark is kept so that later scans
  // go straight to the engine, which is why id 3, planted next, shows at once instead of being
  // missed.
  EXPECT_EQ(store.cache->entry_kind(bytes(kP1)), PostingCache::EntryKind::NotCacheable);
  store.put_raw(store.index_cells, index_key(kP1, 3), "");
  EXPECT_EQ(posting_keys(store, *reader, 1),
            (std::vector<std::string>{index_key(kP1, 1), index_key(kP1, 2), index_key(kP1, 3)}));
  auto writer = store.writer();
  ASSERT_TRUE(writer->del(ExactKey(bytes(index_key(kP1, 2)))).ok());
  ASSERT_TRUE(writer->commit().ok());
  // Deleting the cell with the payload does not itself make the prefix cacheable; the commit only
  // clears the mark. The next scan finds nothing but empty values and stores the postings.
  EXPECT_EQ(store.cache->entry_kind(bytes(kP1)), PostingCache::EntryKind::Absent);
  EXPECT_EQ(posting_keys(store, *reader, 1), (std::vector<std::string>{index_key(kP1, 1), index_key(kP1, 3)}));
  EXPECT_EQ(store.cache->entry_kind(bytes(kP1)), PostingCache::EntryKind::Postings);
}

TEST_F(TavekViewTest, ScanPostingsWalksPositionsInOrderAndStopsAtTheFirstFailingVisit) {
  auto writer = store.writer();
  for (uint32_t position : {1, 2, 3}) ASSERT_TRUE(store.index()->impress(*writer, IndexBand::Id, position, 0, pod_of(7)).ok());
  ASSERT_TRUE(writer->commit().ok());
  auto reader = store.reader();
  std::vector<std::string> keys;
  const std::vector<uint32_t> none;
  ASSERT_TRUE(store.index()->scan_postings(*reader, IndexBand::Id, none, [&](base::ByteView) -> Status {
    ADD_FAILURE();
    return {};
  }).ok());
  EXPECT_EQ(store.cache->entry_kind(bytes(kP1)), PostingCache::EntryKind::Absent);
  // Positions are walked in the order given, not sorted: 3 yields the first key and 1 the second,
  // where the visitor fails. Position 2 is never scanned, so its prefix has no cache entry
  // afterwards.
  const std::vector<uint32_t> positions = {3, 1, 2};
  const Status status = store.index()->scan_postings(*reader, IndexBand::Id, positions, [&](base::ByteView key) -> Status {
    keys.push_back(text(key));
    if (keys.size() == 2) return hv::HvError(hv::StatusCode::Aborted, "stop here");
    return {};
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "Aborted: stop here");
  EXPECT_EQ(keys, (std::vector<std::string>{index_key(std::string("8i\x00\x00\x00\x03", 6), 7), index_key(kP1, 7)}));
  EXPECT_EQ(store.cache->entry_kind(bytes(kP2)), PostingCache::EntryKind::Absent);
}

// The expiry filter in the store's own compactions.

TEST_F(TavekViewTest, BothKeyspacesCompactWithTheExpiryFilterWhichReplacesExpiredCells) {
  for (const auto* keyspace : {&store.items, &store.index_cells})
    EXPECT_EQ((*keyspace)->tree().tree().config().compaction_filter_factory()->name(), "quorvane.ttl");
  auto view = store.writer();
  set(*view, "8mP", "past", kPast);
  set(*view, "8mF", "future", kFuture);
  set(*view, "8mN", "never", -1);
  set(*view, "8mR", "raw");
  set(*view, index_key(kP1, 1), "", kPast);
  set(*view, index_key(kP1, 2), "", kFuture);
  ASSERT_TRUE(view->commit().ok());
  EXPECT_EQ(TestStore::raw(store.items, "8mP"), enveloped(kPast, "past"));
  for (const auto* keyspace : {&store.items, &store.index_cells}) {
    // Moves the cells from memory into tables, so that the major compaction, and the filter with
    // it, gets to see them.
    TestStore::flush(*keyspace);
    ASSERT_TRUE((*keyspace)->major_compact().ok());
  }
  EXPECT_EQ(TestStore::raw(store.items, "8mP"), std::nullopt);
  EXPECT_EQ(TestStore::raw(store.items, "8mF"), enveloped(kFuture, "future"));
  // A negative expiration is below the current time but must not count as past; a filter that only
  // compared the two numbers would lose this cell.
  EXPECT_EQ(TestStore::raw(store.items, "8mN"), enveloped(-1, "never"));
  EXPECT_EQ(TestStore::raw(store.items, "8mR"), "raw");
  EXPECT_EQ(TestStore::raw(store.index_cells, index_key(kP1, 1)), std::nullopt);
  EXPECT_EQ(TestStore::raw(store.index_cells, index_key(kP1, 2)), enveloped(kFuture));
  auto reader = store.reader();
  EXPECT_EQ(scan_keys(*reader, "8m"), (std::vector<std::string>{"8mF", "8mN", "8mR"}));
}

}  // namespace memory_tavek_view_test
}  // namespace quorvane::memory::tavek
