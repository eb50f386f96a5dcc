/*
 * Checks versions as they are stored on disk, down to exact bytes, log lines and error texts. A
 * persist writes a version file, an archive of eight named sections, and then a 25-byte "current"
 * with the version's id and the checksum of that file; recovery follows the same path from
 * "current" to the sections. The damage tests edit a valid set of sections, write it as "v5" and
 * write "current" last, because its checksum is taken from the file as it then stands. Logging
 * goes to an installed receiver, so capture starts just before the step under test.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/fs/buffered_writer.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/testing/text_testing.h"
#include "tavek/tree/version/testing/version_fixture.h"
#include "tavek/tree/version/version.h"
#include "vxa/reader.h"
#include "vxa/writer.h"

namespace tavek::tree::version {
namespace version_version_file_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using testing::kTree;
using testing::Shape;
using testing::shape_of;
using testing::TreeFolder;
using Sections = std::vector<std::pair<std::string, base::Bytes>>;

base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

base::Bytes file(FaultFileSystem& fs, const base::fs::Path& p) { return base::fs::read_file(fs, p).value(); }

// The sections of the archive at `path`, in file order.
Sections sections_of(FaultFileSystem& fs, const base::fs::Path& path) {
  // The positions in the table of contents count from the start of the file, so the sections can
  // be cut straight out of its raw bytes.
  const base::Bytes bytes = file(fs, path);
  const vxa::ArchiveToc toc = vxa::ArchiveReader::open(fs, path).value();
  Sections out;
  for (const auto& e : toc.entries)
    out.emplace_back(e.name, base::Bytes(bytes.begin() + ptrdiff_t(e.pos), bytes.begin() + ptrdiff_t(e.pos + e.len)));
  return out;
}

// Writes an archive of `sections` (an empty first section is not listed, as for any archive).
void write_sections(FaultFileSystem& fs, const base::fs::Path& path, const Sections& sections) {
  auto f = fs.open(path, base::fs::OpenMode::CreateTruncate).value();
  // The archive writer works on the sink by reference, so the sink must outlive it.
  auto sink = base::fs::BufferedWriter::create(std::move(f)).value();
  vxa::ArchiveWriter archive(sink);
  for (const auto& [name, bytes] : sections) {
    // Starting a section also ends the one before it. A failing ASSERT leaves only this helper,
    // and the calling test goes on.
    ASSERT_TRUE(archive.start(name).ok());
    ASSERT_TRUE(archive.write(bytes).ok());
  }
  // Finishing adds the table of contents, without which the file could not be opened as an
  // archive.
  ASSERT_TRUE(archive.finish().ok());
}

// A "current" naming version `id`, with the checksum of its file when there is one, cut to `len`.
void write_current(FaultFileSystem& fs, uint64_t id, size_t len = kCurrentFileSize) {
  // The pointer holds the id in 8 little-endian bytes, the checksum in the next 16 and a closing
  // zero byte, 25 in all.
  base::Bytes b(kCurrentFileSize, 0);
  base::store_le64(b.data(), id);
  // The version file has to be written first. If it can't be read, the checksum bytes stay zero,
  // which suits only cases that fail before the comparison.
  if (auto v = base::fs::read_file(fs, kTree / version_file_name(id)); v.ok()) Checksum::of(*v).store(b.data() + 8);
  b.resize(len);
  auto f = fs.open(kTree / "current", base::fs::OpenMode::CreateTruncate).value();
  ASSERT_TRUE(f->write(b).ok());
}

// The sections of a valid version file: one table (id 1, checksum 2, global seqno 3) in L0,
// blob file 4 (checksum 5), the statistics {4: 1, 2, 3}.
Sections valid_sections() {
  // A damage case changes one section of this set, so a refusal can be put down to that change.
  return {
      {"format_version", {3}},
      {"crate_version", bytes_of("3.1.9")},
      {"tree_type", {1}},
      {"level_count", {7}},
      {"filter_hash_type", {0}},
      {"tables", hex("07 01 01000000 0100000000000000 00 02000000000000000000000000000000 0300000000000000"
                     "00 00 00 00 00 00")},
      {"blob_files", hex("01000000 0400000000000000 00 05000000000000000000000000000000")},
      {"blob_gc_stats", hex("01000000 0400000000000000 01000000 0200000000000000 0300000000000000")},
  };
}

// A name that matches no section changes nothing, so the spelling must agree with valid_sections.
void set_section(Sections& s, const std::string& name, base::Bytes bytes) {
  for (auto& [n, b] : s)
    if (n == name) b = std::move(bytes);
}
void remove_section(Sections& s, const std::string& name) {
  std::erase_if(s, [&](const auto& e) { return e.first == name; });
}

// The events of the version targets.
std::vector<std::string> events(const base::log::CapturingReceiver& r) {
  // Events of other targets are left out, so the expected lists hold just what the version code
  // reports, as level, target and text.
  std::vector<std::string> out;
  for (const auto& e : r.events())
    if (e.target.rfind("tavek_tree::version::", 0) == 0)
      out.push_back(std::string(base::log::level_name(e.level)) + " " + e.target + " " + e.text);
  return out;
}

// A version file "v5" made of the valid sections as `edit` leaves them, and what reading it
// must give: the result's text and the events of the version targets.
struct EditCase {
  const char* name;
  std::function<void(Sections&)> edit;
  // The debug form of the error, or for a successful manifest read its three values joined by
  // spaces.
  std::string result;
  // Empty when the error value is returned without an ERROR event.
  std::vector<std::string> log;
};

// The case of a version file without section `name`, refused with Unrecoverable after the
// ERROR event `text`.
EditCase missing_section(const char* name, const std::string& text) {
  // The lambda keeps the bare pointer, so the name must outlive the case; the callers pass string
  // literals.
  return {name, [name](Sections& s) { remove_section(s, name); }, "Unrecoverable",
          {"ERROR tavek_tree::version::recovery " + text}};
}

// Writes the archive but no "current". A test that goes through Version::recover must call
// write_current afterwards, while read_manifest works on the archive alone.
void write_edited(FaultFileSystem& fs, const EditCase& c) {
  Sections s = valid_sections();
  c.edit(s);
  write_sections(fs, kTree / "v5", s);
}

// Records log events from its construction to its destruction. Open it after the setup steps,
// since a persist logs a line of its own that would otherwise land in the result.
class CaptureLog {
 public:
  CaptureLog() { base::log::set_receiver(receiver_); }
  ~CaptureLog() { base::log::set_receiver(nullptr); }
  // The qualified name is needed because this member hides the free function of the same name.
  std::vector<std::string> events() const { return version_version_file_test::events(*receiver_); }

 private:
  // Initialised before the constructor's body runs, so set_receiver there gets a live object.
  std::shared_ptr<base::log::CapturingReceiver> receiver_ = std::make_shared<base::log::CapturingReceiver>();
};

TEST(VersionFile, FreshTree) {
  for (TreeType type : {TreeType::Standard, TreeType::Blob}) {
    SCOPED_TRACE(debug_name(type));
    TreeFolder f;
    ASSERT_TRUE(Version(0, type).persist(f.fs, kTree).ok());
    const base::Bytes v0 = file(f.fs, kTree / "v0");
    // The size is the same for both tree types, since the type takes one byte either way.
    EXPECT_EQ(v0.size(), 307u);
    // The section data lies at the start of the file without gaps: 1 + 5 + 1 + 1 + 1 + 8 + 4 + 4 =
    // 25 bytes.
    const base::Bytes data(v0.begin(), v0.begin() + 25);
    EXPECT_EQ(base::to_hex(data), base::to_hex(hex("03 332e312e39" + std::string(type == TreeType::Blob ? "01" : "00") +
                                                  "07 00 0700000000000000 00000000 00000000")));
    // Each position is the sum of the lengths before it, for example 17 for "blob_files" as 9 + 8.
    // An empty tree still writes all eight sections: its tables take a level count and seven zero
    // run counts, 8 bytes.
    const std::vector<vxa::TocEntry> want{
        {"format_version", 0, 1}, {"crate_version", 1, 5}, {"tree_type", 6, 1}, {"level_count", 7, 1},
        {"filter_hash_type", 8, 1}, {"tables", 9, 8},     {"blob_files", 17, 4}, {"blob_gc_stats", 21, 4}};
    EXPECT_EQ(vxa::ArchiveReader::open(f.fs, kTree / "v0").value().entries, want);

    // These eight zero bytes are the id of version 0.
    base::Bytes current(8, 0);
    // The hash function is called directly here, not through Checksum, so the test pins the
    // algorithm and the order of the halves, low one first.
    const base::u128 sum = base::xxh3_128(v0);
    base::append_le64(current, base::u128_lo(sum));
    base::append_le64(current, base::u128_hi(sum));
    current.push_back(0);
    EXPECT_EQ(file(f.fs, kTree / "current"), current);
    // Nothing but the version file and the pointer: no temporary file is left.
    auto names = f.fs.list_dir(kTree).value();
    EXPECT_EQ(names, (std::vector<base::fs::DirEntry>{{"blobs", true}, {"current", false}, {"tables", true}, {"v0", false}}));
  }
}

TEST(VersionFile, TablesSectionAfterOneFlush) {
  TreeFolder f;
  const Version v0(0, TreeType::Standard);
  ASSERT_TRUE(v0.persist(f.fs, kTree).ok());
  // The sequence number 77 is non-zero so that its place in the section can be seen.
  const table::Table t = f.table({12, "a", "b", std::nullopt, {}, 77});
  const Version v1 = v0.with_new_l0_run({t});
  ASSERT_TRUE(v1.persist(f.fs, kTree).ok());

  // The prefix stands for seven levels, one run in level 0 and one table in that run. The table
  // follows as its id, a zero type byte, 16 checksum bytes and the sequence number: 6 + 8 + 1 + 16
  // + 8 = 39 bytes, and the six empty levels bring it to 45.
  base::Bytes want = hex("07 01 01000000");
  base::append_le64(want, 12);
  want.push_back(0);
  uint8_t sum[16];
  t.checksum().store(sum);
  want.insert(want.end(), sum, sum + 16);
  base::append_le64(want, 77);
  // One zero run count for each of the six levels below.
  want.insert(want.end(), 6, 0);
  ASSERT_EQ(want.size(), 45u);
  const Sections s = sections_of(f.fs, kTree / "v1");
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[5].first, "tables");
  EXPECT_EQ(base::to_hex(s[5].second), base::to_hex(want));
  const base::Bytes current = file(f.fs, kTree / "current");
  ASSERT_EQ(current.size(), 25u);
  EXPECT_EQ(base::load_le64(current.data()), 1u);
  // The checksum covers the whole version file, table of contents included.
  EXPECT_EQ(Checksum::load(current.data() + 8), Checksum::of(file(f.fs, kTree / "v1")));
  EXPECT_EQ(current[24], 0);
}

TEST(VersionFile, RoundTrip) {
  TreeFolder f;
  const std::vector<table::Table> tables{f.table({1, "a", "c", std::nullopt, {}, 5}), f.table(2, "b", "d"),
                                         f.table(3, "x", "y"), f.table(4, "a", "z")};
  // The two halves of this checksum differ, so storing or loading them swapped would show.
  const vlog::BlobFile blobs[] = {f.blob_file(9, 90, Checksum{base::make_u128(1, 2)}),
                                  f.blob_file(3, 30, Checksum{7})};
  const vlog::FragmentationMap diff{{3, {1, 2, 3}}, {9, {4, 5, 6}}};
  // Four edits follow, each raising the id by one, which makes the persisted version 44.
  Version v(40, TreeType::Blob);
  v = v.with_new_l0_run({tables[3]});
  const uint64_t down[] = {4};
  v = v.with_moved(down, 3);
  v = v.with_new_l0_run({tables[0]}, blobs, &diff);
  v = v.with_new_l0_run({tables[1], tables[2]});
  // Table 1 (a..c) overlaps the newer table 2 (b..d) and stays in a run behind it, which gives
  // level 0 two runs to store.
  ASSERT_EQ(shape_of(v), (Shape{{{2, 3}, {1}}, {}, {}, {{4}}, {}, {}, {}}));
  ASSERT_TRUE(v.persist(f.fs, kTree).ok());

  CaptureLog log;
  auto r = Version::recover(f.fs, kTree);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(r->id, 44u);
  EXPECT_EQ(r->tree_type, TreeType::Blob);
  // The expected tables take their checksums from the open tables; only table 1 has a sequence
  // number other than 0.
  const RecoveredTable t1{1, tables[0].checksum(), 5}, t2{2, tables[1].checksum(), 0},
      t3{3, tables[2].checksum(), 0}, t4{4, tables[3].checksum(), 0};
  using L = std::vector<std::vector<RecoveredTable>>;
  EXPECT_EQ(r->levels, (std::vector<L>{{{t2, t3}, {t1}}, {}, {}, {{t4}}, {}, {}, {}}));
  // The blob files were added as 9, 3 and come back in ascending id order.
  EXPECT_EQ(r->blob_files, (std::vector<RecoveredBlobFile>{{3, Checksum{7}}, {9, Checksum{base::make_u128(1, 2)}}}));
  EXPECT_EQ(r->gc_stats, diff);
  EXPECT_EQ(log.events(), (std::vector<std::string>{
                              "INFO tavek_tree::version::recovery Recovering current manifest at /tree/v44"}));

  // Recovery yields ids and checksums but opens no tables. recover_levels joins them with the
  // opened tables and blob files.
  auto back = recover_levels(*r, tables, blobs);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(shape_of(*back), shape_of(v));
  EXPECT_EQ(back->id(), 44u);
}

TEST(VersionFile, PersistReplacesAndLogs) {
  TreeFolder f;
  // A leftover file of the same name is replaced.
  write_sections(f.fs, kTree / "v3", {{"junk", base::Bytes(5000, 1)}});
  CaptureLog log;
  ASSERT_TRUE(Version(3, TreeType::Standard).persist(f.fs, kTree).ok());
  // The leftover held over 5000 bytes, so any remainder of it would make the file longer than a
  // fresh one.
  EXPECT_EQ(file(f.fs, kTree / "v3").size(), 307u);
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"TRACE tavek_tree::version::persist Persisting version 3 in /tree"}));
}

// "current" must be whole and agree with the version file it names: otherwise an older version
// file could be taken for the current one. Each damage is refused after an ERROR naming the
// folder, and nothing in it changes.
TEST(VersionFile, DamagedCurrentIsRefused) {
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> damage;
    std::string what;
  };
  // The current id is 7, so flipping bit 0 names version 6, which exists, and flipping bit 2 names
  // version 3, which doesn't. Byte 8 is the first of the checksum and byte 24 the closing zero.
  // The id of version 6 is the case that matters most: that file is whole, and only the checksum
  // shows that it isn't the one meant.
  const Case cases[] = {
      {"checksum flipped", [](base::Bytes& c) { c[8] ^= 1; }, "it names version #7, whose file does not match its checksum"},
      {"id of the older version", [](base::Bytes& c) { c[0] ^= 1; },
       "it names version #6, whose file does not match its checksum"},
      {"id of no version", [](base::Bytes& c) { c[0] ^= 4; }, "it names version #3, whose file is missing"},
      {"last byte", [](base::Bytes& c) { c[24] = 9; }, "its last byte is 9, not 0"},
      {"truncated", [](base::Bytes& c) { c.resize(24); }, "it holds 24 bytes, not 25"},
      {"emptied", [](base::Bytes& c) { c.clear(); }, "it holds 0 bytes, not 25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFolder f;
    // Version 6 lists a table; version 7, the current one, lists none.
    ASSERT_TRUE(Version(5, TreeType::Standard).with_new_l0_run({f.table(1, "a", "z")}).persist(f.fs, kTree).ok());
    // Kept to show afterwards that a refused recovery leaves the older version file as it was.
    const base::Bytes v6 = file(f.fs, kTree / "v6");
    ASSERT_TRUE(Version(7, TreeType::Standard).persist(f.fs, kTree).ok());
    base::Bytes current = file(f.fs, kTree / "current");
    // The damage is done on a copy in memory and written back, so the same bytes can be compared
    // after the recovery.
    c.damage(current);
    {
      auto out = f.fs.open(kTree / "current", base::fs::OpenMode::CreateTruncate).value();
      ASSERT_TRUE(out->write(current).ok());
    }
    CaptureLog log;
    auto r = Version::recover(f.fs, kTree);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), "Unrecoverable");
    EXPECT_EQ(log.events(), std::vector<std::string>{"ERROR tavek_tree::version::recovery current version pointer of "
                                                     "/tree is damaged: " + c.what});
    EXPECT_EQ(file(f.fs, kTree / "current"), current);
    EXPECT_EQ(file(f.fs, kTree / "v6"), v6);
  }
  // Bytes after the 25th are never read.
  TreeFolder f;
  ASSERT_TRUE(Version(7, TreeType::Standard).persist(f.fs, kTree).ok());
  base::Bytes current = file(f.fs, kTree / "current");
  // The first 25 bytes keep their values, and the added ones are non-zero, so reading them as part
  // of the pointer would be noticed.
  current.resize(4096, 0xff);
  {
    auto out = f.fs.open(kTree / "current", base::fs::OpenMode::CreateTruncate).value();
    ASSERT_TRUE(out->write(current).ok());
  }
  auto r = Version::recover(f.fs, kTree);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(r->id, 7u);
}

TEST(VersionFile, RecoveryOfTheValidSections) {
  TreeFolder f;
  write_sections(f.fs, kTree / "v5", valid_sections());
  // Comes after the archive, whose checksum it stores.
  write_current(f.fs, 5);
  auto r = Version::recover(f.fs, kTree);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  using L = std::vector<std::vector<RecoveredTable>>;
  EXPECT_EQ(r->levels, (std::vector<L>{{{{1, Checksum{2}, 3}}}, {}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(r->blob_files, (std::vector<RecoveredBlobFile>{{4, Checksum{5}}}));
  EXPECT_EQ(r->gc_stats, (vlog::FragmentationMap{{4, {1, 2, 3}}}));
  EXPECT_EQ(r->tree_type, TreeType::Blob);
  auto toc = vxa::ArchiveReader::open(f.fs, kTree / "v5").value();
  // The manifest reader takes an opened table of contents and doesn't look at "current".
  auto m = read_manifest(f.fs, kTree / "v5", toc);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->format_version, 3);
  EXPECT_EQ(m->tree_type, TreeType::Blob);
  EXPECT_EQ(m->level_count, 7);
}

TEST(VersionFile, DamagedVersionFilesAreRefused) {
  const std::string eof = "Io(UnexpectedEof { path: \"/tree/v5\", message: \"failed to fill whole buffer\" })";
  auto missing = [](const char* name) {
    return missing_section(name, std::string(name) + " section not found in version #5 - maybe the file is corrupted?");
  };
  // Three kinds of refusal: a missing section or an impossible structure is logged and gives
  // Unrecoverable, an unknown type byte is named in the error, and data that ends too early is an
  // I/O error. The last two log no ERROR event.
  const EditCase cases[] = {
      missing("tables"),
      missing("blob_files"),
      missing("blob_gc_stats"),
      missing("tree_type"),
      {"table checksum type 1",
       [](Sections& s) {
         set_section(s, "tables", hex("07 01 01000000 0100000000000000 01 02000000000000000000000000000000"
                                      "0300000000000000 00 00 00 00 00 00"));
       },
       "InvalidTag((\"ChecksumType\", 1))", {}},
      {"blob file checksum type 2",
       [](Sections& s) { set_section(s, "blob_files", hex("01000000 0400000000000000 02" + std::string(32, '0'))); },
       "InvalidTag((\"ChecksumType\", 2))", {}},
      {"tree type 2", [](Sections& s) { set_section(s, "tree_type", {2}); }, "InvalidHeader(\"TreeType\")", {}},
      {"tree type section empty", [](Sections& s) { set_section(s, "tree_type", {}); }, eof, {}},
      {"six levels", [](Sections& s) { set_section(s, "tables", hex("06 00 00 00 00 00 00")); }, "Unrecoverable",
       {"ERROR tavek_tree::version::recovery tables section of version #5 is damaged: it holds 6 levels"}},
      {"eight levels", [](Sections& s) { set_section(s, "tables", hex("08 00 00 00 00 00 00 00 00")); },
       "Unrecoverable",
       {"ERROR tavek_tree::version::recovery tables section of version #5 is damaged: it holds 8 levels"}},
      {"an empty run", [](Sections& s) { set_section(s, "tables", hex("07 01 00000000 00 00 00 00 00 00")); },
       "Unrecoverable",
       {"ERROR tavek_tree::version::recovery tables section of version #5 is damaged: it holds an empty run"}},
      {"table count beyond the section",
       [](Sections& s) {
         // The count claims far more tables than the one that follows, so reading runs into the
         // end of the section. The wrong counts for runs, blob files and statistics must end the
         // same way.
         set_section(s, "tables", hex("07 01 ffffffff 0100000000000000 00 02000000000000000000000000000000"
                                      "0300000000000000"));
       },
       eof, {}},
      {"run count beyond the section", [](Sections& s) { set_section(s, "tables", hex("07 ff 01000000")); }, eof, {}},
      {"levels missing", [](Sections& s) { set_section(s, "tables", hex("07 00 00")); }, eof, {}},
      {"blob file count beyond the section",
       [](Sections& s) { set_section(s, "blob_files", hex("ffffffff 0400000000000000")); }, eof, {}},
      {"statistics count beyond the section",
       [](Sections& s) { set_section(s, "blob_gc_stats", hex("ffffffff 0400000000000000")); }, eof, {}},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFolder f;
    write_edited(f.fs, c);
    // The pointer gets the checksum of the damaged file, so recovery passes that check and reaches
    // the damaged section. Without this, the cases would all stop at the pointer.
    write_current(f.fs, 5);
    CaptureLog log;
    auto r = Version::recover(f.fs, kTree);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), c.result);
    std::vector<std::string> got = log.events();
    // Recovery also logs an INFO line when it starts, which is the same for all cases and is
    // dropped here.
    std::erase_if(got, [](const std::string& e) { return e.rfind("ERROR", 0) != 0; });
    EXPECT_EQ(got, c.log);
  }
}

TEST(VersionFile, UnreadablePointerOrVersionFile) {
  struct Case {
    const char* name;
    std::function<void(FaultFileSystem&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"no current", [](FaultFileSystem&) {},
       "Io(Os { op: \"open\", path: \"/tree/current\", code: 2, message: \"No such file or directory\" })"},
      {"current unreadable",
       [](FaultFileSystem& fs) {
         write_current(fs, 5);
         // Set after the pointer is written, because write_current uses the file system itself. No
         // "v5" is needed, as the read of "current" fails first.
         fs.fail(FsOp::Read, EIO);
       },
       "Io(Os { op: \"pread\", path: \"/tree/current\", code: 5, message: \"Input/output error\" })"},
      {"not an archive",
       [](FaultFileSystem& fs) {
         {
           // The inner scope closes the file before write_current reads it for the checksum. That
           // checksum matches, so the refusal comes from the content not being an archive.
           auto out = fs.open(kTree / "v5", base::fs::OpenMode::CreateTruncate).value();
           ASSERT_TRUE(out->write(base::Bytes(64, 'x')).ok());
         }
         write_current(fs, 5);
       },
       "Unrecoverable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFolder f;
    c.setup(f.fs);
    auto r = Version::recover(f.fs, kTree);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), c.error);
  }
}

TEST(ReadManifest, FormatSections) {
  // Results: "3 Standard 7" (format version, tree type, level count) or the error's debug form.
  auto missing = [](const char* name) {
    return missing_section(name, std::string(name) + " section should exist in manifest");
  };
  // Format versions 1 to 3 are accepted, 0 and 4 are not. The filter hash section is compared as a
  // whole, so an extra or a missing byte is refused like a wrong one, while an empty level count
  // is a failed read. An unknown tree type gives InvalidTag here, whereas the full recovery above
  // reports InvalidHeader for the same byte.
  const EditCase cases[] = {
      {"valid", [](Sections&) {}, "3 Blob 7", {}},
      {"format version 2", [](Sections& s) { set_section(s, "format_version", {2}); }, "2 Blob 7", {}},
      {"format version 1", [](Sections& s) { set_section(s, "format_version", {1}); }, "1 Blob 7", {}},
      {"format version 0", [](Sections& s) { set_section(s, "format_version", {0}); }, "InvalidVersion(0)", {}},
      {"format version 4", [](Sections& s) { set_section(s, "format_version", {4}); }, "InvalidVersion(4)", {}},
      {"tree type 2", [](Sections& s) { set_section(s, "tree_type", {2}); }, "InvalidTag((\"TreeType\", 2))", {}},
      {"level count 6", [](Sections& s) { set_section(s, "level_count", {6}); }, "Unrecoverable",
       {"ERROR tavek_tree::version::recovery level count should be 7"}},
      {"filter hash 0 0", [](Sections& s) { set_section(s, "filter_hash_type", {0, 0}); }, "Unrecoverable",
       {"ERROR tavek_tree::version::recovery filter_hash_type should be XXH3"}},
      {"filter hash 1", [](Sections& s) { set_section(s, "filter_hash_type", {1}); }, "Unrecoverable",
       {"ERROR tavek_tree::version::recovery filter_hash_type should be XXH3"}},
      {"filter hash empty", [](Sections& s) { set_section(s, "filter_hash_type", {}); }, "Unrecoverable",
       {"ERROR tavek_tree::version::recovery filter_hash_type should be XXH3"}},
      {"level count empty", [](Sections& s) { set_section(s, "level_count", {}); },
       "Io(UnexpectedEof { path: \"/tree/v5\", message: \"failed to fill whole buffer\" })", {}},
      missing("format_version"),
      missing("tree_type"),
      missing("level_count"),
      missing("filter_hash_type"),
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TreeFolder f;
    write_edited(f.fs, c);
    // Opened before the capture starts, so the log holds just what read_manifest reports.
    auto toc = vxa::ArchiveReader::open(f.fs, kTree / "v5").value();
    CaptureLog log;
    auto m = read_manifest(f.fs, kTree / "v5", toc);
    const std::string got = m.ok() ? std::to_string(m->format_version) + " " + std::string(debug_name(m->tree_type)) +
                                         " " + std::to_string(m->level_count)
                                   : m.error().debug();
    EXPECT_EQ(got, c.result);
    // The list is compared unfiltered, so a successful read must log nothing under the version
    // targets.
    EXPECT_EQ(log.events(), c.log);
  }
}

TEST(VersionFile, MoreThan255RunsAreRefused) {
  TreeFolder f;
  // Gives the folder a first pointer to compare with at the end of the test.
  ASSERT_TRUE(Version(0, TreeType::Standard).persist(f.fs, kTree).ok());
  const base::Bytes current = file(f.fs, kTree / "current");
  // Tables that all overlap stack one run each.
  Version v(0, TreeType::Standard);
  // Each new table overlaps all earlier ones and goes in front, so after 255 rounds level 0 has
  // 255 runs and the newest table, 255, comes first.
  for (uint64_t id = 1; id <= 255; ++id) v = v.with_new_l0_run({f.table(id, "a", "z")});
  ASSERT_EQ(v.level(0).run_count(), 255u);
  ASSERT_TRUE(v.persist(f.fs, kTree).ok());
  auto r = Version::recover(f.fs, kTree);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->levels[0].size(), 255u);
  EXPECT_EQ(r->levels[0][0][0].id, 255u);

  const base::Bytes current255 = file(f.fs, kTree / "current");
  // One run more than the single byte of the run count can express.
  v = v.with_new_l0_run({f.table(256, "a", "z")});
  ASSERT_EQ(v.level(0).run_count(), 256u);
  auto w = v.persist(f.fs, kTree);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().debug(),
            "Io(InvalidInput { op: \"persist\", path: \"/tree/v256\", message: \"level 0 holds 256 runs, more than a "
            "version file can store\" })");
  // The limit is checked before anything is created, so neither a version file nor a changed
  // pointer is left.
  EXPECT_FALSE(f.fs.exists(kTree / "v256"));
  EXPECT_EQ(file(f.fs, kTree / "current"), current255);
  // Shows that the persist with 255 runs did move the pointer, so the equality above compares with
  // a state that really was written.
  EXPECT_NE(current255, current);
}

TEST(VersionFile, FailedPersistKeepsAConsistentPointer) {
  struct Case {
    FsOp op;
    // How many calls of this kind succeed before one fails, so 1 hits the second call.
    uint64_t skip;
    uint64_t current;  // the version "current" names afterwards
  };
  // Every call kind of a persist, at each of its occurrences.
  const Case cases[] = {
      {FsOp::SyncDir, 0, 0},  {FsOp::SyncDir, 1, 0}, {FsOp::Open, 0, 0},     {FsOp::Position, 0, 0},
      {FsOp::Write, 0, 0},    {FsOp::SyncAll, 0, 0}, {FsOp::SyncAll, 1, 0},  {FsOp::TempFile, 0, 0},
      {FsOp::Rename, 0, 0},
      // The pointer was replaced; only its durability is in doubt, and the error says so.
      {FsOp::SyncDir, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.op) << " " << c.skip);
    TreeFolder f;
    const Version v0(0, TreeType::Standard);
    ASSERT_TRUE(v0.persist(f.fs, kTree).ok());
    // The table file is written before the fault is set, so its own calls don't use up the skip
    // count.
    const Version v1 = v0.with_new_l0_run({f.table(1, "a")});
    f.fs.fail(c.op, EIO, c.skip);
    auto w = v1.persist(f.fs, kTree);
    // An error does not always mean that the old version is in force: when the third folder sync
    // fails, the rename has already happened and "current" names version 1.
    ASSERT_FALSE(w.ok());
    ASSERT_NE(w.error().get<LsmTreeError::Io>(), nullptr);
    EXPECT_EQ(w.error().get<LsmTreeError::Io>()->error.code(), EIO);
    // Recovery must run without faults, since it is the check and not the step under test.
    f.fs.clear_faults();
    auto r = Version::recover(f.fs, kTree);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->id, c.current);
    // No temporary file of the pointer's rewrite is left behind.
    const auto names = f.fs.list_dir(kTree).value();
    for (const auto& e : names) EXPECT_NE(e.name.rfind(".tmp", 0), 0u) << e.name;
  }
}

}  // namespace version_version_file_test
}  // namespace tavek::tree::version
