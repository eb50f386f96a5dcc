// One tree's versions shared by several threads, as readers and compactions share them: a
// writer thread publishes a new version after every edit (new L0 runs, merges into L1, moves
// down) and marks the tables an edit removed deleted, while reader threads take the current
// version and query its levels and runs. A removed table's file goes with the last version
// that holds it, on whichever thread releases it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/thread_testing.h"
#include "tavek/tree/version/level.h"
#include "tavek/tree/version/run_overlap.h"
#include "tavek/tree/version/testing/version_fixture.h"
#include "tavek/tree/version/version.h"

namespace tavek::tree::version {
namespace version_version_stress_test {

using testing::TreeFolder;

TEST(VersionStress, ReadersShareVersionsWhileEditsPublishNewOnes) {
  TreeFolder f;
  constexpr uint64_t kTables = 120;
  std::vector<table::Table> tables;
  for (uint64_t id = 1; id <= kTables; ++id) {
    const char lo = char('a' + id % 20);
    tables.push_back(f.table(id, std::string(1, lo) + std::to_string(id), std::string(1, char(lo + 3))));
  }

  std::mutex mu;  // guards `current`, as the version history's lock does
  Version current(0, TreeType::Standard);
  auto publish = [&](Version v) {
    std::lock_guard<std::mutex> g(mu);
    current = std::move(v);
  };
  auto latest = [&] {
    std::lock_guard<std::mutex> g(mu);
    return current;
  };

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      uint64_t last_id = 0;
      while (!done.load(std::memory_order_acquire)) {
        const Version v = latest();
        if (v.id() < last_id || v.levels().size() != 7) ++wrong;
        last_id = v.id();
        size_t counted = 0;
        for (const Level& level : v.levels()) {
          (void)level.aggregate_key_range();
          counted += leveled_collect_ids(level).size();
          for (const version::Run& run : level.runs()) {
            if (run.empty()) ++wrong;
            const std::string key(1, char('a' + t));
            if (const table::Table* hit = run.get_for_key(base::as_bytes(key)))
              if (hit->meta().key_min.chars() > key || hit->meta().key_max.chars() < key) ++wrong;
            (void)run.get_contained(run.aggregate_key_range());
          }
        }
        if (counted != v.table_count()) ++wrong;
        if (v.level(1).run_count() == 1 && !v.level(2).empty()) {
          TableWindows w(v.level(1).runs()[0].tables(), 1);
          (void)find_movable_window({}, &v.level(2).runs()[0], w);
          (void)window_overlap_stats({}, v.level(2).runs()[0], v.level(1).runs()[0].tables().first(1));
        }
      }
    });
  }

  // Flushes of two tables, merged into L1 every third step, L1 moved down now and then.
  std::vector<uint64_t> removed;
  size_t next = 0;
  while (next + 2 <= tables.size()) {
    Version v = latest().with_new_l0_run({tables[next], tables[next + 1]});
    next += 2;
    if (next % 6 == 0) {
      std::vector<uint64_t> inputs;
      for (const Level* level : {&v.level(0), &v.level(1)})
        for (const version::Run& run : level->runs())
          for (const table::Table& t : run.tables()) inputs.push_back(t.id());
      // The merge's output stands in for a rewrite: the newest input table, kept.
      const table::Table kept = tables[next - 1];
      v = v.with_merge(inputs, {kept}, 1, nullptr, {}, {});
      for (uint64_t id : inputs) {
        if (id == kept.id()) continue;
        tables[id - 1].mark_deleted();
        removed.push_back(id);
      }
    }
    if (next % 30 == 0 && !v.level(1).empty()) {
      std::vector<uint64_t> ids;
      for (const table::Table& t : v.level(1).runs()[0].tables()) ids.push_back(t.id());
      v = v.with_moved(ids, 2);
    }
    publish(std::move(v));
    pause_briefly();  // readers take this version meanwhile (a yield waits out a loaded machine)
  }
  done.store(true, std::memory_order_release);
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);

  // Once the last holders are gone, exactly the removed tables' files are.
  const Version final_version = latest();
  tables.clear();
  publish(Version(0, TreeType::Standard));
  ASSERT_FALSE(removed.empty());
  for (uint64_t id : removed) EXPECT_FALSE(f.fs.exists(testing::kTree / "tables" / std::to_string(id))) << id;
  TableIdSet live;
  live.extend_chain(final_version.levels());
  for (uint64_t id : live.ids()) EXPECT_TRUE(f.fs.exists(testing::kTree / "tables" / std::to_string(id))) << id;
}

}  // namespace version_version_stress_test
}  // namespace tavek::tree::version
