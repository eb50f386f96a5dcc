// Range and prefix reads of a tree: the newest live version of every key within the bounds,
// merged from the memtables and every level, from the front, the back and both ends mixed;
// reads at a snapshot; which tables a read opens; bound keys; errors.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"
#include "tavek/tree/read/key_bounds.h"
#include "tavek/tree/testing/item_streams.h"
#include "tavek/tree/testing/tree_fixture.h"
#include "tavek/tree/tree.h"

namespace tavek::tree {
namespace tree_range_test {

using base::fs::FsOp;
using read::KeyBounds;
using read::prefix_to_range;
using testing::flush;
using testing::item;
using testing::move_l0_to;
using testing::T;
using testing::TreeEnv;
using testing::V;
using testing::W;

base::ByteView b(std::string_view s) { return base::as_bytes(s); }

KeyBounds all() { return {Bound<Slice>::unbounded(), Bound<Slice>::unbounded()}; }
KeyBounds range(Bound<Slice> lower, Bound<Slice> upper) { return {std::move(lower), std::move(upper)}; }
Bound<Slice> in(std::string_view k) { return Bound<Slice>::included(Slice(b(k))); }
Bound<Slice> ex(std::string_view k) { return Bound<Slice>::excluded(Slice(b(k))); }
Bound<Slice> open() { return Bound<Slice>::unbounded(); }
KeyBounds prefix(std::string_view p) { return prefix_to_range(b(p)); }

// The ends a walk takes its steps from: F the front, B the back; the last letter repeats.
// Yields the items' texts (testing::text) in the order taken, then "end", or the error text.
std::vector<std::string> walk(TreeIter it, std::string_view ends = "F") {
  std::vector<std::string> out;
  for (size_t i = 0;; ++i) {
    const char end = ends[std::min(i, ends.size() - 1)];
    ItemStep step = end == 'B' ? it.next_back() : it.next();
    out.push_back(testing::text(step));
    if (!step.ok() || !*step) break;
  }
  return out;
}

// The steps of `ends` taken from the sorted `items`: what a walk must yield.
std::vector<std::string> taken(std::vector<std::string> items, std::string_view ends) {
  std::vector<std::string> out;
  size_t lo = 0, hi = items.size();
  for (size_t i = 0; lo < hi; ++i) out.push_back(ends[std::min(i, ends.size() - 1)] == 'B' ? items[--hi] : items[lo++]);
  out.push_back("end");
  return out;
}

const char* const kEnds[] = {"F", "B", "FB", "BBF", "FFBFB"};

// Seals one memtable of `entries`.
void seal(const Tree& tree, const std::vector<InternalValue>& entries) {
  for (const InternalValue& e : entries) tree.append_entry(e);
  tree.rotate_memtable();
}

// Versions spread over level 2, a level-0 run, a sealed and the active memtable.
Tree spread_tree(TreeEnv& env) {
  Tree tree = env.open().value();
  seal(tree, {item("a", 1, V, "a1"), item("b", 2, V, "b2"), item("c", 3, V, "c3"), item("d", 4, V, "d4")});
  EXPECT_TRUE(flush(tree).ok());
  move_l0_to(tree, 2);
  seal(tree, {item("b", 5, V, "b5"), item("e", 6, V, "e6"), item("c", 7, T)});
  EXPECT_TRUE(flush(tree).ok());
  seal(tree, {item("a", 8, W), item("f", 9, V, "f9")});
  for (const InternalValue& e : {item("d", 10, V, "d10"), item("g", 11, V, "g11"), item("e", 12, T)})
    tree.append_entry(e);
  EXPECT_EQ(tree.current_version().level(2).run_count(), 1u);
  EXPECT_EQ(tree.l0_run_count(), 1u);
  EXPECT_EQ(tree.sealed_memtable_count(), 1u);
  return tree;
}

TEST(RangeRead, MergesMemtablesAndEveryLevelFromBothEnds) {
  TreeEnv env;
  Tree tree = spread_tree(env);
  // a: weak tombstone over a value; c, e: tombstones over values; b, d: newer values above.
  const std::vector<std::string> newest = {"b@5=b5", "d@10=d10", "f@9=f9", "g@11=g11"};
  for (const char* ends : kEnds) EXPECT_EQ(walk(tree.create_range(all()), ends), taken(newest, ends)) << ends;

  struct Case {
    KeyBounds bounds;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {range(in("b"), in("f")), {"b@5=b5", "d@10=d10", "f@9=f9"}},
      {range(ex("b"), ex("f")), {"d@10=d10"}},
      {range(ex("a"), open()), newest},
      {range(open(), ex("d")), {"b@5=b5"}},
      {range(in("c"), in("c")), {}},
      {range(in("d"), in("d")), {"d@10=d10"}},
      {range(in("f"), in("b")), {}},
  };
  for (const Case& c : cases)
    for (const char* ends : kEnds) EXPECT_EQ(walk(tree.create_range(c.bounds), ends), taken(c.items, ends)) << ends;
}

// A read at snapshot S (its SuperVersion and S as the bound) sees the tree as it was at S,
// however the later writes, flushes and moves placed the versions.
TEST(RangeRead, AtASnapshot) {
  TreeEnv env;
  Tree tree = spread_tree(env);
  struct Case {
    uint64_t snapshot;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {1, {}},
      {2, {"a@1=a1"}},
      {5, {"a@1=a1", "b@2=b2", "c@3=c3", "d@4=d4"}},
      {8, {"a@1=a1", "b@5=b5", "d@4=d4", "e@6=e6"}},
      {12, {"b@5=b5", "d@10=d10", "e@6=e6", "f@9=f9", "g@11=g11"}},
      {13, {"b@5=b5", "d@10=d10", "f@9=f9", "g@11=g11"}},
      {UINT64_MAX, {"b@5=b5", "d@10=d10", "f@9=f9", "g@11=g11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot);
    for (const char* ends : kEnds)
      EXPECT_EQ(walk(TreeIter::create_range(tree.get_version_for_snapshot(c.snapshot), all(), c.snapshot), ends),
                taken(c.items, ends))
          << ends;
  }
  // Without the bound the same SuperVersion shows every version its sources hold.
  EXPECT_EQ(walk(TreeIter::create_range(tree.get_version_for_snapshot(8), all())),
            walk(tree.create_range(all())));
}

TEST(RangeRead, TheNewestVersionDecides) {
  struct Case {
    const char* name;
    std::vector<InternalValue> older;  // flushed into level 0
    std::vector<InternalValue> newer;  // in the active memtable
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"tombstone over values", {item("k", 1, V, "1"), item("k", 2, V, "2")}, {item("k", 3, T)}, {}},
      {"weak tombstone over a value", {item("k", 1, V, "1")}, {item("k", 3, W)}, {}},
      {"weak tombstone over two values", {item("k", 1, V, "1"), item("k", 2, V, "2")}, {item("k", 3, W)}, {}},
      {"value over a tombstone", {item("k", 1, V, "1"), item("k", 2, T)}, {item("k", 3, V, "3")}, {"k@3=3"}},
      {"value over a weak tombstone", {item("k", 2, W)}, {item("k", 3, V, "3")}, {"k@3=3"}},
      {"indirection over a value", {item("k", 1, V, "1")}, {item("k", 3, testing::I, "ref")},
       {"k@3:Indirection=ref"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeEnv env;
    Tree tree = env.open().value();
    seal(tree, c.older);
    ASSERT_TRUE(flush(tree).ok());
    for (const InternalValue& e : c.newer) tree.append_entry(e);
    for (const char* ends : kEnds) EXPECT_EQ(walk(tree.create_range(all()), ends), taken(c.items, ends)) << ends;
  }
}

TEST(RangeRead, Prefixes) {
  TreeEnv env;
  Tree tree = env.open().value();
  // In key order: bytes compare unsigned.
  const std::vector<std::string> keys = {
      "a", "ab", "abc", "abd", "ac", "a\xff", "a\xff\xff", "b", std::string("b\0", 2), "\xff", "\xff\xff"};
  uint64_t seqno = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    tree.insert(b(keys[i]), b("v"), ++seqno);
    if (i % 4 == 3) {  // some in tables, some in memtables
      tree.rotate_memtable();
      if (i % 8 == 3) {
        ASSERT_TRUE(flush(tree).ok());
      }
    }
  }
  auto keys_of = [](std::vector<std::string> items) {
    for (std::string& s : items) s = s.substr(0, s.find('@'));
    return items;
  };
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"", keys},
      {"ab", {"ab", "abc", "abd"}},
      {"a", {"a", "ab", "abc", "abd", "ac", "a\xff", "a\xff\xff"}},
      {"a\xff", {"a\xff", "a\xff\xff"}},
      {"b", {"b", std::string("b\0", 2)}},
      {"\xff", {"\xff", "\xff\xff"}},
      {"\xff\xff", {"\xff\xff"}},
      {"abcd", {}},
      {"z", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = c.keys;
    want.push_back("end");
    for (const char* ends : {"F", "B"}) {
      std::vector<std::string> got = keys_of(walk(tree.create_range(prefix(c.prefix)), ends));
      if (ends[0] == 'B') std::reverse(got.begin(), got.end() - 1);
      EXPECT_EQ(got, want) << c.prefix << " " << ends;
    }
  }
}

// Three disjoint flushes: level 0 packs them into one run of three tables.
Tree three_table_run(TreeEnv& env) {
  Tree tree = env.open().value();
  uint64_t seqno = 0;
  for (const char* keys : {"abc", "def", "ghi"}) {
    for (const char* k = keys; *k; ++k) tree.insert(b(std::string(1, *k)), b(std::string(2, *k)), ++seqno);
    tree.rotate_memtable();
    EXPECT_TRUE(flush(tree).ok());
  }
  const version::Version v = tree.current_version();
  EXPECT_EQ(v.level(0).run_count(), 1u);
  EXPECT_EQ(v.level(0).runs()[0].size(), 3u);
  return tree;
}

// Reads counted on a cold cache: the tree reopened with a new one.
struct ColdTree {
  explicit ColdTree(TreeEnv& env) : env(env) {
    Tree written = three_table_run(env);
    (void)written;
  }
  Tree open() {
    return env.open(env.config().block_cache(cache::Cache::with_capacity_bytes(1 << 20))).value();
  }
  // What the walk yields, and how many file reads it made.
  std::pair<std::vector<std::string>, uint64_t> read(const KeyBounds& bounds, std::string_view ends) {
    Tree tree = open();
    const uint64_t before = env.fs.calls(FsOp::Read);
    std::vector<std::string> items = walk(tree.create_range(bounds), ends);
    return {items, env.fs.calls(FsOp::Read) - before};
  }
  TreeEnv& env;
};

TEST(RangeRead, ARunOfThreeTablesReadsEachOnce) {
  TreeEnv env;
  ColdTree cold(env);
  const std::vector<std::string> items = {"a@1=aa", "b@2=bb", "c@3=cc", "d@4=dd", "e@5=ee",
                                          "f@6=ff", "g@7=gg", "h@8=hh", "i@9=ii"};
  for (const char* ends : kEnds) {
    auto [got, reads] = cold.read(all(), ends);
    EXPECT_EQ(got, taken(items, ends)) << ends;
    EXPECT_EQ(reads, 3u) << ends;  // one data block each
  }
}

TEST(RangeRead, TablesOutsideTheBoundsAreNotRead) {
  TreeEnv env;
  ColdTree cold(env);
  struct Case {
    KeyBounds bounds;
    std::vector<std::string> items;
    uint64_t reads;
  };
  const Case cases[] = {
      // The first table ends at c.
      {range(ex("c"), open()), {"d@4=dd", "e@5=ee", "f@6=ff", "g@7=gg", "h@8=hh", "i@9=ii"}, 2},
      {range(in("c"), open()), {"c@3=cc", "d@4=dd", "e@5=ee", "f@6=ff", "g@7=gg", "h@8=hh", "i@9=ii"}, 3},
      // The last one starts at g.
      {range(open(), ex("g")), {"a@1=aa", "b@2=bb", "c@3=cc", "d@4=dd", "e@5=ee", "f@6=ff"}, 2},
      {range(in("e"), in("e")), {"e@5=ee"}, 1},
      {range(in("x"), in("z")), {}, 0},
      {range(open(), ex("a")), {}, 0},
      {prefix("f"), {"f@6=ff"}, 1},
  };
  for (const Case& c : cases)
    for (const char* ends : kEnds) {
      auto [got, reads] = cold.read(c.bounds, ends);
      EXPECT_EQ(got, taken(c.items, ends)) << ends;
      EXPECT_EQ(reads, c.reads) << ends;
    }
  // Outside everything: the end at once, from either end.
  Tree tree = cold.open();
  tree.insert(b("m"), b("mm"), 20);
  TreeIter it = tree.create_range(range(in("x"), open()));
  for (const std::string& step : {testing::text(it.next_back()), testing::text(it.next())}) EXPECT_EQ(step, "end");
}

// The active memtable keeps taking writes while a read walks it: an entry inserted ahead of
// the cursor shows up; at a snapshot it does not.
TEST(RangeRead, WritesAheadOfTheCursor) {
  TreeEnv env;
  Tree tree = env.open().value();
  tree.insert(b("a"), b("1"), 1);
  tree.insert(b("c"), b("3"), 2);
  TreeIter newest = tree.create_range(all());
  TreeIter at_snapshot = TreeIter::create_range(tree.get_version_for_snapshot(3), all(), 3);
  EXPECT_EQ(testing::text(newest.next()), "a@1=1");
  EXPECT_EQ(testing::text(at_snapshot.next()), "a@1=1");
  tree.insert(b("d"), b("4"), 3);
  EXPECT_EQ(walk(std::move(newest)), (std::vector<std::string>{"c@2=3", "d@3=4", "end"}));
  EXPECT_EQ(walk(std::move(at_snapshot)), (std::vector<std::string>{"c@2=3", "end"}));
}

TEST(RangeRead, BoundKeysUpTo65535Bytes) {
  TreeEnv env;
  Tree tree = env.open().value();
  const std::string longest(65535, 'k');
  const std::string too_long(65536, 'k');
  tree.insert(b(longest), b("v"), 1);
  EXPECT_EQ(walk(tree.create_range(range(in(longest), in(longest)))),
            (std::vector<std::string>{longest + "@1=v", "end"}));
  const KeyBounds refused[] = {range(in(too_long), open()), range(open(), ex(too_long)), prefix(too_long)};
  for (const KeyBounds& r : refused)
    EXPECT_EQ(stop_message([&] { (void)tree.create_range(r); }), "keys can be 65535 bytes in length");
}

// A table ingested at a global sequence number: its items carry it, and a read at a snapshot
// at or below it skips the table.
TEST(RangeRead, GlobalSequenceNumbers) {
  TreeEnv env;
  Tree tree = env.open().value();
  seal(tree, {item("k", 3, V, "v")});
  ASSERT_TRUE(flush(tree).ok());
  Tree other = env.open(env.config("/other")).value();
  while (other.inner().table_id_counter.get() < 5) other.inner().table_id_counter.next();
  seal(other, {item("j", 2, V, "w")});
  ASSERT_TRUE(flush(other).ok());
  const table::Table t = other.current_version().level(0).runs()[0][0];
  table::TableOpenOptions o = tree.config().table_open_options(0, tree.id());
  o.checksum = t.checksum();
  o.global_seqno = 100;
  const table::Table shifted = table::Table::recover(env.fs, t.path(), o).value();
  {
    auto history = tree.get_version_history_lock();
    auto edit = [&](SuperVersion& next) -> TreeResult<void> {
      next.version = next.version.with_new_l0_run({shifted});
      return {};
    };
    const Config& c = tree.config();
    ASSERT_TRUE(history->upgrade_version(env.fs, c.path(), edit, c.seqno(), c.visible_seqno()).ok());
  }
  const SuperVersion sv = tree.get_version_for_snapshot(UINT64_MAX);
  const std::pair<uint64_t, std::vector<std::string>> cases[] = {
      {4, {"k@3=v"}},
      {102, {"k@3=v"}},
      {103, {"j@102=w", "k@3=v"}},
      {UINT64_MAX, {"j@102=w", "k@3=v"}},
  };
  for (const auto& [at, items] : cases)
    for (const char* ends : kEnds)
      EXPECT_EQ(walk(TreeIter::create_range(sv, all(), at), ends), taken(items, ends)) << at << " " << ends;
}

TEST(RangeRead, TableReadErrorsEndTheRead) {
  TreeEnv env;
  ColdTree cold(env);
  Tree tree = cold.open();
  tree.insert(b("a0"), b("memtable"), 20);
  env.fs.fail_always(FsOp::Read, EIO);
  for (const char* ends : {"F", "B"}) {
    const std::vector<std::string> got = walk(tree.create_range(all()), ends);
    ASSERT_EQ(got.size(), 1u) << ends;
    EXPECT_TRUE(got[0].starts_with("error Io(")) << got[0];
  }
  env.fs.clear_faults();
  EXPECT_EQ(walk(tree.create_range(prefix("a"))), (std::vector<std::string>{"a@1=aa", "a0@20=memtable", "end"}));
}

}  // namespace tree_range_test
}  // namespace tavek::tree
