// Opening a tree folder: creation of a new tree, recovery of an existing one with its orphan
// clean-up, and the folders it refuses.
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/capture_events.h"
#include "tavek/tree/testing/tree_fixture.h"
#include "tavek/tree/tree.h"
#include "vxa/reader.h"

namespace tavek::tree {
namespace tree_tree_open_test {

using base::fs::FsOp;
using base::fs::OpenMode;
using base::fs::Path;
using testing::kTreePath;
using testing::TreeEnv;

// Events are filtered by this log target before they are compared. Most tests construct their
// CaptureEvents after the setup and right before the open under test, so events of the opens that
// prepared the folder stay out of the expected lists.
constexpr const char* kTarget = "tavek_tree::tree";

// Folders get a trailing slash, so a folder and a file of the same name compare as different.
// Names keep the order list_dir gives them, and the expected lists rely on that being byte order:
// "v10" comes before "v9", and "+1" before "0".
std::vector<std::string> names_in(base::fs::FileSystem& fs, const Path& folder) {
  std::vector<std::string> out;
  const std::vector<base::fs::DirEntry> listing = fs.list_dir(folder).value();
  for (const auto& e : listing) out.push_back(e.is_dir ? e.name + "/" : e.name);
  return out;
}

// Replaces a file that is already there. The ASSERTs need a function returning void and leave only
// this helper when they fail, so the calling test runs on with the failure recorded.
void put(base::fs::FileSystem& fs, const Path& path, std::string_view content = "x") {
  auto f = fs.open(path, OpenMode::CreateTruncate).value();
  ASSERT_TRUE(f->write(base::as_bytes(content)).ok());
  ASSERT_TRUE(f->sync_all().ok());
}

// Folds the three outcomes of a read, an error, a value and no entry, into one string, so that a
// single EXPECT_EQ shows which one occurred. The callers leave seqno at its default, the largest
// uint64_t.
std::string value_of(const Tree& tree, std::string_view key, uint64_t seqno = UINT64_MAX) {
  auto v = tree.get(base::as_bytes(key), seqno);
  if (!v.ok()) return "error: " + v.error().debug();
  return *v ? std::string((*v)->chars()) : "<none>";
}

// A tree whose current version lists tables 0 .. n-1, table i holding key "k<i>" = "v<i>".
void make_tree_with_tables(TreeEnv& env, size_t n, Config config) {
  // The handle lives only as long as this function, so a later open in the test has to rebuild its
  // state from the files.
  Tree tree = env.open(std::move(config)).value();
  for (size_t i = 0; i < n; ++i) {
    // The number is padded to three digits, which keeps byte order equal to numeric order up to
    // 999: k002 sorts before k010, where k2 would sort after k10.
    tree.insert(base::as_bytes(fmt::format("k{:03}", i)), base::as_bytes(fmt::format("v{}", i)), env.seqno.next());
    // Rotating and flushing in every pass gives each key its own table and its own version. Three
    // passes leave tables 0, 1 and 2 and version files v0 to v3, with v0 coming from the creation.
    tree.rotate_memtable();
    ASSERT_TRUE(testing::flush(tree).ok());
  }
}
void make_tree_with_tables(TreeEnv& env, size_t n) { make_tree_with_tables(env, n, env.config()); }

// The parents /a and /a/b do not exist beforehand, so the open has to make the whole path. All
// counters of a fresh tree are expected at 0, in contrast to those of a recovered one.
TEST(TreeOpen, NewTreeFilesAreDurable) {
  TreeEnv env;
  CaptureEvents log;
  Tree tree = env.open(env.config("/a/b/tree")).value();
  EXPECT_EQ(log.of(kTarget),
            (std::vector<std::string>{"DEBUG Opening LSM-tree at /a/b/tree", "TRACE Creating LSM-tree at /a/b/tree"}));
  EXPECT_EQ(names_in(env.fs, "/a/b/tree"), (std::vector<std::string>{"current", "tables/", "v0"}));
  EXPECT_EQ(names_in(env.fs, "/a/b/tree/tables"), std::vector<std::string>{});
  EXPECT_EQ(tree.current_version().id(), 0u);
  EXPECT_EQ(tree.current_version().tree_type(), version::TreeType::Standard);
  EXPECT_EQ(tree.active_memtable()->id(), 0u);
  EXPECT_EQ(tree.inner().table_id_counter.get(), 0u);
  EXPECT_EQ(tree.inner().blob_file_id_counter.get(), 0u);

  // Every folder made, and the files in them, outlive a power cut right after the open.
  env.fs.power_cut();
  EXPECT_EQ(names_in(env.fs, "/a/b/tree"), (std::vector<std::string>{"current", "tables/", "v0"}));
  CaptureEvents reopened;
  Tree again = env.open(env.config("/a/b/tree")).value();
  // Event 0 is the "Opening" line that both paths log; event 1 tells recovery from creation. The
  // first handle is still held here, so an open does not depend on earlier handles being gone.
  EXPECT_EQ(reopened.of(kTarget)[1], "INFO Recovering LSM-tree at /a/b/tree");
  EXPECT_EQ(again.current_version().id(), 0u);
}

// "version" marks the old format. "current" and "v3" are present as well, so the expected error
// shows that the marker is checked before any attempt to recover from "current", which holds just
// the byte "x" here.
TEST(TreeOpen, OldFormatFolderIsRefusedUntouched) {
  TreeEnv env;
  ASSERT_TRUE(env.fs.create_dir(kTreePath).ok());
  put(env.fs, kTreePath / "version");
  put(env.fs, kTreePath / "current");
  put(env.fs, kTreePath / "v3");
  CaptureEvents log;
  auto r = env.open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), "InvalidVersion(1)");
  EXPECT_EQ(log.of(kTarget),
            (std::vector<std::string>{
                "DEBUG Opening LSM-tree at /tree",
                "ERROR It looks like you are trying to open a V1 database - the database needs a manual migration, "
                "however a migration tool is not provided, as V1 is extremely outdated."}));
  // The missing "tables/" matters too: the refusal comes before the open creates anything in the
  // folder.
  EXPECT_EQ(names_in(env.fs, kTreePath), (std::vector<std::string>{"current", "v3", "version"}));
}

// A folder without "current" is created anew only while it holds no more than a creation cut
// short leaves ("v0", an empty "tables"); one that holds data of a tree is refused untouched.
TEST(TreeOpen, FolderWithoutCurrentButWithDataIsRefusedUntouched) {
  // Each case fills a folder that already has empty "tables" and "blobs" folders, then states
  // which path, if any, counts as data of a tree.
  struct Case {
    const char* name;
    std::function<void(TreeEnv&)> leave;
    const char* data;  // nothing: created
  };
  const Case cases[] = {
      {"nothing", [](TreeEnv&) {}, nullptr},
      {"an interrupted creation",
       [](TreeEnv& env) {
         // The folder exists already at this point; create_dir_all accepts that and reports
         // success.
         ASSERT_TRUE(env.fs.create_dir_all(kTreePath / "tables").ok());
         put(env.fs, kTreePath / "v0");
         put(env.fs, kTreePath / ".tmpAbc123");
       },
       nullptr},
      {"file-manager leftovers",
       [](TreeEnv& env) {
         ASSERT_TRUE(env.fs.create_dir_all(kTreePath / "tables").ok());
         put(env.fs, kTreePath / "tables" / ".DS_Store");
       },
       nullptr},
      {"tables and versions",
       [](TreeEnv& env) {
         // This leaves tables 0 and 1 next to v0, v1 and v2. The expected path is the table, so a
         // table is reported ahead of the version files even though v1 and v2 would count as data
         // by themselves.
         make_tree_with_tables(env, 2);
         ASSERT_TRUE(env.fs.remove_file(kTreePath / "current").ok());
       },
       "/tree/tables/0"},
      {"a later version file", [](TreeEnv& env) { put(env.fs, kTreePath / "v4"); }, "/tree/v4"},
      {"a table", [](TreeEnv& env) { put(env.fs, kTreePath / "tables" / "7"); }, "/tree/tables/7"},
      {"a blob file", [](TreeEnv& env) { put(env.fs, kTreePath / "blobs" / "3"); }, "/tree/blobs/3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeEnv env;
    ASSERT_TRUE(env.fs.create_dir_all(kTreePath / "blobs").ok());
    ASSERT_TRUE(env.fs.create_dir_all(kTreePath / "tables").ok());
    c.leave(env);
    // Taken after the case has set up its folder, so that the comparison at the end of the loop
    // shows whether the refused open added or removed an entry at the top level.
    const std::vector<std::string> before = names_in(env.fs, kTreePath);
    // The lookup is checked directly first, then through the open, whose error message has to name
    // the same path.
    EXPECT_EQ(Tree::find_tree_data(env.fs, kTreePath).value(), c.data ? std::optional<Path>(c.data) : std::nullopt);
    CaptureEvents log;
    auto r = env.open();
    if (!c.data) {
      ASSERT_TRUE(r.ok()) << r.error().debug();
      // Success alone would not show that a tree was created; the pointer file has to be there
      // afterwards.
      EXPECT_TRUE(env.fs.exists(kTreePath / "current"));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), "Unrecoverable");
    EXPECT_EQ(log.of(kTarget), (std::vector<std::string>{"DEBUG Opening LSM-tree at /tree",
                                                          std::string("ERROR Refusing to open the LSM-tree at /tree: it "
                                                                      "has no current version pointer, but ") +
                                                              c.data + " holds data of one"}));
    EXPECT_EQ(names_in(env.fs, kTreePath), before);
  }
  TreeEnv env;
  // A folder that does not exist yields an empty result and not an error.
  EXPECT_EQ(Tree::find_tree_data(env.fs, "/no/such/tree").value(), std::nullopt);
  // Where the tree's creation is known to have finished, "v0" without "current" is data too.
  ASSERT_TRUE(env.fs.create_dir_all(kTreePath / "tables").ok());
  put(env.fs, kTreePath / "v0");
  EXPECT_EQ(Tree::find_tree_data(env.fs, kTreePath).value(), std::nullopt);
  EXPECT_EQ(Tree::find_tree_data(env.fs, kTreePath, true).value(), std::optional<Path>("/tree/v0"));
}

TEST(TreeOpen, RecoveryReopensTablesAndContinuesTheCounters) {
  TreeEnv env;
  make_tree_with_tables(env, 3);
  CaptureEvents log;
  Tree tree = env.open().value();
  EXPECT_EQ(tree.current_version().table_count(), 3u);
  EXPECT_EQ(tree.l0_run_count(), 1u);  // disjoint keys share one run
  EXPECT_EQ(value_of(tree, "k001"), "v1");
  EXPECT_EQ(value_of(tree, "k003"), "<none>");
  // One more than the highest recovered id: tables 0, 1 and 2 give 3. Starting any lower would
  // hand out the id of a table that is still in use.
  EXPECT_EQ(tree.inner().table_id_counter.get(), 3u);
  // The new active memtable took id 0, so the counter already stands at 1.
  EXPECT_EQ(tree.inner().memtable_id_counter.get(), 1u);
  EXPECT_EQ(tree.active_memtable()->id(), 0u);
  // Progress lines carry the zero-based index of the table, so the last one reads 2/3 and the
  // closing "Successfully" line confirms the total. The orphaned versions are removed after the
  // tables have been recovered.
  EXPECT_EQ(log.of(kTarget), (std::vector<std::string>{
                                 "DEBUG Opening LSM-tree at /tree", "INFO Recovering LSM-tree at /tree",
                                 "DEBUG Recovering 3 tables from /tree", "DEBUG Recovered 0/3 tables",
                                 "DEBUG Recovered 1/3 tables", "DEBUG Recovered 2/3 tables",
                                 "DEBUG Successfully recovered 3 tables", "TRACE Cleanup orphaned version v0",
                                 "TRACE Cleanup orphaned version v1", "TRACE Cleanup orphaned version v2"}));
  EXPECT_EQ(names_in(env.fs, kTreePath), (std::vector<std::string>{"current", "tables/", "v3"}));
}

// A newly created tree starts at 0, but recovery continues at highest id plus one, and with no
// tables the highest id counts as 0. The result is 1, so id 0 is skipped in such a tree.
TEST(TreeOpen, TableIdsOfAnEmptyRecoveredTreeStartAtOne) {
  TreeEnv env;
  { Tree created = env.open().value(); }
  EXPECT_EQ(env.open().value().inner().table_id_counter.get(), 1u);
}

// A missing folder is made again, and whether the open then succeeds depends on the current
// version: one that lists no tables opens, one that lists tables 0 and 1 is refused because their
// files are gone.
TEST(TreeOpen, MissingTablesFolder) {
  {
    TreeEnv env;
    { Tree created = env.open().value(); }
    ASSERT_TRUE(env.fs.remove_dir(kTreePath / "tables").ok());
    ASSERT_TRUE(env.open().ok());
    EXPECT_EQ(names_in(env.fs, kTreePath), (std::vector<std::string>{"current", "tables/", "v0"}));
  }
  TreeEnv env;
  make_tree_with_tables(env, 2);
  // The files go first so that remove_dir meets an empty folder.
  for (const char* name : {"0", "1"}) ASSERT_TRUE(env.fs.remove_file(kTreePath / "tables" / name).ok());
  ASSERT_TRUE(env.fs.remove_dir(kTreePath / "tables").ok());
  CaptureEvents log;
  auto r = env.open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), "Unrecoverable");
  const auto events = log.of(kTarget);
  ASSERT_FALSE(events.empty());
  // The order in which the missing ids are reported is not fixed, so both are accepted.
  EXPECT_TRUE(events.back() == "ERROR Recovered less tables than expected: [0, 1]" ||
              events.back() == "ERROR Recovered less tables than expected: [1, 0]")
      << events.back();
  // The folder was made again before the missing tables were noticed, so it exists, empty, even
  // after the refusal.
  EXPECT_EQ(names_in(env.fs, kTreePath / "tables"), std::vector<std::string>{});
}

// Names starting with a dot are passed over; anything else in the folder must be a file whose name
// parses as an unsigned 64-bit id, or the open fails.
TEST(TreeOpen, NamesInTheTablesFolder) {
  struct Case {
    const char* name;
    bool is_dir;
    std::string result;  // "ok", or the error's debug form
    std::string error_event;
  };
  // 18446744073709551616 is 2^64, one more than the largest id. The literal "\xFF" "7" is split
  // because a hex escape would otherwise take the 7 as a further digit; that byte is not valid
  // UTF-8, and the event shows the replacement character U+FFFD, bytes EF BF BD, in its place.
  const Case cases[] = {
      {".DS_Store", false, "ok", ""},
      {"._7", false, "ok", ""},
      {"._", false, "ok", ""},
      {"_7", false, "Unrecoverable", R"(ERROR invalid table file name "_7": ParseIntError { kind: InvalidDigit })"},
      {"7.bak", false, "Unrecoverable",
       R"(ERROR invalid table file name "7.bak": ParseIntError { kind: InvalidDigit })"},
      {"18446744073709551616", false, "Unrecoverable",
       R"(ERROR invalid table file name "18446744073709551616": ParseIntError { kind: PosOverflow })"},
      {"sub", true, "Unrecoverable", "ERROR unexpected folder in tables folder: /tree/tables/sub"},
      {"\xFF" "7", false, "Unrecoverable", "ERROR invalid table file name \xEF\xBF\xBD" "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeEnv env;
    // One real table makes the "ok" cases meaningful: its key must still be readable with the odd
    // name lying beside it.
    make_tree_with_tables(env, 1);
    const Path path = kTreePath / "tables" / c.name;
    if (c.is_dir) {
      ASSERT_TRUE(env.fs.create_dir(path).ok());
    } else {
      put(env.fs, path);
    }
    CaptureEvents log;
    auto r = env.open();
    if (c.result == "ok") {
      ASSERT_TRUE(r.ok()) << r.error().debug();
      EXPECT_EQ(value_of(*r, "k000"), "v0");
      EXPECT_TRUE(env.fs.exists(path));  // passed over, not deleted
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), c.result);
    // Only the last event is compared, since the reason for the refusal is logged last and the
    // lines before it do not matter here.
    EXPECT_EQ(log.of(kTarget).back(), c.error_event);
  }
}

// The id parser accepts a leading plus sign, so "+1" parses to 1 and satisfies the version's entry
// for table 1. The tree reads the file under the name it found and does not rename it.
TEST(TreeOpen, PlusSignedNameIsTheTableOfThatId) {
  TreeEnv env;
  make_tree_with_tables(env, 2);
  ASSERT_TRUE(env.fs.rename(kTreePath / "tables" / "1", kTreePath / "tables" / "+1").ok());
  Tree tree = env.open().value();
  EXPECT_EQ(value_of(tree, "k001"), "v1");
  EXPECT_EQ(names_in(env.fs, kTreePath / "tables"), (std::vector<std::string>{"+1", "0"}));
}

TEST(TreeOpen, OrphansAreDeletedAndOnlyEngineNames) {
  TreeEnv env;
  {
    Tree tree = env.open().value();
    // Each clear writes a new version, so twelve of them lead from version 0 to version 12.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(tree.clear().ok());  // version 12 is current; v0 .. v11 remain
  }
  // Removes v0 to v8, leaving v9, v10 and v11 as the orphans. That range crosses from one digit to
  // two and so shows the order of the clean-up.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(env.fs.remove_file(kTreePath / fmt::format("v{}", i)).ok());
  // Version 12 lists no tables, so this file is an orphan by its id alone; its content is never a
  // valid table.
  put(env.fs, kTreePath / "tables" / "9");
  // Names the engine never writes stay, whatever they begin with.
  for (const char* name : {"v", "vault", "v12.bak", "v-1", ".tmp", ".tmpAB12c", ".tmp_bcdef", "notes"})
    put(env.fs, kTreePath / name);
  // The name fits a version file and the number is not the current one, but it is a folder, so the
  // clean-up must leave it. The file v7 was removed above, which frees the name.
  ASSERT_TRUE(env.fs.create_dir(kTreePath / "v7").ok());
  // A temporary file of an interrupted rewrite of "current".
  put(env.fs, kTreePath / ".tmpAb12Cd");

  CaptureEvents log;
  Tree tree = env.open().value();
  EXPECT_EQ(tree.current_version().id(), 12u);
  // Of the temporary names only .tmpAb12Cd is gone. It has six letters or digits after ".tmp",
  // while .tmpAB12c has five and .tmp_bcdef contains an underscore.
  EXPECT_EQ(names_in(env.fs, kTreePath),
            (std::vector<std::string>{".tmp", ".tmpAB12c", ".tmp_bcdef", "current", "notes", "tables/", "v", "v-1",
                                      "v12", "v12.bak", "v7/", "vault"}));
  EXPECT_EQ(names_in(env.fs, kTreePath / "tables"), std::vector<std::string>{});
  std::vector<std::string> cleanup;
  for (const auto& e : log.of(kTarget))
    if (e.starts_with("TRACE Cleanup") || e.starts_with("DEBUG Deleting")) cleanup.push_back(e);
  // Versions go in name order, not numeric order, so v9 comes last. Orphaned tables follow after
  // the versions.
  EXPECT_EQ(cleanup, (std::vector<std::string>{"TRACE Cleanup leftover temporary file .tmpAb12Cd",
                                               "TRACE Cleanup orphaned version v10",
                                               "TRACE Cleanup orphaned version v11",
                                               "TRACE Cleanup orphaned version v9",
                                               "DEBUG Deleting orphaned table /tree/tables/9"}));
}

// The order is part of what is tested: orphans are deleted before the tree type is compared, so
// even a refused open changes the folder.
TEST(TreeOpen, TypeMismatchIsRefusedAfterTheOrphansWentAway) {
  struct Case {
    bool create_blob;
    std::string event;
  };
  const Case cases[] = {
      {true,
       "ERROR Tried to open a StandardTree, but the existing tree is of type BlobTree. This indicates a "
       "misconfiguration or corruption."},
      {false,
       "ERROR Tried to open a BlobTree, but the existing tree is of type StandardTree. This indicates a "
       "misconfiguration or corruption."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create_blob);
    TreeEnv env;
    Config blob = env.config();
    // Setting these options is what makes a tree a blob tree; a config without them opens a
    // standard one.
    blob.kv_separation_options = KvSeparationOptions{1 << 20, 1024, 0.5f, 0.25f, CompressionType::None};
    {
      Tree created = env.open(c.create_blob ? std::move(blob) : env.config()).value();
      EXPECT_EQ(created.current_version().tree_type(),
                c.create_blob ? version::TreeType::Blob : version::TreeType::Standard);
    }
    // Table 4 is not listed by the fresh tree's version. Its absence after the failed open proves
    // that the clean-up ran first.
    put(env.fs, kTreePath / "tables" / "4");
    Config other = env.config();
    // The second config is always of the opposite type to the one the tree was created with.
    if (!c.create_blob) other.kv_separation_options = KvSeparationOptions{1 << 20, 1024, 0.5f, 0.25f};
    CaptureEvents log;
    auto r = env.open(std::move(other));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), "Unrecoverable");
    EXPECT_EQ(log.of(kTarget).back(), c.event);
    EXPECT_FALSE(env.fs.exists(kTreePath / "tables" / "4"));
  }
}

// Rewrites one byte of a section of the current version file, and the checksum "current" holds
// of it, so that the edit reaches the checks behind the checksum's.
void patch_version_section(TreeEnv& env, const Path& version_file, const char* section, uint8_t byte) {
  const vxa::ArchiveToc toc = vxa::ArchiveReader::open(env.fs, version_file).value();
  base::Bytes bytes = base::fs::read_file(env.fs, version_file).value();
  // The section's position is an offset from the start of the file, so this replaces the first
  // byte of the section and leaves the file's length and layout as they were.
  bytes[toc.section(section)->pos] = byte;
  {
    auto f = env.fs.open(version_file, OpenMode::CreateTruncate).value();
    ASSERT_TRUE(f->write(bytes).ok());
  }
  base::Bytes current = base::fs::read_file(env.fs, kTreePath / "current").value();
  // The checksum in "current" starts at byte 8 and is computed over the already edited bytes. With
  // the old one left in place, the open would stop at a checksum mismatch and never reach the
  // format check.
  vxa::Checksum::of(bytes).store(current.data() + 8);
  auto f = env.fs.open(kTreePath / "current", OpenMode::CreateTruncate).value();
  ASSERT_TRUE(f->write(current).ok());
}

// Tries the neighbours on both sides, 2 and 4, so that neither older nor newer formats are let in.
// The second patch works on the file left by the first, which the refused open has not removed.
TEST(TreeOpen, OnlyTheThirdFormatOpens) {
  TreeEnv env;
  { Tree created = env.open().value(); }
  patch_version_section(env, kTreePath / "v0", "format_version", 2);
  auto r = env.open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), "InvalidVersion(2)");
  patch_version_section(env, kTreePath / "v0", "format_version", 4);
  EXPECT_EQ(env.open().error().debug(), "InvalidVersion(4)");
}

TEST(TreeOpen, DamagedTableIsRefusedByItsChecksum) {
  TreeEnv env;
  make_tree_with_tables(env, 1);
  const Path table = kTreePath / "tables" / "0";
  base::Bytes bytes = base::fs::read_file(env.fs, table).value();
  // Flipping the lowest bit guarantees a changed byte whatever value was there, while the length
  // stays the same.
  bytes[3] ^= 0x01;  // any byte: the whole file is hashed before anything of it is read
  put(env.fs, table, base::as_chars(bytes));
  auto r = env.open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().tag(), 4u) << r.error().debug();  // ChecksumMismatch
}

// Builds a version the engine itself would not produce here by putting one table into two levels,
// then stores it through the regular persist, so that its checksums are valid and the duplicate
// check is what refuses it.
TEST(TreeOpen, TableListedTwiceIsRefused) {
  TreeEnv env;
  {
    Tree tree = env.open().value();
    tree.insert(base::as_bytes("a"), base::as_bytes("1"), env.seqno.next());
    tree.rotate_memtable();
    ASSERT_TRUE(testing::flush(tree).ok());
    const version::Version v = tree.current_version();
    // The single flush above produced this table, number 0, as the first table of the first run in
    // level 0.
    const table::Table t = v.level(0).runs()[0][0];
    std::vector<version::Level> levels(7);
    levels[0] = version::Level({version::Run({t})});
    levels[1] = version::Level({version::Run({t})});
    // Creation gave version 0 and the flush version 1, so this is version 2, the number the error
    // event reports. Persisting it also makes it the current one, since the next open reads it.
    const auto doubled = version::Version::from_levels(v.id() + 1, v.tree_type(), levels, {}, {});
    ASSERT_TRUE(doubled.persist(env.fs, kTreePath).ok());
  }
  CaptureEvents log;
  auto r = env.open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), "Unrecoverable");
  EXPECT_EQ(log.of(kTarget).back(), "ERROR table #0 is listed more than once in version #2");
}

// With 3 tables every index is logged, but with 150 only every hundredth, which gives 0 and 100.
// The count of 150 itself is never reached, as indexes end at 149.
TEST(TreeOpen, ProgressEveryHundredOf150Tables) {
  TreeEnv env;
  make_tree_with_tables(env, 150);
  CaptureEvents log;
  Tree tree = env.open().value();
  std::vector<std::string> progress;
  // The prefix matches both "Recovering" and "Recovered" but not the closing "Successfully
  // recovered" line.
  for (const auto& e : log.of(kTarget))
    if (e.starts_with("DEBUG Recover")) progress.push_back(e);
  EXPECT_EQ(progress, (std::vector<std::string>{"DEBUG Recovering 150 tables from /tree",
                                                "DEBUG Recovered 0/150 tables", "DEBUG Recovered 100/150 tables"}));
  EXPECT_EQ(value_of(tree, "k149"), "v149");
  EXPECT_EQ(tree.inner().table_id_counter.get(), 150u);
}

TEST(TreeOpen, FileSystemFailuresAreIoErrors) {
  struct Case {
    FsOp op;
    // The number of calls of this operation that still succeed before one fails: with Metadata, 0
    // hits the probe of "version" and 1 that of "current".
    uint64_t skip;
  };
  // The probes of "version" and "current", then the listing of "tables".
  const Case cases[] = {{FsOp::Metadata, 0}, {FsOp::Metadata, 1}, {FsOp::ListDir, 0}, {FsOp::RemoveFile, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.op) * 10 + c.skip);
    TreeEnv env;
    make_tree_with_tables(env, 1);
    // Armed after the setup, so the failure falls into the open under test. For RemoveFile it hits
    // the clean-up of v0, which the one flush orphaned; a failed clean-up therefore fails the
    // whole open.
    env.fs.fail(c.op, EIO, c.skip);
    auto r = env.open();
    ASSERT_FALSE(r.ok());
    // An ASSERT, because the next line dereferences the same pointer.
    ASSERT_NE(r.error().get<LsmTreeError::Io>(), nullptr) << r.error().debug();
    EXPECT_EQ(r.error().get<LsmTreeError::Io>()->error.code(), EIO);
  }
}

// Ids are compared relative to each other because earlier tests in the process have already used
// some. The test relies on no other tree being opened between the two. A copied handle shares the
// inner state, hence the same id and address.
TEST(TreeOpen, TreesOfOneProcessGetDistinctIds) {
  TreeEnv env;
  Tree a = env.open(env.config("/a")).value();
  Tree b = env.open(env.config("/b")).value();
  Tree a_again = a;
  EXPECT_EQ(b.id(), a.id() + 1);
  EXPECT_EQ(a_again.id(), a.id());
  EXPECT_EQ(&a_again.inner(), &a.inner());
}

TEST(TreeOpen, ReleaseOfTheLastHandleSignalsStop) {
  TreeEnv env;
  // Held in an optional so that the last handle can be released at a chosen point in the test.
  std::optional<Tree> tree = env.open().value();
  // Copies the shared pointer, because the inner state it is read from is gone after the reset,
  // and the flag has to be readable then.
  const std::shared_ptr<std::atomic<bool>> stop = tree->inner().stop_signal;
  CaptureEvents log;
  { Tree copy = *tree; }
  // Dropping a copy must neither raise the flag nor log anything, as another handle still uses the
  // tree.
  EXPECT_FALSE(stop->load());
  EXPECT_EQ(log.of("tavek_tree::tree::inner"), std::vector<std::string>{});
  tree.reset();
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(log.of("tavek_tree::tree::inner"),
            (std::vector<std::string>{"DEBUG Dropping TreeInner", "TRACE Sending stop signal to compactors"}));
}

}  // namespace tree_tree_open_test
}  // namespace tavek::tree
