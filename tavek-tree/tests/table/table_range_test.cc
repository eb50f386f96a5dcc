#include "tavek/tree/table/table_range.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/stop.h"
#include "tavek/tree/table/testing/table_fixture.h"

namespace tavek::tree::table {
namespace table_table_range_test {

using base::fs::FaultFileSystem;
using testing::entry;
using testing::FixtureOptions;
using testing::write_fixture_table;
using B = Bound<Slice>;

std::string text(const InternalValue& v) {
  return std::string(v.user_key().chars()) + "@" + std::to_string(v.seqno()) + ":" +
         std::to_string(int(v.value_type())) + "=" + std::string(v.value.chars());
}

// Keys k000..k059; every seventh key has three versions (the middle one a tombstone), so
// versions of one key run across block boundaries (four entries a block).
std::vector<InternalValue> sample() {
  std::vector<InternalValue> out;
  for (int i = 0; i < 60; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%03d", i);
    if (i % 7 == 0) {
      out.push_back(entry(key, std::string("new") + key, uint64_t(300 + i)));
      out.push_back(entry(key, "", uint64_t(200 + i), ValueType::Tombstone));
    }
    out.push_back(entry(key, std::string("v") + key, uint64_t(100 + i)));
  }
  return out;
}

bool within(const InternalValue& v, const B& lower, const B& upper) {
  using K = B::Kind;
  bool ok = true;
  if (lower.kind != K::Unbounded) {
    const auto c = Slice::compare(v.user_key(), lower.value);
    ok = ok && (lower.kind == K::Included ? c >= 0 : c > 0);
  }
  if (upper.kind != K::Unbounded) {
    const auto c = Slice::compare(v.user_key(), upper.value);
    ok = ok && (upper.kind == K::Included ? c <= 0 : c < 0);
  }
  return ok;
}

enum class Order { Forward, Backward, Alternate, TwoFrontsOneBack };

// Steps the range in `order` until both ends report the end; the items in ascending order.
// A step that fails is a test failure.
std::vector<std::string> drain(TableRange range, Order order) {
  std::vector<std::string> front, back;
  bool front_done = order == Order::Backward, back_done = order == Order::Forward;
  for (int step = 0; !front_done || !back_done; ++step) {
    bool from_back = order == Order::Backward || (order == Order::Alternate && step % 2 == 1) ||
                     (order == Order::TwoFrontsOneBack && step % 3 == 2);
    if (front_done) from_back = true;
    if (back_done) from_back = false;
    auto item = from_back ? range.next_back() : range.next();
    EXPECT_TRUE(item.ok()) << item.error().to_string();
    if (!item.ok()) break;
    if (!*item) {
      (from_back ? back_done : front_done) = true;
      continue;
    }
    (from_back ? back : front).push_back(text(**item));
  }
  // Once the ends met, both report the end.
  EXPECT_FALSE(range.next().value().has_value());
  EXPECT_FALSE(range.next_back().value().has_value());
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
}

struct Form {
  const char* name;
  bool partitioned;
  bool pin_index;
};
const Form kForms[] = {{"full pinned", false, true}, {"volatile", false, false}, {"partitioned", true, false}};

struct BoundsCase {
  const char* name;
  B lower;
  B upper;
};

std::vector<BoundsCase> bounds_cases() {
  auto in = [](const char* k) { return B::included(Slice(k)); };
  auto ex = [](const char* k) { return B::excluded(Slice(k)); };
  return {
      {"everything", B::unbounded(), B::unbounded()},
      {"[k010, k020]", in("k010"), in("k020")},
      {"(k010, k020)", ex("k010"), ex("k020")},
      {"[k014, k028) cut through versions", in("k014"), ex("k028")},
      {"(k014, k028] cut through versions", ex("k014"), in("k028")},
      {"[k021, k021] one key, three versions", in("k021"), in("k021")},
      {"(k021, k021] empty", ex("k021"), in("k021")},
      {"[k030, k020] reversed", in("k030"), in("k020")},
      {"between keys", in("k0105"), ex("k0135")},
      {"lower beyond the last key", in("z"), B::unbounded()},
      {"upper below the first key", B::unbounded(), ex("a")},
      {"upper at the first key, excluded", B::unbounded(), ex("k000")},
      {"lower at the last key", in("k059"), B::unbounded()},
      {"empty lower key", in(""), in("k003")},
  };
}

// `entries` written at `path` with the index in form `f`, opened with a block cache.
TreeResult<Table> open_sample(FaultFileSystem& fs, const std::string& path, const std::vector<InternalValue>& entries,
                              const Form& f) {
  FixtureOptions o;
  o.partitioned_index = f.partitioned;
  o.handles_per_partition = 3;
  write_fixture_table(fs, path, entries, o);
  TableOpenOptions opts;
  opts.cache = cache::Cache::with_capacity_bytes(1 << 20);
  opts.pin_index = f.pin_index;
  return Table::recover(fs, path, opts);
}

// The range of `c` over `t` yields exactly the entries within its bounds, in every order.
void expect_case(const Table& t, const std::vector<InternalValue>& entries, const BoundsCase& c) {
  SCOPED_TRACE(c.name);
  std::vector<std::string> want;
  for (const auto& e : entries)
    if (within(e, c.lower, c.upper)) want.push_back(text(e));
  for (Order order : {Order::Forward, Order::Backward, Order::Alternate, Order::TwoFrontsOneBack})
    EXPECT_EQ(drain(t.range(c.lower, c.upper), order), want) << int(order);
}

TEST(TableRange, FollowsItsBoundsInEveryFormAndOrder) {
  const auto entries = sample();
  FaultFileSystem fs;
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    auto t = open_sample(fs, std::string("/") + f.name, entries, f);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    ASSERT_EQ(t->meta().data_block_count, 20u);
    for (const auto& c : bounds_cases()) expect_case(*t, entries, c);
    // Every key as either bound, included and excluded: among them the first and the last key
    // of every block, where a bound lands on a block's edge and leaves the block beyond it uncut.
    for (size_t i = 0; i < entries.size(); ++i) {
      const Slice key = entries[i].user_key();
      const Slice later = entries[std::min(i + 5, entries.size() - 1)].user_key();
      const BoundsCase cases[] = {
          {"[key, ..)", B::included(key), B::unbounded()},
          {"(key, ..)", B::excluded(key), B::unbounded()},
          {"(.., key]", B::unbounded(), B::included(key)},
          {"(.., key)", B::unbounded(), B::excluded(key)},
          {"[key, later]", B::included(key), B::included(later)},
          {"(key, later)", B::excluded(key), B::excluded(later)},
      };
      SCOPED_TRACE(std::string("key ") + std::string(key.chars()));
      for (const auto& c : cases) expect_case(*t, entries, c);
    }
    // Wherever the back end takes over from a long forward read, every entry comes once.
    std::vector<std::string> want;
    for (const auto& e : entries) want.push_back(text(e));
    for (size_t split = 0; split <= entries.size(); ++split) {
      auto range = t->range(B::unbounded(), B::unbounded());
      std::vector<std::string> got;
      for (size_t i = 0; i < split; ++i) got.push_back(text(*range.next().value()));
      std::vector<std::string> back;
      for (auto item = range.next_back(); item.ok() && *item; item = range.next_back()) back.push_back(text(**item));
      EXPECT_FALSE(range.next().value().has_value());
      got.insert(got.end(), back.rbegin(), back.rend());
      EXPECT_EQ(got, want) << split;
    }
  }
}

TEST(TableRange, AddsTheGlobalSeqnoAndOutlivesTheTableHandle) {
  FaultFileSystem fs;
  write_fixture_table(fs, "/1", {entry("a", "x", 1), entry("b", "", 2, ValueType::Tombstone), entry("c", "z", 3)});
  TableOpenOptions opts;
  opts.cache = cache::Cache::with_capacity_bytes(1 << 20);
  opts.global_seqno = 1000;
  std::optional<TableRange> range;
  {
    auto t = Table::recover(fs, "/1", opts);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    range = t->range(B::excluded(Slice("a")), B::unbounded());
  }
  EXPECT_EQ(drain(std::move(*range), Order::Alternate), (std::vector<std::string>{"b@1002:1=", "c@1003:0=z"}));
}

// Visible versions only, lent or not, in every order and bound: a sample whose keys k020 to
// k039 were all written late (seqno 500 and up), so a read at an earlier snapshot skips five
// whole blocks, and every seventh key's newer versions and tombstone lie around the snapshots.
TEST(TableRange, AtASnapshotYieldsTheVisibleVersionsOnly) {
  std::vector<InternalValue> entries;
  for (const InternalValue& e : sample()) {
    const int i = std::stoi(std::string(e.user_key().chars().substr(1)));
    entries.push_back(i >= 20 && i < 40 ? entry(e.user_key().chars(), e.value.chars(), e.seqno() + 400, e.value_type())
                                        : e);
  }
  FaultFileSystem fs;
  for (const uint64_t global : {uint64_t(0), uint64_t(50)}) {
    FixtureOptions o;
    write_fixture_table(fs, fmt::format("/{}", global), entries, o);
    TableOpenOptions opts;
    opts.cache = cache::Cache::with_capacity_bytes(1 << 20);
    opts.global_seqno = global;
    auto t = Table::recover(fs, fmt::format("/{}", global), opts);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    for (const uint64_t snapshot : {uint64_t(0), uint64_t(100), uint64_t(131), uint64_t(230), uint64_t(256),
                                    uint64_t(357), uint64_t(400), uint64_t(700), uint64_t(760), UINT64_MAX}) {
      for (const auto& c : bounds_cases()) {
        SCOPED_TRACE(fmt::format("global {} snapshot {} {}", global, snapshot, c.name));
        std::vector<std::string> want;
        for (const auto& e : entries)
          if (within(e, c.lower, c.upper) && e.seqno() + global < snapshot) {
            InternalValue shown = e;
            shown.key.seqno += global;
            want.push_back(text(shown));
          }
        for (const bool lend : {false, true})
          for (Order order : {Order::Forward, Order::Backward, Order::Alternate, Order::TwoFrontsOneBack}) {
            TableRange range = t->range(c.lower, c.upper);
            range.visible_at(snapshot);
            if (lend) range.borrow_items();
            EXPECT_EQ(drain(std::move(range), order), want) << int(order) << " lend " << lend;
          }
      }
    }
  }
}

// A lent item stays whole while one more item is taken from its end, also when the snapshot
// skips whole blocks between the two.
TEST(TableRange, AtASnapshotALentItemOutlivesTheNextStep) {
  std::vector<InternalValue> entries;
  for (int i = 0; i < 60; ++i) {
    const std::string key = fmt::format("key-long-enough-to-be-lent-{:03}", i);
    entries.push_back(entry(key, std::string(40, char('a' + i % 26)), i >= 10 && i < 50 ? 900 : uint64_t(i)));
  }
  FaultFileSystem fs;
  write_fixture_table(fs, "/1", entries);
  TableOpenOptions opts;
  opts.cache = cache::Cache::with_capacity_bytes(1);  // keeps nothing: only the range holds blocks
  auto t = Table::recover(fs, "/1", opts);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  for (const bool back : {false, true}) {
    TableRange range = t->range(B::unbounded(), B::unbounded());
    range.visible_at(100);
    range.borrow_items();
    std::vector<std::string> got;
    ItemStep prev = back ? range.next_back() : range.next();
    ASSERT_TRUE(prev.ok() && *prev);
    EXPECT_TRUE((*prev)->value.borrowed());
    for (;;) {
      ItemStep cur = back ? range.next_back() : range.next();
      ASSERT_TRUE(cur.ok());
      got.push_back(text(**prev));  // read after the next step
      if (!*cur) break;
      prev = std::move(cur);
    }
    std::vector<std::string> want;
    for (const auto& e : entries)
      if (e.seqno() < 100) want.push_back(text(e));
    if (back) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want) << back;
  }
}

// `entries` written at "/1" with one bit of data block `block`'s payload flipped, opened with
// a block cache.
TreeResult<Table> open_with_broken_block(FaultFileSystem& fs, const std::vector<InternalValue>& entries,
                                         size_t block) {
  const auto handles = write_fixture_table(fs, "/1", entries);
  base::Bytes bytes = base::fs::read_file(fs, "/1").value();
  bytes[handles[block].handle.offset.value + BlockHeader::kSize + 1] ^= 1;
  QV_CHECK(fs.remove_file("/1").ok() && fs.open("/1", base::fs::OpenMode::CreateNew).value()->write(bytes).ok(),
           "test file rewritten");
  TableOpenOptions opts;
  opts.cache = cache::Cache::with_capacity_bytes(1 << 20);
  return Table::recover(fs, "/1", opts);
}

// The step that needs a broken block reports its error; the items before it were read.
TEST(TableRange, ReportsABrokenBlockAtTheStepThatNeedsIt) {
  const auto entries = sample();
  FaultFileSystem fs;
  auto t = open_with_broken_block(fs, entries, 1);  // the second block
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  auto range = t->range(B::unbounded(), B::unbounded());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(text(*range.next().value()), text(entries[size_t(i)]));
  auto broken = range.next();
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().get<LsmTreeError::ChecksumMismatch>(), nullptr) << broken.error().to_string();
  // From the back the same block fails when reached.
  auto back = t->range(B::included(Slice("k003")), B::included(Slice("k005")));
  auto last = back.next_back();
  ASSERT_FALSE(last.ok());
  EXPECT_NE(last.error().get<LsmTreeError::ChecksumMismatch>(), nullptr);
}

// At a snapshot, a broken block still fails the step that reaches it, also when none of its
// items would be visible.
TEST(TableRange, AtASnapshotABrokenBlockStillFails) {
  const auto entries = sample();
  FaultFileSystem fs;
  auto t = open_with_broken_block(fs, entries, 1);  // the second block: k004 to k007
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  for (const uint64_t snapshot : {uint64_t(0), uint64_t(1000)}) {
    auto range = t->range(B::unbounded(), B::unbounded());
    range.visible_at(snapshot);
    range.borrow_items();
    if (snapshot > 0) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(text(*range.next().value()), text(entries[size_t(i)]));
    }
    auto broken = range.next();
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().get<LsmTreeError::ChecksumMismatch>(), nullptr) << broken.error().to_string();
  }
}

// A broken block in the middle of a long read fails only the step that needs it, from either
// end.
TEST(TableRange, ABrokenBlockInALongReadFailsOnlyTheStepThatNeedsIt) {
  const auto entries = sample();
  FaultFileSystem fs;
  auto t = open_with_broken_block(fs, entries, 4);  // the fifth block
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // Four blocks of four entries come whole before the fifth fails.
  auto range = t->range(B::unbounded(), B::unbounded());
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(text(*range.next().value()), text(entries[i]));
  auto broken = range.next();
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().get<LsmTreeError::ChecksumMismatch>(), nullptr) << broken.error().to_string();
  // The front has read four blocks; the back reads down to the fifth and fails there, after
  // every entry of the blocks above it.
  auto both = t->range(B::unbounded(), B::unbounded());
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(text(*both.next().value()), text(entries[i]));
  for (size_t i = entries.size(); i-- > 20;) EXPECT_EQ(text(*both.next_back().value()), text(entries[i]));
  auto back = both.next_back();
  ASSERT_FALSE(back.ok());
  EXPECT_NE(back.error().get<LsmTreeError::ChecksumMismatch>(), nullptr) << back.error().to_string();
}

}  // namespace table_table_range_test
}  // namespace tavek::tree::table
