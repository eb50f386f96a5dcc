/*
 * Exercises the making of a database folder and the checks on its version marker, the letters TVK
 * and a version byte. Except for the symbolic-link cases, which need real files, it runs on
 * FaultFileSystem, where a chosen call can fail or the power be cut. The marker goes in last,
 * after the lock, keyspaces and a preallocated 0.jnl, so its presence tells a finished folder from
 * an interrupted one. A folder without it is made again unless it holds data of a database, and a
 * folder with it is refused.
 */
#include "tavek/folder.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "base/testing/temp_dir.h"
#include "tavek/journal/testing/journal_testing.h"
#include "tavek/keyspace/meta_keyspace.h"
#include "tavek/tree/tree.h"

namespace tavek {
namespace folder_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using base::fs::Path;
using journal::testing::file_bytes;
using journal::testing::make_dir;
using journal::testing::put_file;

const Path kDb = "/data/db";

// A literal passed here ends at its first zero byte, since string_view measures it as a C string.
// Content with a zero in it, such as the marker with version 0, is therefore built as base::Bytes
// directly.
base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Folders get a trailing slash, so a file and a folder of the same name compare differently.
// Entries keep the order of list_dir, and the expected lists below rely on it being sorted by
// name. The result is unwrapped unchecked, so the folder must be one that can be listed.
std::vector<std::string> names_in(base::fs::FileSystem& fs, const Path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs.list_dir(folder).value()) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// What a new database folder holds before the meta keyspace's tree is opened in it.
void expect_new_folder(FaultFileSystem& fs, const Path& db) {
  EXPECT_EQ(names_in(fs, db), (std::vector<std::string>{"0.jnl", "keyspaces/", "lock", "version"}));
  EXPECT_EQ(names_in(fs, db / "keyspaces"), std::vector<std::string>{});
  EXPECT_EQ(file_bytes(fs, db / "version"), (base::Bytes{'T', 'V', 'K', 3}));
  EXPECT_EQ(fs.metadata(db / "0.jnl")->size, journal::kJournalPreallocatedSize);
  // The size alone would not show leftovers of an older journal, so the head must read as zeros as
  // well.
  EXPECT_EQ(journal::testing::file_head(fs, db / "0.jnl", 64), base::Bytes(64, 0));
  EXPECT_EQ(fs.metadata(db / "lock")->size, 0u);
}

TEST(VersionMarker, Bytes) {
  EXPECT_EQ(version_marker(FormatVersion::V3), (base::Bytes{0x54, 0x56, 0x4B, 0x03}));
  EXPECT_EQ(version_marker(FormatVersion::V1), (base::Bytes{0x54, 0x56, 0x4B, 0x01}));
}

TEST(VersionMarker, CheckReadsTheFirstFourBytesAndChangesNothing) {
  struct Case {
    base::Bytes content;
    std::string result;  // "ok" or the error's debug form
    bool migration_line;
  };
  // The first three bytes must match in case and position, and the fourth picks the version: TVK
  // followed by 2 and 3 is V2 whatever comes after the 2, while 0, 4 and 0xff name no known
  // version and give None. Fewer than four bytes also give None rather than an I/O error.
  const Case cases[] = {
      {bytes("TVK\x03"), "ok", false},
      {bytes("TVK\x03 and more"), "ok", false},
      {bytes("TVK\x02"), "InvalidVersion(Some(V2))", true},
      {bytes("TVK\x02\x03"), "InvalidVersion(Some(V2))", true},
      {bytes("TVK\x01"), "InvalidVersion(Some(V1))", false},
      {bytes("TVK"), "InvalidVersion(None)", false},
      {bytes("TV"), "InvalidVersion(None)", false},
      {{}, "InvalidVersion(None)", false},
      {base::Bytes{'T', 'V', 'K', 0}, "InvalidVersion(None)", false},
      {bytes("TVK\x04"), "InvalidVersion(None)", false},
      {bytes("TVK\xff"), "InvalidVersion(None)", false},
      {bytes("tvk\x03"), "InvalidVersion(None)", false},
      {bytes("XTVK\x03"), "InvalidVersion(None)", false},
      {bytes("garbage that is long"), "InvalidVersion(None)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::to_hex(c.content));
    FaultFileSystem fs;
    put_file(fs, kDb / "version", c.content);
    CaptureEvents log;
    auto r = check_version_marker(fs, kDb);
    EXPECT_EQ(r.ok() ? "ok" : r.error().debug(), c.result);
    // Stays empty for all but the V2 cases, so the comparison below also demands that the other
    // markers log nothing.
    std::vector<std::string> expected;
    if (c.migration_line)
      expected.push_back(
          "ERROR It looks like you are trying to open a V2 database - the database needs a manual migration, a tool "
          "is available at tavek/MIGRATION.md in the quorvane_rs sources.");
    EXPECT_EQ(log.of("tavek::db"), expected);
    EXPECT_EQ(names_in(fs, kDb), std::vector<std::string>{"version"});
    EXPECT_EQ(file_bytes(fs, kDb / "version"), c.content);
  }
  EXPECT_EQ(TavekError(TavekError::InvalidVersion{FormatVersion::V2}).to_string(),
            "TavekError: InvalidVersion(Some(V2))");

  // However long the file, one read of 4 bytes decides.
  FaultFileSystem fs;
  base::Bytes long_marker = bytes("TVK\x03");
  long_marker.resize(1 << 20, 'x');
  put_file(fs, kDb / "version", long_marker);
  const uint64_t reads = fs.calls(FsOp::Read);
  EXPECT_TRUE(check_version_marker(fs, kDb).ok());
  EXPECT_EQ(fs.calls(FsOp::Read) - reads, 1u);
}

TEST(VersionMarker, UnreadableMarkerIsIo) {
  FaultFileSystem fs;
  make_dir(fs, kDb);
  // A missing marker is ENOENT here and not InvalidVersion(None), which is kept for markers that
  // were read but not recognised.
  EXPECT_EQ(check_version_marker(fs, kDb).error().get<TavekError::Io>()->error.code(), ENOENT);
  put_file(fs, kDb / "version", bytes("TVK\x03"));
  fs.fail(FsOp::Read, EIO);
  EXPECT_EQ(check_version_marker(fs, kDb).error().get<TavekError::Io>()->error.code(), EIO);
}

TEST(VersionMarker, Probe) {
  FaultFileSystem fs;
  make_dir(fs, kDb);
  EXPECT_FALSE(version_marker_exists(fs, kDb).value());
  EXPECT_FALSE(version_marker_exists(fs, "/nothing/here").value());
  put_file(fs, "/file", {});
  EXPECT_FALSE(version_marker_exists(fs, "/file").value());  // a "folder" that is a file
  ASSERT_TRUE(fs.create_dir(kDb / "version").ok());          // a folder of that name counts
  EXPECT_TRUE(version_marker_exists(fs, kDb).value());
  // Absence is false, but a lookup that fails for another reason must come back as an error. Read
  // as false, it would make a folder with a marker look like one that has none.
  fs.fail(FsOp::Metadata, EACCES);
  EXPECT_EQ(version_marker_exists(fs, kDb).error().get<TavekError::Io>()->error.code(), EACCES);
}

// A link that cannot be followed is present: such a folder is never created over.
TEST(VersionMarker, ProbeSeesLinksThatLeadNowhere) {
  TempDir tmp;
  base::fs::FileSystem& fs = base::fs::posix_file_system();
  struct Case {
    const char* name;
    std::function<void(const Path& db)> make;
  };
  // Following the first link ends at a name that does not exist, and following the second never
  // ends, so a probe that resolved links would report absence or an error. The last case is an
  // ordinary link that can be followed.
  const Case cases[] = {
      {"dangling link", [](const Path& db) { std::filesystem::create_symlink(db / "gone", db / "version"); }},
      {"looping link", [](const Path& db) { std::filesystem::create_symlink(db / "version", db / "version"); }},
      {"link to a file",
       [](const Path& db) {
         std::ofstream(db / "real") << "TVK\x03";
         std::filesystem::create_symlink(db / "real", db / "version");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Path db = tmp.path() / c.name;
    std::filesystem::create_directory(db);
    c.make(db);
    auto r = version_marker_exists(fs, db);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_TRUE(*r);
  }
}

TEST(DatabaseFolder, CreationMakesTheLayout) {
  FaultFileSystem fs;
  DatabaseConfig config(kDb);
  CaptureEvents log;
  auto made = create_database_folder(fs, config);
  ASSERT_TRUE(made.ok()) << made.error().debug();
  expect_new_folder(fs, kDb);
  {
    // The writer is held in its own scope so that its lock is given up before the tree is opened
    // and the power is cut.
    auto writer = made->journal->lock_writer().value();
    EXPECT_EQ(writer->path(), kDb / "0.jnl");
    EXPECT_EQ(writer->compression(), tree::CompressionType::Lz4);
    EXPECT_EQ(writer->compression_threshold(), 4096u);
  }
  EXPECT_EQ(made->lock_file->path(), kDb / "lock");
  EXPECT_EQ(log.of("tavek::db"), std::vector<std::string>{});

  // The meta keyspace's tree comes next, in "keyspaces/0"; then the folder holds exactly this.
  tree::SequenceNumberCounter seqno, visible;
  ASSERT_TRUE(tree::Tree::open(fs, MetaKeyspace::tree_config(config, seqno, visible)).ok());
  EXPECT_EQ(names_in(fs, kDb), (std::vector<std::string>{"0.jnl", "keyspaces/", "lock", "version"}));
  EXPECT_EQ(names_in(fs, kDb / "keyspaces"), std::vector<std::string>{"0/"});

  // The folder is locked while creation's lock lives.
  EXPECT_TRUE(LockedFile::create(fs, kDb / "lock").error().is<TavekError::Locked>());
  fs.power_cut();  // the marker and the journal are durable
  EXPECT_EQ(file_bytes(fs, kDb / "version"), (base::Bytes{'T', 'V', 'K', 3}));
  EXPECT_EQ(fs.metadata(kDb / "0.jnl")->size, journal::kJournalPreallocatedSize);
}

TEST(DatabaseFolder, CreationRefusesALockedFolderAndAnExistingMarker) {
  FaultFileSystem fs;
  DatabaseConfig config(kDb);
  auto first = create_database_folder(fs, config);
  ASSERT_TRUE(first.ok());
  // Held by an open database: Locked at once, nothing touched.
  fs.power_cut();
  make_dir(fs, kDb);
  // This succeeds although first is still alive, because the power cut dropped the lock that it
  // held. From here holder plays the open database.
  auto holder = LockedFile::create(fs, kDb / "lock").value();
  put_file(fs, kDb / "0.jnl", bytes("acknowledged"));
  // The marker from the first creation is there too, yet the answer is Locked and not EEXIST: the
  // lock is reported ahead of the marker.
  EXPECT_TRUE(create_database_folder(fs, config).error().is<TavekError::Locked>());
  EXPECT_EQ(file_bytes(fs, kDb / "0.jnl"), bytes("acknowledged"));
  holder.reset();
  // A folder with a marker holds a database: it is recovered, never created over.
  auto again = create_database_folder(fs, config);
  // With holder gone the marker is the one obstacle left, and the unchanged bytes below show that
  // the refusal comes before the journal is replaced.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().get<TavekError::Io>()->error.code(), EEXIST);
  EXPECT_EQ(file_bytes(fs, kDb / "0.jnl"), bytes("acknowledged"));
  EXPECT_EQ(file_bytes(fs, kDb / "version"), (base::Bytes{'T', 'V', 'K', 3}));
}

// What an interrupted creation can leave behind; a folder without a complete marker is made
// again, whatever of it exists.
TEST(DatabaseFolder, InterruptedCreationIsMadeAgain) {
  struct Case {
    const char* name;
    std::function<void(FaultFileSystem&)> leave;
    // True where a 0.jnl was already there, whatever its size: it is then replaced and a warning
    // is logged.
    bool replaces_journal;
  };
  const Case cases[] = {
      {"nothing", [](FaultFileSystem&) {}, false},
      {"the folder only", [](FaultFileSystem& fs) { make_dir(fs, kDb); }, false},
      {"lock", [](FaultFileSystem& fs) { put_file(fs, kDb / "lock", {}); }, false},
      {"lock and keyspaces",
       [](FaultFileSystem& fs) {
         put_file(fs, kDb / "lock", {});
         make_dir(fs, kDb / "keyspaces");
       },
       false},
      {"lock, keyspaces and an empty 0.jnl",
       [](FaultFileSystem& fs) {
         put_file(fs, kDb / "lock", {});
         make_dir(fs, kDb / "keyspaces");
         put_file(fs, kDb / "0.jnl", {});
       },
       true},
      {"lock, keyspaces and a preallocated 0.jnl",
       [](FaultFileSystem& fs) {
         put_file(fs, kDb / "lock", {});
         make_dir(fs, kDb / "keyspaces");
         put_file(fs, kDb / "0.jnl", base::Bytes(journal::kJournalPreallocatedSize, 0));
       },
       true},
      {"a 0.jnl holding bytes and a half-written marker",
       [](FaultFileSystem& fs) {
         put_file(fs, kDb / "lock", {});
         make_dir(fs, kDb / "keyspaces");
         // These bytes do not form a batch, so they do not count as data and the file may be
         // replaced. The next test covers a 0.jnl that does hold one.
         put_file(fs, kDb / "0.jnl", bytes("not acknowledged"));
         put_file(fs, kDb / ".tmpAbc123", bytes("TV"));
       },
       true},
      {"unrelated files",
       [](FaultFileSystem& fs) {
         put_file(fs, kDb / "notes.txt", bytes("mine"));
         make_dir(fs, kDb / "photos");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    c.leave(fs);
    CaptureEvents log;
    auto made = create_database_folder(fs, DatabaseConfig(kDb));
    ASSERT_TRUE(made.ok()) << made.error().debug();
    std::vector<std::string> names = names_in(fs, kDb);
    std::erase(names, "notes.txt");
    std::erase(names, "photos/");
    std::erase(names, ".tmpAbc123");  // not ours to remove: it stays, as harmless as any file
    EXPECT_EQ(names, (std::vector<std::string>{"0.jnl", "keyspaces/", "lock", "version"}));
    EXPECT_EQ(file_bytes(fs, kDb / "version"), (base::Bytes{'T', 'V', 'K', 3}));
    EXPECT_EQ(fs.metadata(kDb / "0.jnl")->size, journal::kJournalPreallocatedSize);
    // The 16 bytes of "not acknowledged" would show within these 32 if the old file had been
    // extended instead of made anew.
    EXPECT_EQ(journal::testing::file_head(fs, kDb / "0.jnl", 32), base::Bytes(32, 0));
    std::vector<std::string> expected;
    if (c.replaces_journal) expected.push_back("WARN Replacing journal /data/db/0.jnl left by an interrupted creation");
    EXPECT_EQ(log.of("tavek::db"), expected);
    if (fs.exists(kDb / "notes.txt")) {
      EXPECT_EQ(file_bytes(fs, kDb / "notes.txt"), bytes("mine"));
    }
  }
}

// A folder without a marker that holds data of a database is refused before anything is made
// in it, and left as it was; files and folders that are not the database's do not count.
TEST(DatabaseFolder, AFolderHoldingDataIsNeverCreatedOver) {
  using journal::testing::batch;
  using journal::testing::item;
  struct Case {
    const char* name;
    std::function<void(FaultFileSystem&)> leave;
    // Relative to the database folder; the error and the log line must both name this entry.
    const char* holds_data;  // nothing: created
  };
  // What counts as data differs by entry: 0.jnl when it holds a whole batch, a journal of another
  // number even when empty, and a numbered folder under keyspaces. A checksum that differs does
  // not turn a whole batch into a leftover.
  const Case cases[] = {
      {"a 0.jnl with a batch", [](FaultFileSystem& fs) { put_file(fs, kDb / "0.jnl", batch(5, {item(1, "k", "v")})); },
       "0.jnl"},
      {"a 0.jnl with a batch and zeros behind it",
       [](FaultFileSystem& fs) {
         base::Bytes journal = batch(5, {item(1, "k", "v")});
         journal.resize(4096, 0);
         put_file(fs, kDb / "0.jnl", journal);
       },
       "0.jnl"},
      {"a 0.jnl with a whole batch whose checksum differs",
       [](FaultFileSystem& fs) {
         base::Bytes journal = batch(5, {item(1, "k", "v")});
         journal[journal.size() - 9] ^= 1;  // inside the stored checksum, not the trailer
         put_file(fs, kDb / "0.jnl", journal);
       },
       "0.jnl"},
      {"an empty journal of another number", [](FaultFileSystem& fs) { put_file(fs, kDb / "7.jnl", {}); }, "7.jnl"},
      {"the meta keyspace's folder", [](FaultFileSystem& fs) { make_dir(fs, kDb / "keyspaces" / "0"); }, "keyspaces/0"},
      {"a keyspace folder", [](FaultFileSystem& fs) { make_dir(fs, kDb / "keyspaces" / "3" / "tables"); },
       "keyspaces/3"},
      {"files and folders of other names",
       [](FaultFileSystem& fs) {
         put_file(fs, kDb / "keyspaces" / "README", bytes("mine"));
         make_dir(fs, kDb / "keyspaces" / "photos");
         put_file(fs, kDb / "notes.jnl.txt", bytes("mine"));
         put_file(fs, kDb / "0.jnl", bytes("not a batch"));
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    make_dir(fs, kDb);
    c.leave(fs);
    const std::vector<std::string> before = names_in(fs, kDb);
    CaptureEvents log;
    auto made = create_database_folder(fs, DatabaseConfig(kDb));
    if (!c.holds_data) {
      ASSERT_TRUE(made.ok()) << made.error().debug();
      EXPECT_TRUE(fs.exists(kDb / "version"));
      EXPECT_TRUE(fs.exists(kDb / "keyspaces" / "photos"));
      continue;
    }
    ASSERT_FALSE(made.ok());
    const std::string path = (kDb / c.holds_data).string();
    // Code 17 is EEXIST on Linux, the same code as for a folder that already has its marker; the
    // path tells which entry stood in the way.
    EXPECT_EQ(made.error().debug(), "Io(Os { op: \"create\", path: \"" + path + "\", code: 17, message: \"File exists\" })");
    EXPECT_EQ(log.of("tavek::db"), std::vector<std::string>{"ERROR Refusing to create a database at /data/db: it has no "
                                                            "version marker, but " + path +
                                                            " holds data of one; the folder is left as it is"});
    // Not even "lock" or "keyspaces" was made.
    EXPECT_EQ(names_in(fs, kDb), before);
  }
}

TEST(DatabaseFolder, FailedStepsLeaveNoMarker) {
  struct Case {
    const char* name;
    FsOp op;
    // Number of calls of op that go through before the failing one. SyncAll with 0 hits the
    // journal and with 1 the marker, so a change in the order or number of calls in creation
    // shifts what these rows test.
    uint64_t skip;
    int code;
    bool locked_after;  // whether the step made the lock file
  };
  const Case cases[] = {
      {"the folder", FsOp::CreateDir, 0, EACCES, false},
      {"the folder's name", FsOp::SyncDir, 0, EIO, false},
      {"the lock file", FsOp::Open, 0, EACCES, false},
      {"the lock", FsOp::Lock, 0, ENOLCK, true},
      {"keyspaces", FsOp::CreateDir, 1, ENOSPC, true},
      {"the journal's preallocation", FsOp::SetLen, 0, ENOSPC, true},
      {"the journal's sync", FsOp::SyncAll, 0, EIO, true},
      {"the marker's temporary file", FsOp::TempFile, 0, ENOSPC, true},
      {"the marker's write", FsOp::Write, 0, ENOSPC, true},
      {"the marker's sync", FsOp::SyncAll, 1, EIO, true},
      {"the marker's rename", FsOp::Rename, 0, EIO, true},
      {"the folder's sync", FsOp::SyncDir, 2, EIO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    // With the parent in place, the first CreateDir is the one for the database folder and the
    // second the one for keyspaces, as the skip counts assume.
    make_dir(fs, "/data");
    fs.fail(c.op, c.code, c.skip);
    auto made = create_database_folder(fs, DatabaseConfig(kDb));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().get<TavekError::Io>()->error.code(), c.code) << made.error().debug();
    EXPECT_EQ(fs.exists(kDb / "lock"), c.locked_after);
    // Of the steps in the table, only the last sync comes after the rename, so it is the one
    // failure that leaves the marker visible.
    const bool marker_made = c.op == FsOp::SyncDir && c.skip == 2;
    EXPECT_EQ(fs.exists(kDb / "version"), marker_made);
    // No temporary marker file is left behind, and the next creation succeeds.
    if (fs.exists(kDb)) {
      for (const std::string& name : names_in(fs, kDb)) EXPECT_FALSE(name.starts_with(".tmp")) << name;
    }
    fs.clear_faults();
    // A lock kept by the failed attempt would give Locked here, so this also checks that a failure
    // releases it.
    auto again = create_database_folder(fs, DatabaseConfig(kDb));
    if (marker_made) {
      // The marker was in place; only its durability was in doubt.
      EXPECT_EQ(again.error().get<TavekError::Io>()->error.code(), EEXIST);
      continue;
    }
    ASSERT_TRUE(again.ok()) << again.error().debug();
    expect_new_folder(fs, kDb);
  }
}

// A power cut at every file-system call of creation: the folder then either holds a whole
// marker over a whole first journal, or no marker, and then creation makes it again.
TEST(DatabaseFolder, PowerCutDuringCreation) {
  bool saw_no_marker = false;
  // Has no end condition: each round lets one more call through, and the loop returns in the first
  // round where creation and release both finish with the power on.
  for (uint64_t calls = 0;; ++calls) {
    SCOPED_TRACE(::testing::Message() << "power cut after " << calls << " calls");
    FaultFileSystem fs;
    fs.power_cut_after(calls);
    bool created;
    {
      auto made = create_database_folder(fs, DatabaseConfig(kDb));
      created = made.ok();
    }  // its release may meet the cut too
    const bool cut = fs.power_is_off();
    fs.restore_power();
    if (created) {
      // Once creation has returned, the new folder survives a cut.
      fs.power_cut();
      expect_new_folder(fs, kDb);
      // Creation succeeded but its release was cut, so a larger count still has to be tried.
      if (cut) continue;
      // Guards against a loop that never met a half-made folder: at least one cut must have fallen
      // before the marker.
      EXPECT_TRUE(saw_no_marker);
      return;
    }
    ASSERT_TRUE(cut);
    // Creation can fail with the marker in place, for example when the cut hits the sync after the
    // rename. The marker must then vouch for the rest, a journal of full size, the lock and
    // keyspaces, which means these have to be durable before the marker is.
    if (version_marker_exists(fs, kDb).value()) {
      EXPECT_EQ(file_bytes(fs, kDb / "version"), (base::Bytes{'T', 'V', 'K', 3}));
      EXPECT_TRUE(check_version_marker(fs, kDb).ok());
      EXPECT_EQ(fs.metadata(kDb / "0.jnl")->size, journal::kJournalPreallocatedSize);
      EXPECT_TRUE(fs.exists(kDb / "lock"));
      EXPECT_TRUE(fs.metadata(kDb / "keyspaces")->is_dir);
      continue;
    }
    saw_no_marker = true;
    auto again = create_database_folder(fs, DatabaseConfig(kDb));
    ASSERT_TRUE(again.ok()) << again.error().debug();
    expect_new_folder(fs, kDb);
  }
}

}  // namespace folder_test
}  // namespace tavek
