// Damaged database folders: a missing version marker, a missing or damaged "current" of a
// keyspace's tree, a named keyspace's missing folder, a fault found late in an open. Each is
// refused, and a refused open deletes nothing that holds data: once the damage is mended,
// every acknowledged write is there.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "base/testing/temp_dir.h"
#include "tavek/database.h"
#include "tavek/testing/database_testing.h"

namespace tavek {
namespace damaged_folder_test {

using base::fs::FaultFileSystem;
using base::fs::Path;
using journal::testing::file_bytes;
using journal::testing::put_file;
using testing::bytes;
using testing::changes;
using testing::db_config;
using testing::folder_contents;
using testing::kDbPath;
using testing::open_db;

const std::vector<std::string> kItems = {"a=1", "b=2", "c=3", "d=4"};

// A database whose keyspace "items" (id 1) holds a and b in a table and c and d in the journal
// only; "index" (id 2) holds x in a table; "log" (id 3) holds e in the journal only. With
// `retired`, the first journal is sealed and deleted after the flush, so that the tables alone
// hold a and b.
void make_database(FaultFileSystem& fs, bool retired) {
  Database db = open_db(fs);
  auto items = db.keyspace("items").value();
  auto index = db.keyspace("index").value();
  auto log = db.keyspace("log").value();
  ASSERT_TRUE(items->insert(bytes("a"), bytes("1")).ok());
  ASSERT_TRUE(items->insert(bytes("b"), bytes("2")).ok());
  ASSERT_TRUE(index->insert(bytes("x"), bytes("9")).ok());
  testing::flush(db, *items);
  testing::flush(db, *index);
  if (retired) {
    testing::seal_journal(db);
    testing::retire_journals(db);
  }
  ASSERT_TRUE(items->insert(bytes("c"), bytes("3")).ok());
  ASSERT_TRUE(items->insert(bytes("d"), bytes("4")).ok());
  ASSERT_TRUE(log->insert(bytes("e"), bytes("5")).ok());
}

// Every write of make_database is there.
void expect_every_write(FaultFileSystem& fs) {
  auto db = Database::open(db_config(), fs);
  ASSERT_TRUE(db.ok()) << db.error().debug();
  EXPECT_EQ(testing::keyspace_items(*db->keyspace("items").value()), kItems);
  EXPECT_EQ(testing::keyspace_items(*db->keyspace("index").value()), std::vector<std::string>{"x=9"});
  EXPECT_EQ(testing::keyspace_items(*db->keyspace("log").value()), std::vector<std::string>{"e=5"});
}

// A database folder whose marker went missing is refused, never created over, and left exactly
// as it was; with the marker back it opens with every write. Also when "lock" went too: the
// refusal comes before creation makes anything.
TEST(DamagedFolder, MissingMarkerIsRefusedUntouched) {
  struct Case {
    const char* name;
    bool retired;
    std::vector<std::string> also_removed;
    std::string holds_data;
  };
  const Case cases[] = {
      {"writes in the journal", false, {}, "0.jnl"},
      {"tables and a later journal", true, {}, "1.jnl"},
      {"tables only", true, {"1.jnl"}, "keyspaces/0"},
      {"writes in the journal, lock gone", false, {"lock"}, "0.jnl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    make_database(fs, c.retired);
    const base::Bytes marker = file_bytes(fs, kDbPath / "version");
    for (const std::string& name : c.also_removed) ASSERT_TRUE(fs.remove_file(kDbPath / name).ok());
    ASSERT_TRUE(fs.remove_file(kDbPath / "version").ok());
    const auto before = folder_contents(fs, kDbPath);

    CaptureEvents log;
    auto db = Database::open(db_config(), fs);
    ASSERT_FALSE(db.ok());
    const auto* io = db.error().get<TavekError::Io>();
    ASSERT_NE(io, nullptr) << db.error().debug();
    EXPECT_EQ(io->error.code(), EEXIST);
    EXPECT_EQ(io->error.path(), (kDbPath / c.holds_data).string());
    const std::vector<std::string> expected = {
        "ERROR Refusing to create a database at /data/db: it has no version marker, but /data/db/" + c.holds_data +
        " holds data of one; the folder is left as it is"};
    std::vector<std::string> errors = log.of("tavek::db");
    std::erase_if(errors, [](const std::string& line) { return !line.starts_with("ERROR"); });
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(folder_contents(fs, kDbPath), before);

    put_file(fs, kDbPath / "version", marker);
    if (!c.also_removed.empty() && c.also_removed[0] == "lock") put_file(fs, kDbPath / "lock", {});
    if (c.holds_data == "keyspaces/0") {
      // The journal holding c and d was removed with the damage; the tables kept the rest.
      auto reopened = Database::open(db_config(), fs);
      ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
      EXPECT_EQ(testing::keyspace_items(*reopened->keyspace("items").value()),
                (std::vector<std::string>{"a=1", "b=2"}));
      continue;
    }
    expect_every_write(fs);
  }
}

// A keyspace tree whose "current" is missing or damaged is refused, for the meta keyspace and
// for a keyspace alike, after an ERROR line naming its folder, and no keyspace folder, table
// or journal is deleted. With "current" put back, every write is there.
TEST(DamagedFolder, DamagedCurrentIsRefusedWithNothingDeleted) {
  struct Damage {
    const char* name;
    std::function<void(base::Bytes&)> edit;  // none: "current" deleted
  };
  const Damage damages[] = {
      {"deleted", nullptr},
      {"emptied", [](base::Bytes& c) { c.clear(); }},
      {"truncated", [](base::Bytes& c) { c.resize(12); }},
      {"id flipped", [](base::Bytes& c) { c[0] ^= 0x10; }},
      {"checksum flipped", [](base::Bytes& c) { c[20] ^= 0x01; }},
  };
  for (const std::string keyspace : {"0", "1", "2", "3"}) {
    for (const Damage& d : damages) {
      SCOPED_TRACE("keyspace " + keyspace + ", current " + d.name);
      FaultFileSystem fs;
      make_database(fs, true);
      const std::string folder = "/data/db/keyspaces/" + keyspace;
      const Path current = Path(folder) / "current";
      const base::Bytes good = file_bytes(fs, current);
      const uint64_t id = base::load_le64(good.data());
      const std::string names[] = {"", "items", "index", "log"};
      std::string error = "Storage(Unrecoverable)";
      std::string line = "ERROR tavek_tree::version::recovery: current version pointer of " + folder + " is damaged: ";
      if (d.edit) {
        base::Bytes damaged = good;
        d.edit(damaged);
        put_file(fs, current, damaged);
        const std::string what[] = {"it holds 0 bytes, not 25", "it holds 12 bytes, not 25",
                                    "it names version #" + std::to_string(id ^ 0x10) + ", whose file is missing",
                                    "it names version #" + std::to_string(id) + ", whose file does not match its checksum"};
        line += what[&d - &damages[1]];
      } else {
        ASSERT_TRUE(fs.remove_file(current).ok());
        error = "Unrecoverable";
        line = keyspace == "0"
                   ? "ERROR tavek::recovery: Keyspace folder /data/db/keyspaces/1 exists, but the meta keyspace that "
                     "names it has no current version pointer - recovery failed"
                   : "ERROR tavek::recovery: Keyspace " + names[std::stoi(keyspace)] + " in " + folder +
                         " has no current version pointer, but " + folder + (keyspace == "3" ? "/v0" : "/tables/0") +
                         " holds data of it - recovery failed";
      }
      const auto before = folder_contents(fs, kDbPath);

      CaptureEvents log;
      auto db = Database::open(db_config(), fs);
      ASSERT_FALSE(db.ok());
      EXPECT_EQ(db.error().debug(), error);
      EXPECT_EQ(changes(before, folder_contents(fs, kDbPath)), std::vector<std::string>{});
      std::vector<std::string> errors = log.of({"tavek_tree::tree", "tavek_tree::version::recovery", "tavek::recovery"});
      std::erase_if(errors, [](const std::string& l) { return !l.starts_with("ERROR"); });
      EXPECT_EQ(errors, std::vector<std::string>{line});

      put_file(fs, current, good);
      expect_every_write(fs);
    }
  }
}

// Without the meta keyspace's folder, keyspace folders are no keyspace's to delete: the open is
// refused before the meta keyspace is created anew, and nothing changes.
TEST(DamagedFolder, LostMetaKeyspaceIsNotCreatedOverKeyspaces) {
  FaultFileSystem fs;
  make_database(fs, true);
  ASSERT_TRUE(base::fs::remove_dir_all(fs, kDbPath / "keyspaces" / "0").ok());
  const auto before = folder_contents(fs, kDbPath);
  CaptureEvents log;
  auto db = Database::open(db_config(), fs);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().debug(), "Unrecoverable");
  EXPECT_EQ(folder_contents(fs, kDbPath), before);
  EXPECT_EQ(log.of("tavek::recovery"),
            std::vector<std::string>{"ERROR Keyspace folder /data/db/keyspaces/1 exists, but the meta keyspace that "
                                     "names it has no current version pointer - recovery failed"});
}

// Keyspace folders that recovery deletes (unreferenced, or named and never initialized) stay
// when a fault found later in the same open refuses it; the open that gets past that fault
// deletes them.
TEST(DamagedFolder, LateRefusalCostsNoKeyspaceFolder) {
  FaultFileSystem fs;
  make_database(fs, false);
  put_file(fs, kDbPath / "keyspaces" / "7" / "tables" / "3", bytes("table of a keyspace no longer named"));
  // The journal's last batch (d=4) written whole, but one byte of its value changed: a replay
  // refuses it (the checksum does not match) and leaves the journal as it is.
  base::Bytes journal = file_bytes(fs, kDbPath / "0.jnl");
  const std::string needle = "d4";  // key and value stand side by side in an uncompressed item
  auto at = std::search(journal.begin(), journal.end(), needle.begin(), needle.end());
  ASSERT_NE(at, journal.end());
  const base::Bytes good = journal;
  *(at + 1) = '5';
  put_file(fs, kDbPath / "0.jnl", journal);
  const auto before = folder_contents(fs, kDbPath);

  auto db = Database::open(db_config(), fs);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().debug(), "JournalRecovery(ChecksumMismatch)");
  EXPECT_EQ(changes(before, folder_contents(fs, kDbPath)), std::vector<std::string>{});

  put_file(fs, kDbPath / "0.jnl", good);
  expect_every_write(fs);
  EXPECT_FALSE(fs.exists(kDbPath / "keyspaces" / "7"));
}

// A database in `config.path` whose keyspaces "items" (id 1) and "index" (id 2) hold writes in
// tables, in a sealed journal (0.jnl) and in the active one (1.jnl).
void make_journaled_database(base::fs::FileSystem& fs, const DatabaseConfig& config) {
  Database db = Database::open(config, fs).value();
  auto items = db.keyspace("items").value();
  auto index = db.keyspace("index").value();
  ASSERT_TRUE(items->insert(bytes("a"), bytes("1")).ok());
  ASSERT_TRUE(items->insert(bytes("b"), bytes("2")).ok());
  ASSERT_TRUE(index->insert(bytes("x"), bytes("9")).ok());
  testing::flush(db, *items);
  testing::flush(db, *index);
  ASSERT_TRUE(items->insert(bytes("c"), bytes("3")).ok());
  ASSERT_TRUE(index->insert(bytes("y"), bytes("8")).ok());
  testing::seal_journal(db);
  ASSERT_TRUE(items->insert(bytes("d"), bytes("4")).ok());
  ASSERT_TRUE(index->insert(bytes("z"), bytes("7")).ok());
}

// A keyspace that the meta keyspace names but whose folder is gone (moved away, or a file or a
// link in its place) is refused before any keyspace is opened, any journal replayed, cut or
// retired, any keyspace created and any folder deleted: the folder stays byte for byte as it
// was. With the keyspace's folder put back, every write is there.
TEST(DamagedFolder, MissingKeyspaceFolderIsRefusedBeforeAnythingChanges) {
  enum class Damage { Moved, File, Link };
  struct Case {
    const char* name;
    uint64_t id;
    const char* keyspace;
    Damage damage;
    const char* problem;
  };
  const Case cases[] = {
      {"items moved away", 1, "items", Damage::Moved, "is missing"},
      {"index moved away", 2, "index", Damage::Moved, "is missing"},
      {"a file in place of items", 1, "items", Damage::File, "is not a folder"},
      // The fault file system has no links.
      {"a link to index in its place", 2, "index", Damage::Link, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fault_fs;
    TempDir tmp;
    const bool posix = c.damage == Damage::Link;
    base::fs::FileSystem& fs = posix ? base::fs::posix_file_system() : fault_fs;
    DatabaseConfig config = posix ? DatabaseConfig(tmp.path() / "db") : db_config();
    config.worker_threads = 0;
    make_journaled_database(fs, config);
    const Path folder = config.path / "keyspaces" / std::to_string(c.id);
    const Path aside = config.path.parent_path() / "aside";
    ASSERT_TRUE(fs.rename(folder, aside).ok());
    if (c.damage == Damage::File) {
      auto file = fs.open(folder, base::fs::OpenMode::CreateNew).value();
      ASSERT_TRUE(file->write(bytes("not a folder")).ok());
    } else if (c.damage == Damage::Link) {
      std::filesystem::create_symlink(aside, folder);
    }
    const auto before = folder_contents(fs, config.path);
    const auto aside_before = folder_contents(fs, aside);

    CaptureEvents log;
    auto db = Database::open(config, fs);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().debug(), "Unrecoverable");
    EXPECT_EQ(changes(before, folder_contents(fs, config.path)), std::vector<std::string>{});
    EXPECT_EQ(folder_contents(fs, aside), aside_before);
    // No keyspace scanned, no journal replayed, cut or retired, nothing created, flushed or
    // deleted: the refusal, then the teardown.
    EXPECT_EQ(log.of({"tavek::recovery", "tavek::keyspace", "tavek::meta_keyspace", "tavek::journal::reader",
                      "tavek::journal::batch_reader", "tavek::journal::manager", "tavek::worker_pool",
                      "tavek::flush::worker"}),
              (std::vector<std::string>{fmt::format("ERROR tavek::recovery: Keyspace {} (id {}) is named by the meta "
                                                    "keyspace, but its folder {} {} - recovery failed",
                                                    c.keyspace, c.id, folder.string(), c.problem),
                                        "TRACE tavek::journal::manager: Dropping journal manager"}));
    std::vector<std::string> db_lines = log.of("tavek::db");
    std::erase_if(db_lines, [](const std::string& l) { return l.starts_with("DEBUG journal recovery result: "); });
    EXPECT_EQ(db_lines, (std::vector<std::string>{"DEBUG cache capacity=32MiB",
                                                  "INFO Recovering database at " + config.path.string(),
                                                  "DEBUG Dropping database"}));

    if (c.damage == Damage::File) {
      ASSERT_TRUE(fs.remove_file(folder).ok());
    } else if (c.damage == Damage::Link) {
      std::filesystem::remove(folder);
    }
    ASSERT_TRUE(fs.rename(aside, folder).ok());
    auto reopened = Database::open(config, fs);
    ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
    EXPECT_EQ(testing::keyspace_items(*reopened->keyspace("items").value()), kItems);
    EXPECT_EQ(testing::keyspace_items(*reopened->keyspace("index").value()),
              (std::vector<std::string>{"x=9", "y=8", "z=7"}));
    EXPECT_EQ(reopened->next_keyspace_id(), 3u);
  }
}

// A fault found late in an open (the active journal's last batch written whole, but one byte
// of its value changed) refuses it before any journal is cut: the sealed journal keeps the
// zeros behind its batches, and the folder stays as it was. The open that gets past the fault
// cuts each journal after its last complete batch.
TEST(DamagedFolder, LateRefusalCutsNoJournal) {
  FaultFileSystem fs;
  make_journaled_database(fs, db_config());
  const Path active = kDbPath / "1.jnl";
  base::Bytes journal = file_bytes(fs, active);
  const std::string needle = "z7";  // key and value stand side by side in an uncompressed item
  auto at = std::search(journal.begin(), journal.end(), needle.begin(), needle.end());
  ASSERT_NE(at, journal.end());
  const base::Bytes good = journal;
  *(at + 1) = '6';
  put_file(fs, active, journal);
  const auto before = folder_contents(fs, kDbPath);
  const base::Bytes sealed = before.at("0.jnl");
  ASSERT_EQ(sealed.back(), 0);

  auto db = Database::open(db_config(), fs);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().debug(), "JournalRecovery(ChecksumMismatch)");
  EXPECT_EQ(changes(before, folder_contents(fs, kDbPath)), std::vector<std::string>{});

  put_file(fs, active, good);
  {
    auto reopened = Database::open(db_config(), fs);
    ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
    EXPECT_EQ(testing::keyspace_items(*reopened->keyspace("items").value()), kItems);
  }
  const auto after = folder_contents(fs, kDbPath);
  for (const auto& [name, old] : {std::pair<std::string, base::Bytes>{"0.jnl", sealed}, {"1.jnl", good}}) {
    SCOPED_TRACE(name);
    const base::Bytes& cut = after.at(name);
    ASSERT_LT(cut.size(), old.size());
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), old.begin()));
    EXPECT_TRUE(std::all_of(old.begin() + ptrdiff_t(cut.size()), old.end(), [](uint8_t b) { return b == 0; }));
  }
}

// A FIFO or a device in place of one of the small files an open reads is refused at once,
// naming the file, instead of blocking the opener or feeding it endless bytes; nothing else in
// the folder changes, and with the file put back the database opens.
TEST(DamagedFolder, SpecialFilesAreRefusedAtOnce) {
  struct Case {
    const char* file;
    const char* error;  // the open's error around the I/O error's dump
  };
  const Case cases[] = {
      {"version", "Io({})"},
      {"lock", "Io({})"},
      {"keyspaces/1/current", "Storage(Io({}))"},
  };
  for (const Case& c : cases) {
    for (const char* kind : {"fifo", "link to /dev/zero"}) {
      SCOPED_TRACE(std::string(c.file) + " as " + kind);
      TempDir tmp;
      base::fs::FileSystem& fs = base::fs::posix_file_system();
      DatabaseConfig config(tmp.path() / "db");
      config.worker_threads = 0;
      {
        Database db = Database::open(config, fs).value();
        ASSERT_TRUE(db.keyspace("items").value()->insert(bytes("k"), bytes("v")).ok());
        ASSERT_TRUE(db.keyspace("index").ok());
      }
      const Path file = config.path / c.file;
      const auto before = folder_contents(fs, config.path);
      const base::Bytes content = file_bytes(fs, file);
      ASSERT_TRUE(fs.remove_file(file).ok());
      if (std::string(kind) == "fifo") {
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
      } else {
        std::filesystem::create_symlink("/dev/zero", file);
      }

      auto db = Database::open(config, fs);
      ASSERT_FALSE(db.ok());
      const std::string dump = "InvalidInput { op: \"open\", path: \"" + file.string() +
                               "\", message: \"not a regular file\" }";
      EXPECT_EQ(db.error().debug(), fmt::format(fmt::runtime(c.error), dump));

      ASSERT_TRUE(fs.remove_file(file).ok());
      {
        auto out = fs.open(file, base::fs::OpenMode::CreateNew).value();
        ASSERT_TRUE(out->write(content).ok());
      }
      EXPECT_EQ(changes(before, folder_contents(fs, config.path)), std::vector<std::string>{});
      auto reopened = Database::open(config, fs);
      ASSERT_TRUE(reopened.ok()) << reopened.error().debug();
      EXPECT_EQ(testing::keyspace_items(*reopened->keyspace("items").value()), std::vector<std::string>{"k=v"});
    }
  }
}

}  // namespace damaged_folder_test
}  // namespace tavek
