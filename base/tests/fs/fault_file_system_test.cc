#include "base/fs/fault_file_system.h"

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

namespace base::fs {
namespace fs_fault_file_system_test {

std::string content(FileSystem& fs, const Path& p) {
  auto r = read_file(fs, p);
  if (!r.ok()) return "<" + r.error().to_string() + ">";
  return std::string(r->begin(), r->end());
}

// Writes `text` to a new file at `p`, syncing the file when asked.
void write_file(FileSystem& fs, const Path& p, std::string_view text, bool sync) {
  auto f = fs.open(p, OpenMode::CreateTruncate);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->write(as_bytes(text)).ok());
  if (sync) {
    ASSERT_TRUE((*f)->sync_all().ok());
  }
}

TEST(FaultFileSystem, FailsTheChosenCallsOnly) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/d").ok());
  auto f = fs.open("/d/f", OpenMode::CreateNew);
  ASSERT_TRUE(f.ok());
  File& file = **f;
  // The second and third writes fail with ENOSPC; the first and fourth go through.
  fs.fail(FsOp::Write, ENOSPC, /*skip=*/1, /*times=*/2);
  EXPECT_TRUE(file.write(as_bytes("a")).ok());
  for (int i = 0; i < 2; ++i) {
    auto r = file.write(as_bytes("b"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ENOSPC);
    EXPECT_EQ(r.error().op(), "write");
    EXPECT_EQ(r.error().path(), "/d/f");
    EXPECT_EQ(r.error().to_string(), "write /d/f: No space left on device (os error 28)");
  }
  EXPECT_TRUE(file.write(as_bytes("c")).ok());
  EXPECT_EQ(content(fs, "/d/f"), "ac");  // failed writes changed nothing
  EXPECT_EQ(fs.calls(FsOp::Write), 4u);

  // Every kind of call can be made to fail.
  struct Case {
    FsOp op;
    std::function<bool()> call;
  };
  std::vector<Case> cases = {
      {FsOp::Open, [&] { return fs.open("/d/f", OpenMode::Read).ok(); }},
      {FsOp::TempFile, [&] { return fs.create_temp_file("/d", ".tmp").ok(); }},
      {FsOp::Read, [&] { uint8_t b; return file.read_at(0, &b, 1).ok(); }},
      {FsOp::Position, [&] { return file.position().ok(); }},
      {FsOp::SyncData, [&] { return file.sync_data().ok(); }},
      {FsOp::SyncAll, [&] { return file.sync_all().ok(); }},
      {FsOp::Size, [&] { return file.size().ok(); }},
      {FsOp::SetLen, [&] { return file.set_len(1).ok(); }},
      {FsOp::Lock, [&] { return file.try_lock().ok(); }},
      {FsOp::Unlock, [&] { return file.unlock().ok(); }},
      {FsOp::CreateDir, [&] { return fs.create_dir_all("/e/f").ok(); }},
      {FsOp::SyncDir, [&] { return fs.sync_dir("/d").ok(); }},
      {FsOp::Rename, [&] { return fs.rename("/d/f", "/d/g").ok() && fs.rename("/d/g", "/d/f").ok(); }},
      {FsOp::RemoveFile, [&] { auto r = fs.remove_file("/d/none"); return r.error().code() != EIO; }},
      {FsOp::RemoveDir, [&] { auto r = fs.remove_dir("/d/none"); return r.error().code() != EIO; }},
      {FsOp::ListDir, [&] { return fs.list_dir("/d").ok(); }},
      {FsOp::Metadata, [&] { return fs.metadata("/d/f").ok(); }},
      {FsOp::Canonicalize, [&] { return fs.canonicalize("/d/f").ok(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.op));
    EXPECT_TRUE(c.call());
    fs.fail(c.op, EIO);
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(c.call());  // one failure only
  }
  fs.fail_always(FsOp::SyncDir, EIO);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs.sync_dir("/d").ok());
  fs.clear_faults();
  EXPECT_TRUE(fs.sync_dir("/d").ok());
}

TEST(FaultFileSystem, ShortReadsHandOutPartOfTheBytes) {
  FaultFileSystem fs;
  write_file(fs, "/f", "0123456789", false);
  fs.set_short_reads(true);
  auto f = fs.open("/f", OpenMode::Read);
  ASSERT_TRUE(f.ok());
  uint8_t buf[10];
  EXPECT_EQ(*(*f)->read_at(0, buf, 10), 5u);
  EXPECT_EQ(*(*f)->read_at(9, buf, 10), 1u);
  EXPECT_EQ(*(*f)->read_at(10, buf, 10), 0u);  // the end still reads as the end
  EXPECT_EQ(content(fs, "/f"), "0123456789");  // callers that loop get everything
}

TEST(FaultFileSystem, PowerCutKeepsOnlyWhatWasSynced) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir_all("/db").ok());
  ASSERT_TRUE(fs.sync_dir("/").ok());
  write_file(fs, "/db/synced", "durable", true);      // data synced, then its name (below)
  write_file(fs, "/db/unsynced", "lost", false);      // name synced (below), data never
  ASSERT_TRUE(fs.sync_dir("/db").ok());
  write_file(fs, "/db/late", "synced data", true);    // data synced, name never
  {  // Bytes appended after the last sync vanish; those before stay.
    auto f = fs.open("/db/synced", OpenMode::Append);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->write(as_bytes(" and more")).ok());
  }
  write_file(fs, "/db/new", "replacement", true);
  ASSERT_TRUE(fs.rename("/db/new", "/db/unsynced").ok());  // rename never made durable
  ASSERT_TRUE(fs.remove_file("/db/synced").ok());          // removal never made durable
  ASSERT_TRUE(fs.create_dir("/db/sub").ok());              // folder never made durable

  auto held = fs.open("/db/late", OpenMode::ReadWrite);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(*(*held)->try_lock());

  fs.power_cut();

  auto names = fs.list_dir("/db");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<DirEntry>{{"synced", false}, {"unsynced", false}}));
  EXPECT_EQ(content(fs, "/db/synced"), "durable");
  EXPECT_EQ(content(fs, "/db/unsynced"), "");
  // Files open before the cut are dead.
  auto stale = (*held)->write(as_bytes("x"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code(), EIO);
  uint8_t b;
  EXPECT_EQ((*held)->read_at(0, &b, 1).error().code(), EIO);
}

// Lengths set and changed between syncs: a power cut gives back the length and bytes of the
// last sync, zeros where the file was extended without writing.
TEST(FaultFileSystem, PowerCutKeepsTheSyncedLengthAndBytes) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/d").ok());
  ASSERT_TRUE(fs.sync_dir("/").ok());
  auto f = fs.open("/d/f", OpenMode::CreateNew);
  ASSERT_TRUE(f.ok());
  File& file = **f;
  ASSERT_TRUE(fs.sync_dir("/d").ok());
  ASSERT_TRUE(file.write(as_bytes("hello")).ok());
  ASSERT_TRUE(file.set_len(8).ok());
  ASSERT_TRUE(file.sync_data().ok());          // "hello" and three zeros
  ASSERT_TRUE(file.write(as_bytes("XY")).ok());  // over the first two zeros
  ASSERT_TRUE(file.set_len(3).ok());
  ASSERT_TRUE(file.set_len(1 << 20).ok());
  EXPECT_EQ(*file.size(), uint64_t(1) << 20);
  uint8_t tail[4] = {1, 1, 1, 1};
  EXPECT_EQ(*file.read_at((1 << 20) - 4, tail, 4), 4u);
  EXPECT_EQ(Bytes(tail, tail + 4), Bytes(4, 0));
  fs.power_cut();
  EXPECT_EQ(content(fs, "/d/f"), std::string("hello\0\0\0", 8));

  // A file shortened and written again, then synced: exactly the new bytes.
  auto g = fs.open("/d/f", OpenMode::ReadWrite);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE((*g)->set_len(2).ok());
  ASSERT_TRUE((*g)->set_len(4).ok());
  ASSERT_TRUE((*g)->sync_all().ok());
  fs.power_cut();
  EXPECT_EQ(content(fs, "/d/f"), std::string("he\0\0", 4));
}

TEST(FaultFileSystem, DurableRenameAndLocksAfterPowerCut) {
  FaultFileSystem fs;
  write_file(fs, "/current", "old", true);
  ASSERT_TRUE(fs.sync_dir("/").ok());
  write_file(fs, "/.tmpABCDEF", "new", true);
  ASSERT_TRUE(fs.rename("/.tmpABCDEF", "/current").ok());
  ASSERT_TRUE(fs.sync_dir("/").ok());
  auto lock = fs.open("/current", OpenMode::ReadWrite);
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(*(*lock)->try_lock());
  fs.power_cut();
  EXPECT_EQ(content(fs, "/current"), "new");
  EXPECT_FALSE(fs.exists("/.tmpABCDEF"));
  // The lock went with the process that held it.
  auto again = fs.open("/current", OpenMode::ReadWrite);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*(*again)->try_lock());
}

TEST(FaultFileSystem, PowerCutAtTheChosenCall) {
  // Each cut point of "write a file, sync it, sync its folder": what survives, and that the
  // machine stays off (every call EIO, nothing changes) until the power comes back.
  struct Case {
    uint64_t after;
    const char* survives;  // content of /d/f after the cut, "" when the name is gone
    bool completed;        // the steps all ran before the cut point
  };
  const Case cases[] = {
      {0, "", false},    // open: the file never existed
      {1, "", false},    // write
      {2, "", false},    // sync_all
      {3, "", false},    // sync_dir: the data was synced, its name never was
      {4, "abc", true},  // the cut would be the 5th call: never reached
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    FaultFileSystem fs;
    ASSERT_TRUE(fs.create_dir("/d").ok());
    ASSERT_TRUE(fs.sync_dir("/").ok());
    fs.power_cut_after(c.after);
    bool ok = false;
    if (auto f = fs.open("/d/f", OpenMode::CreateNew); f.ok()) {
      ok = (*f)->write(as_bytes("abc")).ok() && (*f)->sync_all().ok() && fs.sync_dir("/d").ok();
    }
    EXPECT_EQ(ok, c.completed);
    EXPECT_EQ(fs.power_is_off(), !c.completed);
    if (fs.power_is_off()) {
      auto r = fs.create_dir("/e");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), EIO);
      EXPECT_FALSE(fs.list_dir("/").ok());
    }
    fs.restore_power();
    EXPECT_FALSE(fs.power_is_off());
    EXPECT_FALSE(fs.exists("/e"));
    EXPECT_EQ(fs.exists("/d/f") ? content(fs, "/d/f") : "", c.survives);
  }
}

TEST(FaultFileSystem, TransientCodesAndSleeps) {
  FaultFileSystem fs;
  IoError busy = IoError::os("rename", "/x", EBUSY);
  EXPECT_FALSE(fs.is_transient_sharing_error(busy));
  fs.set_transient_code(EBUSY);
  EXPECT_TRUE(fs.is_transient_sharing_error(busy));
  EXPECT_FALSE(fs.is_transient_sharing_error(IoError::os("rename", "/x", EIO)));
  fs.sleep_ms(3);
  fs.sleep_ms(5);
  EXPECT_EQ(fs.sleeps(), (std::vector<uint32_t>{3, 5}));
}

TEST(FaultFileSystem, FolderRules) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir_all("/a/b").ok());
  write_file(fs, "/a/f", "x", false);
  struct Case {
    const char* what;
    IoResult<void> r;
    int code;
  };
  Case cases[] = {
      {"folder into itself", fs.rename("/a", "/a/b/c"), EINVAL},
      {"file over folder", fs.rename("/a/f", "/a/b"), EISDIR},
      {"remove a folder as file", fs.remove_file("/a/b"), EISDIR},
      {"remove a file as folder", fs.remove_dir("/a/f"), ENOTDIR},
      {"create in a missing folder", fs.create_dir("/x/y"), ENOENT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.r.ok());
    EXPECT_EQ(c.r.error().code(), c.code);
  }
  auto below_file = fs.open("/a/f/g", OpenMode::CreateNew);
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error().code(), ENOTDIR);
  auto opened_dir = fs.open("/a", OpenMode::Read);
  ASSERT_FALSE(opened_dir.ok());
  EXPECT_EQ(opened_dir.error().code(), EISDIR);
}

}  // namespace fs_fault_file_system_test
}  // namespace base::fs
