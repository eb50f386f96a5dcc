// A table is durable once its writer reports it finished: a power cut at any later point keeps
// every finished table, name and bytes, readable with its checksum verified. Tables still being
// written may vanish; nothing else is promised for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fault_file_system.h"
#include "tavek/tree/table/multi_writer.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/table/table_range.h"
#include "tavek/tree/testing/table_file.h"

namespace tavek::tree::table {
namespace table_table_power_cut_test {

using base::fs::FaultFileSystem;

std::vector<std::string> describe(const std::vector<InternalValue>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(fmt::format("{}:{}={}", e.user_key().chars(), e.seqno(), e.value.chars()));
  return out;
}

// Every entry of table `id` in "/db", opened with `sum` verified when it is known.
std::vector<InternalValue> read_back(FaultFileSystem& fs, uint64_t id, std::optional<Checksum> sum) {
  TableOpenOptions o;
  o.cache = cache::Cache::with_capacity_bytes(1 << 20);
  o.verify_checksum = sum.has_value();
  o.checksum = sum.value_or(Checksum{});
  auto t = Table::recover(fs, fmt::format("/db/{}", id), o);
  EXPECT_TRUE(t.ok()) << id << ": " << t.error().to_string();
  if (!t.ok()) return {};
  std::vector<InternalValue> out;
  auto range = t->range(Bound<Slice>::unbounded(), Bound<Slice>::unbounded());
  while (auto item = range.next().value()) out.push_back(std::move(*item));
  return out;
}

TEST(TablePowerCut, EveryFinishedTableSurvives) {
  const auto entries = sequential_entries(1200, 40);  // about 68 KB: several 8 KiB tables
  // The cut comes after this many entries were written; all of them: after finish.
  for (size_t written : {size_t(0), size_t(1), size_t(150), size_t(151), size_t(600), size_t(1199), entries.size()}) {
    SCOPED_TRACE(written);
    FaultFileSystem fs;
    ASSERT_TRUE(fs.create_dir("/db").ok());
    ASSERT_TRUE(fs.sync_dir("/").ok());
    SequenceNumberCounter ids(1);
    TableWriteOptions options;
    options.data_block_size = 1024;
    auto w = MultiWriter::create(fs, "/db", ids, 8 * 1024, 0, options).value();
    for (size_t i = 0; i < written; ++i) ASSERT_TRUE(w.write(entries[i]).ok());

    // The tables reported finished: every table rotated out so far, or finish's list.
    std::vector<std::pair<uint64_t, std::optional<Checksum>>> finished;
    if (written == entries.size()) {
      const std::vector<FinishedTable> done = std::move(w).finish().value();
      for (const auto& t : done) finished.push_back({t.table_id, t.checksum});
      ASSERT_GE(finished.size(), 4u);
    } else {
      for (uint64_t id = 1; id < w.current().table_id(); ++id) finished.push_back({id, std::nullopt});
    }
    fs.power_cut();

    // Together they hold a prefix of the entries, in order; after finish, all of them.
    std::vector<InternalValue> seen;
    for (const auto& [id, sum] : finished)
      for (auto& e : read_back(fs, id, sum)) seen.push_back(std::move(e));
    ASSERT_LE(seen.size(), written);
    EXPECT_EQ(describe(seen), describe(std::vector<InternalValue>(entries.begin(), entries.begin() + seen.size())));
    if (written == entries.size()) {
      EXPECT_EQ(seen.size(), entries.size());
    }
    if (written >= 600) {
      EXPECT_FALSE(finished.empty());
    }
  }
}

// One table writer: the finished file survives a cut right after finish returns.
TEST(TablePowerCut, TableWriterFinishSyncsTheFileAndItsFolder) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/db").ok());
  ASSERT_TRUE(fs.sync_dir("/").ok());
  const auto entries = sequential_entries(300, 20);
  auto w = TableWriter::create(fs, "/db/9", 9, 0).value();
  for (const auto& e : entries) ASSERT_TRUE(w.write(e).ok());
  const uint64_t dir_syncs = fs.calls(base::fs::FsOp::SyncDir);
  auto done = std::move(w).finish().value().value();
  EXPECT_EQ(fs.calls(base::fs::FsOp::SyncDir), dir_syncs + 1);
  fs.power_cut();
  EXPECT_EQ(describe(read_back(fs, 9, done.checksum)), describe(entries));

  // A failed folder sync is the finish's error: the table is not reported finished.
  FaultFileSystem g;
  ASSERT_TRUE(g.create_dir("/db").ok());
  auto v = TableWriter::create(g, "/db/9", 9, 0).value();
  for (const auto& e : entries) ASSERT_TRUE(v.write(e).ok());
  g.fail(base::fs::FsOp::SyncDir, EIO);
  auto failed = std::move(v).finish();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().get<LsmTreeError::Io>()->error.code(), EIO);
}

}  // namespace table_table_power_cut_test
}  // namespace tavek::tree::table
