/*
 * Checks that a table's block index gives the same handles in the same order whether it is pinned,
 * read on demand or split into partitions. OpenTable writes a small table, opens it in one of the
 * three forms and keeps the written handles as the expected answer. The tests then step iterators
 * from the front, the back or both, with and without bounds, and compare what comes out with those
 * handles or with the pinned form. How much is read, and when, is seen through the log:
 * index_loads counts load events while a callback runs. The last tests damage or fail an index
 * read and check what the iterator does next.
 */
#include "tavek/tree/table/block_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/log.h"
#include "tavek/tree/table/testing/table_fixture.h"

namespace tavek::tree::table {
namespace table_block_index_test {

using base::fs::FaultFileSystem;
using testing::FixtureOptions;
using testing::numbered_entries;
using testing::write_fixture_table;

// The form follows from two switches in OpenTable: Full is a single index pinned at open, Volatile
// a single index left unpinned, and Partitioned an index cut into pieces under a top-level one,
// also unpinned.
enum class IndexForm { Full, Volatile, Partitioned };

// A written and opened table together with the handles it should yield. `table` is declared last,
// so it is destroyed first, while the file system and cache it was opened with still exist.
struct OpenTable {
  FaultFileSystem fs;
  std::shared_ptr<cache::Cache> cache = cache::Cache::with_capacity_bytes(1 << 20);
  std::vector<KeyedBlockHandle> handles;
  std::optional<Table> table;

  // Hand-assembled, one entry per data block and partitions of three handles: small tables
// whose partition boundaries the tests choose (the writer cuts partitions at 4096 bytes).
  OpenTable(IndexForm form, int blocks, size_t per_partition = 3) {
    FixtureOptions o;
    // With one entry per block, a block's end key is its entry's key, so handle 4 is the block
    // that ends at k004 and the tests can name blocks by key.
    o.entries_per_block = 1;
    o.partitioned_index = form == IndexForm::Partitioned;
    o.handles_per_partition = per_partition;
    handles = write_fixture_table(fs, "/1", numbered_entries(blocks), o);
    TableOpenOptions opts;
    opts.cache = cache;
    opts.pin_index = form == IndexForm::Full;
    auto t = Table::recover(fs, "/1", opts);
    // ASSERT_* returns from the enclosing function and cannot be used in a constructor, so a
    // failed open is thrown and ends the test that way.
    if (!t.ok()) throw base::Stop(t.error().to_string());
    table = std::move(*t);
  }
  const BlockIndex& index() const { return table->block_index(); }
};

// Folds the three outcomes of a step into one string: a failed read is "error", an exhausted
// iterator "end", anything else the handle's end key. Fixture keys look like k000, so they cannot
// be mistaken for the two words.
std::string key_of(const BlockIndexIter::Step& s) {
  if (!s.ok()) return "error";
  return *s ? std::string((*s)->end_key.chars()) : "end";
}

// Index block loads seen while `f` runs.
template <typename F>
int index_loads(F&& f) {
  // The count rests on the wording of the log event, so changing that message breaks the load
  // counts in these tests. The receiver is in place only while `f` runs, which keeps loads made by
  // opening the table or building the iterator out of the count.
  auto events = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(events);
  f();
  base::log::set_receiver(nullptr);
  int n = 0;
  // rfind with position 0 can match only at the start, so this is a prefix test that adds 1 or 0.
  for (const auto& e : events->events()) n += e.text.rfind("load Index block", 0) == 0;
  return n;
}

const IndexForm kForms[] = {IndexForm::Full, IndexForm::Volatile, IndexForm::Partitioned};

TEST(BlockIndex, OneBlockFromBothEnds) {
  for (IndexForm form : kForms) {
    SCOPED_TRACE(int(form));
    OpenTable t(form, 1);
    // Both ends can reach the only handle. Once the back has taken it, neither end may give it
    // again.
    auto it = t.index().iter();
    auto back = it.next_back();
    ASSERT_TRUE(back.ok() && *back);
    EXPECT_EQ(**back, t.handles[0]);
    EXPECT_EQ(key_of(it.next()), "end");
    EXPECT_EQ(key_of(it.next_back()), "end");
    auto fwd = t.index().iter();
    EXPECT_EQ(key_of(fwd.next()), "k000");
    EXPECT_EQ(key_of(fwd.next()), "end");
  }
}

TEST(BlockIndex, AlternatingEndsYieldEveryHandleOnce) {
  for (IndexForm form : kForms) {
    SCOPED_TRACE(int(form));
    OpenTable t(form, 9);  // three partitions of three
    // With nine handles the end that starts takes five and the other four. Starting at the front,
    // the ends close in as k000, k008, k001, k007 and so on to k004, so both finish inside the
    // middle partition, k003 to k005. Starting at the back reaches the same place from the other
    // side.
    for (int start_back = 0; start_back < 2; ++start_back) {
      auto it = t.index().iter();
      std::vector<KeyedBlockHandle> front, back;
      for (int i = 0;; ++i) {
        bool from_back = (i + start_back) % 2 == 1;
        auto s = from_back ? it.next_back() : it.next();
        ASSERT_TRUE(s.ok());
        if (!*s) break;
        (from_back ? back : front).push_back(**s);
      }
      // The back's handles came out in descending order, so they are appended reversed to rebuild
      // table order. A lost or repeated handle then shows up as a difference.
      front.insert(front.end(), back.rbegin(), back.rend());
      EXPECT_EQ(front, t.handles);
    }
  }
}

// Bounds on every form give what the pinned full index gives, in both directions.
TEST(BlockIndex, BoundsAgreeAcrossForms) {
  OpenTable full(IndexForm::Full, 10);
  OpenTable vol(IndexForm::Volatile, 10);
  OpenTable part(IndexForm::Partitioned, 10, 3);
  // The keys fall below the first end key, on end keys, between two of them (k0005) and above the
  // last. "k00:" sorts just after k009 because ':' follows '9' in ASCII. Ten blocks in partitions
  // of three leave k009 alone in the last partition, and k003 opens the second.
  std::vector<std::string> keys = {"", "a", "k000", "k0005", "k003", "k004", "k008", "k009", "k00:", "z"};
  auto run = [](const BlockIndex& index, const std::optional<std::string>& lo, const std::optional<std::string>& hi,
                bool back) {
    std::vector<std::string> out;
    auto it = index.iter();
    // A false result means nothing can match. Forms may differ in whether the seek says so or the
    // first step does, and returning the empty list here makes both count as the same answer. The
    // sequence number UINT64_MAX hides no version.
    if (lo && !it.seek_lower(base::as_bytes(*lo), UINT64_MAX)) return out;
    if (hi && !it.seek_upper(base::as_bytes(*hi))) return out;
    for (;;) {
      auto s = back ? it.next_back() : it.next();
      if (!s.ok() || !*s) break;
      out.push_back(key_of(s));
    }
    if (back) std::reverse(out.begin(), out.end());
    return out;
  };
  // The index one past the last key stands for "no bound", which gives 11 x 11 pairs in two
  // directions. Pairs with the lower bound above the upper are included; there the forms only have
  // to agree.
  for (size_t a = 0; a <= keys.size(); ++a)
    for (size_t b = 0; b <= keys.size(); ++b)
      for (bool back : {false, true}) {
        std::optional<std::string> lo = a < keys.size() ? std::optional(keys[a]) : std::nullopt;
        std::optional<std::string> hi = b < keys.size() ? std::optional(keys[b]) : std::nullopt;
        SCOPED_TRACE(lo.value_or("-") + " .. " + hi.value_or("-") + (back ? " back" : ""));
        auto want = run(full.index(), lo, hi, back);
        EXPECT_EQ(run(vol.index(), lo, hi, back), want);
        EXPECT_EQ(run(part.index(), lo, hi, back), want);
      }
  // Spot checks of the reference itself: the upper bound keeps the block of the first end key
  // above it; one below the first end key keeps the first handle.
  EXPECT_EQ(run(full.index(), std::string("k003"), std::string("k0045"), false),
            (std::vector<std::string>{"k003", "k004", "k005"}));
  EXPECT_EQ(run(full.index(), std::nullopt, std::string("a"), false), (std::vector<std::string>{"k000"}));
}

// The writer's partitioned index (about 79 handles per 4096-byte partition) walks like its
// full index, from either end and within bounds.
TEST(BlockIndex, WrittenPartitionsWalkLikeTheFullIndex) {
  FaultFileSystem fs;
  const auto entries = numbered_entries(250);
  testing::WriterSetup w;
  w.block_size = 1;  // one entry per block
  testing::write_table(fs, "/full", entries, w);
  // The same setup is reused with one switch changed, so the two files differ only in how the
  // index is stored.
  w.partitioned_index = true;
  testing::write_table(fs, "/part", entries, w);
  TableOpenOptions o;
  o.cache = cache::Cache::with_capacity_bytes(1 << 20);
  o.pin_index = true;
  auto full = Table::recover(fs, "/full", o);
  auto part = Table::recover(fs, "/part", o);
  ASSERT_TRUE(full.ok() && part.ok());
  // Three partitions of about 79 handles cover about 237 of the 250, so the rest need a fourth.
  // Without this check the comparison could pass on an index that was never split.
  ASSERT_EQ(part->meta().index_block_count, 4u);
  auto walk = [](const Table& t, const char* lo, const char* hi, int pattern) {
    std::vector<std::string> front, back;
    auto it = t.block_index().iter();
    if (lo && !it.seek_lower(base::as_bytes(std::string_view(lo)), UINT64_MAX)) return front;
    if (hi && !it.seek_upper(base::as_bytes(std::string_view(hi)))) return front;
    for (int i = 0;; ++i) {
      // Pattern 0 walks from the front, 1 from the back, and 2 takes steps 0, 3, 6 and so on from
      // the back and the others from the front, so the two ends meet away from the middle.
      bool from_back = pattern == 1 || (pattern == 2 && i % 3 == 0);
      auto s = from_back ? it.next_back() : it.next();
      if (!s.ok() || !*s) break;
      (from_back ? back : front).push_back(key_of(s));
    }
    front.insert(front.end(), back.rbegin(), back.rend());
    return front;
  };
  // k0785 and k0795 lie close to the first partition boundary, k249 is the last key and k300 is
  // beyond it.
  const char* bounds[][2] = {{nullptr, nullptr}, {"k050", "k200"}, {"k0785", "k0795"}, {"k079", nullptr},
                             {nullptr, "k001"},  {"k249", nullptr}, {"k300", nullptr}};
  for (const auto& b : bounds)
    for (int pattern : {0, 1, 2}) {
      SCOPED_TRACE(std::string(b[0] ? b[0] : "-") + ".." + (b[1] ? b[1] : "-") + " " + std::to_string(pattern));
      EXPECT_EQ(walk(*part, b[0], b[1], pattern), walk(*full, b[0], b[1], pattern));
    }
  // Agreement alone would also hold if both walks stopped early, so the full length is checked
  // once.
  EXPECT_EQ(walk(*part, nullptr, nullptr, 2).size(), 250u);
}

TEST(BlockIndex, LowerBoundBeyondTheLastKey) {
  {
    OpenTable t(IndexForm::Partitioned, 9);
    auto it = t.index().iter();
    // The seek only records the bound and returns true. The next step finds from the top-level
    // index that no partition ends at or after "z", so it loads none.
    EXPECT_TRUE(it.seek_lower(base::as_bytes(std::string_view("z")), UINT64_MAX));
    EXPECT_EQ(index_loads([&] { EXPECT_EQ(key_of(it.next()), "end"); }), 0);
  }
  {
    OpenTable t(IndexForm::Volatile, 9);
    auto it = t.index().iter();
    EXPECT_TRUE(it.seek_lower(base::as_bytes(std::string_view("z")), UINT64_MAX));
    // A volatile index has to be read before it can be compared with the bound, so the first step
    // logs a load. The second step logs another: the empty answer is not remembered.
    EXPECT_EQ(index_loads([&] { EXPECT_EQ(key_of(it.next()), "end"); }), 1);
    EXPECT_EQ(index_loads([&] { EXPECT_EQ(key_of(it.next()), "end"); }), 1);
  }
  {
    OpenTable t(IndexForm::Full, 9);
    auto it = t.index().iter();
    // The pinned index is already in memory, so the seek itself can say that nothing follows. The
    // iterator may still be stepped afterwards and is simply at its end.
    EXPECT_FALSE(it.seek_lower(base::as_bytes(std::string_view("z")), UINT64_MAX));
    EXPECT_EQ(key_of(it.next()), "end");
  }
}

TEST(BlockIndex, IterFrom) {
  for (IndexForm form : kForms) {
    SCOPED_TRACE(int(form));
    OpenTable t(form, 9);
    // k0085 sorts after the last end key, k008. As with seek_lower, the full form answers at once
    // with no iterator, while the other two hand one out that ends on its first step.
    auto beyond = t.index().iter_from(base::as_bytes(std::string_view("k0085")), UINT64_MAX);
    if (form == IndexForm::Full) {
      EXPECT_FALSE(beyond.has_value());
    } else {
      ASSERT_TRUE(beyond.has_value());
      EXPECT_EQ(key_of(beyond->next()), "end");
    }
    auto at = t.index().iter_from(base::as_bytes(std::string_view("k004")), UINT64_MAX);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(key_of(at->next()), "k004");
    // Seqno 5 sees nothing of k004 (written at 5): its block is skipped.
    auto hidden = t.index().iter_from(base::as_bytes(std::string_view("k004")), 5);
    ASSERT_TRUE(hidden.has_value());
    EXPECT_EQ(key_of(hidden->next()), "k005");
  }
}

TEST(BlockIndex, PartitionReadsAreLazy) {
  OpenTable t(IndexForm::Partitioned, 9);
  auto it = t.index().iter();
  EXPECT_EQ(index_loads([&] { EXPECT_EQ(key_of(it.next()), "k000"); }), 1);
  EXPECT_EQ(index_loads([&] { EXPECT_EQ(key_of(it.next()), "k001"); }), 0);
  // k000 and k001 share the first partition, so the second step above needed no load. The back
  // loads the last partition, and the middle one has not been touched.
  EXPECT_EQ(index_loads([&] { EXPECT_EQ(key_of(it.next_back()), "k008"); }), 1);
}

TEST(BlockIndex, FailedPartitionReadIsReportedAndSkipped) {
  OpenTable t(IndexForm::Partitioned, 9);
  // Damage the middle partition's payload on disk, then open the table again.
  const auto& tli = std::get<BlockIndex::Partitioned>(t.index().form()).top_level;
  auto tli_it = tli.iter();
  // The first handle is stepped over, so the next one points at the middle partition, k003 to
  // k005.
  next_handle(*tli_it);
  const KeyedBlockHandle middle = *next_handle(*tli_it);
  auto bytes = base::fs::read_file(t.fs, "/1").value();
  // The flipped bit lies past the block header, in the second payload byte. The header still
  // passes, and the damage is found only when the partition is read, which is why recover succeeds
  // below.
  bytes[middle.handle.offset.value + BlockHeader::kSize + 1] ^= 1;
  ASSERT_TRUE(t.fs.remove_file("/1").ok());
  ASSERT_TRUE(t.fs.open("/1", base::fs::OpenMode::CreateNew).value()->write(bytes).ok());
  TableOpenOptions opts;
  // A fresh cache makes sure that no intact copy of the partition can be served in place of the
  // damaged bytes.
  opts.cache = cache::Cache::with_capacity_bytes(1 << 20);
  auto damaged = Table::recover(t.fs, "/1", opts);
  ASSERT_TRUE(damaged.ok());
  auto top = damaged->block_index().iter();

  std::vector<std::string> got;
  // Seven results and the end take eight steps. The cap of 12 keeps the loop finite if the error
  // were to repeat forever.
  for (int i = 0; i < 12; ++i) {
    auto s = top.next();
    if (s.ok() && !*s) break;
    if (!s.ok()) {
      EXPECT_NE(s.error().get<LsmTreeError::ChecksumMismatch>(), nullptr);
    }
    got.push_back(key_of(s));
  }
  // One error stands for the whole middle partition. The iterator then goes on with the third and
  // does not try the damaged one again.
  EXPECT_EQ(got, (std::vector<std::string>{"k000", "k001", "k002", "error", "k006", "k007", "k008"}));
}

TEST(BlockIndex, FailedVolatileReadIsRetried) {
  OpenTable t(IndexForm::Volatile, 4);
  // The failure is set up after the table is open, so it hits the index read made by the first
  // step. It applies to one read; the step after it succeeds and starts at k000, so the error used
  // up no entry. A partitioned index behaves differently and skips the partition that failed.
  t.fs.fail(base::fs::FsOp::Read, 5);
  auto it = t.index().iter();
  auto s = it.next();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().get<LsmTreeError::Io>(), nullptr);
  EXPECT_EQ(key_of(it.next()), "k000");
  EXPECT_EQ(key_of(it.next_back()), "k003");
}

}  // namespace table_block_index_test
}  // namespace tavek::tree::table
