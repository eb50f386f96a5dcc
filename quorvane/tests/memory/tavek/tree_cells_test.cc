/*
 * Checks the scan that TreeCells makes over one prefix of a tree, using trees built directly on an
 * in-memory file system without a database around them. Env supplies what a database would: a
 * counter that numbers writes, a second one that says which are visible, and a tracker that opens
 * snapshots at the visible number. Tests write through Env, may flush to a table, and then scan by
 * calling next() before each key() and value(). A write that does not advance the visible counter
 * is not seen by later snapshots.
 */
#include "quorvane/memory/tavek/tree_cells.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "quorvane/memory/tavek/testing/tavek_testing.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "tavek/tree/any_ingestion.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/config.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_tree_cells_test {

namespace tree = ::tavek::tree;
using testing::enveloped;

// A tree in "/t" of an in-memory file system, with the counters and tracker of a database.
struct Env {
  // Each call makes a new 1 MiB block cache, so a tree opened a second time starts with nothing
  // cached.
  tree::Config config(std::optional<tree::KvSeparationOptions> blobs = std::nullopt) {
    tree::Config c = tree::Config("/t", seqno, visible).block_cache(tree::cache::Cache::with_capacity_bytes(1 << 20));
    c.kv_separation_options = blobs;
    return c;
  }
  tree::AnyTree open(std::optional<tree::KvSeparationOptions> blobs = std::nullopt) {
    return config(blobs).open_any(fs).value();
  }
  // One write at the next sequence number, visible at once.
  void put(const tree::AnyTree& t, std::string_view key, std::string_view value) {
    const uint64_t s = seqno.next();
    t.tree().insert(base::as_bytes(key), base::as_bytes(value), s);
    // Visibility is set one past the write's own number, so that a snapshot opened next includes
    // this write.
    visible.set(s + 1);
  }
  void remove(const tree::AnyTree& t, std::string_view key) {
    const uint64_t s = seqno.next();
    t.tree().remove(base::as_bytes(key), s);
    visible.set(s + 1);
  }
  void flush(const tree::AnyTree& t) {
    // Rotation comes first because it moves the active memtable's writes to where flush() picks
    // them up.
    t.tree().rotate_memtable();
    const tree::Tree::FlushLock lock = t.tree().get_flush_lock();
    ASSERT_TRUE(t.tree().flush(lock, 0).ok());
  }
  // (key, payload, expiry) of every cell under `prefix` at a snapshot taken now.
  std::vector<std::tuple<std::string, std::string, int64_t>> read(const tree::AnyTree& t, std::string_view prefix) {
    TreeCells cells(t, tracker->open(), base::as_bytes(prefix));
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    while (true) {
      Result<bool> more = cells.next();
      EXPECT_TRUE(more.ok());
      // An error ends the scan as the end of the cells does. The expectation above has recorded it
      // by then, and the cells read so far are returned.
      if (!more.ok() || !*more) return out;
      const ValueEnvelope v = cells.value();
      out.emplace_back(std::string(base::as_chars(cells.key())), std::string(base::as_chars(v.payload)), v.expiry);
    }
  }

  base::fs::FaultFileSystem fs;
  tree::SequenceNumberCounter seqno{0};
  tree::SequenceNumberCounter visible{0};
  // Initialised from `visible`, so it must stay declared after it.
  std::shared_ptr<::tavek::SnapshotTracker> tracker = ::tavek::SnapshotTracker::create(visible);
};

using Cells = std::vector<std::tuple<std::string, std::string, int64_t>>;

TEST(TreeCells, YieldsTheNewestLiveVersionOfEachKeyUnderThePrefixFromMemtablesAndTables) {
  Env env;
  const tree::AnyTree t = env.open();
  env.put(t, "pa", "old");
  env.put(t, "pb", "gone");
  env.put(t, "pc", enveloped(-1, "forever"));
  env.put(t, "o", "before the prefix");
  env.flush(t);
  env.put(t, "pa", "new");
  env.remove(t, "pb");
  env.put(t, "pd", "");
  env.put(t, "q", "after the prefix");
  // "pa" has its old version in the table and its new one in the memtable, and the new one wins.
  // The removal of "pb" hides its flushed value. "pd" is a live cell although its value is empty.
  // Values without an envelope come out whole, with expiry 0.
  EXPECT_EQ(env.read(t, "p"), (Cells{{"pa", "new", 0}, {"pc", "forever", -1}, {"pd", "", 0}}));
  EXPECT_EQ(env.read(t, "z"), Cells{});
}

TEST(TreeCells, SeesTheTreeAsOfItsSnapshot) {
  Env env;
  const tree::AnyTree t = env.open();
  env.put(t, "k1", "one");
  env.put(t, "k2", "two");
  // Kept so that the tracker can be asked about this very snapshot after later writes have moved
  // the visible number on.
  const uint64_t at = env.visible.get();
  {
    TreeCells cells(t, env.tracker->open(), base::as_bytes("k"));
    EXPECT_EQ(env.tracker->open_count(at), 1u);
    // An overwrite, an addition and a removal all come after the snapshot, and none of them may
    // show in the scan.
    env.put(t, "k1", "changed");
    env.put(t, "k3", "added");
    env.remove(t, "k2");
    std::vector<std::string> seen;
    while (cells.next().value()) seen.push_back(std::string(base::as_chars(cells.value().payload)));
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  }
  EXPECT_EQ(env.tracker->open_count(at), 0u);  // released with the cells
}

TEST(TreeCells, ReadsBlobValuesFromTheirFiles) {
  Env env;
  const tree::AnyTree t = env.open(tree::KvSeparationOptions{1 << 20, 16, 0.5f, 0.5f, tree::CompressionType::None});
  ASSERT_TRUE(t.is_blob_tree());
  const std::string big = enveloped(77, std::string(100, 'b'));
  auto ingestion = tree::AnyIngestion::create(t).value();
  ASSERT_TRUE(ingestion.write(base::as_bytes("x1"), base::as_bytes(big)).ok());
  ASSERT_TRUE(ingestion.write(base::as_bytes("x2"), base::as_bytes("short")).ok());
  ASSERT_TRUE(std::move(ingestion).finish().ok());
  // The ingestion goes round Env::put, so the visible counter has to be moved by hand. Otherwise
  // the snapshot taken by read() would miss both cells.
  env.visible.set(env.seqno.get());
  EXPECT_EQ(env.fs.list_dir("/t/blobs").value().size(), 1u);
  EXPECT_EQ(env.read(t, "x"), (Cells{{"x1", std::string(100, 'b'), 77}, {"x2", "short", 0}}));
}

TEST(TreeCells, AFailedTableReadIsTheScansErrorRecord) {
  Env env;
  {
    // Closed at the end of this scope, after the flush, so that the reopened tree has to fetch
    // "k1" from its table file.
    const tree::AnyTree t = env.open();
    env.put(t, "k1", "one");
    env.flush(t);
  }
  const tree::AnyTree t = env.open();  // reopened: nothing of the table is cached
  // The fault is set after open() so that it strikes the scan and not the opening. The constructor
  // has no result to report it in, so it comes out of the first next().
  env.fs.fail_always(base::fs::FsOp::Read, EIO);
  TreeCells cells(t, env.tracker->open(), base::as_bytes("k"));
  Result<bool> more = cells.next();
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().code, hv::StatusCode::Internal);
  EXPECT_TRUE(more.error().message.starts_with("tavek scan: TavekError: Storage(Io(")) << more.error().message;
}

}  // namespace memory_tavek_tree_cells_test
}  // namespace quorvane::memory::tavek
