/*
 * Checks the life of a keyspace through a Database on a fault-injecting file system: creation,
 * failure, compaction, value separation and release. Creating one takes the next id, makes a
 * folder and tree under that id, ingests its option and name records into the meta tree, registers
 * it, and then lets the meta tree do upkeep. Most checks compare three places that must agree: the
 * registry in memory, the folders on disk and the meta records. An error before registration fails
 * the creation, while an error in the upkeep afterwards is only logged.
 */
#include "tavek/keyspace/keyspace.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "tavek/database.h"
#include "tavek/testing/database_testing.h"
#include "tavek/testing/meta_testing.h"
#include "tavek/tree/compaction/filter.h"

namespace tavek {
namespace keyspace_keyspace_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using testing::hex;
using testing::kDbPath;
using testing::names_in;
using testing::open_db;

std::string hex_of(base::ByteView b) { return base::to_hex(b); }

// The meta tree's records of keyspace `id`, as "key suffix (hex) = value (hex)" with the tag
// and id checked and cut off.
std::vector<std::string> records_of(const Database& db, uint64_t id) {
  // A key is one tag byte, the id as 8 big-endian bytes, and a suffix, so anything shorter than 9
  // bytes is skipped. The suffix is printed as text and the value in hex: the name record of
  // "items" comes out as "n:=6974656d73", with an empty suffix.
  std::vector<std::string> out;
  for (const auto& [k, v] : testing::tree_items(db.meta_keyspace().tree())) {
    if (k.size() < 9 || base::load_be64(k.data() + 1) != id) continue;
    EXPECT_TRUE(k[0] == 'c' || k[0] == 'n') << hex_of(k);
    out.push_back(std::string(1, char(k[0])) + ":" + std::string(base::as_chars(base::ByteView(k).subspan(9))) + "=" +
                  hex_of(v));
  }
  return out;
}

TEST(Keyspace, FirstKeyspaceOfANewDatabase) {
  FaultFileSystem fs;
  Database db = open_db(fs);
  EXPECT_EQ(db.next_keyspace_id(), 1u);
  auto items = db.keyspace("items").value();
  EXPECT_EQ(items->id(), 1u);
  EXPECT_EQ(items->name(), "items");
  EXPECT_FALSE(items->tree().is_blob_tree());
  // Folder 0 is there beside the new one, although ids given out start at 1 and the registry does
  // not count it.
  EXPECT_EQ(names_in(fs, kDbPath / "keyspaces"), (std::vector<std::string>{"0/", "1/"}));
  EXPECT_TRUE(fs.exists(kDbPath / "keyspaces" / "1" / "current"));
  EXPECT_EQ(db.next_keyspace_id(), 2u);

  // Asking again returns the same keyspace: nothing written, no id consumed.
  const uint64_t opens = fs.calls(FsOp::Open);
  // The counter of file opens shows that the second request is answered from the registry without
  // touching the disk.
  EXPECT_EQ(db.keyspace("items").value(), items);
  EXPECT_EQ(fs.calls(FsOp::Open), opens);
  EXPECT_EQ(db.next_keyspace_id(), 2u);

  auto index = db.keyspace("index").value();
  EXPECT_EQ(index->id(), 2u);
  EXPECT_NE(index, items);
  EXPECT_EQ(db.inner().shared->keyspaces->read()->size(), 2u);
}

// The 20 option records of the defaults and the name record, with their exact bytes, sorted
// by key; the records of keyspace 1 come before those of keyspace 2.
TEST(Keyspace, MetaRecordsOfANewKeyspace) {
  FaultFileSystem fs;
  Database db = open_db(fs);
  ASSERT_TRUE(db.keyspace("items").ok());
  ASSERT_TRUE(db.keyspace("index").ok());
  // Compared in order with what the tree iterates, so the entries must stay sorted by option name.
  // These are stored bytes: changing a default or an encoding shows up here as a difference.
  const std::vector<std::string> expected_options = {
      "c:compaction_strategy=" + hex_of(base::as_bytes("LeveledCompaction")),
      "c:data_block_compression_policy=03000001",
      "c:data_block_hash_ratio_policy=0100000000",
      "c:data_block_restart_interval_policy=020a10",
      "c:data_block_size_policy=0100100000",
      "c:expect_point_read_hits=00",
      "c:filter_block_partitioning_policy=0400000001",
      "c:filter_block_pinning_policy=020100",
      "c:filter_policy=02010117b7d138010000002041",
      "c:index_block_compression_policy=0100",
      "c:index_block_partitioning_policy=0400000001",
      "c:index_block_pinning_policy=03010100",
      "c:index_block_restart_interval_policy=0101",
      "c:level_count=07",
      "c:leveled_l0_threshold=04",
      "c:leveled_level_ratio_policy=0100002041",
      "c:leveled_target_size=0000000400000000",
      "c:manual_journal_persist=00",
      "c:max_memtable_size=0000000400000000",
      "c:version=03",
  };
  std::vector<std::string> expected = expected_options;
  expected.push_back("n:=" + hex_of(base::as_bytes("items")));
  EXPECT_EQ(records_of(db, 1), expected);
  EXPECT_EQ(records_of(db, 2).back(), "n:=" + hex_of(base::as_bytes("index")));
  // 20 options and one name.
  EXPECT_EQ(records_of(db, 2).size(), 21u);

  // Option records first ('c' < 'n'), each kind by id.
  const auto all = testing::tree_items(db.meta_keyspace().tree());
  ASSERT_EQ(all.size(), 42u);
  EXPECT_EQ(hex_of(all[0].first), hex_of(MetaKeyspace::option_key(1, "compaction_strategy")));
  EXPECT_EQ(hex_of(all[19].first), hex_of(MetaKeyspace::option_key(1, "version")));
  EXPECT_EQ(hex_of(all[20].first), hex_of(MetaKeyspace::option_key(2, "compaction_strategy")));
  // 0x6e is 'n', followed by the id. With two keyspaces, entries 0 to 19 and 20 to 39 are options,
  // and 40 and 41 are the names. Big-endian ids make byte order equal numeric order.
  EXPECT_EQ(hex_of(all[40].first), "6e0000000000000001");
  EXPECT_EQ(hex_of(all[41].first), "6e0000000000000002");
  EXPECT_EQ(db.meta_keyspace().name_of(1).value(), "items");
  EXPECT_EQ(db.meta_keyspace().name_of(2).value(), "index");
  // Written past the journal: it holds no batch.
  EXPECT_EQ(journal::testing::read_all(fs, kDbPath / "0.jnl").batches, std::vector<std::string>{});
}

// A name must have 1 to 255 bytes. Breaking that is a failed assertion that stops the program, not
// an error the caller gets back.
TEST(Keyspace, NameLengths) {
  FaultFileSystem fs;
  Database db = open_db(fs);
  const std::string longest(255, 'x');
  EXPECT_EQ(db.keyspace(longest).value()->name(), longest);
  EXPECT_EQ(db.meta_keyspace().name_of(1).value(), longest);
  const std::string too_long(256, 'x');
  EXPECT_EQ(stop_message([&] { (void)db.keyspace(""); }), "assertion failed: is_valid_keyspace_name(name)");
  EXPECT_EQ(stop_message([&] { (void)db.keyspace(too_long); }), "assertion failed: is_valid_keyspace_name(name)");
  // Nothing else about a name is checked.
  EXPECT_EQ(db.keyspace("a/../b").value()->id(), 2u);
  EXPECT_EQ(db.next_keyspace_id(), 3u);
}

// A creation that fails after taking an id leaves a gap, registers nothing, and leaves the
// folder it made for recovery to delete.
TEST(Keyspace, FailedCreationConsumesItsId) {
  struct Case {
    const char* what;
    FsOp op;
    // How many calls of `op` succeed before one fails.
    uint64_t skip;
    std::string error_op;
    std::vector<std::string> left;  // in keyspaces/1
  };
  // The steps fail one after the other. Without the folder nothing is left; failing the first open
  // leaves only the tables folder; letting three opens pass gives a tree complete with "current"
  // and "v0", and the fault then hits the meta records.
  const Case cases[] = {
      {"folder", FsOp::CreateDir, 0, "mkdir", {}},
      {"tree", FsOp::Open, 0, "open", {"tables/"}},
      {"meta ingestion", FsOp::Open, 3, "open", {"current", "tables/", "v0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultFileSystem fs;
    Database db = open_db(fs);
    fs.fail(c.op, EIO, c.skip);
    auto failed = db.keyspace("items");
    ASSERT_FALSE(failed.ok());
    // Depending on the step, the I/O error arrives directly or wrapped in a storage error, so both
    // forms are unpacked to the same type.
    const base::fs::IoError* io = nullptr;
    if (auto* e = failed.error().get<TavekError::Io>()) io = &e->error;
    if (auto* e = failed.error().get<TavekError::Storage>()) io = &e->error.get<tree::LsmTreeError::Io>()->error;
    ASSERT_NE(io, nullptr) << failed.error().debug();
    EXPECT_EQ(io->code(), EIO);
    EXPECT_EQ(io->op(), c.error_op);
    EXPECT_EQ(db.inner().shared->keyspaces->read()->size(), 0u);
    // The lookup itself succeeds and finds no name.
    EXPECT_EQ(db.meta_keyspace().name_of(1).value(), std::nullopt);
    if (c.left.empty()) {
      EXPECT_FALSE(fs.exists(kDbPath / "keyspaces" / "1"));
    } else {
      EXPECT_EQ(names_in(fs, kDbPath / "keyspaces" / "1"), c.left);
    }

    // The same database can retry at once under the same name, but with id 2. Id 1 is not reused,
    // since its folder may still be on disk.
    auto items = db.keyspace("items").value();
    EXPECT_EQ(items->id(), 2u);
    EXPECT_EQ(db.meta_keyspace().name_of(2).value(), "items");
    // Neither options nor a name of the failed attempt turn up later, not even after the next
    // creation has written to the same meta tree.
    EXPECT_EQ(records_of(db, 1), std::vector<std::string>{});
  }
}

// A provider's factory becomes the keyspace's compaction filter factory and its tree's; it is
// never persisted.
TEST(Keyspace, FilterFactoryFromTheProvider) {
  // Only the identity of the factory matters here, so make_filter has nothing to build.
  class Factory final : public tree::compaction::CompactionFilterFactory {
   public:
    std::string name() const override { return "expiry"; }
    std::unique_ptr<tree::compaction::CompactionFilter> make_filter(
        const tree::compaction::CompactionFilterContext&) override {
      return nullptr;
    }
  };
  auto factory = std::make_shared<Factory>();
  FaultFileSystem fs;
  DatabaseConfig config = testing::db_config();
  std::vector<std::string> asked;
  // The lambda refers to `asked` and `factory` on the stack; both are declared before the database
  // and so outlive it.
  config.filter_factory_provider = std::make_shared<const FilterFactoryProvider>(
      [&](std::string_view name) -> std::shared_ptr<tree::compaction::CompactionFilterFactory> {
        asked.emplace_back(name);
        if (name == "items") return factory;
        return nullptr;
      });
  Database db = Database::open(std::move(config), fs).value();
  auto items = db.keyspace("items").value();
  auto index = db.keyspace("index").value();
  // The provider is asked once for each created keyspace, by name, and a null answer simply means
  // no filter.
  EXPECT_EQ(asked, (std::vector<std::string>{"items", "index"}));
  EXPECT_EQ(items->options().compaction_filter_factory, factory);
  EXPECT_EQ(items->tree().tree().config().compaction_filter_factory(), factory);
  EXPECT_EQ(index->options().compaction_filter_factory, nullptr);
  EXPECT_EQ(records_of(db, 1).size(), 21u);
}

// The meta keyspace's upkeep compacts its tree after every creation (a lone new run moves or
// waits; two merge). When that fails the creation still succeeds, with one warning, and the
// keyspace works.
TEST(Keyspace, FailedMetaMaintenanceIsAWarning) {
  // Where the upkeep writes: the run counts of level 0 after each creation.
  {
    FaultFileSystem fs;
    Database db = open_db(fs);
    std::vector<size_t> runs;
    for (const char* name : {"a", "b", "c", "d"}) {
      ASSERT_TRUE(db.keyspace(name).ok());
      runs.push_back(db.meta_keyspace().tree().l0_run_count());
    }
    // The first run moves out of level 0, the second waits there, the third joins it and both are
    // merged away, and the fourth waits again. That makes the third creation the one whose upkeep
    // has to merge.
    EXPECT_EQ(runs, (std::vector<size_t>{0, 1, 0, 1}));
    for (uint64_t id = 1; id <= 4; ++id) EXPECT_EQ(records_of(db, id).size(), 21u);
  }
  bool found = false;
  // How many opens come before the upkeep is not fixed here, so the fault is moved back one open
  // at a time. Early positions fail the creation itself; the search ends at the first one where
  // creation succeeds and a warning appears. Each try starts from a fresh database, since a failed
  // one has used up an id.
  for (uint64_t skip = 0; skip < 64 && !found; ++skip) {
    FaultFileSystem fs;
    Database db = open_db(fs);
    ASSERT_TRUE(db.keyspace("a").ok());
    ASSERT_TRUE(db.keyspace("b").ok());
    CaptureEvents log;
    fs.fail(FsOp::Open, EIO, skip);
    auto c = db.keyspace("c");
    // The fault may not have been reached, and would then hit the inserts and reads below.
    fs.clear_faults();
    const auto warnings = log.of("tavek::meta_keyspace");
    if (!c.ok() || warnings.empty()) continue;
    found = true;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("WARN Meta keyspace maintenance failed: Storage(Io(Os { op: \"open\"", 0), 0u)
        << warnings[0];
    EXPECT_EQ(c.value()->id(), 3u);
    EXPECT_EQ(db.meta_keyspace().name_of(3).value(), "c");
    ASSERT_TRUE(c.value()->insert(base::as_bytes("k"), base::as_bytes("v")).ok());
    EXPECT_EQ(c.value()->get(base::as_bytes("k")).value()->chars(), "v");
    EXPECT_EQ(records_of(db, 3).size(), 21u);
  }
  // Without this the loop could run through all 64 positions and check nothing.
  EXPECT_TRUE(found);
}

// A major compaction merges every table into the last level; the newest value of each key stays.
TEST(Keyspace, MajorCompaction) {
  FaultFileSystem fs;
  Database db = open_db(fs);
  auto items = db.keyspace("items").value();
  const tree::Tree& tree = items->tree().tree();
  // Each round rewrites the same three keys and flushes them as a run of its own, giving three
  // overlapping runs in level 0. Rotation has to come first, because flush_sealed works on sealed
  // memtables.
  for (int round = 0; round < 3; ++round) {
    for (const char* key : {"a", "b", "c"})
      ASSERT_TRUE(items->insert(base::as_bytes(key), base::as_bytes(key + std::to_string(round))).ok());
    ASSERT_TRUE(items->rotate_memtable(db.shared()->journal->lock_writer().value(), tree.active_memtable()->id()));
    ASSERT_TRUE(items->flush_sealed(0).value().has_value());
  }
  // This removal stays in the active memtable, as no rotation follows.
  ASSERT_TRUE(items->remove(base::as_bytes("b")).ok());
  ASSERT_EQ(tree.l0_run_count(), 3u);

  // A failure is the tree's, returned as it is; nothing changes.
  fs.fail(FsOp::Open, EIO);
  auto failed = items->major_compact();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().debug().rfind("Storage(Io(Os { op: \"open\"", 0), 0u) << failed.error().debug();
  EXPECT_EQ(tree.l0_run_count(), 3u);

  ASSERT_TRUE(items->major_compact().ok());
  const auto version = tree.current_version();
  EXPECT_EQ(version.level(0).run_count(), 0u);
  // Level 6 is the last of the default seven.
  EXPECT_EQ(version.level(6).run_count(), 1u);
  EXPECT_EQ(version.table_count(), 1u);
  // The last round wrote "a2", "b2" and "c2". "b" is missing because the removal in the memtable
  // hides it, not because the compaction dropped it.
  EXPECT_EQ(testing::keyspace_items(*items), (std::vector<std::string>{"a=a2", "c=c2"}));
}

// Options with key-value separation make a blob tree: flushes move long values to blob
// files, reads find them there, and a reopened database opens the tree as a blob tree again.
TEST(Keyspace, KeyValueSeparation) {
  FaultFileSystem fs;
  KeyspaceCreateOptions options;
  options.kv_separation = tree::KvSeparationOptions{1 << 20, 64, 0.5f, 0.5f, tree::CompressionType::None};
  {
    Database db = open_db(fs);
    testing::create_keyspace(db, "blobs", options);
  }
  Database db = open_db(fs);
  auto blobs = db.keyspace("blobs").value();
  ASSERT_TRUE(blobs->tree().is_blob_tree());
  EXPECT_EQ(blobs->options().kv_separation, options.kv_separation);
  const std::string long_value(500, 'x');
  ASSERT_TRUE(blobs->insert(base::as_bytes("long"), base::as_bytes(long_value)).ok());
  ASSERT_TRUE(blobs->insert(base::as_bytes("short"), base::as_bytes("s")).ok());
  ASSERT_TRUE(blobs->rotate_memtable(db.shared()->journal->lock_writer().value(),
                                     blobs->tree().tree().active_memtable()->id()));
  ASSERT_TRUE(blobs->flush_sealed(0).value().has_value());
  // The 500-byte value went to the one blob file and the 1-byte value stayed in the table; get
  // returns both in the same way.
  EXPECT_EQ(names_in(fs, kDbPath / "keyspaces" / "1" / "blobs").size(), 1u);
  EXPECT_EQ(blobs->get(base::as_bytes("long")).value()->chars(), long_value);
  EXPECT_EQ(blobs->get(base::as_bytes("short")).value()->chars(), "s");
}

TEST(Keyspace, ReleaseLogsAndDeletesNothing) {
  FaultFileSystem fs;
  // Declared outside the block so that it still captures while the keyspace and the database are
  // destroyed.
  CaptureEvents log;
  {
    Database db = open_db(fs);
    auto items = db.keyspace("items").value();
    ASSERT_TRUE(items->insert(base::as_bytes("k"), base::as_bytes("v")).ok());
  }
  // The whole list is compared, so any further event under this target would fail here.
  EXPECT_EQ(log.of("tavek::keyspace"),
            (std::vector<std::string>{"DEBUG Creating keyspace items->1", "TRACE Dropping KeyspaceInner: items"}));
  EXPECT_EQ(names_in(fs, kDbPath / "keyspaces"), (std::vector<std::string>{"0/", "1/"}));
  EXPECT_TRUE(fs.exists(kDbPath / "keyspaces" / "1" / "current"));
}

}  // namespace keyspace_keyspace_test
}  // namespace tavek
