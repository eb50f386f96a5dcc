// One table shared by several threads: point reads, scans in both directions and the linked
// blob bytes at once, through a small block cache and descriptor table (so blocks and files
// are evicted and read again), and the last release of a deleted table on a reader thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/table/table_range.h"
#include "tavek/tree/table/testing/table_fixture.h"

namespace tavek::tree::table {
namespace table_table_stress_test {

using testing::numbered_entries;

TEST(TableStress, SharedTableReadsFromManyThreads) {
  TempDir dir;
  auto& fs = base::fs::posix_file_system();
  const auto path = dir.path() / "1";
  const auto entries = numbered_entries(400, 40);
  for (bool partitioned : {false, true}) {
    testing::WriterSetup w;
    w.block_size = 256;
    w.partitioned_index = w.partitioned_filter = partitioned;
    w.compression = CompressionType::Lz4;
    w.linked_blob_files = {{1, 2, 30, 40}, {2, 1, 5, 6}};
    std::filesystem::remove(path);
    testing::write_table(fs, path, entries, w);

    TableOpenOptions opts;
    opts.cache = cache::Cache::with_capacity_bytes(4096);  // a few blocks: constant eviction
    opts.descriptor_table = cache::DescriptorTable::create(1);
    auto opened = Table::recover(fs, path, opts);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    std::optional<Table> table = std::move(*opened);
    table->mark_deleted();

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t, mine = *table]() mutable {
        for (int round = 0; round < 150; ++round) {
          const auto& e = entries[size_t((round * 37 + t * 101) % entries.size())];
          auto r = mine.get(e.user_key(), UINT64_MAX, filter_key_hash(e.user_key()));
          if (!r.ok() || !*r || (*r)->value != e.value) ++wrong;
          if (round % 25 == 0) {
            auto range = mine.range(Bound<Slice>::unbounded(), Bound<Slice>::unbounded());
            size_t n = 0;
            for (;;) {
              auto item = (t % 2) ? range.next_back() : range.next();
              if (!item.ok()) {
                ++wrong;
                break;
              }
              if (!*item) break;
              ++n;
            }
            if (n != entries.size()) ++wrong;
          }
          auto bytes = mine.linked_blob_bytes();
          if (!bytes.ok() || *bytes != 46) ++wrong;
        }
      });
    }
    table.reset();  // a reader thread releases the last handle and removes the file
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(opts.descriptor_table->len(), 0u);
  }
}

}  // namespace table_table_stress_test
}  // namespace tavek::tree::table
