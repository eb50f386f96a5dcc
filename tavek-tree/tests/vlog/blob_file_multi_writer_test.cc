/*
 * Exercises the writer that spreads one tree's values over several blob files, on a file system
 * that can inject faults. Records go in through write or write_stored. Once one brings the current
 * file to the target size, the next file is opened, and the finished one then gets a read handle.
 * finish is called on the moved writer and hands back the finished files, removing a last file
 * that stayed empty. A shared fixture supplies the file system, the id counter and the descriptor
 * table, so the tests can predict ids, offsets and log texts.
 */
#include "tavek/tree/vlog/blob_file_multi_writer.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/vlog/blob_file_reader.h"
#include "tavek/tree/vlog/blob_file_scanner.h"
#include "tavek/tree/vlog/testing/blob_fixture.h"

namespace tavek::tree::vlog {
namespace vlog_blob_file_multi_writer_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;

// events.of filters on this exact target, so the tests below see the writer's log lines only while
// it logs under the same name.
constexpr const char* kTarget = "tavek_tree::vlog::blob_file::multi_writer";

// ids starts at 10, so the first writer's first file is /blobs/10. Reading the counter back shows
// how many ids were drawn.
struct Folder {
  FaultFileSystem fs;
  SequenceNumberCounter ids{10};
  std::shared_ptr<cache::DescriptorTable> dt = cache::DescriptorTable::create(16);
  Folder() {
    EXPECT_TRUE(fs.create_dir("/blobs").ok());
    // Makes the folder's own name durable before any power cut. It also counts as one SyncDir
    // call, which a test below relies on.
    EXPECT_TRUE(fs.sync_dir("/").ok());
  }
  // Without the table the writer gets a null pointer, and its finished files then carry their own
  // open handles.
  BlobFileMultiWriter writer(BlobWriterOptions o = {}, bool with_table = true) {
    return BlobFileMultiWriter::create(fs, ids, "/blobs", 3, with_table ? dt : nullptr, o).value();
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    const auto listing = fs.list_dir("/blobs").value();
    for (const auto& e : listing) out.push_back(e.name);
    return out;
  }
};

base::ByteView b(std::string_view s) { return base::as_bytes(s); }

TEST(BlobFileMultiWriter, RotatesOnceAFileReachesTheTarget) {
  Folder f;
  BlobWriterOptions o;
  o.target_size = 100;
  auto w = f.writer(o);
  // Records of 60 bytes: 38 of header, a 2-byte key and a 20-byte value.
  const std::string value(20, 'v');
  std::vector<ValueHandle> handles;
  for (int i = 0; i < 5; ++i) {
    auto h = w.write(b("k" + std::to_string(i)), uint64_t(i), b(value));
    ASSERT_TRUE(h.ok());
    handles.push_back(*h);
  }
  // The first file holds two records (120 bytes); each handle names the file it went into,
  // never the one a rotation started.
  const std::vector<ValueHandle> want = {{10, 0, 20}, {10, 60, 20}, {11, 0, 20}, {11, 60, 20}, {12, 0, 20}};
  EXPECT_EQ(handles, want);
  // The fifth record leaves file 12 at 60 bytes, below the target, so finish closes it without a
  // rotation and the counter stays at 13.
  EXPECT_EQ(w.current().blob_file_id(), 12u);
  auto files = std::move(w).finish();
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 3u);
  const uint64_t items[] = {2, 2, 1};
  for (size_t i = 0; i < 3; ++i) {
    const BlobFile& file = (*files)[i];
    EXPECT_EQ(file.id(), 10 + i);
    EXPECT_EQ(file.tree_id(), 3u);
    EXPECT_EQ(file.path(), "/blobs/" + std::to_string(10 + i));
    EXPECT_EQ(file.meta().item_count, items[i]);
    EXPECT_EQ(file.checksum(), Checksum::of(base::fs::read_file(f.fs, file.path()).value()));
    EXPECT_FALSE(file.is_deleted());
  }
  EXPECT_EQ(f.files(), (std::vector<std::string>{"10", "11", "12"}));
  EXPECT_EQ(f.ids.get(), 13u);

  // Every record reads back through the descriptor table, which already holds the files.
  auto cache = cache::Cache::with_capacity_bytes(1 << 20);
  auto lookup = [&](uint64_t id) -> const BlobFile* {
    for (const auto& file : *files)
      if (file.id() == id) return &file;
    return nullptr;
  };
  // Finishing a file opened it for reading and put the handle in the table, which has room for 16.
  // Reading five records from three files must therefore leave this count alone.
  const uint64_t opens = f.fs.calls(FsOp::Open);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(f.dt->access_for_blob_file(3, handles[size_t(i)].blob_file_id).has_value());
    auto v = get_or_read_blob(*cache, 3, lookup, "/blobs", b("k" + std::to_string(i)), handles[size_t(i)]);
    ASSERT_TRUE(v.ok() && v->has_value());
    EXPECT_EQ(**v, value);
  }
  EXPECT_EQ(f.fs.calls(FsOp::Open), opens);
}

TEST(BlobFileMultiWriter, NoWriteRemovesItsOnlyFile) {
  Folder f;
  auto w = f.writer();
  EXPECT_EQ(f.files(), std::vector<std::string>{"10"});
  // Capturing starts after the writer exists, so the list holds just what finish reports.
  CaptureEvents events;
  auto files = std::move(w).finish();
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
  EXPECT_TRUE(f.files().empty());
  EXPECT_EQ(f.ids.get(), 11u);  // an id was drawn all the same
  EXPECT_EQ(events.of(kTarget), std::vector<std::string>{
                                    "DEBUG Blob file writer at /blobs/10 has written no data, deleting empty blob file"});
  EXPECT_EQ(f.fs.calls(FsOp::SyncDir), 1u);  // the fixture's own: nothing to make durable
}

TEST(BlobFileMultiWriter, AFailedRemovalOfTheEmptyFileOnlyWarns) {
  Folder f;
  auto w = f.writer();
  // Armed once the file exists, so it hits the cleanup in finish. A stray empty file is no reason
  // to fail the call, as no record is lost with it.
  f.fs.fail(FsOp::RemoveFile, EACCES);
  CaptureEvents events;
  auto files = std::move(w).finish();
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
  EXPECT_EQ(f.files(), std::vector<std::string>{"10"});
  const auto got = events.of(kTarget);
  ASSERT_EQ(got.size(), 2u);
  // The first event is the DEBUG line announcing the deletion. rfind at position 0 is a prefix
  // test, since the text after the colon comes from the system error.
  EXPECT_EQ(got[1].rfind("WARN Could not delete empty blob file at /blobs/10: ", 0), 0u) << got[1];
}

TEST(BlobFileMultiWriter, EventsOfAWrite) {
  Folder f;
  BlobWriterOptions o;
  o.target_size = 50;
  auto w = f.writer(o);
  CaptureEvents events;
  ASSERT_TRUE(w.write(b("key"), 1, b(std::string(30, 'x'))).ok());  // 71 bytes: rotates
  ASSERT_TRUE(std::move(w).finish().ok());
  // The 30 userdata bytes are the value alone, without the 41 bytes of header and key. File 11
  // exists because the rotation opens the next file at once, before any record needs it.
  EXPECT_EQ(events.of(kTarget),
            (std::vector<std::string>{"DEBUG Rotating blob file writer", "DEBUG Created blob file #10 (1 items, 30 userdata bytes)",
                                      "DEBUG Blob file writer at /blobs/11 has written no data, deleting empty blob file"}));
}

TEST(BlobFileMultiWriter, CompressionAndPassthroughApplyToEveryFile) {
  Folder f;
  BlobWriterOptions o;
  o.target_size = 1;  // a file per record
  o.mode.compression = CompressionType::Lz4;
  const std::string value(400, 'c');
  std::vector<ValueHandle> handles;
  {
    auto w = f.writer(o, false);
    for (int i = 0; i < 2; ++i) handles.push_back(w.write(b("a" + std::to_string(i)), 1, b(value)).value());
    auto files = std::move(w).finish().value();
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) {
      EXPECT_EQ(file.meta().compression, CompressionType::Lz4);
      EXPECT_LT(file.meta().file_size, 400u);
      // With no descriptor table given, the file holds its own read handle.
      EXPECT_TRUE(std::holds_alternative<std::shared_ptr<base::fs::File>>(file.access()));
    }
  }
  // Relocation: stored values copied as the scanner hands them over.
  o.mode.passthrough = true;
  auto w = f.writer(o);
  for (int i = 0; i < 2; ++i) {
    auto scan = BlobFileScanner::create(f.fs, "/blobs/" + std::to_string(10 + i), 10 + uint64_t(i)).value();
    auto e = scan.next().value().value();
    // The stored bytes are already LZ4 data, so the uncompressed length has to be passed along
    // with them. An unchanged on_disk_size shows they were not compressed a second time.
    auto h = w.write_stored(e.key.view(), e.seqno, e.stored_value.view(), e.value_length);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->on_disk_size, handles[size_t(i)].on_disk_size);
  }
  auto moved = std::move(w).finish().value();
  ASSERT_EQ(moved.size(), 2u);
  auto file = f.fs.open(moved[1].path(), base::fs::OpenMode::Read).value();
  EXPECT_EQ(BlobFileReader::get(*file, CompressionType::Lz4, b("a1"), {13, 0, handles[1].on_disk_size}).value(), value);
}

TEST(BlobFileMultiWriter, FinishedFilesSurviveAPowerCut) {
  Folder f;
  BlobWriterOptions o;
  o.target_size = 100;
  auto w = f.writer(o);
  // Each record takes 38 + 2 + 70 = 110 bytes, so each one fills a file by itself.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.write(b("k" + std::to_string(i)), 1, b(std::string(70, 'v'))).ok());
  auto files = std::move(w).finish().value();
  ASSERT_EQ(files.size(), 3u);
  std::vector<base::Bytes> contents;
  for (const auto& file : files) contents.push_back(base::fs::read_file(f.fs, file.path()).value());
  // Bytes and names that were never synced would be lost here, so this covers both the file syncs
  // and the folder sync.
  f.fs.power_cut();
  EXPECT_EQ(f.files(), (std::vector<std::string>{"10", "11", "12"}));
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(base::fs::read_file(f.fs, files[i].path()).value(), contents[i]);
}

TEST(BlobFileMultiWriter, Failures) {
  {
    Folder f;
    f.fs.fail(FsOp::Open, EMFILE);
    auto w = BlobFileMultiWriter::create(f.fs, f.ids, "/blobs", 3, nullptr);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().get<LsmTreeError::Io>()->error.code(), EMFILE);
  }
  {
    // The next file cannot be created: the current one stays current.
    Folder f;
    BlobWriterOptions o;
    o.target_size = 10;
    auto w = f.writer(o);
    f.fs.fail(FsOp::Open, EMFILE);
    // The record takes 40 bytes and triggers a rotation. The write reports the failed rotation
    // even though the record itself is already counted in file 10.
    auto h = w.write(b("a"), 1, b("v"));
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(w.current().blob_file_id(), 10u);
    EXPECT_EQ(w.current().item_count(), 1u);
  }
  {
    // The folder sync fails: an error, and the files stay for recovery to remove.
    Folder f;
    auto w = f.writer();
    ASSERT_TRUE(w.write(b("a"), 1, b("v")).ok());
    // Finished files whose names may not be durable must not be returned as a success.
    f.fs.fail(FsOp::SyncDir, EIO);
    auto files = std::move(w).finish();
    ASSERT_FALSE(files.ok());
    EXPECT_EQ(files.error().get<LsmTreeError::Io>()->error.code(), EIO);
    EXPECT_EQ(f.files(), std::vector<std::string>{"10"});
  }
  {
    // A finished file that cannot be opened for reading.
    Folder f;
    BlobWriterOptions o;
    o.target_size = 10;
    auto w = f.writer(o);
    f.fs.fail(FsOp::Open, EMFILE, 1);  // the new file opens; the finished one's read handle fails
    auto h = w.write(b("a"), 1, b("v"));
    ASSERT_FALSE(h.ok());
    // The next file is installed before the finished one is reopened, so this failure leaves the
    // writer on file 11, unlike the failed creation above.
    EXPECT_EQ(w.current().blob_file_id(), 11u);
  }
}

}  // namespace vlog_blob_file_multi_writer_test
}  // namespace tavek::tree::vlog
