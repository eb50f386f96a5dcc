#include "tavek/tree/table/index_writer.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/buffered_writer.h"
#include "base/fs/fault_file_system.h"
#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/index_block.h"
#include "tavek/tree/testing/table_file.h"

namespace tavek::tree::table {
namespace table_index_writer_test {

using base::Bytes;

// Handles of `n` consecutive data blocks with 16-byte end keys, the first at offset 0.
std::vector<KeyedBlockHandle> handles(size_t n) {
  std::vector<KeyedBlockHandle> out;
  uint64_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t size = 100 + uint32_t(i % 7);
    out.push_back({Slice(fmt::format("key{:013}", i)), BlockHandle{BlockOffset{offset}, size}, 1000 - i});
    offset += size;
  }
  return out;
}

// The archive an index writer finished, and the count it returned.
struct Written : TableFile {
  uint64_t count = 0;
};

// Registers `hs` and finishes the writer into an archive that starts with 1000 bytes of
// "data", so that index offsets are visibly absolute. `between` runs after `at` handles.
template <typename F>
Written write_index(IndexWriter& w, const std::vector<KeyedBlockHandle>& hs, size_t at, F between) {
  base::fs::FaultFileSystem fs;
  auto sink = base::fs::BufferedWriter::create(fs.open("/t", base::fs::OpenMode::CreateNew).value()).value();
  vxa::ArchiveWriter archive(sink);
  EXPECT_TRUE(archive.start("data").ok());
  EXPECT_TRUE(archive.write(Bytes(1000, 0xAB)).ok());
  for (size_t i = 0; i < hs.size(); ++i) {
    if (i == at) between();
    EXPECT_TRUE(w.register_data_block(hs[i]).ok());
  }
  const uint64_t count = w.finish(archive).value();
  EXPECT_TRUE(archive.finish().ok());
  Written out{read_table_file(fs, "/t")};
  out.count = count;
  return out;
}
Written write_index(IndexWriter& w, const std::vector<KeyedBlockHandle>& hs) {
  return write_index(w, hs, SIZE_MAX, [] {});
}

// Stored and uncompressed lengths differ only for a compressed block (these compress well).
bool compressed(const Block& b) { return b.header.data_length != b.header.uncompressed_length; }

TEST(FullIndexWriter, OneTopLevelBlockWhateverTheBlockCount) {
  for (size_t n : {1, 2, 63, 64, 65, 500}) {
    SCOPED_TRACE(n);
    for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
      TableWriteOptions o;
      o.index_compression = c;
      FullIndexWriter w(o);
      const auto hs = handles(n);
      auto out = write_index(w, hs);
      EXPECT_EQ(out.count, 1u);
      EXPECT_EQ(out.section_names(), (std::vector<std::string>{"data", "tli"}));
      const auto* tli = out.section("tli");
      Block b = out.block_at(tli->pos, c).first;
      EXPECT_EQ(b.header.block_type, BlockType::Index);
      EXPECT_EQ(tli->len, BlockHeader::kSize + b.header.data_length);
      EXPECT_EQ(out.index_at(tli->pos, c), hs);
      if (n >= 64) {
        EXPECT_EQ(compressed(b), c == CompressionType::Lz4);
      }
    }
  }
}

TEST(FullIndexWriter, EventsAndEmptyFinish) {
  auto events = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(events);
  FullIndexWriter w;
  auto out = write_index(w, handles(2));
  base::log::set_receiver(nullptr);
  std::vector<std::string> texts;
  for (const auto& e : events->events())
    if (e.target == "tavek_tree::table::writer::index::full") texts.push_back(e.text);
  // Two items of 22 bytes (marker, offset and size 1 byte each, seqno 2, key length 1, key
  // 16), the end marker, two u16 heads and the 31-byte trailer: 80 bytes, 113 framed.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Registering block at BlockOffset(0) with size 100 [end_key=\"key0000000000000\"]",
                       "Registering block at BlockOffset(100) with size 101 [end_key=\"key0000000000001\"]",
                       "Written top level index, with 2 pointers (113B)",
                   }));
  EXPECT_EQ(out.section("tli")->len, 113u);

  base::fs::FaultFileSystem fs;
  auto sink = base::fs::BufferedWriter::create(fs.open("/e", base::fs::OpenMode::CreateNew).value()).value();
  vxa::ArchiveWriter archive(sink);
  FullIndexWriter empty;
  EXPECT_THROW((void)empty.finish(archive), base::Stop);
}

TEST(PartitionedIndexWriter, CutsAtThe64thHandleOf16ByteKeys) {
  // 16-byte end keys cost 64 each: a 4096-byte partition is full at its 64th handle.
  struct Case {
    size_t n;
    std::vector<size_t> partition_sizes;
  };
  const std::vector<Case> cases = {
      {1, {1}},            // below the bound: one partition, cut at finish
      {5, {5}},
      {63, {63}},
      {64, {64}},          // cut at registration; nothing left for finish
      {65, {64, 1}},
      {130, {64, 64, 2}},
      {256, {64, 64, 64, 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    PartitionedIndexWriter w;
    const auto hs = handles(c.n);
    auto out = write_index(w, hs);
    EXPECT_EQ(out.count, c.partition_sizes.size());
    EXPECT_EQ(out.section_names(), (std::vector<std::string>{"data", "index", "tli"}));
    const auto* index = out.section("index");
    const auto* tli = out.section("tli");
    EXPECT_EQ(index->pos, 1000u);
    const auto top = out.index_at(tli->pos, CompressionType::None);
    ASSERT_EQ(top.size(), c.partition_sizes.size());  // ceil(n / 64)
    // Partitions lie back to back inside "index", the first at its start.
    uint64_t at = index->pos;
    size_t first = 0;
    for (size_t p = 0; p < top.size(); ++p) {
      EXPECT_EQ(top[p].handle.offset.value, at);
      at += top[p].handle.size;
      const auto part = out.index_at(top[p].handle.offset.value, CompressionType::None);
      const std::vector<KeyedBlockHandle> want(hs.begin() + first, hs.begin() + first + c.partition_sizes[p]);
      EXPECT_EQ(part, want);
      first += c.partition_sizes[p];
      EXPECT_EQ(top[p].end_key, want.back().end_key);
      EXPECT_EQ(top[p].seqno, want.back().seqno);
    }
    EXPECT_EQ(at, index->pos + index->len);
  }
}

TEST(PartitionedIndexWriter, PartitionSizeAndEstimate) {
  // Estimate = end key length + 48 per handle; a cut as soon as it reaches the size.
  struct Case {
    uint32_t partition_size;
    size_t n;
    uint64_t partitions;
  };
  for (const Case& c : std::vector<Case>{{64, 10, 10}, {65, 10, 5}, {128, 10, 5}, {129, 10, 4}, {1u << 20, 10, 1}}) {
    SCOPED_TRACE(c.partition_size);
    TableWriteOptions o;
    o.index_partition_size = c.partition_size;
    PartitionedIndexWriter w(o);
    auto out = write_index(w, handles(c.n));
    EXPECT_EQ(out.count, c.partitions);
    EXPECT_EQ(out.index_at(out.section("tli")->pos, CompressionType::None).size(), c.partitions);
  }
  // The full form ignores the partition size.
  TableWriteOptions small;
  small.index_partition_size = 64;
  FullIndexWriter full(small);
  EXPECT_EQ(write_index(full, handles(10)).count, 1u);
}

TEST(PartitionedIndexWriter, CompressionAppliesToEveryBlock) {
  // Three partitions and the top level, all compressed.
  TableWriteOptions o;
  o.index_compression = CompressionType::Lz4;
  PartitionedIndexWriter w(o);
  const auto hs = handles(150);
  auto out = write_index(w, hs);
  ASSERT_EQ(out.count, 3u);
  const auto top = out.index_at(out.section("tli")->pos, CompressionType::Lz4);
  EXPECT_TRUE(compressed(out.block_at(out.section("tli")->pos, CompressionType::Lz4).first));
  std::vector<KeyedBlockHandle> all;
  for (size_t p = 0; p < 3; ++p) {
    EXPECT_TRUE(compressed(out.block_at(top[p].handle.offset.value, CompressionType::Lz4).first));
    for (auto& h : out.index_at(top[p].handle.offset.value, CompressionType::Lz4)) all.push_back(h);
  }
  EXPECT_EQ(all, hs);

  // IndexWriter::create picks the form the options ask for.
  for (bool partitioned : {false, true}) {
    TableWriteOptions f;
    f.partitioned_index = partitioned;
    auto writer = IndexWriter::create(f);
    EXPECT_EQ(write_index(*writer, handles(10)).section_names(),
              partitioned ? (std::vector<std::string>{"data", "index", "tli"}) : (std::vector<std::string>{"data", "tli"}));
  }
}

TEST(PartitionedIndexWriter, Events) {
  auto events = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(events);
  TableWriteOptions o;
  o.index_partition_size = 128;  // two 16-byte keys per partition
  PartitionedIndexWriter w(o);
  auto out = write_index(w, handles(3));
  base::log::set_receiver(nullptr);
  std::vector<std::string> texts;
  for (const auto& e : events->events())
    if (e.target == "tavek_tree::table::writer::index::partitioned") texts.push_back(e.text);
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], "Registering block at BlockOffset(0) with size 100 [end_key=\"key0000000000000\"]");
  // 113 bytes framed as above; the third handle's offset 201 takes a 2-byte varint: 90.
  EXPECT_EQ(texts[2], "Built index partition (113B) with end_key=\"key0000000000001\" at +0x0");
  EXPECT_EQ(texts[4], "Built index partition (90B) with end_key=\"key0000000000002\" at +0x71");
  EXPECT_EQ(texts[5], "Concatted index partitions onto blocks file");
  EXPECT_EQ(texts[6], fmt::format("Written top level index, with 2 pointers ({} bytes)", out.section("tli")->len));
}

TEST(PartitionedIndexWriter, FailedFinishReturnsTheFileError) {
  base::fs::FaultFileSystem fs;
  auto sink = base::fs::BufferedWriter::create(fs.open("/t", base::fs::OpenMode::CreateNew).value()).value();
  vxa::ArchiveWriter archive(sink);
  ASSERT_TRUE(archive.start("data").ok());
  ASSERT_TRUE(archive.write(Bytes(10, 1)).ok());
  PartitionedIndexWriter w;
  for (const auto& h : handles(3)) ASSERT_TRUE(w.register_data_block(h).ok());
  fs.fail(base::fs::FsOp::Write, ENOSPC);
  auto r = w.finish(archive);
  ASSERT_FALSE(r.ok());
  const auto* io = r.error().get<LsmTreeError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.code(), ENOSPC);
}

}  // namespace table_index_writer_test
}  // namespace tavek::tree::table
