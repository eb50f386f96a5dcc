// Power cuts at every file-system call of a commit and of the compactions that run the expiry
// filter: the database reopens, and what the views read is a state the operation could have
// left: for a commit, the cells before it with a key-ordered part of its writes applied; for a
// compaction, the live cells before it, whether or not the compaction's result survived.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/memory/expiry.h"
#include "quorvane/memory/tavek/testing/store_testing.h"
#include "quorvane/memory/tavek/testing/tavek_testing.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_view_crash_test {

using memory::testing::bytes;
using memory::testing::RecordingSink;
using memory::testing::text;
using testing::enveloped;
using testing::index_key;
using testing::TestStore;

const std::string kP1("8i\x00\x00\x00\x01", 6);

// Every live cell of both keyspaces as "key=value", through a read view.
std::vector<std::string> live_cells(const TestStore& store) {
  auto view = store.reader();
  std::vector<std::string> out;
  for (const char* prefix : {"8", "\xff"}) {
    RecordingSink sink;
    EXPECT_TRUE(view->scan_prefix(KeyPrefix(bytes(prefix)), sink).ok());
    for (const ScanEntry& e : sink.entries) out.push_back(text(e.key) + "=" + text(e.value));
  }
  RecordingSink index;
  EXPECT_TRUE(view->scan_prefix(KeyPrefix(bytes(kP1)), index).ok());
  for (const ScanEntry& e : index.entries) out.push_back(text(e.key) + "=" + text(e.value));
  return out;
}

// Whether the armed cut happened during the operation; if not, disarms it.
bool cut_happened(TestStore& store) {
  if (store.fs.power_is_off()) return true;
  store.fs.restore_power();
  return false;
}

// Cuts the power unless it is off, brings it back, closes the database and opens it again.
void cut_and_reopen(TestStore& store) {
  if (!store.fs.power_is_off()) store.fs.power_cut();
  store.fs.restore_power();
  store.close();
  store.open();
}

TEST(TavekViewCrash, APowerCutAtAnyCallOfACommitLeavesTheCellsBeforeItWithAKeyOrderedPartOfItsWrites) {
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    TestStore store;
    // The cells before the commit, made durable in tables.
    store.put_raw(store.items, "8mA", "a");
    store.put_raw(store.items, "8mD", "d");
    store.put_raw(store.index_cells, index_key(kP1, 1), "");
    TestStore::flush(store.items);
    TestStore::flush(store.index_cells);

    auto view = store.writer();
    ASSERT_TRUE(view->set(bytes(index_key(kP1, 2)), {}, 0).ok());
    ASSERT_TRUE(view->set(bytes("8mB"), bytes("b"), 0).ok());
    ASSERT_TRUE(view->set(bytes("8mC"), bytes("c"), -1).ok());
    ASSERT_TRUE(view->del(ExactKey(bytes("8mA"))).ok());
    ASSERT_TRUE(view->del(ExactKey(bytes(index_key(kP1, 1)))).ok());
    // Each state the commit passes through, in order: its writes go one by one.
    const std::vector<std::vector<std::string>> states = {
        {"8mA=a", "8mD=d", index_key(kP1, 1) + "="},
        {"8mA=a", "8mD=d", index_key(kP1, 1) + "=", index_key(kP1, 2) + "="},
        {"8mA=a", "8mB=b", "8mD=d", index_key(kP1, 1) + "=", index_key(kP1, 2) + "="},
        {"8mA=a", "8mB=b", "8mC=c", "8mD=d", index_key(kP1, 1) + "=", index_key(kP1, 2) + "="},
        {"8mB=b", "8mC=c", "8mD=d", index_key(kP1, 1) + "=", index_key(kP1, 2) + "="},
        {"8mB=b", "8mC=c", "8mD=d", index_key(kP1, 2) + "="},
    };
    EXPECT_EQ(live_cells(store), states.front());

    store.fs.power_cut_after(n);
    const Status committed = view->commit();
    view.reset();
    const bool cut = cut_happened(store);
    if (!cut) {
      ASSERT_TRUE(committed.ok()) << committed.error().to_string();
      EXPECT_EQ(live_cells(store), states.back());
    }
    cut_and_reopen(store);
    const std::vector<std::string> after = live_cells(store);
    EXPECT_NE(std::find(states.begin(), states.end(), after), states.end()) << ::testing::PrintToString(after);
    // The reopened store takes writes and reads them back.
    auto again = store.writer();
    ASSERT_TRUE(again->set(bytes("8mE"), bytes("e"), 0).ok());
    ASSERT_TRUE(again->commit().ok());
    EXPECT_EQ(TestStore::raw(store.items, "8mE"), "e");
    if (!cut) break;
  }
}

TEST(TavekViewCrash, APowerCutAtAnyCallOfACompactionWithTheExpiryFilterChangesNoRead) {
  const int64_t future = now_micros() + 3'600'000'000;
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    TestStore store;
    auto view = store.writer();
    ASSERT_TRUE(view->set(bytes("8mP"), bytes("past"), 1).ok());
    ASSERT_TRUE(view->set(bytes("8mF"), bytes("future"), future).ok());
    ASSERT_TRUE(view->set(bytes("8mN"), bytes("never"), -1).ok());
    ASSERT_TRUE(view->set(bytes("8mR"), bytes("raw"), 0).ok());
    ASSERT_TRUE(view->set(bytes(index_key(kP1, 1)), {}, 1).ok());
    ASSERT_TRUE(view->set(bytes(index_key(kP1, 2)), {}, 0).ok());
    ASSERT_TRUE(view->commit().ok());
    TestStore::flush(store.items);
    TestStore::flush(store.index_cells);
    const std::vector<std::string> live = {"8mF=future", "8mN=never", "8mR=raw", index_key(kP1, 2) + "="};
    ASSERT_EQ(live_cells(store), live);

    store.fs.power_cut_after(n);
    const bool compacted = store.items->major_compact().ok() && store.index_cells->major_compact().ok();
    const bool cut = cut_happened(store);
    if (!cut) {
      ASSERT_TRUE(compacted);
      EXPECT_EQ(TestStore::raw(store.items, "8mP"), std::nullopt);
      EXPECT_EQ(TestStore::raw(store.index_cells, index_key(kP1, 1)), std::nullopt);
    }
    cut_and_reopen(store);
    EXPECT_EQ(live_cells(store), live);
    // Whatever survived, the expired cells are either still stored as they were or gone.
    for (const auto& [keyspace, key, stored] :
         {std::tuple{&store.items, std::string("8mP"), enveloped(1, "past")},
          std::tuple{&store.index_cells, index_key(kP1, 1), enveloped(1)}}) {
      const std::optional<std::string> now_stored = TestStore::raw(*keyspace, key);
      EXPECT_TRUE(!now_stored || *now_stored == stored);
    }
    if (!cut) break;
  }
}

}  // namespace memory_tavek_view_crash_test
}  // namespace quorvane::memory::tavek
