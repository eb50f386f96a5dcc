// Range reads through TreeIter::next_borrowed: the items lent from blocks a small cache keeps
// evicting agree with the owned ones in every order, bound and mix of sources (a run of several
// tables, many versions of one key across blocks, deletions and memtables above them); copies
// outlive the read; errors come through. Run under ASan, a lent item read after its block was
// let go fails here.
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavek/tree/read/key_bounds.h"
#include "tavek/tree/testing/item_streams.h"
#include "tavek/tree/testing/tree_fixture.h"
#include "tavek/tree/tree.h"

namespace tavek::tree {
namespace tree_range_borrow_test {

using base::fs::FsOp;
using read::KeyBounds;
using testing::flush;
using testing::TreeEnv;

base::ByteView b(std::string_view s) { return base::as_bytes(s); }

// Keys and values longer than a Slice holds inline, so that both are lent from the blocks.
std::string key_of(int i) { return fmt::format("borrowed-key-{:04}-padding", i); }
std::string value_of(int i, uint64_t seqno) { return fmt::format("value-{:04}-{:06}-{}", i, seqno, std::string(60, 'v')); }

Bound<Slice> in(int i) { return Bound<Slice>::included(Slice(key_of(i))); }
Bound<Slice> ex(int i) { return Bound<Slice>::excluded(Slice(key_of(i))); }
Bound<Slice> open() { return Bound<Slice>::unbounded(); }

// A tree in small blocks behind a cache that keeps none of them, and the newest live value of
// each key it holds:
//  - three flushes of disjoint keys (0-59, 60-119, 120-179) form one level-0 run of three
//    tables, moved to level 1;
//  - key 30 has 80 versions in the first of them, spanning many blocks;
//  - one more flush over the whole key range overwrites every seventh key and deletes every
//    eleventh (level 0, above the run);
//  - the active memtable overwrites every thirteenth key and deletes key 61.
struct BorrowTree {
  BorrowTree()
      : tree(env.open(env.config()
                          .block_cache(cache::Cache::with_capacity_bytes(1))
                          .data_block_size_policy({256}))
                 .value()) {
    for (int part = 0; part < 3; ++part) {
      for (int i = part * 60; i < part * 60 + 60; ++i) put(i);
      if (part == 0)
        for (int v = 0; v < 80; ++v) put(30);
      seal_and_flush();
    }
    EXPECT_EQ(tree.current_version().level(0).runs()[0].size(), 3u);
    testing::move_l0_to(tree, 1);
    for (int i = 0; i < 180; i += 7) put(i);
    for (int i = 0; i < 180; i += 11) remove(i);
    seal_and_flush();
    for (int i = 0; i < 180; i += 13) put(i);
    remove(61);
  }
  void put(int i) {
    const uint64_t s = ++seqno;
    tree.insert(b(key_of(i)), b(value_of(i, s)), s);
    model[i] = value_of(i, s);
    history[i][s] = value_of(i, s);
  }
  void remove(int i) {
    tree.remove(b(key_of(i)), ++seqno);
    model[i] = std::nullopt;
    history[i][seqno] = std::nullopt;
  }
  void seal_and_flush() {
    tree.rotate_memtable();
    EXPECT_TRUE(flush(tree).ok());
  }
  // The texts a read of [lo, hi] (ints; -1 and 1000 reach past either end) yields from the
  // front, in key order.
  std::vector<std::string> expected(int lo, int hi) const {
    std::vector<std::string> out;
    for (const auto& [i, v] : model)
      if (i >= lo && i <= hi && v) out.push_back(key_of(i) + "=" + *v);
    return out;
  }

  // The same as seen by a read at `snapshot`: each key's newest version written below it.
  std::vector<std::string> expected_at(uint64_t snapshot, int lo, int hi) const {
    std::vector<std::string> out;
    for (const auto& [i, versions] : history) {
      if (i < lo || i > hi) continue;
      auto it = versions.lower_bound(snapshot);
      if (it == versions.begin()) continue;
      --it;
      if (it->second) out.push_back(key_of(i) + "=" + *it->second);
    }
    return out;
  }

  TreeEnv env;
  Tree tree;
  uint64_t seqno = 0;
  std::map<int, std::optional<std::string>> model;
  std::map<int, std::map<uint64_t, std::optional<std::string>>> history;  // key -> seqno -> value
};

std::string text(const InternalValue& v) { return std::string(v.user_key().chars()) + "=" + std::string(v.value.chars()); }

// The ends a walk takes its steps from (F the front, B the back; the last letter repeats),
// with next_borrowed (`lend`) or with next and next_back: each item's text, taken before the
// next step, then "end" or the error text. Counts the items whose value was lent; items handed
// over must borrow nothing.
std::vector<std::string> walk(TreeIter it, std::string_view ends, bool lend, int* lent = nullptr) {
  std::vector<std::string> out;
  for (size_t i = 0;; ++i) {
    const bool back = ends[std::min(i, ends.size() - 1)] == 'B';
    ItemStep owned = std::optional<InternalValue>();
    TreeResult<const InternalValue*> step = static_cast<const InternalValue*>(nullptr);
    if (lend) {
      step = back ? it.next_back_borrowed() : it.next_borrowed();
    } else {
      owned = back ? it.next_back() : it.next();
      if (!owned.ok()) step = base::err(owned.error());
      else if (*owned) step = &**owned;
    }
    if (!step.ok()) {
      out.push_back("error " + step.error().debug());
      return out;
    }
    if (!*step) break;
    const InternalValue& v = **step;
    if (lent && v.value.borrowed()) ++*lent;
    if (!lend) {
      EXPECT_FALSE(v.value.borrowed() || v.user_key().borrowed());
    }
    out.push_back(text(v));
  }
  out.push_back("end");
  return out;
}
std::vector<std::string> walk_borrowed(TreeIter it, std::string_view ends, int* lent = nullptr) {
  return walk(std::move(it), ends, true, lent);
}
std::vector<std::string> walk_owned(TreeIter it, std::string_view ends) { return walk(std::move(it), ends, false); }

// The steps of `ends` taken from the sorted `items`.
std::vector<std::string> taken(const std::vector<std::string>& items, std::string_view ends) {
  std::vector<std::string> out;
  size_t lo = 0, hi = items.size();
  for (size_t i = 0; lo < hi; ++i) out.push_back(ends[std::min(i, ends.size() - 1)] == 'B' ? items[--hi] : items[lo++]);
  out.push_back("end");
  return out;
}

// Bounds of a read and the key numbers they hold.
struct BoundsCase {
  KeyBounds bounds;
  int lo, hi;
};
std::vector<BoundsCase> bounds_cases() {
  return {
      {{open(), open()}, -1, 1000},
      {{in(25), ex(150)}, 25, 149},
      {{ex(29), in(31)}, 30, 31},  // the key of many versions alone, almost
      {{in(59), in(60)}, 59, 60},  // across the first two tables
      {{in(61), in(61)}, 61, 61},  // deleted in the memtable
      {{in(175), open()}, 175, 1000},
      {read::prefix_to_range(b("borrowed-key-01")), 100, 199},
  };
}

TEST(RangeBorrow, LentItemsAgreeWithOwnedOnesInEveryOrderAndBound) {
  BorrowTree t;
  for (const BoundsCase& c : bounds_cases())
    for (const char* ends : {"F", "B", "FB", "BBF", "FFFFFB"}) {
      const auto want = taken(t.expected(c.lo, c.hi), ends);
      int lent = 0;
      EXPECT_EQ(walk_borrowed(t.tree.create_range(c.bounds), ends, &lent), want) << c.lo << " " << ends;
      EXPECT_EQ(walk_owned(t.tree.create_range(c.bounds), ends), want) << c.lo << " " << ends;
      // Items from the tables are lent; only the memtables' are not.
      if (c.lo == -1) {
        EXPECT_GT(lent, 100) << ends;
      }
    }
}

TEST(RangeBorrow, AtASnapshotItemsAreOwnedAndSeeTheOlderVersions) {
  BorrowTree t;
  // Key 30's 80 more versions carry seqnos 61 to 140: a read at 72 sees the one of 71. The
  // MVCC stream looks past it at the key's older versions, so it holds its own bytes.
  TreeIter it = TreeIter::create_range(t.tree.get_version_for_snapshot(72), {in(30), in(30)}, 72);
  auto step = it.next_borrowed();
  ASSERT_TRUE(step.ok() && *step);
  EXPECT_EQ(text(**step), key_of(30) + "=" + value_of(30, 71));
  EXPECT_FALSE((*step)->value.borrowed());
  EXPECT_EQ(testing::text(it.next()), "end");
}

TEST(RangeBorrow, AtEverySnapshotLentAndOwnedItemsAgreeWithTheHistory) {
  BorrowTree t;
  const std::vector<BoundsCase> cases = bounds_cases();
  // Before anything, inside the first table's writes, inside key 30's versions, between the
  // flushes, among the overwrites and deletions above the run, in the memtable, and beyond.
  for (uint64_t snapshot : {uint64_t(0), uint64_t(1), uint64_t(45), uint64_t(100), uint64_t(141), uint64_t(200),
                            uint64_t(260), uint64_t(300), t.seqno - 3, t.seqno + 1, UINT64_MAX}) {
    for (const BoundsCase& c : cases)
      for (const char* ends : {"F", "B", "FB", "BBF"}) {
        SCOPED_TRACE(fmt::format("snapshot {} lo {} ends {}", snapshot, c.lo, ends));
        const auto want = taken(t.expected_at(snapshot, c.lo, c.hi), ends);
        int lent = 0;
        const auto version = [&] { return t.tree.get_version_for_snapshot(snapshot); };
        EXPECT_EQ(walk_borrowed(TreeIter::create_range(version(), c.bounds, snapshot), ends, &lent), want);
        EXPECT_EQ(walk_owned(TreeIter::create_range(version(), c.bounds, snapshot), ends), want);
        if (c.lo == -1 && snapshot > 200 && snapshot < t.seqno - 10) {
          EXPECT_GT(lent, 100);
        }
      }
  }
}

TEST(RangeBorrow, CopiesOfLentItemsOutliveTheReadAndTheTree) {
  std::vector<InternalValue> kept;
  std::vector<std::string> want;
  {
    BorrowTree t;
    want = t.expected(-1, 1000);
    TreeIter it = t.tree.create_range({open(), open()});
    for (;;) {
      auto step = it.next_borrowed();
      ASSERT_TRUE(step.ok());
      if (!*step) break;
      kept.push_back(**step);
      EXPECT_FALSE(kept.back().value.borrowed());
    }
    // The cache lets every block go once the read and the tree are gone.
  }
  std::vector<std::string> got;
  for (const InternalValue& v : kept) got.push_back(text(v));
  EXPECT_EQ(got, want);
}

TEST(RangeBorrow, ReadErrorsComeThroughAndEndTheRead) {
  BorrowTree t;
  for (const std::optional<uint64_t> snapshot : {std::optional<uint64_t>(), std::optional<uint64_t>(150)}) {
    for (const char* ends : {"F", "B"}) {
      SCOPED_TRACE(fmt::format("snapshot {} ends {}", snapshot.value_or(0), ends));
      // The cache keeps almost nothing: the read needs more than a few blocks from the file.
      t.env.fs.fail(FsOp::Read, EIO, 5, UINT64_MAX);
      const auto got = walk_borrowed(
          snapshot ? TreeIter::create_range(t.tree.get_version_for_snapshot(*snapshot), {open(), open()}, snapshot)
                   : t.tree.create_range({open(), open()}),
          ends);
      t.env.fs.clear_faults();
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(got.back().starts_with("error Io(")) << got.back();
      // What came before the error is the start of the read, in order.
      const auto all = taken(snapshot ? t.expected_at(*snapshot, -1, 1000) : t.expected(-1, 1000), ends);
      ASSERT_LT(got.size(), all.size());
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1),
                std::vector<std::string>(all.begin(), all.begin() + std::ptrdiff_t(got.size() - 1)));
    }
  }
}

}  // namespace tree_range_borrow_test
}  // namespace tavek::tree
