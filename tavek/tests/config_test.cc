/*
 * Checks what a DatabaseConfig built from a path alone contains, how that path and the worker
 * count are derived, and what copies have in common.
 */
#include "tavek/config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/stop_testing.h"

namespace tavek {
namespace config_test {

TEST(DatabaseConfig, Defaults) {
  DatabaseConfig c("/var/db/store");
  EXPECT_EQ(c.path, std::filesystem::path("/var/db/store"));
  ASSERT_NE(c.cache, nullptr);
  // 32 MiB; the journaling limit below is 512 MiB.
  EXPECT_EQ(c.cache->capacity(), 33'554'432u);
  ASSERT_NE(c.descriptor_table, nullptr);
  EXPECT_EQ(c.descriptor_table->capacity(), 400u);
  EXPECT_EQ(c.max_journaling_size, 536'870'912u);
  EXPECT_EQ(c.journal_compression_threshold, 4096u);
  EXPECT_EQ(c.journal_compression, tree::CompressionType::Lz4);
  EXPECT_FALSE(c.temporary);
  EXPECT_EQ(c.filter_factory_provider, nullptr);
  // A range, because the default depends on the machine running the test.
  EXPECT_GE(c.worker_threads, 1u);
  EXPECT_LE(c.worker_threads, 4u);
}

TEST(DatabaseConfig, PathIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(DatabaseConfig("db").path, std::filesystem::path(cwd) / "db");
  EXPECT_EQ(DatabaseConfig("/abs/db").path, std::filesystem::path("/abs/db"));
  // An empty path stops the program with this message instead of standing for the working
  // directory.
  EXPECT_EQ(stop_message([] { DatabaseConfig c(""); }), "should be absolute path");
}

TEST(DatabaseConfig, WorkerThreadsFollowTheAvailableProcessors) {
  struct Case {
    std::optional<unsigned> available;
    size_t workers;
  };
  // The count follows the processors up to 4, so 16 gives 4; an unknown number or 0 still gives
  // one worker.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {16, 4}, {std::nullopt, 1}, {0, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(worker_threads_for(c.available), c.workers) << c.available.value_or(999);
}

TEST(DatabaseConfig, CopiesShareCachesAndProviderSeparateConfigsDoNot) {
  DatabaseConfig a("/db/a");
  int calls = 0;
  a.filter_factory_provider = std::make_shared<const FilterFactoryProvider>([&](std::string_view) {
    ++calls;
    return nullptr;
  });
  DatabaseConfig copy = a;
  EXPECT_EQ(copy.cache, a.cache);
  EXPECT_EQ(copy.descriptor_table, a.descriptor_table);
  EXPECT_EQ(copy.filter_factory_provider, a.filter_factory_provider);
  // Calling through the copy raises the counter captured by the original's provider, which shows
  // that both hold the same object.
  EXPECT_EQ((*copy.filter_factory_provider)("items"), nullptr);
  EXPECT_EQ(calls, 1);

  // The same path as the first config, so the differing caches come from separate construction,
  // not from the path.
  DatabaseConfig b("/db/a");
  EXPECT_NE(b.cache, a.cache);
  EXPECT_NE(b.descriptor_table, a.descriptor_table);
}

}  // namespace config_test
}  // namespace tavek
