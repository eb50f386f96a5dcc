// Flushes and compactions write tables on several threads at once, each through its own
// MultiWriter, drawing ids from the tree's one table id counter into one folder. Built and
// run under ThreadSanitizer by the test command; ends on its own.
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "tavek/tree/table/meta_names.h"
#include "tavek/tree/table/multi_writer.h"
#include "tavek/tree/testing/table_file.h"

namespace tavek::tree::table {
namespace table_multi_writer_stress_test {

constexpr int kThreads = 6;
constexpr int kRounds = 5;
constexpr int kEntries = 600;

TEST(MultiWriterStress, WritersOnManyThreadsShareTheIdCounter) {
  base::fs::FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/db").ok());
  SequenceNumberCounter ids(1);
  std::vector<std::vector<FinishedTable>> written(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto w = MultiWriter::create(fs, "/db", ids, 8 * 1024, 1).value();
        for (int i = 0; i < kEntries; ++i) {
          const std::string key = fmt::format("t{}r{}k{:05}", t, round, i);
          if (!w.write(test_entry(key, std::string(50, 'v'), 9)).ok()) return;
        }
        const auto tables = std::move(w).finish().value();
        written[t].insert(written[t].end(), tables.begin(), tables.end());
      }
    });
  }
  for (auto& th : threads) th.join();

  // Every id drawn once; each table holds one writer's keys and its own id.
  std::set<uint64_t> seen;
  size_t entries = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& ft : written[t]) {
      EXPECT_TRUE(seen.insert(ft.table_id).second) << ft.table_id;
      const TableFile f = read_table_file(fs, fmt::format("/db/{}", ft.table_id));
      EXPECT_EQ(f.meta_u64(meta::kTableId), ft.table_id);
      EXPECT_EQ(ft.checksum, Checksum::of(f.bytes));
      for (const auto& e : f.entries()) {
        EXPECT_EQ(e.user_key().chars().substr(0, 2), fmt::format("t{}", t));
        ++entries;
      }
    }
  }
  EXPECT_EQ(entries, size_t(kThreads * kRounds * kEntries));
  EXPECT_EQ(seen.size(), ids.get() - 1);
}

}  // namespace table_multi_writer_stress_test
}  // namespace tavek::tree::table
