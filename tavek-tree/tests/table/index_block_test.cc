/*
 * Checks that data block handles encoded into an index block read back the same by iteration from
 * either end, by seeks and by position. index_of encodes, validates and opens a block, and most
 * tests then drain an iterator into key@seqno texts to compare. Draining uses the iterator up, so
 * a second pass takes a fresh one from the block. The last test covers input that the encoder or
 * the check must refuse.
 */
#include "tavek/tree/table/index_block.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/stop.h"

namespace tavek::tree::table {
namespace table_index_block_test {

using base::Bytes;

KeyedBlockHandle handle(std::string_view key, uint64_t seqno, uint64_t offset = 0, uint32_t size = 0) {
  return KeyedBlockHandle{Slice(key), BlockHandle{BlockOffset{offset}, size}, seqno};
}

IndexBlock index_of(const std::vector<KeyedBlockHandle>& handles, Bytes* out = nullptr) {
  Bytes payload;
  IndexBlock::encode_into(payload, handles);
  EXPECT_TRUE(IndexBlock::check(payload).ok());
  if (out) *out = payload;
  Block b;
  b.header.block_type = BlockType::Index;
  b.data = Slice(base::ByteView(payload));
  return IndexBlock::open(std::move(b)).value();
}

std::string describe(const KeyedBlockHandle& h) { return fmt::format("{}@{}", h.end_key.chars(), h.seqno); }

std::vector<std::string> forward(IndexBlockIter& it) {
  std::vector<std::string> out;
  while (auto p = it.next()) out.push_back(describe(it.materialize(*p)));
  return out;
}
// Items arrive last to first, so each is inserted at the front; the result can be compared with
// the same ascending list as forward.
std::vector<std::string> backward(IndexBlockIter& it) {
  std::vector<std::string> out;
  while (auto p = it.next_back()) out.insert(out.begin(), describe(it.materialize(*p)));
  return out;
}

TEST(IndexBlock, OneHandleLayout) {
  Bytes payload;
  const IndexBlock block = index_of({handle("key", 7, 4096, 1200)}, &payload);
  // Offset and size are varints, low seven bits first: 0x80 0x20 is 32 * 128 = 4096, and 0xB0 0x09
  // is 48 + 9 * 128 = 1200.
  Bytes want = {0, 0x80, 0x20, 0xB0, 0x09, 7, 3, 'k', 'e', 'y', 0xFF, 0, 0};  // item, marker, index [0]
  Bytes t(31, 0);
  t[0] = 1;                         // restart interval
  t[1] = 2;                         // step
  base::store_le32(&t[2], 1);       // heads
  // The item takes 10 bytes and the end marker one, so the index starts at 11.
  base::store_le32(&t[6], 11);      // binary index offset
  t[18] = 1;
  base::store_le32(&t[27], 1);      // items
  want.insert(want.end(), t.begin(), t.end());
  EXPECT_EQ(payload, want);
  auto it = block.iter();
  auto h = it->materialize(*it->next());
  EXPECT_EQ(h, handle("key", 7, 4096, 1200));
  EXPECT_FALSE(it->next());
  EXPECT_EQ(block.len(), 1u);
  EXPECT_EQ(block.handle_at(0), handle("key", 7, 4096, 1200));
  // Both ends share one range: the only handle was taken from the front, so none is left at the
  // back.
  EXPECT_FALSE(it->next_back());
}

TEST(IndexBlock, DebugTexts) {
  EXPECT_EQ((BlockHandle{BlockOffset{4096}, 1200}).debug(), "BlockHandle { offset: BlockOffset(4096), size: 1200 }");
  EXPECT_EQ(handle("k", 3, 1, 2).debug(),
            "KeyedBlockHandle { end_key: Slice([107]), handle: BlockHandle { offset: BlockOffset(1), size: 2 }, "
            "seqno: 3 }");
}

// Versions of a key run from the highest seqno down. The seek stops at the first handle with a
// greater key, or with the same key and a seqno below the one given. For "a" at 5 it skips a@9 and
// stops at a@4; at 3 it skips both and stops at b@7.
TEST(IndexBlock, SeekLowerUsesSequenceNumbers) {
  const IndexBlock block = index_of({handle("a", 9), handle("a", 4), handle("b", 7)});
  struct Case {
    std::string_view key;
    uint64_t seqno;
    std::vector<std::string> from;  // handles from the front after the seek; empty: none qualifies
  };
  const std::vector<Case> cases = {
      {"a", 5, {"a@4", "b@7"}},
      {"a", 10, {"a@9", "a@4", "b@7"}},
      {"a", 3, {"b@7"}},
      {"0", 1, {"a@9", "a@4", "b@7"}},
      {"b", 7, {}},  // b@7 is not visible below 7 and nothing follows
      {"c", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << "@" << c.seqno);
    auto it = block.iter();
    EXPECT_EQ(it->seek_lower(base::as_bytes(c.key), c.seqno), !c.from.empty());
    EXPECT_EQ(forward(*it), c.from);
    // Read from the back, the range must still end at the handle the seek stopped on.
    auto again = block.iter();
    again->seek_lower(base::as_bytes(c.key), c.seqno);
    EXPECT_EQ(backward(*again), c.from);
    EXPECT_EQ(block.iter_from(base::as_bytes(c.key), c.seqno) != nullptr, !c.from.empty());
    // Random access finds the same first handle.
    std::vector<std::string> from;
    if (auto first = block.lower_bound(base::as_bytes(c.key), c.seqno))
      for (uint32_t i = *first; i < block.len(); ++i) from.push_back(describe(block.handle_at(i)));
    EXPECT_EQ(from, c.from);
  }
}

// The upper bound keeps everything through the first end key greater than the sought key. For "a"
// that includes b@7, since the block after a@4 may hold more versions of "a"; for "0" it is a@9
// alone.
TEST(IndexBlock, SeekUpperKeepsTheBlockThatMayHoldTheKey) {
  const IndexBlock block = index_of({handle("a", 9), handle("a", 4), handle("b", 7)});
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases = {
      {"a", {"a@9", "a@4", "b@7"}},
      {"c", {"a@9", "a@4", "b@7"}},
      {"0", {"a@9"}},
  };
  for (const auto& [key, upto] : cases) {
    SCOPED_TRACE(key);
    auto it = block.iter();
    EXPECT_TRUE(it->seek_upper(base::as_bytes(key)));
    EXPECT_EQ(backward(*it), upto);
  }
  // Both ends on one iterator.
  auto it = block.iter();
  it->seek_lower(base::as_bytes(std::string_view("a")), 5);
  it->seek_upper(base::as_bytes(std::string_view("a")));
  EXPECT_EQ(forward(*it), (std::vector<std::string>{"a@4", "b@7"}));
}

TEST(IndexBlock, ManyHandlesBothWays) {
  std::mt19937_64 rng(3);
  std::vector<KeyedBlockHandle> handles;
  std::vector<std::string> want;
  uint64_t offset = 0;
  for (int i = 0; i < 300; ++i) {
    const uint32_t size = uint32_t(33 + rng() % 5000);
    // Zero padding makes byte order match numeric order, and the keys are distinct, so random
    // seqnos cannot break the sort order.
    handles.push_back(handle(fmt::format("key{:04}", i), rng() % 1000, offset, size));
    want.push_back(describe(handles.back()));
    offset += size;
  }
  handles.push_back(handle(std::string(65535, 'z'), 1, offset, 40));
  want.push_back(describe(handles.back()));
  Bytes payload;
  const IndexBlock block = index_of(handles, &payload);
  auto it = block.iter();
  EXPECT_EQ(forward(*it), want);
  auto back = block.iter();
  EXPECT_EQ(backward(*back), want);
  auto all = block.iter();
  // Compares whole handles, as the texts above leave out offset and size.
  size_t i = 0;
  while (auto p = all->next()) EXPECT_EQ(all->materialize(*p), handles[i++]);
  EXPECT_EQ(i, handles.size());
  ASSERT_EQ(block.len(), handles.size());
  for (uint32_t j = 0; j < block.len(); ++j) EXPECT_EQ(block.handle_at(j), handles[j]);
}

TEST(IndexBlock, Refusals) {
  Bytes out;
  EXPECT_THROW(IndexBlock::encode_into(out, {}), base::Stop);
  // A data block's trailer (interval 16) is no index block.
  Bytes payload;
  IndexBlock::encode_into(payload, std::vector<KeyedBlockHandle>{handle("a", 1)});
  // The trailer is the last 31 bytes and begins with the restart interval.
  payload[payload.size() - 31] = 16;
  EXPECT_EQ(IndexBlock::check(payload).error().tag(), 6u);
  Block b;
  b.data = Slice(base::ByteView(payload));
  EXPECT_FALSE(IndexBlock::open(b).ok());
  // A key length running past the marker.
  IndexBlock::encode_into(out = {}, std::vector<KeyedBlockHandle>{handle("a", 1)});
  // Marker, offset, size and seqno take one byte each, so the key length is at index 4. Nine bytes
  // from index 5 would pass the end marker at index 6.
  out[4] = 9;
  EXPECT_EQ(IndexBlock::check(out).error().tag(), 3u);
}

}  // namespace table_index_block_test
}  // namespace tavek::tree::table
