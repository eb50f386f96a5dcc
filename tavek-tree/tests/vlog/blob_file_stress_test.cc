// Blob files from several threads at once: point reads of shared files through a small block
// cache and a one-file descriptor table (so values and handles are evicted and read again),
// the last release of a retired file on a reader thread, and multi-writers of one tree that
// draw their file ids from one counter.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing/temp_dir.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/vlog/blob_file_multi_writer.h"
#include "tavek/tree/vlog/blob_file_reader.h"

namespace tavek::tree::vlog {
namespace vlog_blob_file_stress_test {

std::string value_of(int i) { return fmt::format("value-{}-", i) + std::string(size_t(50 + i % 300), char('a' + i % 26)); }

TEST(BlobFileStress, SharedFilesReadFromManyThreads) {
  TempDir dir;
  auto& fs = base::fs::posix_file_system();
  auto dt = cache::DescriptorTable::create(1);
  auto cache = cache::Cache::with_capacity_bytes(2048);  // a few values: constant eviction
  BlobWriterOptions o;
  o.target_size = 4096;
  o.mode.compression = CompressionType::Lz4;
  auto w = BlobFileMultiWriter::create(fs, SequenceNumberCounter(1), dir.path(), 3, dt, o).value();
  constexpr int kRecords = 300;
  std::vector<ValueHandle> handles;
  for (int i = 0; i < kRecords; ++i)
    handles.push_back(w.write(base::as_bytes(fmt::format("key{:04}", i)), 1, base::as_bytes(value_of(i))).value());
  std::vector<BlobFile> files = std::move(w).finish().value();
  ASSERT_GT(files.size(), 3u);
  std::optional<BlobFile> retired = files[0];
  const auto retired_path = retired->path();
  const uint64_t retired_id = retired->id();

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each reader holds its own copies of the version's files.
    threads.emplace_back([&, t, mine = files]() mutable {
      auto lookup = [&](uint64_t id) -> const BlobFile* {
        for (const auto& f : mine)
          if (f.id() == id) return &f;
        return nullptr;
      };
      for (int round = 0; round < 400; ++round) {
        const int i = (round * 37 + t * 101) % kRecords;
        if (t == 0 && round > 200 && handles[size_t(i)].blob_file_id == retired_id) continue;  // no longer held
        auto v = get_or_read_blob(*cache, 3, lookup, dir.path(), base::as_bytes(fmt::format("key{:04}", i)),
                                  handles[size_t(i)]);
        if (!v.ok() || !v->has_value() || **v != value_of(i)) ++wrong;
        // Half-way, one reader lets go of the retired file; others still read it.
        if (round == 200 && t == 0) mine.erase(mine.begin());
      }
    });
  }
  // Retired while the readers run: the last of them to finish removes it.
  retired->mark_deleted();
  retired.reset();
  files.clear();
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(retired_path));
  EXPECT_FALSE(dt->access_for_blob_file(3, retired_id).has_value());
}

TEST(BlobFileStress, WritersOfOneTreeNeverShareAFile) {
  TempDir dir;
  auto& fs = base::fs::posix_file_system();
  SequenceNumberCounter ids(0);
  auto dt = cache::DescriptorTable::create(64);
  std::vector<std::vector<BlobFile>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      BlobWriterOptions o;
      o.target_size = 512;
      auto w = BlobFileMultiWriter::create(fs, ids, dir.path(), 3, dt, o).value();
      for (int i = 0; i < 60; ++i)
        (void)w.write(base::as_bytes(fmt::format("t{}-{:03}", t, i)), uint64_t(i), base::as_bytes(value_of(i))).value();
      results[size_t(t)] = std::move(w).finish().value();
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> seen;
  size_t items = 0;
  for (int t = 0; t < 4; ++t)
    for (const BlobFile& f : results[size_t(t)]) {
      EXPECT_TRUE(seen.insert(f.id()).second) << f.id();
      EXPECT_EQ(f.meta().key_min.chars().substr(0, 3), fmt::format("t{}-", t));
      items += f.meta().item_count;
    }
  EXPECT_EQ(items, 240u);
}

}  // namespace vlog_blob_file_stress_test
}  // namespace tavek::tree::vlog
