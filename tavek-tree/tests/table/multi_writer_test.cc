#include "tavek/tree/table/multi_writer.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/log.h"
#include "base/testing/stop_testing.h"
#include "tavek/tree/table/meta_names.h"
#include "tavek/tree/testing/table_file.h"

namespace tavek::tree::table {
namespace table_multi_writer_test {

using base::Bytes;
using base::fs::FaultFileSystem;
using base::fs::FsOp;
using VT = ValueType;

std::vector<std::string> describe(const std::vector<InternalValue>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(fmt::format("{}:{}", e.user_key().chars(), e.seqno()));
  return out;
}

struct Folder {
  FaultFileSystem fs;
  SequenceNumberCounter ids{5};
  Folder() { EXPECT_TRUE(fs.create_dir("/db").ok()); }

  MultiWriter writer(uint64_t target, uint8_t level = 0, const TableWriteOptions& options = {}) {
    return MultiWriter::create(fs, "/db", ids, target, level, options).value();
  }
  TableFile table(uint64_t id) { return read_table_file(fs, fmt::format("/db/{}", id)); }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    const auto entries = fs.list_dir("/db").value();
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
};

std::vector<FinishedTable> write_all(MultiWriter w, const std::vector<InternalValue>& entries) {
  for (const auto& e : entries) EXPECT_TRUE(w.write(e).ok());
  return std::move(w).finish().value();
}

TEST(MultiWriter, NothingWrittenGivesNoTable) {
  Folder f;
  auto tables = write_all(f.writer(1000), {});
  EXPECT_TRUE(tables.empty());
  EXPECT_TRUE(f.files().empty());
  EXPECT_EQ(f.ids.get(), 6u);  // the first id was drawn all the same
}

TEST(MultiWriter, RotatesOnceSpilledBlocksReachTheTarget) {
  Folder f;
  const auto entries = sequential_entries(3000);
  const uint64_t target = 64 * 1024;
  auto tables = write_all(f.writer(target), entries);
  ASSERT_EQ(tables.size(), 5u);  // 84 blocks: 17 of them reach the target
  std::vector<std::string> names;
  std::vector<InternalValue> all;
  for (size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(i);
    // Ids drawn from the shared counter one table at a time; each file named by its id.
    EXPECT_EQ(tables[i].table_id, 5 + i);
    names.push_back(std::to_string(5 + i));
    const TableFile t = f.table(tables[i].table_id);
    EXPECT_EQ(t.meta_u64(meta::kTableId), tables[i].table_id);
    EXPECT_EQ(tables[i].checksum, Checksum::of(t.bytes));
    const uint64_t size = t.meta_u64(meta::kFileSize);
    if (i + 1 < tables.size()) {
      // Rotated at the first new key after the spilled blocks reached the target: without its
      // last block the table was still below it.
      EXPECT_GE(size, target);
      EXPECT_LT(size - t.data_handles().back().handle.size, target);
    }
    for (auto& e : t.entries()) all.push_back(std::move(e));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(f.files(), names);
  EXPECT_EQ(describe(all), describe(entries));
  EXPECT_EQ(f.ids.get(), 5 + tables.size());
}

TEST(MultiWriter, RotationNeedsANewUserKeyAndSpilledBytes) {
  // Each entry is 116 bytes: the first block spills after 36 entries. A target at or below
  // its size rotates at the next new key; one byte more waits for the second block.
  Folder probe;
  auto one = write_all(probe.writer(UINT64_MAX), sequential_entries(36));
  const uint64_t first_block = probe.table(one[0].table_id).meta_u64(meta::kFileSize);

  struct Case {
    uint64_t target;
    std::vector<size_t> per_table;
  };
  for (const Case& c : std::vector<Case>{{1, {36, 36, 28}},
                                         {first_block, {36, 36, 28}},
                                         {first_block + 1, {72, 28}},
                                         {UINT64_MAX, {100}}}) {
    SCOPED_TRACE(c.target);
    Folder f;
    auto tables = write_all(f.writer(c.target), sequential_entries(100));
    std::vector<size_t> per_table;
    for (const auto& t : tables) per_table.push_back(f.table(t.table_id).entries().size());
    EXPECT_EQ(per_table, c.per_table);
  }

  // All versions of one key stay in one table, however far past the target they run; the
  // pending block of "a" does not count, so "a" and "b" share the first table.
  Folder f;
  std::vector<InternalValue> entries = {test_entry("a", std::string(100, 'a'), 1000)};
  for (uint64_t s = 999; s >= 800; --s) entries.push_back(test_entry("b", std::string(100, 'b'), s));
  entries.push_back(test_entry("c", "c", 1));
  auto tables = write_all(f.writer(1), entries);
  ASSERT_EQ(tables.size(), 2u);
  const TableFile first = f.table(tables[0].table_id);
  EXPECT_EQ(first.entries().size(), 201u);
  EXPECT_GT(first.meta_u64(meta::kFileSize), 5u * 4096);
  EXPECT_EQ(describe(f.table(tables[1].table_id).entries()), (std::vector<std::string>{"c:1"}));
}

TEST(MultiWriter, SettingsApplyToEveryTable) {
  Folder f;
  TableWriteOptions options;
  options.data_compression = CompressionType::Lz4;
  options.index_compression = CompressionType::Lz4;
  options.data_block_size = 1024;
  options.data_restart_interval = 4;
  options.index_restart_interval = 1;
  options.hash_ratio = 0.5f;
  options.bloom_policy = BloomConstructionPolicy::false_positive_rate(0.01f);
  options.partitioned_index = options.partitioned_filter = true;
  auto w = f.writer(8 * 1024, 4, options);
  const auto entries = sequential_entries(2000);
  auto tables = write_all(std::move(w), entries);
  ASSERT_GE(tables.size(), 3u);
  std::vector<InternalValue> all;
  for (const auto& ft : tables) {
    SCOPED_TRACE(ft.table_id);
    const TableFile t = f.table(ft.table_id);
    EXPECT_EQ(t.section_names(),
              (std::vector<std::string>{"data", "index", "tli", "filter", "filter_tli", "table_version", "meta"}));
    EXPECT_EQ(t.meta_u8(meta::kCompressionData), 1);
    EXPECT_EQ(t.meta_u8(meta::kCompressionIndex), 1);
    EXPECT_EQ(t.meta_u8(meta::kRestartIntervalData), 4);
    EXPECT_EQ(t.meta_u8(meta::kInitialLevel), 4);
    EXPECT_EQ(t.meta_value(meta::kDataBlockHashRatio), (Bytes{0x00, 0x00, 0x00, 0x3F}));
    // 1024-byte blocks of 116-byte entries: 9 per block.
    EXPECT_EQ(t.meta_u64(meta::kBlockCountData), (t.meta_u64(meta::kItemCount) + 8) / 9);
    for (auto& e : t.entries()) all.push_back(std::move(e));
  }
  EXPECT_EQ(describe(all), describe(entries));

  // A bloom policy of 0.0 gives every table no filter.
  Folder g;
  TableWriteOptions no_filter;
  no_filter.bloom_policy = BloomConstructionPolicy::bits_per_key(0.0f);
  auto nw = g.writer(4096, 0, no_filter);
  auto none = write_all(std::move(nw), sequential_entries(500));
  ASSERT_GE(none.size(), 2u);
  for (const auto& ft : none) {
    const TableFile t = g.table(ft.table_id);
    EXPECT_EQ(t.section("filter"), nullptr);
    EXPECT_EQ(t.meta_u64(meta::kBlockCountFilter), 0u);
  }
}

TEST(MultiWriter, BlobIndirectionsCountTowardsTheTableOfTheirEntry) {
  Folder f;
  auto w = f.writer(4096);
  std::map<std::string, vlog::BlobIndirection> pointers;
  std::vector<InternalValue> entries;
  for (size_t i = 0; i < 600; ++i) {
    const std::string key = fmt::format("key{:05}", i);
    if (i % 3 == 0) {
      const uint64_t blob_ids[] = {900, 3, 5'000'000'000, 42, 17};
      const vlog::BlobIndirection ind{{blob_ids[i % 5], i * 1000, uint32_t(i + 1)}, uint32_t(2 * i + 7)};
      pointers[key] = ind;
      entries.push_back(test_entry(key, "pointer-bytes", 1, VT::Indirection));
      ASSERT_TRUE(w.write(entries.back()).ok());
      w.register_blob_indirection(ind);
    } else {
      entries.push_back(test_entry(key, std::string(60, 'v'), 1));
      ASSERT_TRUE(w.write(entries.back()).ok());
    }
  }
  // A table after the last indirection holds none.
  for (size_t i = 0; i < 200; ++i) ASSERT_TRUE(w.write(test_entry(fmt::format("zzz{:05}", i), std::string(60, 'v'), 1)).ok());
  auto tables = std::move(w).finish().value();
  ASSERT_GE(tables.size(), 4u);

  size_t with_section = 0;
  for (const auto& ft : tables) {
    SCOPED_TRACE(ft.table_id);
    const TableFile t = f.table(ft.table_id);
    // What the table should list: the indirections among its own entries, by blob file.
    std::map<uint64_t, LinkedBlobFile> want;
    for (const auto& e : t.entries()) {
      auto it = pointers.find(std::string(e.user_key().chars()));
      if (it == pointers.end()) continue;
      auto& l = want[it->second.vhandle.blob_file_id];
      l.blob_file_id = it->second.vhandle.blob_file_id;
      l.item_count += 1;
      l.bytes += it->second.size;
      l.on_disk_bytes += it->second.vhandle.on_disk_size;
    }
    if (want.empty()) {
      EXPECT_EQ(t.section("linked_blob_files"), nullptr);
      continue;
    }
    ++with_section;
    const auto s = t.section_bytes("linked_blob_files");
    ASSERT_EQ(s.size(), 4 + 32 * want.size());
    ASSERT_EQ(base::load_le32(s.data()), want.size());
    // Listed in ascending blob file id order, so the same input gives the same bytes.
    std::vector<LinkedBlobFile> got, in_order;
    for (size_t i = 0; i < want.size(); ++i) {
      const uint8_t* p = s.data() + 4 + 32 * i;
      got.push_back({base::load_le64(p), base::load_le64(p + 8), base::load_le64(p + 16), base::load_le64(p + 24)});
    }
    for (const auto& [id, l] : want) in_order.push_back(l);
    EXPECT_EQ(got, in_order);
  }
  EXPECT_GE(with_section, 3u);
  EXPECT_LT(with_section, tables.size());
}

TEST(MultiWriter, Events) {
  auto events = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(events);
  Folder f;
  auto tables = write_all(f.writer(4096), sequential_entries(200));
  base::log::set_receiver(nullptr);
  size_t rotations = 0;
  for (const auto& e : events->events())
    if (e.target == "tavek_tree::table::multi_writer") {
      EXPECT_EQ(e.level, base::log::Level::Debug);
      EXPECT_EQ(e.text, "Rotating table writer");
      ++rotations;
    }
  EXPECT_EQ(rotations + 1, tables.size());
}

TEST(MultiWriter, Errors) {
  {
    // Creating the next table fails: the error comes back from the write that rotates.
    Folder f;
    auto w = f.writer(1);
    ASSERT_TRUE(w.write(test_entry("a", std::string(5000, 'a'), 1)).ok());
    f.fs.fail(FsOp::Open, ENOSPC);
    auto r = w.write(test_entry("b", "b", 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().get<LsmTreeError::Io>()->error.code(), ENOSPC);
  }
  {
    // Finishing the rotated-out table fails.
    Folder f;
    auto w = f.writer(1);
    ASSERT_TRUE(w.write(test_entry("a", std::string(5000, 'a'), 1)).ok());
    f.fs.fail(FsOp::SyncAll, EIO);
    auto r = w.write(test_entry("b", "b", 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().get<LsmTreeError::Io>()->error.code(), EIO);
    EXPECT_TRUE(f.fs.exists("/db/5"));  // the partial file stays
  }
  {
    // An existing file named by the first id.
    Folder f;
    ASSERT_TRUE(f.fs.open("/db/5", base::fs::OpenMode::CreateNew).ok());
    auto r = MultiWriter::create(f.fs, "/db", f.ids, 1, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().get<LsmTreeError::Io>()->error.code(), EEXIST);
  }
  {
    Folder f;
    TableWriteOptions options;
    options.data_block_size = 4u << 20;
    EXPECT_EQ(stop_message([&] { (void)f.writer(1, 0, options); }), "<no stop>");
    options.data_block_size = (4u << 20) + 1;
    EXPECT_EQ(stop_message([&] { (void)f.writer(1, 0, options); }), "data block size must be <= 4 MiB");
  }
  {
    // Refused before an id is drawn or a file created.
    Folder f;
    TableWriteOptions options;
    options.index_restart_interval = 2;
    auto r = MultiWriter::create(f.fs, "/db", f.ids, 1, 0, options);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().get<LsmTreeError::Io>(), nullptr);
    EXPECT_EQ(f.ids.get(), 5u);
    EXPECT_TRUE(f.files().empty());
  }
  {
    Folder f;
    f.ids.set(uint64_t(1) << 63);
    EXPECT_EQ(stop_message([&] { (void)MultiWriter::create(f.fs, "/db", f.ids, 1, 0); }),
              "Ran out of sequence numbers");
  }
}

}  // namespace table_multi_writer_test
}  // namespace tavek::tree::table
