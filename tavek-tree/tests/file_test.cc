/*
 * Exercises exact reads, atomic replacement and retried file operations, mostly on
 * FaultFileSystem, which injects errors, counts calls and records sleeps. A typical test creates
 * its file with put, arms a fault, makes the call and compares the error, the content and the
 * counters. Faults are armed after put, because put opens, writes and syncs through the same file
 * system and would hit them itself.
 */
#include "tavek/tree/file.h"

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/stop_testing.h"
#include "base/testing/temp_dir.h"

namespace tavek::tree {
namespace file_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using base::fs::OpenMode;

// A failed read comes back as the error's text in angle brackets, so a comparison with the
// expected content fails and shows the cause.
std::string content(base::fs::FileSystem& fs, const base::fs::Path& p) {
  auto r = base::fs::read_file(fs, p);
  return r.ok() ? std::string(r->begin(), r->end()) : "<" + r.error().to_string() + ">";
}

// Syncs the file but not its folder; a test that cuts the power has to call sync_dir itself. A
// failed ASSERT here leaves put, not the calling test.
void put(base::fs::FileSystem& fs, const base::fs::Path& p, std::string_view text) {
  auto f = fs.open(p, OpenMode::CreateTruncate).value();
  ASSERT_TRUE(f->write(base::as_bytes(text)).ok());
  ASSERT_TRUE(f->sync_all().ok());
}

TEST(ReadExactAt, LoopsOverShortReads) {
  FaultFileSystem fs;
  put(fs, "/f", "0123456789abcdefghijklmnopqrstuvwxyz");
  fs.set_short_reads(true);  // every read hands out about half
  auto f = fs.open("/f", OpenMode::Read).value();
  auto s = read_exact_at(*f, 4, 30);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(*s, "456789abcdefghijklmnopqrstuvwx");
  // With about half handed out per read, 30 bytes arrive as roughly 15, then 7, and still need
  // more calls.
  EXPECT_GT(fs.calls(FsOp::Read), 2u);
  // Offset 36 is the file's length. Asking for zero bytes there is a success, not an end-of-file
  // error.
  auto empty = read_exact_at(*f, 36, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ReadExactAt, EndOfFileNamesTheTrueLength) {
  FaultFileSystem fs;
  put(fs, "/f", "0123456789");
  auto f = fs.open("/f", OpenMode::Read).value();
  struct Case {
    uint64_t offset;
    size_t len;
    const char* message;
  };
  // The number in parentheses is how many bytes were read before the end: from offset 5 of 10
  // bytes, 5 of the 10 wanted. At or past the end it is 0, and the length reported is still the
  // file's own.
  for (const Case& c : {Case{5, 10, "read_exact(5) at 5 did not read enough bytes 10; file has length 10"},
                        Case{10, 1, "read_exact(0) at 10 did not read enough bytes 1; file has length 10"},
                        Case{50, 4, "read_exact(0) at 50 did not read enough bytes 4; file has length 10"}}) {
    auto r = read_exact_at(*f, c.offset, c.len);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_unexpected_eof());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().path(), "/f");
  }
  fs.fail(FsOp::Read, EIO);
  auto failed = read_exact_at(*f, 0, 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), EIO);  // the read's own error
}

TEST(ReadSlice, ExactlyOrToTheEnd) {
  base::Bytes in(40);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i);
  base::fs::ByteReader r(in);
  auto a = read_slice(r, 30);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->view()[29], 29);
  EXPECT_EQ(r.position(), 30u);
  // Ten bytes are left and eleven are asked for. The failed read still consumes those ten, so a
  // caller cannot retry with a smaller length from the same place.
  auto b = read_slice(r, 11);  // one more than is left
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "failed to fill whole buffer");
  EXPECT_EQ(r.position(), 40u);  // the cursor stays at the end
  auto none = read_slice(r, 0);
  ASSERT_TRUE(none.ok());
  // A length of 4 GiB - 1 against a short input: an error, not an allocation.
  base::fs::ByteReader small(in);
  EXPECT_FALSE(read_slice(small, 0xffffffff).ok());
}

TEST(RewriteAtomic, ReplacesAndSurvivesAPowerCut) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/tree").ok());
  // The folder and the old file are made durable first, so that what the power cut puts to the
  // test is the replacement alone.
  ASSERT_TRUE(fs.sync_dir("/").ok());
  put(fs, "/tree/current", "old");
  ASSERT_TRUE(fs.sync_dir("/tree").ok());
  ASSERT_TRUE(rewrite_atomic(fs, "/tree/current", base::as_bytes("new pointer")).ok());
  EXPECT_EQ(content(fs, "/tree/current"), "new pointer");
  EXPECT_EQ(fs.list_dir("/tree")->size(), 1u);  // no temporary file left
  fs.power_cut();
  // The folder was synced after the rename: the new content is what survives.
  EXPECT_EQ(content(fs, "/tree/current"), "new pointer");
  EXPECT_EQ(fs.list_dir("/tree")->size(), 1u);
}

TEST(RewriteAtomic, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  // These operations come no later than the moment the new file takes over the name, so a failure
  // in any of them must leave "old" readable. The folder count of 1 shows that the temporary file
  // was cleaned up too.
  for (FsOp op : {FsOp::Write, FsOp::SyncAll, FsOp::Rename, FsOp::TempFile}) {
    SCOPED_TRACE(int(op));
    FaultFileSystem fs;
    ASSERT_TRUE(fs.create_dir("/tree").ok());
    put(fs, "/tree/current", "old");
    fs.fail(op, ENOSPC);
    auto r = rewrite_atomic(fs, "/tree/current", base::as_bytes("new"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ENOSPC);
    EXPECT_EQ(content(fs, "/tree/current"), "old");
    EXPECT_EQ(fs.list_dir("/tree")->size(), 1u);
  }
  // A failed folder sync is reported although the rename happened.
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/tree").ok());
  // An error from this last step does not mean that the old content is still in place, unlike the
  // failures in the loop above.
  fs.fail(FsOp::SyncDir, EIO);
  auto r = rewrite_atomic(fs, "/tree/current", base::as_bytes("new"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), EIO);
  // A path without a parent folder stops the program with a message instead of coming back as an
  // IoResult error.
  EXPECT_EQ(stop_message([&] { (void)rewrite_atomic(fs, "/", base::as_bytes("x")); }), "should have a parent");
  EXPECT_EQ(stop_message([&] { (void)rewrite_atomic(fs, "", base::as_bytes("x")); }), "should have a parent");
}

TEST(RewriteAtomic, RealFiles) {
  TempDir tmp;
  auto& fs = base::fs::posix_file_system();
  auto path = tmp.path() / "current";
  // The first call has no file to replace and creates it; the second replaces it.
  ASSERT_TRUE(rewrite_atomic(fs, path, base::as_bytes("one")).ok());
  ASSERT_TRUE(rewrite_atomic(fs, path, base::as_bytes("two")).ok());
  EXPECT_EQ(content(fs, path), "two");
  EXPECT_EQ(fs.list_dir(tmp.path())->size(), 1u);
}

TEST(RetryRule, WaitsOutTransientFailuresOnly) {
  struct Case {
    const char* what;
    // Gives the three operations one signature. The open case drops the file it gets, as only
    // success or failure matters here.
    std::function<IoResult<void>(base::fs::FileSystem&)> call;
    FsOp op;
  };
  const Case cases[] = {
      {"open", [](auto& fs) -> IoResult<void> { QV_TRY(open_with_retry(fs, "/f")); return {}; }, FsOp::Open},
      {"remove", [](auto& fs) { return remove_with_retry(fs, "/f"); }, FsOp::RemoveFile},
      {"rename", [](auto& fs) { return persist_with_retry(fs, "/f", "/g"); }, FsOp::Rename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {  // Always busy: 10 attempts, 511 ms of waiting, the last error returned.
      FaultFileSystem fs;
      put(fs, "/f", "x");
      // Which errors count as transient is the file system's answer, so the test has to declare
      // EBUSY as one.
      fs.set_transient_code(EBUSY);
      // put has already opened the file, so calls are counted from here to leave its own out.
      uint64_t before = fs.calls(c.op);
      fs.fail_always(c.op, EBUSY);
      auto r = c.call(fs);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), EBUSY);
      EXPECT_EQ(fs.calls(c.op) - before, 10u);
      // Nine waits for ten attempts: the wait doubles from 1 to 256, and none follows the last
      // failure.
      EXPECT_EQ(fs.sleeps(), (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256}));
    }
    {  // Busy twice, then through.
      FaultFileSystem fs;
      put(fs, "/f", "x");
      fs.set_transient_code(EBUSY);
      // The third attempt succeeds, so there is one wait after each of the two failures and none
      // after that.
      fs.fail(c.op, EBUSY, 0, 2);
      EXPECT_TRUE(c.call(fs).ok());
      EXPECT_EQ(fs.sleeps(), (std::vector<uint32_t>{1, 2}));
    }
    {  // Any other error: once, no wait.
      FaultFileSystem fs;
      put(fs, "/f", "x");
      fs.set_transient_code(EBUSY);
      uint64_t before = fs.calls(c.op);
      // ENOENT was not declared transient. Retrying it would hold up the caller for 511 ms with
      // the same result.
      fs.fail_always(c.op, ENOENT);
      auto r = c.call(fs);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(fs.calls(c.op) - before, 1u);
      EXPECT_TRUE(fs.sleeps().empty());
    }
  }
  // The operating system's file system has no transient sharing failures.
  EXPECT_FALSE(base::fs::posix_file_system().is_transient_sharing_error(base::fs::IoError::os("rename", "/x", EBUSY)));
}

TEST(RetryRule, OpenCreatesOrTruncates) {
  FaultFileSystem fs;
  put(fs, "/v1", "previous content");
  auto f = open_with_retry(fs, "/v1");
  ASSERT_TRUE(f.ok());
  // Opening an existing file empties it, so this call does not suit a file whose content is still
  // needed.
  EXPECT_EQ(*(*f)->size(), 0u);
  ASSERT_TRUE(open_with_retry(fs, "/v2").ok());
  EXPECT_TRUE(fs.exists("/v2"));
}

}  // namespace file_test
}  // namespace tavek::tree
