#include "tavek/recovery.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "base/testing/temp_dir.h"
#include "tavek/database.h"
#include "tavek/folder.h"
#include "tavek/testing/database_testing.h"

namespace tavek {
namespace recovery_test {

using base::fs::FaultFileSystem;
using base::fs::Path;
using journal::testing::make_dir;
using journal::testing::put_file;
using testing::db_config;
using testing::bytes;
using testing::kDbPath;
using testing::names_in;
using testing::open_db;

// The journal scan over folders holding the named entries ("/" at the end: a folder).
TEST(RecoverJournals, PicksTheHighestNumberAsActive) {
  struct Case {
    std::vector<std::string> entries;
    std::string result;  // "active | sealed..." or the error's debug form
  };
  const Case cases[] = {
      {{"0.jnl", "2.jnl", "10.jnl"}, "10.jnl | 0.jnl 2.jnl"},
      {{"00012.jnl", "+3.jnl"}, "00012.jnl | +3.jnl"},
      // Equal numbers keep the listing order; the last listed becomes active.
      {{"05.jnl", "5.jnl", "1.jnl"}, "5.jnl | 1.jnl 05.jnl"},
      {{".jnl", "notes.txt", "keyspaces/", "lock", "version", "x.jnl.bak", "\xff.txt", "2.jnl"}, "2.jnl |"},
      {{}, "1.jnl (created) |"},
      {{"notes.txt"}, "1.jnl (created) |"},
      {{"5.JNL"}, "JournalRecovery(InvalidFileName)"},
      {{"1.jnl", "5.Jnl"}, "JournalRecovery(InvalidFileName)"},
      {{"abc.jnl"}, "JournalRecovery(InvalidFileName)"},
      {{"+.jnl"}, "JournalRecovery(InvalidFileName)"},
      {{"-1.jnl"}, "JournalRecovery(InvalidFileName)"},
      {{"18446744073709551616.jnl"}, "JournalRecovery(InvalidFileName)"},
      {{"\xff.jnl"}, "JournalRecovery(InvalidFileName)"},
      {{"3.jnl/"}, "JournalRecovery(InvalidFileName)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    FaultFileSystem fs;
    make_dir(fs, kDbPath);
    for (const std::string& e : c.entries) {
      if (e.back() == '/') {
        make_dir(fs, kDbPath / e.substr(0, e.size() - 1));
      } else {
        put_file(fs, kDbPath / e, {});
      }
    }
    auto r = recover_journals(fs, kDbPath, tree::CompressionType::Lz4, 4096);
    if (!r.ok()) {
      EXPECT_EQ(r.error().debug(), c.result);
      continue;
    }
    std::string got = r->active->lock_writer().value()->path().filename().string();
    if (r->was_active_created) got += " (created)";
    got += " |";
    for (const auto& [number, path] : r->sealed) got += " " + path.filename().string();
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(r->active->lock_writer().value()->compression(), tree::CompressionType::Lz4);
    EXPECT_EQ(r->active->lock_writer().value()->compression_threshold(), 4096u);
  }
}

TEST(RecoverJournals, DebugForms) {
  FaultFileSystem fs;
  CaptureEvents log;
  for (const char* name : {"3.jnl", "1.jnl"}) put_file(fs, kDbPath / name, {});
  auto r = recover_journals(fs, kDbPath, tree::CompressionType::None, 0).value();
  EXPECT_EQ(debug_pretty(r),
            "RecoveryResult {\n"
            "    active: \"/data/db/3.jnl\",\n"
            "    sealed: [\n"
            "        (\n"
            "            1,\n"
            "            \"/data/db/1.jnl\",\n"
            "        ),\n"
            "    ],\n"
            "    was_active_created: false,\n"
            "}");
  EXPECT_EQ(log.of("tavek::journal::recovery"),
            (std::vector<std::string>{"TRACE Recovered [\n    (\n        1,\n        \"/data/db/1.jnl\",\n    ),\n"
                                      "    (\n        3,\n        \"/data/db/3.jnl\",\n    ),\n]"}));
  RecoveryResult created;
  created.active = journal::Journal::create_new(fs, kDbPath / "7.jnl").value();
  created.was_active_created = true;
  EXPECT_EQ(debug_pretty(created),
            "RecoveryResult {\n    active: \"/data/db/7.jnl\",\n    sealed: [],\n    was_active_created: true,\n}");
}

TEST(RecoverJournals, InvalidNamesAreLogged) {
  FaultFileSystem fs;
  CaptureEvents log;
  put_file(fs, kDbPath / "x\xff.jnl", {});
  EXPECT_EQ(recover_journals(fs, kDbPath, tree::CompressionType::None, 0).error().debug(),
            "JournalRecovery(InvalidFileName)");
  EXPECT_EQ(log.of("tavek::journal::recovery"), std::vector<std::string>{"ERROR Invalid journal file name: x\uFFFD.jnl"});
}

// The keyspace scan: what the meta keyspace names is reopened; an unnamed folder and a named
// one without "current" are deleted; stray files and entries that are no keyspace id stay,
// with a warning. The id counter goes one above the highest id seen.
TEST(RecoverKeyspaces, ScanOfTheKeyspacesFolder) {
  FaultFileSystem fs;
  {
    Database db = open_db(fs);
    ASSERT_EQ(db.keyspace("items").value()->id(), 1u);
    ASSERT_EQ(db.keyspace("index").value()->id(), 2u);
  }
  const Path keyspaces = kDbPath / "keyspaces";
  // Keyspace 2's tree was never initialized; 7 was never named; the rest is not a keyspace.
  ASSERT_TRUE(base::fs::remove_dir_all(fs, keyspaces / "2").ok());
  make_dir(fs, keyspaces / "2" / "tables");
  make_dir(fs, keyspaces / "7" / "tables");
  put_file(fs, keyspaces / "7" / "current", bytes("x"));
  put_file(fs, keyspaces / "stray", bytes("x"));
  make_dir(fs, keyspaces / "notanumber");
  make_dir(fs, keyspaces / "\xfe");

  CaptureEvents log;
  Database db = open_db(fs);
  EXPECT_EQ(names_in(fs, keyspaces), (std::vector<std::string>{"0/", "1/", "notanumber/", "stray", "\xfe/"}));
  EXPECT_EQ(db.next_keyspace_id(), 8u);
  EXPECT_EQ(db.inner().shared->keyspaces->read()->size(), 1u);
  EXPECT_EQ(db.keyspace("items").value()->id(), 1u);
  EXPECT_EQ(db.meta_keyspace().name_of(2).value(), "index");
  EXPECT_EQ(db.keyspace("index").value()->id(), 8u);
  EXPECT_EQ(log.of("tavek::recovery"),
            (std::vector<std::string>{
                "TRACE Recovering keyspaces in /data/db/keyspaces",
                "TRACE Recovering keyspace 1",
                "TRACE Recovered keyspace items",
                "TRACE Recovering keyspace 2",
                "WARN Found unexpected entry /data/db/keyspaces/notanumber in keyspaces folder",
                "WARN Found stray file /data/db/keyspaces/stray in keyspaces folder",
                "WARN Found unexpected entry /data/db/keyspaces/\uFFFD in keyspaces folder",
                // Once nothing later in the open can refuse it.
                "DEBUG Deleting uninitialized keyspace index",
                "DEBUG Deleting unreferenced keyspace id=7",
            }));
}

// A named keyspace whose folder an open deleted as uninitialized keeps its name record, and
// Database::keyspace names it anew under a higher id: the open after that takes the higher id
// as the keyspace's and opens, with the new keyspace's writes.
TEST(RecoverKeyspaces, NameMadeAnewHoldsTheKeyspace) {
  FaultFileSystem fs;
  {
    Database db = open_db(fs);
    ASSERT_TRUE(db.keyspace("items").value()->insert(bytes("a"), bytes("1")).ok());
    ASSERT_EQ(db.keyspace("index").value()->id(), 2u);
  }
  const Path keyspaces = kDbPath / "keyspaces";
  ASSERT_TRUE(base::fs::remove_dir_all(fs, keyspaces / "2").ok());
  make_dir(fs, keyspaces / "2");
  {
    CaptureEvents log;
    Database db = open_db(fs);
    EXPECT_EQ(names_in(fs, keyspaces), (std::vector<std::string>{"0/", "1/"}));
    auto index = db.keyspace("index").value();
    EXPECT_EQ(index->id(), 3u);
    ASSERT_TRUE(index->insert(bytes("k"), bytes("v")).ok());
    std::vector<std::string> lines = log.of("tavek::recovery");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG Deleting uninitialized keyspace index"), lines.end());
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    CaptureEvents log;
    auto db = Database::open(db_config(), fs);
    ASSERT_TRUE(db.ok()) << db.error().debug();
    using Names = std::vector<std::pair<uint64_t, std::string>>;
    EXPECT_EQ(db->meta_keyspace().names().value(), (Names{{1, "items"}, {2, "index"}, {3, "index"}}));
    EXPECT_EQ(db->keyspace("index").value()->id(), 3u);
    EXPECT_EQ(testing::keyspace_items(*db->keyspace("index").value()), std::vector<std::string>{"k=v"});
    EXPECT_EQ(testing::keyspace_items(*db->keyspace("items").value()), std::vector<std::string>{"a=1"});
    EXPECT_EQ(db->next_keyspace_id(), 4u);
    std::vector<std::string> errors = log.of("tavek::recovery");
    std::erase_if(errors, [](const std::string& l) { return !l.starts_with("ERROR"); });
    EXPECT_EQ(errors, std::vector<std::string>{});
  }
}

TEST(RecoverKeyspaces, CounterWithoutKeyspaces) {
  FaultFileSystem fs;
  { Database db = open_db(fs); }
  Database db = open_db(fs);
  EXPECT_EQ(db.next_keyspace_id(), 2u);
}

// Nothing under "keyspaces" is followed through a link, or deleted through one.
TEST(RecoverKeyspaces, LinksAreLeftAlone) {
  TempDir tmp;
  base::fs::FileSystem& fs = base::fs::posix_file_system();
  DatabaseConfig config(tmp.path() / "db");
  config.worker_threads = 0;
  { Database db = Database::open(config, fs).value(); }
  ASSERT_TRUE(fs.create_dir(tmp.path() / "elsewhere").ok());
  { ASSERT_TRUE(fs.open(tmp.path() / "elsewhere" / "keep", base::fs::OpenMode::CreateNew).ok()); }
  std::filesystem::create_symlink(tmp.path() / "elsewhere", tmp.path() / "db" / "keyspaces" / "5");
  Database db = Database::open(config, fs).value();
  EXPECT_TRUE(fs.exists(tmp.path() / "elsewhere" / "keep"));
  EXPECT_TRUE(fs.try_exists_no_follow(tmp.path() / "db" / "keyspaces" / "5").value());
  EXPECT_EQ(db.next_keyspace_id(), 2u);
}

// A database whose journal holds writes opens with them, the same on every reopen; the journal
// is taken up again, not rewritten.
TEST(Recovery, ReopenReplaysTheJournal) {
  FaultFileSystem fs;
  {
    Database db = open_db(fs);
    ASSERT_TRUE(db.keyspace("items").value()->insert(bytes("k"), bytes("v")).ok());
  }
  for (int i = 0; i < 2; ++i) {
    Database db = open_db(fs);
    auto items = db.keyspace("items").value();
    EXPECT_EQ(items->get(bytes("k")).value()->chars(), "v");
    EXPECT_EQ(testing::keyspace_items(*items), std::vector<std::string>{"k=v"});
  }
  EXPECT_EQ(journal::testing::read_all(fs, kDbPath / "0.jnl").batches, std::vector<std::string>{"2:[1/k=v(0)]"});
}

// The journals below the newest are sealed ones: without writes they go to the journal
// manager, which deletes them once a flush's upkeep runs; with a write they are replayed.
TEST(Recovery, SealedJournals) {
  FaultFileSystem fs;
  { Database db = open_db(fs); }
  put_file(fs, kDbPath / "7.jnl", {});
  {
    Database db = open_db(fs);
    const auto& sealed = db.shared()->journal_manager->read()->sealed();
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_EQ(sealed[0].path, kDbPath / "0.jnl");
    // Registered with the length it had when found; its zeros were cut afterwards.
    EXPECT_EQ(sealed[0].size_in_bytes, journal::kJournalPreallocatedSize);
    EXPECT_EQ(fs.metadata(kDbPath / "0.jnl")->size, 0u);
    EXPECT_TRUE(sealed[0].watermarks.empty());
    ASSERT_TRUE(db.shared()->journal_manager->write()->maintenance().ok());
  }
  EXPECT_EQ(names_in(fs, kDbPath), (std::vector<std::string>{"7.jnl", "keyspaces/", "lock", "version"}));

  {
    Database db = open_db(fs);
    ASSERT_TRUE(db.keyspace("items").value()->insert(bytes("k"), bytes("v")).ok());
  }
  put_file(fs, kDbPath / "9.jnl", {});
  Database db = open_db(fs);
  EXPECT_EQ(db.keyspace("items").value()->get(bytes("k")).value()->chars(), "v");
  ASSERT_EQ(db.shared()->journal_manager->read()->sealed().size(), 1u);
  EXPECT_EQ(db.shared()->journal_manager->read()->sealed()[0].path, kDbPath / "7.jnl");
}

// A journal without writes (its preallocated zeros cut away) is taken up again: new writes go
// to its end.
TEST(Recovery, ReopensAnEmptyJournal) {
  FaultFileSystem fs;
  { Database db = open_db(fs); }
  {
    Database db = open_db(fs);
    ASSERT_TRUE(db.keyspace("items").value()->insert(bytes("k"), bytes("v")).ok());
    EXPECT_EQ(names_in(fs, kDbPath), (std::vector<std::string>{"0.jnl", "keyspaces/", "lock", "version"}));
  }
  auto journal = journal::testing::read_all(fs, kDbPath / "0.jnl");
  ASSERT_EQ(journal.batches.size(), 1u);
  EXPECT_EQ(journal.batches[0].substr(journal.batches[0].find(':')), ":[2/k=v(0)]");
}

// The sequence number counter starts above every sequence number the trees hold (here the
// meta tree's ingested records), so that new writes sort after them.
TEST(Recovery, SequenceNumbersContinueAboveTheTrees) {
  FaultFileSystem fs;
  {
    Database db = open_db(fs);
    ASSERT_TRUE(db.keyspace("items").ok());
  }
  Database db = open_db(fs);
  const std::optional<uint64_t> highest = db.meta_keyspace().tree().get_highest_seqno();
  ASSERT_TRUE(highest.has_value());
  EXPECT_EQ(db.shared()->seqno.get(), *highest + 1);
  EXPECT_EQ(db.shared()->snapshot_tracker->visible_seqno().get(), *highest + 1);
  ASSERT_EQ(db.keyspace("index").value()->id(), 2u);
  EXPECT_EQ(db.meta_keyspace().name_of(1).value(), "items");
  EXPECT_EQ(db.meta_keyspace().name_of(2).value(), "index");
}

// Written, flushed, its journal sealed and retired: the reopened database holds no journal
// with a write, and its counter still starts above the table's numbers, so that a new write
// wins over the old one, before and after the next reopen.
TEST(Recovery, NewWritesWinWithEveryJournalRetired) {
  FaultFileSystem fs;
  uint64_t written = 0;
  {
    Database db = open_db(fs);
    auto items = db.keyspace("items").value();
    ASSERT_TRUE(items->insert(bytes("k"), bytes("old")).ok());
    written = db.shared()->seqno.get() - 1;
    testing::flush(db, *items);
    testing::seal_journal(db);
    testing::retire_journals(db);
    ASSERT_EQ(names_in(fs, kDbPath), (std::vector<std::string>{"1.jnl", "keyspaces/", "lock", "version"}));
  }
  {
    Database db = open_db(fs);
    EXPECT_TRUE(db.shared()->journal_manager->read()->sealed().empty());
    EXPECT_GT(db.shared()->seqno.get(), written);
    EXPECT_GT(db.shared()->snapshot_tracker->visible_seqno().get(), written);
    auto items = db.keyspace("items").value();
    EXPECT_EQ(items->get(bytes("k")).value()->chars(), "old");
    ASSERT_TRUE(items->insert(bytes("k"), bytes("new")).ok());
    EXPECT_EQ(items->get(bytes("k")).value()->chars(), "new");
  }
  Database db = open_db(fs);
  EXPECT_EQ(testing::keyspace_items(*db.keyspace("items").value()), std::vector<std::string>{"k=new"});
}

// One key overwritten across reopen cycles that end in every way a database can be left: its
// write only in the journal, flushed too, its journals sealed and retired, sealed but not
// flushed, flushed with every journal file gone, removed. The newest write always wins.
TEST(Recovery, OverwriteAcrossReopenCycles) {
  enum class End { Journal, Flushed, Retired, Sealed, JournalsGone, Removed };
  const End ends[] = {End::Journal, End::Flushed, End::Retired, End::Sealed, End::JournalsGone,
                      End::Removed, End::Retired, End::Journal, End::JournalsGone, End::Sealed, End::Flushed};
  FaultFileSystem fs;
  std::optional<std::string> want;
  for (size_t i = 0; i < std::size(ends); ++i) {
    SCOPED_TRACE(i);
    {
      Database db = open_db(fs);
      auto items = db.keyspace("items").value();
      auto got = items->get(bytes("k")).value();
      EXPECT_EQ(got ? std::optional<std::string>(got->chars()) : std::nullopt, want);
      if (ends[i] == End::Removed) {
        ASSERT_TRUE(items->remove(bytes("k")).ok());
        want.reset();
      } else {
        want = "v" + std::to_string(i);
        ASSERT_TRUE(items->insert(bytes("k"), bytes(*want)).ok());
      }
      if (ends[i] != End::Journal && ends[i] != End::Sealed && ends[i] != End::Removed) testing::flush(db, *items);
      if (ends[i] == End::Retired || ends[i] == End::Sealed) testing::seal_journal(db);
      if (ends[i] == End::Retired) testing::retire_journals(db);
    }
    if (ends[i] == End::JournalsGone) {
      for (const std::string& name : names_in(fs, kDbPath))
        if (name.find(".jnl") != std::string::npos) {
          ASSERT_TRUE(fs.remove_file(kDbPath / name).ok());
        }
    }
  }
  Database db = open_db(fs);
  EXPECT_EQ(testing::keyspace_items(*db.keyspace("items").value()), std::vector<std::string>{"k=v10"});
}

}  // namespace recovery_test
}  // namespace tavek
