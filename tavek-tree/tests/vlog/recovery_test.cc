/*
 * Exercises recovery of a blob folder against the blob files a version lists, on an in-process
 * file system that can be told to fail. Each test fills a folder, runs recover_blob_files, and
 * checks the reopened files, the orphaned paths, the error or the logged events. Listed files are
 * reopened, unlisted ones with numeric names are only reported, and other names either are passed
 * over or make the whole recovery fail. Unusable content gives Unrecoverable, while failing file
 * operations keep their own I/O error.
 */
#include "tavek/tree/vlog/recovery.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/buffered_writer.h"
#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/vlog/blob_file_reader.h"
#include "tavek/tree/vlog/testing/blob_fixture.h"
#include "vxa/reader.h"
#include "vxa/trailer.h"
#include "vxa/writer.h"

namespace tavek::tree::vlog {
namespace vlog_recovery_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;

// Events are filtered by this target, so that exact comparisons are not disturbed by events logged
// under other targets.
constexpr const char* kTarget = "tavek_tree::vlog";

// A fresh file system with an empty /blobs. Entries returned by blob() carry the real checksum of
// the written file, so they can be passed to recover() as a version's list.
struct Folder {
  FaultFileSystem fs;
  Folder() { EXPECT_TRUE(fs.create_dir("/blobs").ok()); }
  // Writes blob file `id` holding one record ("key<id>" -> "value<id>"); its version entry.
  BlobFileEntry blob(uint64_t id) {
    auto done = testing::write_blob_file(fs, fmt::format("/blobs/{}", id), id,
                                         {{fmt::format("key{}", id), 1, fmt::format("value{}", id)}});
    return {id, done.checksum};
  }
  // A failed ASSERT here leaves only this method; the calling test goes on.
  void put(const std::string& path, std::string_view content) {
    ASSERT_TRUE(fs.open(path, base::fs::OpenMode::CreateNew).value()->write(base::as_bytes(content)).ok());
  }
  // Tree id 3 is fixed here, and tests that look into the descriptor table must use the same id.
  // Without a table, the recovered files keep their own handles.
  TreeResult<RecoveredBlobFiles> recover(std::vector<BlobFileEntry> entries,
                                         std::shared_ptr<cache::DescriptorTable> dt = nullptr) {
    return recover_blob_files(fs, "/blobs", entries, 3, std::move(dt));
  }
};

std::vector<uint64_t> ids(const RecoveredBlobFiles& r) {
  std::vector<uint64_t> out;
  for (const auto& f : r.reopened) out.push_back(f.id());
  return out;
}

TEST(RecoverBlobFiles, ReopensListedFilesAndPassesForeignNamesOver) {
  Folder f;
  const BlobFileEntry seven = f.blob(7);
  f.put("/blobs/.DS_Store", "x");
  // The name ends in a valid id, yet must not count as blob file 7 or as an orphan.
  f.put("/blobs/._7", "x");
  CaptureEvents events;
  auto r = f.recover({seven});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(ids(*r), std::vector<uint64_t>{7});
  EXPECT_TRUE(r->orphaned.empty());
  const BlobFile& file = r->reopened[0];
  EXPECT_EQ(file.path(), "/blobs/7");
  EXPECT_EQ(file.tree_id(), 3u);
  EXPECT_EQ(file.checksum(), seven.checksum);
  EXPECT_EQ(file.meta().item_count, 1u);
  EXPECT_EQ(file.meta().key_min, "key7");
  EXPECT_FALSE(file.is_deleted());
  // The progress index counts every listed entry: "7" comes after ".DS_Store" and "._7".
  EXPECT_EQ(events.of(kTarget), (std::vector<std::string>{"DEBUG Recovering 1 blob files from \"/blobs\"",
                                                          "TRACE Recovering blob file #7 from /blobs/7",
                                                          "DEBUG Recovered 2/1 blob files",
                                                          "DEBUG Successfully recovered 1 blob files"}));
}

TEST(RecoverBlobFiles, ListedChecksumIsKeptNotRecomputed) {
  Folder f;
  BlobFileEntry e = f.blob(1);
  // The file's bytes stay as they were, so getting 12345 back shows that the listed value is
  // carried over without being compared with the contents.
  e.checksum = Checksum{12345};
  auto r = f.recover({e});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->reopened[0].checksum(), Checksum{12345});
}

TEST(RecoverBlobFiles, OrphansAreReportedAndNotOpened) {
  Folder f;
  const BlobFileEntry two = f.blob(2);
  f.blob(5);
  f.put("/blobs/9", "not a blob file at all");
  // Counted after the folder is filled, since writing the files opens them too. The one further
  // open expected below belongs to blob 2; neither orphan may add another.
  const uint64_t opens = f.fs.calls(FsOp::Open);
  auto r = f.recover({two});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(ids(*r), std::vector<uint64_t>{2});
  EXPECT_EQ(r->orphaned, (std::vector<base::fs::Path>{"/blobs/5", "/blobs/9"}));
  EXPECT_EQ(f.fs.calls(FsOp::Open), opens + 1);
}

TEST(RecoverBlobFiles, AccessThroughTheDescriptorTableOrItsOwnHandle) {
  Folder f;
  const BlobFileEntry one = f.blob(1);
  auto cache = cache::Cache::with_capacity_bytes(1 << 16);
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    auto dt = shared ? cache::DescriptorTable::create(4) : nullptr;
    // The table is passed as a copy of the shared pointer, so dt stays usable for the checks after
    // recovery.
    auto r = f.recover({one}, dt);
    ASSERT_TRUE(r.ok());
    const BlobFile& file = r->reopened[0];
    EXPECT_EQ(std::holds_alternative<std::shared_ptr<cache::DescriptorTable>>(file.access()), shared);
    if (shared) {
      EXPECT_FALSE(dt->access_for_blob_file(3, 1).has_value());  // filled on the first read
    }
    auto lookup = [&](uint64_t id) { return id == 1 ? &file : nullptr; };
    // The handle means blob file 1, offset 0, and 6 bytes, the length of "value1". The cache
    // outlives both rounds, so the second uses tree id 4 to keep it from being answered by what
    // the first round cached under 3; it has to read through the file's own handle.
    auto v = get_or_read_blob(*cache, shared ? 3 : 4, lookup, "/blobs", base::as_bytes(std::string_view("key1")),
                              {1, 0, 6});
    ASSERT_TRUE(v.ok() && v->has_value()) << (v.ok() ? "none" : v.error().to_string());
    EXPECT_EQ(**v, "value1");
    if (shared) {
      EXPECT_TRUE(dt->access_for_blob_file(3, 1).has_value());
    }
  }
}

// A missing folder is fine only while the version lists nothing: the same call gives an empty
// result for no entries and Unrecoverable for one.
TEST(RecoverBlobFiles, MissingFolder) {
  FaultFileSystem fs;
  auto none = recover_blob_files(fs, "/blobs", {}, 3, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->reopened.empty() && none->orphaned.empty());
  // A version that lists blob files: opening with none would lose them at the next version.
  const BlobFileEntry entry{7, Checksum{1}};
  CaptureEvents events;
  auto listed = recover_blob_files(fs, "/blobs", {&entry, 1}, 3, nullptr);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().debug(), "Unrecoverable");
  EXPECT_EQ(events.of(kTarget),
            std::vector<std::string>{"ERROR blob folder /blobs is missing, but the version lists 1 blob files"});
  // A probe that fails otherwise is an I/O error.
  fs.fail(FsOp::Metadata, EACCES);
  // The list is empty and the folder is still absent, so only the failed probe separates this from
  // the successful first call: not knowing whether the folder exists must not pass as its absence.
  auto denied = recover_blob_files(fs, "/blobs", {}, 3, nullptr);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().get<LsmTreeError::Io>()->error.code(), EACCES);
}

// Bad names and inner folders are refused even when the version lists nothing, so they are not
// treated as orphans. The numeric limit is exact: 18446744073709551616 is 2^64, one more than the
// largest id.
TEST(RecoverBlobFiles, RefusedFolders) {
  struct Case {
    const char* what;
    std::function<void(Folder&)> setup;
    std::vector<uint64_t> listed;
    // Empty accepts whatever error comes back; the case then checks only that recovery fails.
    std::string error;
    std::vector<std::string> errors;  // ERROR events, in order
  } cases[] = {
      {"name not a number", [](Folder& f) { f.put("/blobs/12abc", "x"); }, {}, "Unrecoverable",
       {"ERROR invalid table file name \"12abc\": ParseIntError { kind: InvalidDigit }"}},
      {"name above u64", [](Folder& f) { f.put("/blobs/18446744073709551616", "x"); }, {}, "Unrecoverable",
       {"ERROR invalid table file name \"18446744073709551616\": ParseIntError { kind: PosOverflow }"}},
      {"name not UTF-8", [](Folder& f) { f.put("/blobs/\xff\xfe", "x"); }, {}, "Unrecoverable",
       {"ERROR invalid table file name \xff\xfe"}},
      {"a folder inside", [](Folder& f) { ASSERT_TRUE(f.fs.create_dir("/blobs/4").ok()); }, {}, "Unrecoverable",
       {"ERROR unexpected folder in blob folder: /blobs/4"}},
      {"listed file absent", [](Folder& f) { f.blob(1); }, {1, 2}, "Unrecoverable", {}},
      {"listed file not an archive", [](Folder& f) { f.put("/blobs/6", std::string(100, 'z')); }, {6},
       "Unrecoverable", {}},
      {"listed file too short", [](Folder& f) { f.put("/blobs/6", "BLOB"); }, {6}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    c.setup(f);
    std::vector<BlobFileEntry> entries;
    // A zero checksum will do, because recovery does not compare it with the file.
    for (uint64_t id : c.listed) entries.push_back({id, Checksum{0}});
    CaptureEvents events;
    auto r = f.recover(entries);
    ASSERT_FALSE(r.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().debug(), c.error);
    }
    std::vector<std::string> errors;
    // Progress events at lower levels are left out; a case with an empty list thus demands that
    // recovery fails without logging an ERROR.
    for (const auto& e : events.of(kTarget))
      if (e.starts_with("ERROR")) errors.push_back(e);
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(RecoverBlobFiles, ArchiveWithoutMetaSection) {
  Folder f;
  {
    // The enclosing block releases the archive writer and its file before recovery opens the path.
    // Only a "data" section is written, so the archive itself is well formed and the failure comes
    // from the absent section.
    auto file = f.fs.open("/blobs/8", base::fs::OpenMode::CreateNew).value();
    auto w = base::fs::BufferedWriter::create(std::move(file)).value();
    vxa::ArchiveWriter archive(w);
    ASSERT_TRUE(archive.start("data").ok());
    ASSERT_TRUE(archive.write(testing::record_bytes("k", 1, base::as_bytes(std::string_view("v")), 1)).ok());
    ASSERT_TRUE(archive.finish().ok());
  }
  CaptureEvents events;
  auto r = f.recover({{8, Checksum{0}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), "Unrecoverable");
  // Only the last event is compared, as progress events come before it.
  EXPECT_EQ(events.of(kTarget).back(),
            "ERROR meta section in blob file #8 is missing - maybe the file is corrupted?");
}

TEST(RecoverBlobFiles, MetaSectionBeyondTheFile) {
  // A ToC entry whose length runs past the end: refused before anything is allocated.
  Folder f;
  const BlobFileEntry e = f.blob(3);
  base::Bytes file = base::fs::read_file(f.fs, "/blobs/3").value();
  auto toc = vxa::ArchiveReader::open(f.fs, "/blobs/3").value();
  // Must hold before entries[1] is edited; a blob file has two sections, and the second is the one
  // to be stretched.
  ASSERT_EQ(toc.entries.size(), 2u);
  // 2^40 bytes is far more than the file holds, whatever follows the section's start.
  toc.entries[1].len = uint64_t(1) << 40;
  // Rewrite the file's tail with the edited ToC.
  file.resize(toc.entries[1].pos);
  ASSERT_TRUE(f.fs.remove_file("/blobs/3").ok());
  {
    auto out = f.fs.open("/blobs/3", base::fs::OpenMode::CreateNew).value();
    auto w = base::fs::BufferedWriter::create(std::move(out)).value();
    ASSERT_TRUE(w.write(file).ok());
    const uint64_t toc_offset = w.position();
    // Writing the edited ToC yields a new checksum for the trailer, so the ToC is accepted and the
    // refusal comes from the section's length.
    const Checksum sum = vxa::ArchiveToc::write(w, toc.entries).value();
    ASSERT_TRUE(w.flush().ok());
    // The ToC's length is the distance from toc_offset to the current position, so it has to be
    // taken before the trailer adds its own bytes.
    ASSERT_TRUE(vxa::ArchiveTrailer::write(w, sum, toc_offset, w.position() - toc_offset).ok());
    ASSERT_TRUE(w.flush().ok());
  }
  auto r = f.recover({e});
  ASSERT_FALSE(r.ok());
  const auto* io = r.error().get<LsmTreeError::Io>();
  ASSERT_NE(io, nullptr) << r.error().to_string();
  EXPECT_EQ(io->error.message(), "failed to fill whole buffer");
}

TEST(RecoverBlobFiles, IoFailures) {
  for (FsOp op : {FsOp::ListDir, FsOp::Open, FsOp::Read}) {
    SCOPED_TRACE(int(op));
    Folder f;
    const BlobFileEntry e = f.blob(1);
    // Set only after the blob is written, as writing uses the same file system. A new Folder per
    // round keeps one failure from reaching the next.
    f.fs.fail(op, EIO);
    auto r = f.recover({e});
    ASSERT_FALSE(r.ok());
    const auto* io = r.error().get<LsmTreeError::Io>();
    ASSERT_NE(io, nullptr) << r.error().to_string();
    EXPECT_EQ(io->error.code(), EIO);
  }
}

TEST(RecoverBlobFiles, ProgressEveryHundredFilesOf150) {
  Folder f;
  std::vector<BlobFileEntry> entries;
  for (uint64_t id = 0; id < 150; ++id) entries.push_back(f.blob(id));
  CaptureEvents events;
  auto r = f.recover(entries);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->reopened.size(), 150u);
  std::vector<std::string> progress;
  // The match is case-sensitive: the closing "Successfully recovered" and the "Recovering" lines
  // do not count as progress.
  for (const auto& e : events.of(kTarget))
    if (e.find("Recovered ") != std::string::npos) progress.push_back(e);
  // Listing indexes 0 and 100 (names sort as text: "0", "1", "10", "100", ...).
  EXPECT_EQ(progress,
            (std::vector<std::string>{"DEBUG Recovered 0/150 blob files", "DEBUG Recovered 100/150 blob files"}));
}

// The step grows with the number of files. With 20 files each one is reported; 21 files report
// indexes 0, 10 and 20, giving 3 events; 100 files report 0 to 90 in tens, giving 10.
TEST(RecoverBlobFiles, ProgressIntervals) {
  struct Case {
    uint64_t files;
    size_t progress_events;
  } cases[] = {{20, 20}, {21, 3}, {100, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    Folder f;
    std::vector<BlobFileEntry> entries;
    for (uint64_t id = 0; id < c.files; ++id) entries.push_back(f.blob(id));
    CaptureEvents events;
    ASSERT_TRUE(f.recover(entries).ok());
    size_t n = 0;
    for (const auto& e : events.of(kTarget))
      if (e.starts_with("DEBUG Recovered ")) ++n;
    EXPECT_EQ(n, c.progress_events);
  }
}

}  // namespace vlog_recovery_test
}  // namespace tavek::tree::vlog
