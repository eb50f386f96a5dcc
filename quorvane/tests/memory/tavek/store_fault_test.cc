// Resource faults under an open embedded store: a full disk (ENOSPC) and I/O errors (EIO) while
// chunks are put, while the workers flush, and while the keyspaces compact. Each gives an error
// record that names the step ("tavek insert: " + the engine's text), never a crash or a hang;
// what was acknowledged before the fault still reads back; the failing store is released like
// any other (its workers end, its folder's lock is given up); and once the disk works again the
// folder reopens with every acknowledged chunk and none that was refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/tavek/substrate.h"
#include "quorvane/memory/tavek/testing/tavek_testing.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "tavek/testing/database_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_store_fault_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using proto::MemoryOpt;
using proto::SubstrateOpt;

const std::string kPath = "/data/store";

struct Fault {
  const char* name;
  int code;
  const char* text;  // the system's text of `code`, as the engine's error shows it
};
const Fault kFaults[] = {
    {"ENOSPC", ENOSPC, "No space left on device"},
    {"EIO", EIO, "Input/output error"},
};

Chunk chunk(int i) { return memory::testing::sparkle_chunk(Model::MODEL_64K_8BIT, "fault", "p" + std::to_string(i)); }

Status put(TavekSubstrate& store, int i) {
  const Chunk c = chunk(i);
  return put_chunk(store, c, c.id(), {});
}

// Whether chunk `i` reads back whole through a fresh view.
bool reads_back(TavekSubstrate& store, int i) {
  auto view = store.new_view(std::nullopt);
  if (!view.ok()) return false;
  const Chunk c = chunk(i);
  auto got = read_chunk_at(**view, c.domain_id(), c.pod_seed());
  return got.ok() && got->to_proto() == c.to_proto();
}

// Whether the folder's lock can be taken: no database of it is open.
bool lock_is_free(base::fs::FileSystem& fs) { return testing::lock_is_free(fs, kPath); }

std::unique_ptr<TavekSubstrate> create(FaultFileSystem& fs) {
  auto store = create_substrate(kPath, MemoryOpt{kPath, 1, 0, 0, SubstrateOpt{0, 0, 0}}, fs);
  if (!store.ok()) ADD_FAILURE() << store.error().to_string();
  return store.ok() ? std::move(store).value() : nullptr;
}

// Releases the store, reopens its folder and expects exactly the chunks `acknowledged` (by
// number) among 0 to `tried`, each whole.
void expect_reopened_with(std::unique_ptr<TavekSubstrate>& store, FaultFileSystem& fs, const std::vector<int>& acknowledged,
                          int tried) {
  store.reset();
  ASSERT_TRUE(lock_is_free(fs));
  auto reopened = connect_substrate(kPath, SubstrateOpt{0, 0, 0}, fs);
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  std::unique_ptr<TavekSubstrate> again = std::move(reopened->store);
  auto view = again->new_view(std::nullopt);
  ASSERT_TRUE(view.ok());
  for (int i = 0; i <= tried; ++i) {
    const bool want = std::find(acknowledged.begin(), acknowledged.end(), i) != acknowledged.end();
    const Chunk c = chunk(i);
    EXPECT_EQ(chunk_exists_at(**view, c.domain_id(), c.pod_seed()), want) << i;
    if (want) {
      EXPECT_TRUE(reads_back(*again, i)) << i;
    }
  }
  EXPECT_EQ(*count_items(*again), acknowledged.size());
  // The reopened store takes writes again.
  EXPECT_TRUE(put(*again, tried + 1).ok());
}

// Waits until the database is poisoned, however long its workers take (a worker that ended
// without poisoning it ends the wait too); true when it is.
bool becomes_poisoned(const TavekSubstrate& store) {
  const ::tavek::Database& db = store.database();
  return ::tavek::testing::wait_on_workers(db, [&] { return db.is_poisoned(); });
}

void expect_poisoned_put(TavekSubstrate& store, int i) {
  const Status refused = put(store, i);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, hv::StatusCode::Internal);
  EXPECT_EQ(refused.error().message, "tavek insert: TavekError: Poisoned");
}

// A put's journal write fails at its first, a middle and its last cell (257 cells: 256 index
// cells, then the item cell): the put is refused with the step and the system's text, the
// database poisons itself, every later put is refused, the chunks put before still read back,
// and releasing the store ends it.
TEST(TavekStoreFaults, AJournalWriteFailingDuringAPutIsReportedAndPoisonsTheStore) {
  for (const Fault& f : kFaults) {
    for (uint64_t cell : {0, 100, 256}) {
      SCOPED_TRACE(std::string(f.name) + " at cell " + std::to_string(cell));
      FaultFileSystem fs;
      auto store = create(fs);
      ASSERT_TRUE(store);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(put(*store, i).ok());
      fs.fail(FsOp::Write, f.code, cell, UINT64_MAX);
      const Status failed = put(*store, 3);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().code, hv::StatusCode::Internal);
      EXPECT_EQ(failed.error().message, "tavek insert: TavekError: Io(Os { op: \"write\", path: \"/data/store/0.jnl\", "
                                        "code: " + std::to_string(f.code) + ", message: \"" + f.text + "\" })");
      EXPECT_TRUE(store->database().is_poisoned());
      fs.clear_faults();
      expect_poisoned_put(*store, 4);
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(reads_back(*store, i)) << i;
      const Chunk lost = chunk(3);
      auto view = store->new_view(std::nullopt);
      ASSERT_TRUE(view.ok());
      EXPECT_FALSE(chunk_exists_at(**view, lost.domain_id(), lost.pod_seed()));
      view->reset();
      expect_reopened_with(store, fs, {0, 1, 2}, 4);
    }
  }
}

// The disk fills (or fails) while a worker flushes the chunks' memtable: the flush fails, the
// database poisons itself, the next put is refused as poisoned, and what was put still reads
// back from memory. The release ends the store although a flush failed.
TEST(TavekStoreFaults, AFlushFailingInTheWorkersPoisonsTheStoreAndKeepsItsReads) {
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(f.name);
    FaultFileSystem fs;
    auto store = create(fs);
    ASSERT_TRUE(store);
    ASSERT_GE(store->database().config().worker_threads, 1u);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(put(*store, i).ok());
    fs.fail_always(FsOp::Write, f.code);
    fs.fail_always(FsOp::SyncAll, f.code);
    fs.fail_always(FsOp::SyncData, f.code);
    store->items_keyspace()->request_rotation();
    store->index_keyspace()->request_rotation();
    ASSERT_TRUE(becomes_poisoned(*store)) << "workers alive: " << store->database().alive_workers()->load() << " of "
                                          << store->database().config().worker_threads;
    fs.clear_faults();
    expect_poisoned_put(*store, 5);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(reads_back(*store, i)) << i;
    EXPECT_EQ(*count_items(*store), 5u);
    expect_reopened_with(store, fs, {0, 1, 2, 3, 4}, 5);
  }
}

// A major compaction (the store's background pass) that cannot write its tables fails with the
// engine's error and changes nothing: every chunk reads back, the store takes further puts, and
// once the disk has room again the next compaction succeeds.
TEST(TavekStoreFaults, AMajorCompactionFailingLeavesTheStoreWhole) {
  for (const Fault& f : kFaults) {
    for (FsOp op : {FsOp::Write, FsOp::SyncAll}) {
      SCOPED_TRACE(std::string(f.name) + (op == FsOp::Write ? " on write" : " on sync"));
      FaultFileSystem fs;
      auto store = create(fs);
      ASSERT_TRUE(store);
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(put(*store, i).ok());
      for (const auto* keyspace : {&store->items_keyspace(), &store->index_keyspace()}) {
        const auto& tree = (*keyspace)->tree().tree();
        tree.rotate_memtable();
        ASSERT_TRUE(tree.flush(tree.get_flush_lock(), 0).ok());
      }
      ASSERT_TRUE(put(*store, 4).ok());
      {
        const auto& tree = store->items_keyspace()->tree().tree();
        tree.rotate_memtable();
        ASSERT_TRUE(tree.flush(tree.get_flush_lock(), 0).ok());
      }
      fs.fail_always(op, f.code);
      const auto compacted = store->items_keyspace()->major_compact();
      ASSERT_FALSE(compacted.ok());
      EXPECT_NE(compacted.error().to_string().find(f.text), std::string::npos) << compacted.error().to_string();
      fs.clear_faults();
      EXPECT_FALSE(store->database().is_poisoned());
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(reads_back(*store, i)) << i;
      ASSERT_TRUE(put(*store, 5).ok());
      ASSERT_TRUE(store->items_keyspace()->major_compact().ok());
      ASSERT_TRUE(store->index_keyspace()->major_compact().ok());
      for (int i = 0; i < 6; ++i) EXPECT_TRUE(reads_back(*store, i)) << i;
      EXPECT_EQ(*count_items(*store), 6u);
      expect_reopened_with(store, fs, {0, 1, 2, 3, 4, 5}, 5);
    }
  }
}

}  // namespace memory_tavek_store_fault_test
}  // namespace quorvane::memory::tavek
