/*
 * Checks how a store is created, reopened, refused and released, by running it on a
 * fault-injecting file system and comparing files, log lines and error texts exactly. Creation
 * opens the database, makes the "items" and "index" keyspaces, writes the options as a bootstrap
 * record into "items" and then checks that the model and realm can be indexed. Connecting reads
 * that record back and takes the runtime options from its caller. An open store holds the folder's
 * lock, so the tests drop every handle, by a scope's end or reset(), before opening the same
 * folder again. Later tests cut power or fail calls at chosen points and use reopen() to see what
 * survived.
 */
#include "quorvane/memory/tavek/substrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "base/testing/text_testing.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/tavek/bootstrap.h"
#include "quorvane/memory/tavek/testing/tavek_testing.h"
#include "quorvane/memory/testing/memory_testing.h"
#include "tavek/testing/database_testing.h"

namespace quorvane::memory::tavek {
namespace memory_tavek_substrate_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using proto::MemoryOpt;
using proto::SubstrateOpt;

// Serves both as the folder opened and, through python_options, as the name stored in the record.
const std::string kPath = "/data/store";
constexpr const char* kTarget = "quorvane::memory::tavek";
constexpr const char* kSubstrateTarget = "quorvane::memory::tavek::substrate";

// The parameters run interval, realm, ttl, while SubstrateOpt is filled as interval, ttl, realm.
// For example, python_options(1, 600, 65535, 30) gives SubstrateOpt{600, 30, 65535}. Both seeds
// are zero.
MemoryOpt python_options(int32_t model, int32_t gc_interval_secs = 0, uint32_t realm = 0, int32_t ttl = 0) {
  return MemoryOpt{kPath, model, 0, 0, SubstrateOpt{gc_interval_secs, ttl, realm}};
}

// The names in `folder`, a folder's with a trailing "/".
std::vector<std::string> names_in(base::fs::FileSystem& fs, const std::string& folder) {
  // Entries keep the order list_dir gives them. Callers compare whole vectors, so they depend on
  // that order.
  std::vector<std::string> out;
  for (const auto& e : fs.list_dir(folder).value()) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// Whether the folder's lock can be taken: no database of it is open.
bool lock_is_free(base::fs::FileSystem& fs) { return testing::lock_is_free(fs, kPath); }

std::string stored_bootstrap(const TavekSubstrate& store) {
  auto value = store.items_keyspace()->get(bootstrap_key());
  if (!value.ok() || !value->has_value()) return "<none>";
  return std::string(base::as_chars((*value)->view()));
}

// Compares the whole message, not a prefix, so a changed wording in the store or in the engine's
// error text fails the caller.
void expect_error(const hv::HvError& e, hv::StatusCode code, const std::string& message) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message, message);
}

// The inner scope releases the store before the log is compared, so lines logged during release
// would be seen too.
TEST(TavekSubstrate, CreateMakesTheDatabaseAndWritesTheOptionsAsTheBootstrapRecord) {
  FaultFileSystem fs;
  CaptureEvents log;
  {
    auto store = create_substrate(kPath, python_options(1), fs);
    ASSERT_TRUE(store.ok()) << store.error().message;
    TavekSubstrate& s = **store;
    EXPECT_EQ(names_in(fs, kPath), (std::vector<std::string>{"0.jnl", "keyspaces/", "lock", "version"}));
    // Three folders stand for two named keyspaces: "0/" is there before either is made, as the
    // test of connecting to an empty folder shows.
    EXPECT_EQ(names_in(fs, kPath + "/keyspaces"), (std::vector<std::string>{"0/", "1/", "2/"}));
    EXPECT_EQ(s.items_keyspace()->name(), "items");
    EXPECT_EQ(s.index_keyspace()->name(), "index");
    EXPECT_EQ(stored_bootstrap(s), std::string(base::as_chars(hex("0A 0B 2F 64 61 74 61 2F 73 74 6F 72 65 10 01 2A 00"))));
    EXPECT_EQ(s.model(), Model::MODEL_64K_8BIT);
    EXPECT_EQ(s.sparse_op()->model(), Model::MODEL_64K_8BIT);
    EXPECT_EQ(s.realm(), 0);
    EXPECT_FALSE(s.has_gc_thread());
    EXPECT_TRUE(s.close().ok());
    EXPECT_EQ(stored_bootstrap(s).size(), 17u);  // close keeps the bootstrap record
  }
  // The substrate target starts with this target's text, yet its warning is not in this list:
  // log.of() selects by the exact target.
  EXPECT_EQ(log.of(kTarget), std::vector<std::string>{"INFO tavek{path=/data/store realm=0}: creating tavek substrate "
                                                      "model=1 name=/data/store"});
  EXPECT_EQ(log.of(kSubstrateTarget), std::vector<std::string>{"WARN tavek{path=/data/store realm=0}: "
                                                               "gc_interval_secs is 0: background compaction disabled"});
}

// The getters return the options as given, negatives included, while what is derived from them is
// normalised. An index ttl of -5 is reported as -5 but gives the index a zero TtlDuration, and an
// interval of -1 starts no thread.
TEST(TavekSubstrate, RuntimeOptions) {
  struct Case {
    const char* name;
    int32_t gc_interval_secs;
    int32_t index_ttl_secs;
    uint32_t realm;
    bool gc_thread;
    TtlDuration index_ttl;
  };
  const Case cases[] = {
      {"all zero", 0, 0, 0, false, {}},
      {"negative interval", -1, 0, 0, false, {}},
      {"negative index ttl", 0, -5, 0, false, {}},
      {"interval and ttl", 600, 30, 65535, true, {30, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    CaptureEvents log;
    {
      auto store = create_substrate(kPath, python_options(1, c.gc_interval_secs, c.realm, c.index_ttl_secs), fs);
      ASSERT_TRUE(store.ok()) << store.error().message;
      EXPECT_EQ((*store)->has_gc_thread(), c.gc_thread);
      EXPECT_EQ((*store)->gc_interval_secs(), c.gc_interval_secs);
      EXPECT_EQ((*store)->index_ttl_secs(), c.index_ttl_secs);
      EXPECT_EQ((*store)->realm(), c.realm);
      // TtlDuration holds two parts: 30 seconds become {30, 0}, and zero or negative seconds
      // become the default value.
      EXPECT_EQ((*store)->index()->ttl(), c.index_ttl);
    }
    // The log is read after the store's scope has ended, because "gc loop stopping" is logged when
    // the release stops the thread. Read any earlier, that line would be missing.
    const std::string span = "tavek{path=/data/store realm=" + std::to_string(c.realm) + "}: ";
    if (c.gc_thread) {
      EXPECT_EQ(log.of(kSubstrateTarget),
                (std::vector<std::string>{"INFO " + span + "gc loop started interval_secs=600",
                                          "INFO " + span + "gc loop stopping"}));
    } else {
      EXPECT_EQ(log.of(kSubstrateTarget),
                std::vector<std::string>{"WARN " + span + "gc_interval_secs is 0: background compaction disabled"});
    }
  }
}

// Capture starts after creation, so the lines logged while creating are not in it. With interval 0
// there is no gc thread to report its stopping, and the release itself must log nothing.
TEST(TavekSubstrate, SpanIsDisabledWithoutInfoEvents) {
  FaultFileSystem fs;
  auto store = create_substrate(kPath, python_options(1), fs);
  ASSERT_TRUE(store.ok());
  CaptureEvents log;
  store->reset();
  EXPECT_TRUE(log.of(kSubstrateTarget).empty());
}

// The model value is checked before the file system is touched, so not even the folder appears.
// The known values run from 0 to 5, which makes 6 the first one past the range. Values 0, 4 and 5
// pass this check and are refused later by the index check.
TEST(TavekSubstrate, UnknownModelValueTouchesNothing) {
  for (int32_t model : {6, -1}) {
    FaultFileSystem fs;
    auto store = create_substrate(kPath, python_options(model), fs);
    ASSERT_FALSE(store.ok());
    expect_error(store.error(), hv::StatusCode::Internal, "unknown model value: " + std::to_string(model));
    EXPECT_FALSE(fs.try_exists(kPath).value());
  }
}

// Creation does not roll back when the index check refuses: the keyspaces stay on disk, and so
// does the record. Each realm refused here is one past its model's limit, such as 4096 against
// 4095. Realm 65535 with model 1 is accepted in the RuntimeOptions test.
TEST(TavekSubstrate, IndexCheckFailsAfterTheRecordIsWritten) {
  struct Case {
    int32_t model;
    uint32_t realm;
    const char* message;
  };
  const Case cases[] = {
      {0, 0, "index does not support model Unknown"},
      {4, 0, "index does not support model Model256m14bit"},
      {5, 0, "index does not support model Model4g16bit"},
      {1, 65536, "index realm 65536 exceeds limit 65535 for model Model64k8bit"},
      {2, 4096, "index realm 4096 exceeds limit 4095 for model Model1m10bit"},
      {3, 256, "index realm 256 exceeds limit 255 for model Model16m12bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FaultFileSystem fs;
    auto store = create_substrate(kPath, python_options(c.model, 0, c.realm), fs);
    ASSERT_FALSE(store.ok());
    expect_error(store.error(), hv::StatusCode::FailedPrecondition, c.message);
    EXPECT_EQ(names_in(fs, kPath + "/keyspaces"), (std::vector<std::string>{"0/", "1/", "2/"}));
    EXPECT_TRUE(lock_is_free(fs));  // every handle was released
  }
}

// Connecting opens the database first and looks for the record second, so a refused connect still
// leaves a database behind. The outcome is the same whether the folder was there or not.
TEST(TavekSubstrate, ConnectToAFolderWithoutAStoreLeavesANewEmptyDatabase) {
  for (bool folder_exists : {false, true}) {
    FaultFileSystem fs;
    if (folder_exists) {
      ASSERT_TRUE(fs.create_dir_all(kPath).ok());
    }
    CaptureEvents log;
    auto store = connect_substrate(kPath, SubstrateOpt{600, 0, 0}, fs);
    ASSERT_FALSE(store.ok());
    expect_error(store.error(), hv::StatusCode::NotFound, "bootstrap MemoryOpt not found");
    EXPECT_EQ(names_in(fs, kPath), (std::vector<std::string>{"0.jnl", "keyspaces/", "lock", "version"}));
    // No keyspace is made before the database's workers start.
    EXPECT_EQ(names_in(fs, kPath + "/keyspaces"), std::vector<std::string>{"0/"});
    EXPECT_TRUE(lock_is_free(fs));
    EXPECT_EQ(log.of(kTarget), std::vector<std::string>{"INFO tavek{path=/data/store realm=0}: connecting to tavek "
                                                        "substrate"});
  }
}

// The database's workers start only once the store has nothing left to refuse: a reopening
// refused for a missing bootstrap record has changed no file (the sealed journal that recovery
// replayed neither flushed, retired nor cut), and one that succeeds starts them after its
// checks.
TEST(TavekSubstrate, ConnectStartsTheWorkersOnlyOnceNothingIsLeftToRefuse) {
  // The journal a new database starts with. It is sealed below, and its disappearance is the sign
  // that the workers have run.
  const std::string sealed = kPath + "/0.jnl";
  for (bool with_store : {false, true}) {
    SCOPED_TRACE(with_store ? "a store" : "a database without a store");
    FaultFileSystem fs;
    {
      // Both handles live in this scope so that the folder is closed, and its lock free, before
      // connect_substrate opens it again.
      std::unique_ptr<TavekSubstrate> store;
      std::optional<::tavek::Database> db;
      if (with_store) {
        store = create_substrate(kPath, python_options(1), fs).value();
        db = store->database();
      } else {
        // A bare database gets the same two keyspaces and the same cells as the store, but no
        // bootstrap record. The record is then the one thing the two rounds differ in for
        // connect_substrate to find.
        db = open_database(kPath, false, fs).value();
      }
      auto items = db->keyspace("items").value();
      ASSERT_TRUE(db->keyspace("index").ok());
      // k1 goes in before the journal is sealed and k2 after it, so recovery has to replay the
      // sealed journal as well as the one that follows it.
      ASSERT_TRUE(items->insert(base::as_bytes("k1"), base::as_bytes("v1")).ok());
      ::tavek::testing::seal_journal(*db);
      ASSERT_TRUE(items->insert(base::as_bytes("k2"), base::as_bytes("v2")).ok());
    }
    // Taken once the handles are gone, so that files written while closing are not counted as
    // changes made by the connect.
    const auto before = ::tavek::testing::folder_contents(fs, kPath);
    CaptureEvents log;
    auto connected = connect_substrate(kPath, SubstrateOpt{}, fs);
    // The thread count comes from a default DatabaseConfig, so this line matches only while the
    // store keeps the default number of workers.
    const std::vector<std::string> started = {"DEBUG tavek::worker_pool: Starting worker pool with " +
                                              std::to_string(::tavek::DatabaseConfig(kPath).worker_threads) +
                                              " threads"};
    // Up to the pool's start: what the workers log afterwards comes in any order.
    std::vector<std::string> lines = log.of({kTarget, "tavek::worker_pool"});
    // The min keeps resize() from padding a shorter log with empty strings. The refused connect is
    // expected to leave one line, the successful one three.
    lines.resize(std::min<size_t>(lines.size(), 3));
    if (!with_store) {
      ASSERT_FALSE(connected.ok());
      expect_error(connected.error(), hv::StatusCode::NotFound, "bootstrap MemoryOpt not found");
      // An empty list of changes shows that recovery wrote nothing, and the single log line that
      // follows shows that the worker pool was not started.
      EXPECT_EQ(::tavek::testing::changes(before, ::tavek::testing::folder_contents(fs, kPath)),
                std::vector<std::string>{});
      EXPECT_EQ(lines, std::vector<std::string>{"INFO quorvane::memory::tavek: tavek{path=/data/store realm=0}: "
                                                "connecting to tavek substrate"});
      continue;
    }
    ASSERT_TRUE(connected.ok()) << connected.error().message;
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO quorvane::memory::tavek: tavek{path=/data/store realm=0}: connecting to tavek substrate",
                         "INFO quorvane::memory::tavek: tavek{path=/data/store realm=0}: tavek substrate connected "
                         "model=1 name=/data/store",
                         started[0]}));
    // The started workers flush the recovered memtable and retire the sealed journal.
    for (int i = 0; i < 6000 && fs.exists(sealed); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above gives up after 6000 sleeps of 10 ms, about a minute, so a journal that is not
    // retired fails here instead of hanging the test.
    EXPECT_FALSE(fs.exists(sealed));
    // k1 was written to the journal that is now gone, so finding it proves that its value was
    // flushed before the journal was removed.
    const auto k1 = connected->store->items_keyspace()->get(base::as_bytes("k1")).value();
    ASSERT_TRUE(k1.has_value());
    EXPECT_EQ(k1->chars(), "v1");
  }
}

// A second create and a connect are refused alike while the first store is open. The check in
// between shows that the refused attempts did not release the first store's lock; its own reset()
// does.
TEST(TavekSubstrate, AnOpenStoreLocksItsFolder) {
  FaultFileSystem fs;
  auto first = create_substrate(kPath, python_options(1), fs);
  ASSERT_TRUE(first.ok());
  auto second = create_substrate(kPath, python_options(1), fs);
  ASSERT_FALSE(second.ok());
  expect_error(second.error(), hv::StatusCode::Internal, "tavek open: TavekError: Locked");
  auto connected = connect_substrate(kPath, SubstrateOpt{}, fs);
  ASSERT_FALSE(connected.ok());
  expect_error(connected.error(), hv::StatusCode::Internal, "tavek open: TavekError: Locked");
  EXPECT_FALSE(lock_is_free(fs));
  first->reset();
  EXPECT_TRUE(lock_is_free(fs));
}

// The options still name kPath, but the folder opened is the path argument, so the empty string is
// what gets refused.
TEST(TavekSubstrate, PathThatCannotBeMadeAbsoluteIsRefused) {
  FaultFileSystem fs;
  auto store = create_substrate("", python_options(1), fs);
  ASSERT_FALSE(store.ok());
  expect_error(store.error(), hv::StatusCode::Internal,
               "tavek open: TavekError: Io(InvalidInput { op: \"open\", path: \"\", message: \"the path cannot be "
               "made absolute\" })");
}

// The engine's failure at each step of creation, by the file system's calls counted on a good
// run: opening the database, creating each keyspace, writing the record.
TEST(TavekSubstrate, EngineFailuresNameTheStep) {
  // Each count is taken right after its step, and the last one while the database is still open,
  // so calls made by closing it are not included. They become the number of calls to let through
  // below, which holds as long as create_substrate opens the database and the keyspaces in this
  // same order.
  uint64_t dirs_after_open, dirs_after_items, writes_after_keyspaces;
  {
    FaultFileSystem fs;
    auto db = open_database(kPath, false, fs);
    ASSERT_TRUE(db.ok());
    dirs_after_open = fs.calls(FsOp::CreateDir);
    ASSERT_TRUE(db->keyspace("items").ok());
    dirs_after_items = fs.calls(FsOp::CreateDir);
    ASSERT_TRUE(db->keyspace("index").ok());
    writes_after_keyspaces = fs.calls(FsOp::Write);
  }
  struct Case {
    FsOp op;
    uint64_t skip;
    const char* prefix;
  };
  // With dirs_after_open calls let through, for example, opening succeeds and the first directory
  // of "items" is the first to fail.
  const Case cases[] = {
      {FsOp::CreateDir, 0, "tavek open: TavekError: Io("},
      {FsOp::CreateDir, dirs_after_open, "tavek open items: TavekError: Io("},
      {FsOp::CreateDir, dirs_after_items, "tavek open index: TavekError: Io("},
      {FsOp::Write, writes_after_keyspaces, "tavek write bootstrap: TavekError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    FaultFileSystem fs;
    // After the skipped calls the fault stays on, so a repeated attempt by the engine fails as
    // well.
    fs.fail(c.op, EIO, c.skip, UINT64_MAX);
    auto store = create_substrate(kPath, python_options(1), fs);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().code, hv::StatusCode::Internal);
    // rfind with position 0 can match at the start of the text and nowhere else, so a result of 0
    // means the message begins with the prefix. The rest of the engine's error is left open.
    EXPECT_EQ(store.error().message.rfind(c.prefix, 0), 0u) << store.error().message;
  }
}

// Views of the store see one store: what one commits the next reads, through the store's one
// index and posting cache; the bootstrap record is no item.
TEST(TavekSubstrate, ViewsShareTheStoresIndexAndCells) {
  FaultFileSystem fs;
  auto store = create_substrate(kPath, python_options(1), fs);
  ASSERT_TRUE(store.ok());
  TavekSubstrate& s = **store;
  const Chunk a = memory::testing::sparkle_chunk(Model::MODEL_64K_8BIT, "d", "a");
  ASSERT_TRUE(put_chunk(s, a, a.id(), {.enable_semantic_indexing = true}).ok());
  // The items keyspace holds two records by now, the chunk and the bootstrap record, and the count
  // must leave out the second.
  EXPECT_EQ(*count_items(s), 1u);
  auto view = s.new_view(std::nullopt);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ((*view)->index(), s.index());
  EXPECT_EQ(s.index_arc().get(), s.index());
  EXPECT_EQ((*view)->model(), Model::MODEL_64K_8BIT);
  auto read = read_chunk_at(**view, a.domain_id(), a.pod_seed());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->to_proto(), a.to_proto());
  // The ttl belongs to the view and not to the store: this writer carries 7 while the view opened
  // before it keeps none.
  auto writer = s.new_mutable_view(7);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ((*writer)->ttl(), std::optional<int32_t>(7));
  EXPECT_EQ((*view)->ttl(), std::nullopt);
}

// Views hold their own handles: they read and write after their store has been released.
TEST(TavekSubstrate, ViewsOutliveTheStore) {
  FaultFileSystem fs;
  // An interval of 600 gives the store a gc thread, so the reset below has to stop it while the
  // two views still hold the database.
  auto store = create_substrate(kPath, python_options(1, 600), fs);
  ASSERT_TRUE(store.ok());
  auto writer = (*store)->new_mutable_view(std::nullopt);
  auto reader = (*store)->new_view(std::nullopt);
  ASSERT_TRUE(writer.ok() && reader.ok());
  store->reset();
  const Chunk b = memory::testing::sparkle_chunk(Model::MODEL_64K_8BIT, "d", "b");
  ASSERT_TRUE(stage_chunk(**writer, (*writer)->index(), b, b.id(), {}).ok());
  ASSERT_TRUE((*writer)->commit().ok());
  // The reader was opened before this commit and still sees the chunk, so a view is not frozen at
  // the moment it was made.
  EXPECT_TRUE(chunk_exists_at(**reader, b.domain_id(), b.pod_seed()));
}


// The store's record and cells after reopening, as a reference model sees them.
struct Reopened {
  // Holds the error's code name and message together, as in "NotFound: bootstrap MemoryOpt not
  // found", unlike expect_error, which compares the two apart.
  std::string error;  // empty when connected
  MemoryOpt options;
  uint64_t items = 0;
};

// The connected store is a local, so the folder is closed again on return and the caller can open
// it at once. When connecting fails, the options stay default and the item count 0, so callers
// look at the error first.
Reopened reopen(FaultFileSystem& fs, const SubstrateOpt& runtime = SubstrateOpt{}) {
  auto connected = connect_substrate(kPath, runtime, fs);
  if (!connected.ok()) return Reopened{connected.error().to_string(), {}, 0};
  return Reopened{"", connected->options, *count_items(*connected->store)};
}

TEST(TavekSubstrate, CreatingOverAStoreReplacesTheRecordAndKeepsTheCells) {
  FaultFileSystem fs;
  {
    auto first = create_substrate(kPath, MemoryOpt{"first", 1, 1, 2, SubstrateOpt{0, 0, 0}}, fs);
    ASSERT_TRUE(first.ok());
    const Chunk a = memory::testing::sparkle_chunk(Model::MODEL_64K_8BIT, "d", "a");
    ASSERT_TRUE(put_chunk(**first, a, a.id(), {}).ok());
  }
  // The new store is a temporary that is destroyed at the end of this statement. Without that,
  // reopen() would find the folder locked.
  ASSERT_TRUE(create_substrate(kPath, MemoryOpt{"second", 1, 3, 4, SubstrateOpt{5, 6, 7}}, fs).ok());
  const Reopened r = reopen(fs);
  ASSERT_EQ(r.error, "");
  // The name, model and seeds are those of the second creation, while its {5, 6, 7} is absent
  // because reopen() passes default runtime options.
  EXPECT_EQ(r.options, (MemoryOpt{"second", 1, 3, 4, SubstrateOpt{}}));
  EXPECT_EQ(r.items, 1u);
}

// Reopening takes the name, model and seeds from the record and the runtime options from the
// caller; nothing is written back.
TEST(TavekSubstrate, ReopeningWithOtherRuntimeOptions) {
  FaultFileSystem fs;
  ASSERT_TRUE(create_substrate_with_seeds(kPath, Model::MODEL_1M_10BIT, 0xCAFE, 0xBEEF, 3, 4, 0, fs).ok());
  // The second round would fail if the first had written its runtime options or its reseed into
  // the record.
  for (int round = 0; round < 2; ++round) {
    auto connected = connect_substrate(kPath, SubstrateOpt{600, -2, 9}, fs);
    ASSERT_TRUE(connected.ok()) << connected.error().message;
    // create_substrate_with_seeds stores an empty name. The seeds come from the record, and {600,
    // -2, 9} is what this call passed in.
    EXPECT_EQ(connected->options, (MemoryOpt{"", 2, 0xCAFE, 0xBEEF, SubstrateOpt{600, -2, 9}}));
    TavekSubstrate& s = *connected->store;
    EXPECT_EQ(s.model(), Model::MODEL_1M_10BIT);
    EXPECT_EQ(s.sparse_op()->seed().domain.id, 0xCAFEu);
    EXPECT_EQ(s.sparse_op()->seed().pod.seed, 0xBEEFu);
    EXPECT_EQ(s.realm(), 9);
    EXPECT_EQ(s.index_ttl_secs(), -2);
    EXPECT_EQ(s.index()->ttl(), TtlDuration{});
    EXPECT_TRUE(s.has_gc_thread());
    // The stored bytes still carry the runtime options given at creation, so they differ from what
    // the connected store reports.
    EXPECT_EQ(stored_bootstrap(s),
              std::string(base::as_chars(seeded_options(Model::MODEL_1M_10BIT, 0xCAFE, 0xBEEF, 3, 4, 0).encode_to_vec())));
    s.reseed(1, 1);  // in memory only
  }
}

TEST(TavekSubstrate, AStoreOfAModelWithoutAnIndexCannotBeReopened) {
  // These models pass the range check and fail the index check after the record is written.
  // Reopening therefore finds a record and repeats the index error; had the record not been
  // written, the answer would be NotFound.
  for (int32_t model : {0, 4, 5}) {
    FaultFileSystem fs;
    ASSERT_FALSE(create_substrate(kPath, python_options(model), fs).ok());
    const Reopened r = reopen(fs);
    EXPECT_EQ(r.error, std::string("FailedPrecondition: index does not support model ") +
                           hv::model_debug_name(static_cast<Model>(model)));
  }
}

TEST(TavekSubstrate, AnUndecodableRecordOrUnknownModelIsReported) {
  struct Case {
    const char* record;
    const char* error;
  };
  // The first record breaks off inside the name and fails to decode. The other two decode and are
  // refused for their model value. Protobuf writes a negative int32 as a ten-byte varint, hence
  // the long record for -1.
  const Case cases[] = {
      {"0A 05 61", "Internal: decode bootstrap MemoryOpt: failed to decode Protobuf message: MemoryOpt.name: "
                   "buffer underflow"},
      {"10 06", "Internal: unknown model value: 6"},
      {"10 FF FF FF FF FF FF FF FF FF 01", "Internal: unknown model value: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    FaultFileSystem fs;
    {
      auto store = create_substrate(kPath, python_options(1), fs);
      ASSERT_TRUE(store.ok());
      // The record is overwritten behind the open store, which has already read its options. The
      // damage shows when the folder is opened again.
      ASSERT_TRUE((*store)->items_keyspace()->insert(bootstrap_key(), hex(c.record)).ok());
    }
    EXPECT_EQ(reopen(fs).error, c.error);
  }
}

// A power cut at every file-system call of a creation: reopening finds either no store or the
// store just created, and the folder takes a new store either way.
TEST(TavekSubstrate, PowerCutsDuringCreation) {
  const MemoryOpt options = python_options(1);
  // Each round allows one more call before the cut, on a new file system. The loop has no fixed
  // bound and ends with the first round in which creation finishes without reaching the cut.
  for (uint64_t cut = 0;; ++cut) {
    SCOPED_TRACE(cut);
    FaultFileSystem fs;
    fs.power_cut_after(cut);
    bool created = false;
    {
      // The scope also releases the store before the power state is read, so a cut that falls in
      // the release counts as one.
      auto store = create_substrate(kPath, options, fs);
      created = store.ok();
    }
    // This has to be read before restore_power() turns the power back on.
    const bool cut_happened = fs.power_is_off();
    fs.restore_power();
    const Reopened r = reopen(fs);
    // Either outcome is accepted after a cut, but a half-made store is not: a record that is found
    // must be complete, and a missing one is excused by a cut alone.
    if (r.error.empty()) {
      EXPECT_EQ(r.options, (MemoryOpt{kPath, 1, 0, 0, SubstrateOpt{}}));
      EXPECT_EQ(r.items, 0u);
    } else {
      EXPECT_EQ(r.error, "NotFound: bootstrap MemoryOpt not found");
      EXPECT_TRUE(cut_happened);
    }
    EXPECT_TRUE(create_substrate(kPath, options, fs).ok());
    if (!cut_happened) {
      EXPECT_TRUE(created);
      break;
    }
  }
}

}  // namespace memory_tavek_substrate_test
}  // namespace quorvane::memory::tavek
