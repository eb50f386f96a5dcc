// Writers on several threads append through the journal lock while a worker seals the active
// journal and runs the manager's upkeep, as the database's workers do. Built and run under
// ThreadSanitizer by the test command; ends on its own. Afterwards every write is in the
// journals exactly once, in sequence-number order.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "tavek/journal/file_name.h"
#include "tavek/journal/journal.h"
#include "tavek/journal/manager.h"
#include "tavek/journal/testing/journal_testing.h"
#include "tavek/testing/fake_keyspace.h"
#include "tavek/tree/seqno.h"

namespace tavek::journal {
namespace journal_journal_stress_test {

constexpr int kWriters = 4;
constexpr int kPerWriter = 400;

TEST(JournalStress, WritersAndRotationsKeepEveryWriteOnceInOrder) {
  TempDir dir;
  auto& fs = base::fs::posix_file_system();
  auto journal = Journal::create_new(fs, dir.path() / "0.jnl").value();
  journal->with_compression(tree::CompressionType::Lz4, 256);
  tree::PoisonRwLock<JournalManager> manager(fs);
  tree::SequenceNumberCounter seqno(0);
  auto ks = tavek::testing::fake_keyspace("items");
  std::atomic<int> finished{0};
  std::atomic<int> written{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i);
        const std::string value(i % 7 == 0 ? 600 : 20, char('a' + t));
        {
          auto w = journal->lock_writer().value();
          ASSERT_TRUE(w->write_raw(uint64_t(t), base::as_bytes(key), base::as_bytes(value), 0, seqno.next()).ok());
          ASSERT_TRUE(w->persist(i % 50 == 0 ? PersistMode::SyncData : PersistMode::Buffer).ok());
        }
        written.fetch_add(1);
      }
      finished.fetch_add(1);
    });
  // The worker: seal every 150 or so writes; journal lock, then the manager's.
  threads.emplace_back([&] {
    int sealed_at = 0;
    while (finished.load() < kWriters) {
      if (written.load() - sealed_at < 150) {
        std::this_thread::yield();
        continue;
      }
      sealed_at = written.load();
      auto w = journal->lock_writer().value();
      (void)w->position().value();
      auto m = manager.write();
      ASSERT_TRUE(m->rotate_journal(*w, {{ks, seqno.get()}}).ok());
      ASSERT_TRUE(m->maintenance().ok());  // the keyspace has no table: every journal stays
      EXPECT_EQ(m->keyspaces_to_rotate().size(), 1u);
    }
  });
  for (auto& th : threads) th.join();
  journal.reset();

  // Read every journal back, oldest first.
  std::vector<std::pair<uint64_t, base::fs::Path>> files;
  const auto entries = fs.list_dir(dir.path()).value();
  for (const auto& e : entries)
    if (auto n = journal_number(e.name)) files.emplace_back(*n, dir.path() / e.name);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files.size(), manager.read()->sealed().size() + 1);
  std::map<std::string, int> seen;
  uint64_t last = 0;
  bool first = true;
  for (const auto& [n, path] : files) {
    auto reader = JournalReader::open(fs, path).value();
    JournalBatchReader batches(std::move(reader));
    for (;;) {
      auto b = batches.next().value();
      if (!b) break;
      ASSERT_EQ(b->items.size(), 1u);
      if (!first) {
        EXPECT_GT(b->seqno, last);
      }
      first = false;
      last = b->seqno;
      ++seen[std::string(b->items[0].key.chars())];
    }
  }
  ASSERT_EQ(seen.size(), size_t(kWriters * kPerWriter));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

}  // namespace journal_journal_stress_test
}  // namespace tavek::journal
