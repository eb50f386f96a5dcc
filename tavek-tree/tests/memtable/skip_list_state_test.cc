// Every value type through every way an entry enters a skip list (insert, through a finger, as
// the sole writer, bulk loads in and out of order), then replaced by every type, read back
// through every cursor accessor, and with entries linked after it both before and after the
// replacement.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavek/tree/memtable/skip_list.h"
#include "tavek/tree/testing/item_streams.h"

namespace tavek::tree::memtable {
namespace skip_list_state_test {

constexpr ValueType kTypes[] = {ValueType::Value, ValueType::Tombstone, ValueType::WeakTombstone,
                                ValueType::Indirection};

enum class Way { Insert, Finger, SoleWriter, BulkInOrder, BulkOutOfOrder };
constexpr Way kWays[] = {Way::Insert, Way::Finger, Way::SoleWriter, Way::BulkInOrder, Way::BulkOutOfOrder};
const char* name(Way w) {
  switch (w) {
    case Way::Insert: return "insert";
    case Way::Finger: return "finger";
    case Way::SoleWriter: return "sole writer";
    case Way::BulkInOrder: return "bulk load in order";
    case Way::BulkOutOfOrder: return "bulk load out of order";
  }
  return "?";
}

using testing::text;

std::string key_of(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "k%02d", i);
  return buf;
}

// Short values stay inside the Slice, long ones are kept in the list's store.
std::string value_of(int i, ValueType t) {
  const std::string v = "v" + std::to_string(i) + std::string(debug_name(t));
  return i % 2 ? v + std::string(40, '.') : v;
}

InternalValue entry(const std::string& key, uint64_t seqno, ValueType type, const std::string& value) {
  return testing::item(key, seqno, type, value);
}
// The text of that entry: what a cursor on it must read.
std::string text_of(const std::string& key, uint64_t seqno, ValueType type, const std::string& value) {
  return text(entry(key, seqno, type, value));
}

// Every entry forward, through each accessor, which must agree.
std::vector<std::string> walk(const SkipList& list) {
  std::vector<std::string> out;
  SkipList::Cursor c(&list);
  for (c.seek_to_first(); c.valid(); c.next()) {
    const std::string plain = text(c.entry());
    EXPECT_EQ(text(c.entry_copied()), plain);
    EXPECT_EQ(text(c.entry_borrowed()), plain);
    out.push_back(plain);
  }
  return out;
}

// Even keys 0..14 of every type in turn, entered in `way`.
void fill(SkipList& list, Way way) {
  std::vector<int> order;
  for (int i = 0; i < 16; i += 2) order.push_back(i);
  if (way == Way::BulkOutOfOrder) std::swap(order[1], order[5]);
  SliceStore::SharedBuffers shared;
  SkipList::Finger finger;
  SkipList::BulkLoad* load = nullptr;
  std::optional<SkipList::BulkLoad> bulk;
  if (way == Way::BulkInOrder || way == Way::BulkOutOfOrder) load = &bulk.emplace(list);
  for (int i : order) {
    const ValueType t = kTypes[(i / 2) % 4];
    InternalValue e = entry(key_of(i), 5, t, value_of(i, t));
    switch (way) {
      case Way::Insert: EXPECT_TRUE(list.insert(std::move(e))); break;
      case Way::Finger: EXPECT_TRUE(list.insert(std::move(e), finger)); break;
      case Way::SoleWriter: EXPECT_TRUE(list.insert(std::move(e), finger, shared, true)); break;
      default: load->add(e, shared); break;
    }
  }
  if (load) load->finish();
}

TEST(SkipListState, EveryTypeThroughEveryWayInReplacedByEveryType) {
  for (Way way : kWays)
    for (ValueType by : kTypes) {
      SCOPED_TRACE(std::string(name(way)) + ", replaced by " + std::string(debug_name(by)));
      SkipList list;
      fill(list, way);
      std::vector<std::string> want;
      for (int i = 0; i < 16; i += 2) {
        const ValueType t = kTypes[(i / 2) % 4];
        want.push_back(text_of(key_of(i), 5, t, value_of(i, t)));
      }
      ASSERT_EQ(walk(list), want);
      // Every other entry replaced; odd keys then linked after every entry, replaced or not.
      SkipList::Finger finger;
      for (int i = 0; i < 16; i += 4) {
        const std::string v = "r" + std::to_string(i) + std::string(size_t(i) * 3, '+');
        EXPECT_FALSE(list.insert(entry(key_of(i), 5, by, v)));
        want[size_t(i / 2)] = text_of(key_of(i), 5, by, v);
      }
      ASSERT_EQ(walk(list), want);
      for (int i = 1; i < 16; i += 2) EXPECT_TRUE(list.insert(entry(key_of(i), 9, ValueType::Value, "o"), finger));
      std::vector<std::string> all;
      for (int i = 0; i < 16; ++i) all.push_back(i % 2 ? text_of(key_of(i), 9, ValueType::Value, "o") : want[size_t(i / 2)]);
      EXPECT_EQ(walk(list), all);
      // A second replacement of a replaced entry, and backward steps and seeks land on it.
      EXPECT_FALSE(list.insert(entry(key_of(4), 5, ValueType::Indirection, "again")));
      all[4] = "k04@5:Indirection=again";
      ASSERT_EQ(all[4], text_of("k04", 5, ValueType::Indirection, "again"));
      EXPECT_EQ(walk(list), all);
      SkipList::Cursor c(&list);
      c.seek(base::as_bytes(std::string("k05")), 9);
      ASSERT_TRUE(c.valid());
      c.prev();
      ASSERT_TRUE(c.valid());
      EXPECT_EQ(text(c.entry()), all[4]);
      c.seek_to_last();
      ASSERT_TRUE(c.valid());
      EXPECT_EQ(text(c.entry()), all[15]);
      EXPECT_EQ(list.len(), 16u);
    }
}

}  // namespace skip_list_state_test
}  // namespace tavek::tree::memtable
