// The contract of FileSystem, run against both implementations: the operating system's (in a
// fresh temporary folder) and the in-memory fault-injecting one (with no fault armed).
#include "base/fs/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <memory>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/temp_dir.h"

namespace base::fs {
namespace fs_file_system_test {


class FileSystemContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      fault_ = std::make_unique<FaultFileSystem>();
      fs_ = fault_.get();
      root_ = "/root";
      ASSERT_TRUE(fs_->create_dir(root_).ok());
    } else {
      fs_ = &posix_file_system();
      root_ = tmp_.path();
    }
  }

  std::string read(const Path& p) {
    auto r = read_file(*fs_, p);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? std::string(r->begin(), r->end()) : "";
  }

  void put(const Path& p, std::string_view content) {
    auto f = fs_->open(p, OpenMode::CreateTruncate);
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    ASSERT_TRUE((*f)->write(as_bytes(content)).ok());
  }

  TempDir tmp_;
  std::unique_ptr<FaultFileSystem> fault_;
  FileSystem* fs_ = nullptr;
  Path root_;
};

TEST_P(FileSystemContract, OpenModes) {
  Path p = root_ / "f";
  // Modes that need an existing file refuse a missing one with ENOENT.
  for (OpenMode m : {OpenMode::Read, OpenMode::ReadWrite, OpenMode::Append}) {
    auto r = fs_->open(p, m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IoErrorKind::Os);
    EXPECT_EQ(r.error().code(), ENOENT);
    EXPECT_EQ(r.error().op(), "open");
    EXPECT_EQ(r.error().path(), p.string());
  }
  {
    auto f = fs_->open(p, OpenMode::CreateNew);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->write(as_bytes("hello world")).ok());
    EXPECT_EQ(*(*f)->position(), 11u);
  }
  auto again = fs_->open(p, OpenMode::CreateNew);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), EEXIST);

  {  // ReadWrite writes from position 0 over the existing bytes.
    auto f = fs_->open(p, OpenMode::ReadWrite);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*(*f)->position(), 0u);
    ASSERT_TRUE((*f)->write(as_bytes("J")).ok());
  }
  EXPECT_EQ(read(p), "Jello world");
  {  // Append writes at the end, and reports the end as its position.
    auto f = fs_->open(p, OpenMode::Append);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*(*f)->position(), 11u);
    ASSERT_TRUE((*f)->write(as_bytes("!")).ok());
    EXPECT_EQ(*(*f)->position(), 12u);
  }
  EXPECT_EQ(read(p), "Jello world!");
  {  // CreateTruncate empties an existing file.
    auto f = fs_->open(p, OpenMode::CreateTruncate);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*(*f)->size(), 0u);
  }
  EXPECT_EQ(read(p), "");
  {  // A file opened to read refuses writes.
    auto f = fs_->open(p, OpenMode::Read);
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE((*f)->write(as_bytes("x")).ok());
  }
}

TEST_P(FileSystemContract, PositionalReadsAndLength) {
  Path p = root_ / "data";
  put(p, "0123456789");
  auto f = fs_->open(p, OpenMode::ReadWrite);
  ASSERT_TRUE(f.ok());
  File& file = **f;
  uint8_t buf[16];
  EXPECT_EQ(*file.read_at(3, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, buf + 4), "3456");
  EXPECT_EQ(*file.read_at(8, buf, 16), 2u);  // short at the end
  EXPECT_EQ(*file.read_at(10, buf, 4), 0u);  // at the end
  EXPECT_EQ(*file.read_at(99, buf, 4), 0u);  // past it
  ASSERT_TRUE(file.set_len(4).ok());
  EXPECT_EQ(*file.size(), 4u);
  ASSERT_TRUE(file.set_len(6).ok());  // extends with zeros
  EXPECT_EQ(*file.read_at(0, buf, 16), 6u);
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{'0', '1', '2', '3', 0, 0}));
  EXPECT_EQ(*file.position(), 0u);  // set_len leaves the write position
  EXPECT_TRUE(file.sync_data().ok());
  EXPECT_TRUE(file.sync_all().ok());
  EXPECT_EQ(file.path(), p);
}

TEST_P(FileSystemContract, FoldersListingRenameRemove) {
  Path a = root_ / "a";
  ASSERT_TRUE(fs_->create_dir(a).ok());
  auto dup = fs_->create_dir(a);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code(), EEXIST);
  ASSERT_TRUE(fs_->create_dir_all(root_ / "b" / "c" / "d").ok());
  ASSERT_TRUE(fs_->create_dir_all(root_ / "b" / "c").ok());  // existing: accepted
  put(root_ / "b" / "file", "x");
  auto onto_file = fs_->create_dir_all(root_ / "b" / "file");
  ASSERT_FALSE(onto_file.ok());
  EXPECT_EQ(onto_file.error().code(), EEXIST);

  put(a / "z", "zz");
  put(a / "m", "mm");
  ASSERT_TRUE(fs_->create_dir(a / "sub").ok());
  auto list = fs_->list_dir(a);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<DirEntry>{{"m", false}, {"sub", true}, {"z", false}}));
  auto md = fs_->metadata(a / "z");
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->size, 2u);
  EXPECT_FALSE(md->is_dir);
  EXPECT_TRUE(fs_->metadata(a / "sub")->is_dir);
  EXPECT_TRUE(fs_->exists(a / "m"));
  EXPECT_FALSE(fs_->exists(a / "nothing"));

  // Rename replaces an existing target in one step.
  ASSERT_TRUE(fs_->rename(a / "z", a / "m").ok());
  EXPECT_EQ(read(a / "m"), "zz");
  EXPECT_FALSE(fs_->exists(a / "z"));
  auto missing = fs_->rename(a / "z", a / "q");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_EQ(missing.error().op(), "rename");

  auto full = fs_->remove_dir(a);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code(), ENOTEMPTY);
  ASSERT_TRUE(fs_->remove_file(a / "m").ok());
  ASSERT_TRUE(fs_->remove_dir(a / "sub").ok());
  ASSERT_TRUE(fs_->remove_dir(a).ok());
  auto gone = fs_->remove_file(a / "m");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), ENOENT);
  EXPECT_EQ(fs_->list_dir(a).error().code(), ENOENT);

  ASSERT_TRUE(fs_->sync_dir(root_).ok());
  EXPECT_FALSE(fs_->sync_dir(root_ / "nothing").ok());
  auto canon = fs_->canonicalize(root_ / "b" / "c" / ".." / "file");
  ASSERT_TRUE(canon.ok());
  EXPECT_EQ(*canon, fs_->canonicalize(root_ / "b" / "file").value());
  EXPECT_FALSE(fs_->canonicalize(root_ / "nothing").ok());
}

// A whole tree goes, deepest first; a missing folder and a failing removal are errors, and
// what was removed before the failure stays removed.
TEST_P(FileSystemContract, RemoveDirAll) {
  const Path top = root_ / "top";
  ASSERT_TRUE(fs_->create_dir_all(top / "a" / "b" / "c").ok());
  ASSERT_TRUE(fs_->create_dir(top / "empty").ok());
  put(top / "f", "1");
  put(top / "a" / "g", "2");
  put(top / "a" / "b" / "c" / "h", "3");
  put(root_ / "beside", "4");
  ASSERT_TRUE(remove_dir_all(*fs_, top).ok());
  EXPECT_FALSE(fs_->exists(top));
  EXPECT_EQ(read(root_ / "beside"), "4");
  auto missing = remove_dir_all(*fs_, top);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ENOENT);
  auto file = remove_dir_all(*fs_, root_ / "beside");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().code(), ENOTDIR);
  EXPECT_TRUE(fs_->exists(root_ / "beside"));

  if (!fault_) return;
  ASSERT_TRUE(fs_->create_dir_all(top / "a").ok());
  put(top / "a" / "x", "5");
  put(top / "y", "6");
  fault_->fail(FsOp::RemoveFile, EIO, 1);
  auto failed = remove_dir_all(*fs_, top);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), EIO);
  EXPECT_FALSE(fs_->exists(top / "a" / "x"));
  EXPECT_TRUE(fs_->exists(top / "y"));
  ASSERT_TRUE(remove_dir_all(*fs_, top).ok());
  EXPECT_FALSE(fs_->exists(top));
}

// try_exists tells a missing name (also one below a file) from a lookup that failed.
TEST_P(FileSystemContract, ExistenceProbe) {
  put(root_ / "f", "x");
  ASSERT_TRUE(fs_->create_dir(root_ / "d").ok());
  const std::pair<Path, bool> cases[] = {
      {root_ / "f", true}, {root_ / "d", true}, {root_ / "nothing", false}, {root_ / "f" / "below", false}};
  for (const auto& [path, present] : cases) {
    auto r = fs_->try_exists(path);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().to_string();
    EXPECT_EQ(*r, present) << path;
    EXPECT_EQ(fs_->try_exists_no_follow(path).value(), present) << path;
  }
  if (!fault_) return;
  fault_->fail(FsOp::Metadata, EIO);
  auto failed = fs_->try_exists(root_ / "nothing");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), EIO);
  fault_->fail(FsOp::Metadata, EIO);
  EXPECT_EQ(fs_->try_exists_no_follow(root_ / "nothing").error().code(), EIO);
}

TEST_P(FileSystemContract, TempFilesAreNewAndUnique) {
  auto t1 = fs_->create_temp_file(root_, ".tmp");
  auto t2 = fs_->create_temp_file(root_, ".tmp");
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_NE(t1->path, t2->path);
  for (const Path& p : {t1->path, t2->path}) {
    EXPECT_EQ(p.parent_path(), root_);
    std::string name = p.filename().string();
    ASSERT_EQ(name.size(), 10u);
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  }
  ASSERT_TRUE(t1->file->write(as_bytes("temp")).ok());
  t1->file.reset();
  EXPECT_EQ(read(t1->path), "temp");
  EXPECT_FALSE(fs_->create_temp_file(root_ / "nothing", ".tmp").ok());
}

// The head of a file, never more of it; a folder listed only where one exists.
TEST_P(FileSystemContract, FileHeadAndListingIfPresent) {
  put(root_ / "f", "abcdef");
  EXPECT_EQ(read_file_head(*fs_, root_ / "f", 4).value(), (Bytes{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(read_file_head(*fs_, root_ / "f", 100).value(), read_file(*fs_, root_ / "f").value());
  EXPECT_EQ(read_file_head(*fs_, root_ / "none", 4).error().code(), ENOENT);
  EXPECT_EQ(list_dir_if_present(*fs_, root_ / "none").value(), std::vector<DirEntry>{});
  EXPECT_EQ(list_dir_if_present(*fs_, root_ / "f" / "below").value(), std::vector<DirEntry>{});
  EXPECT_EQ(list_dir_if_present(*fs_, root_).value(), fs_->list_dir(root_).value());
}

TEST_P(FileSystemContract, LockOnlyTries) {
  Path p = root_ / "lock";
  auto first = fs_->open(p, OpenMode::CreateNew);
  auto second = fs_->open(p, OpenMode::ReadWrite);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*(*first)->try_lock());
  EXPECT_TRUE(*(*first)->try_lock());    // the holder may take it again
  EXPECT_FALSE(*(*second)->try_lock());  // another open of the same file may not
  ASSERT_TRUE((*first)->unlock().ok());
  EXPECT_TRUE(*(*second)->try_lock());
  second->reset();  // closing releases it
  EXPECT_TRUE(*(*first)->try_lock());
}

TEST_P(FileSystemContract, PathWithNulIsRefused) {
  if (GetParam()) GTEST_SKIP() << "in-memory names may hold any byte";
  std::string name = "a";
  name += '\0';
  name += "b";
  auto r = fs_->open(root_ / name, OpenMode::CreateNew);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_FALSE(fs_->exists(root_ / "a"));
}

INSTANTIATE_TEST_SUITE_P(Both, FileSystemContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fault" : "Posix"; });

TEST(IoError, TextForms) {
  IoError os = IoError::os("open", "/db/lock", ENOENT);
  EXPECT_EQ(os.to_string(), "open /db/lock: No such file or directory (os error 2)");
  EXPECT_EQ(os.debug(), R"(Os { op: "open", path: "/db/lock", code: 2, message: "No such file or directory" })");
  IoError eof = IoError::unexpected_eof("failed to fill whole buffer");
  EXPECT_TRUE(eof.is_unexpected_eof());
  EXPECT_EQ(eof.to_string(), "failed to fill whole buffer");
  EXPECT_EQ(eof.debug(), R"(UnexpectedEof { path: "", message: "failed to fill whole buffer" })");
  IoError bad = IoError::invalid_input("seek", "/t/\"x\"\n", "invalid seek");
  EXPECT_EQ(bad.debug(), R"(InvalidInput { op: "seek", path: "/t/\"x\"\n", message: "invalid seek" })");
}

TEST(PosixFileSystem, DescriptorsAreCloseOnExec) {
  TempDir tmp;
  FileSystem& fs = posix_file_system();
  auto f = fs.open(tmp.path() / "f", OpenMode::CreateNew);
  ASSERT_TRUE(f.ok());
  // The newest descriptor of this process is the one just opened.
  int highest = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == tmp.path() / "f") highest = std::stoi(e.path().filename().string());
  }
  ASSERT_GE(highest, 0);
  EXPECT_NE(fcntl(highest, F_GETFD) & FD_CLOEXEC, 0);
}

// Symbolic links: the plain probe and metadata follow them; the no-follow forms and the
// listing's link flag see the link itself, whatever it points at.
TEST(PosixFileSystem, SymbolicLinks) {
  TempDir tmp;
  FileSystem& fs = posix_file_system();
  const Path root = tmp.path();
  ASSERT_TRUE(fs.create_dir(root / "dir").ok());
  { ASSERT_TRUE(fs.open(root / "file", OpenMode::CreateNew).ok()); }
  std::filesystem::create_symlink(root / "dir", root / "to_dir");
  std::filesystem::create_symlink(root / "file", root / "to_file");
  std::filesystem::create_symlink(root / "nothing", root / "dangling");
  std::filesystem::create_symlink(root / "loop_b", root / "loop_a");
  std::filesystem::create_symlink(root / "loop_a", root / "loop_b");

  struct Case {
    const char* name;
    bool follows;     // try_exists
    int follow_code;  // its error, when it fails
    bool present;     // try_exists_no_follow
    bool is_link;     // symlink_metadata
  };
  const Case cases[] = {
      {"dir", true, 0, true, false},        {"file", true, 0, true, false},
      {"to_dir", true, 0, true, true},      {"to_file", true, 0, true, true},
      {"dangling", false, 0, true, true},   {"loop_a", false, ELOOP, true, true},
      {"nothing", false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto follow = fs.try_exists(root / c.name);
    if (c.follow_code != 0) {
      ASSERT_FALSE(follow.ok());
      EXPECT_EQ(follow.error().code(), c.follow_code);
    } else {
      ASSERT_TRUE(follow.ok());
      EXPECT_EQ(*follow, c.follows);
    }
    auto present = fs.try_exists_no_follow(root / c.name);
    ASSERT_TRUE(present.ok()) << present.error().to_string();
    EXPECT_EQ(*present, c.present);
    auto md = fs.symlink_metadata(root / c.name);
    EXPECT_EQ(md.ok() && md->is_symlink, c.is_link);
  }
  EXPECT_FALSE(fs.try_exists_no_follow(root / "file" / "below").value());
  EXPECT_EQ(fs.symlink_metadata(root / "nothing").error().op(), "lstat");

  // Removing a folder that holds links removes the links, never what they lead to.
  ASSERT_TRUE(fs.create_dir(root / "holder").ok());
  std::filesystem::create_symlink(root / "dir", root / "holder" / "to_dir");
  std::filesystem::create_symlink(root / "file", root / "holder" / "to_file");
  { ASSERT_TRUE(fs.open(root / "dir" / "inside", OpenMode::CreateNew).ok()); }
  ASSERT_TRUE(remove_dir_all(fs, root / "holder").ok());
  EXPECT_FALSE(fs.exists(root / "holder"));
  EXPECT_TRUE(fs.exists(root / "dir" / "inside"));
  EXPECT_TRUE(fs.exists(root / "file"));
  ASSERT_TRUE(fs.remove_file(root / "dir" / "inside").ok());

  // A link's listing entry says so; is_dir still tells where it leads.
  EXPECT_EQ(fs.list_dir(root).value(), (std::vector<DirEntry>{{"dangling", false, true},
                                                              {"dir", true, false},
                                                              {"file", false, false},
                                                              {"loop_a", false, true},
                                                              {"loop_b", false, true},
                                                              {"to_dir", true, true},
                                                              {"to_file", false, true}}));
}

// Only regular files open. A FIFO, a device or a folder under the name is refused at once, in
// every mode, without waiting for a writer or reading a byte; a link to a regular file opens.
TEST(PosixFileSystem, OpensOnlyRegularFiles) {
  TempDir tmp;
  FileSystem& fs = posix_file_system();
  const Path root = tmp.path();
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  ASSERT_TRUE(fs.create_dir(root / "dir").ok());
  std::filesystem::create_symlink("/dev/zero", root / "zero");
  std::filesystem::create_symlink(root / "fifo", root / "to_fifo");
  {
    auto f = fs.open(root / "file", OpenMode::CreateNew);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->write(as_bytes("abc")).ok());
  }
  std::filesystem::create_symlink(root / "file", root / "to_file");

  struct Case {
    const char* name;
    IoErrorKind kind;
    int code;
  };
  const Case refused[] = {
      {"fifo", IoErrorKind::InvalidInput, 0},
      {"to_fifo", IoErrorKind::InvalidInput, 0},
      {"zero", IoErrorKind::InvalidInput, 0},
      {"dir", IoErrorKind::Os, EISDIR},
  };
  for (const Case& c : refused) {
    for (OpenMode m : {OpenMode::Read, OpenMode::ReadWrite, OpenMode::Append, OpenMode::CreateTruncate}) {
      SCOPED_TRACE(::testing::Message() << c.name << " mode " << int(m));
      auto r = fs.open(root / c.name, m);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_EQ(r.error().path(), (root / c.name).string());
      if (c.kind == IoErrorKind::InvalidInput) {
        EXPECT_EQ(r.error().to_string(), "open " + (root / c.name).string() + ": not a regular file");
      }
    }
  }
  // The refusals left the FIFO a FIFO, and a regular file reached through a link still reads
  // and writes as before, with blocking I/O.
  EXPECT_TRUE(std::filesystem::is_fifo(root / "fifo"));
  auto f = fs.open(root / "to_file", OpenMode::Append);
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  ASSERT_TRUE((*f)->write(as_bytes("de")).ok());
  EXPECT_EQ(read_file(fs, root / "file").value(), Bytes({'a', 'b', 'c', 'd', 'e'}));
}

// A forked child holds none of its parent's locks: its unlock leaves the parent's lock in
// place, and its copy of the locked file keeps nothing locked once the parent lets go. The
// child reports each check as a bit of its exit status and waits for the parent's word to end.
TEST(PosixFileSystem, LocksDoNotCrossFork) {
  TempDir tmp;
  FileSystem& fs = posix_file_system();
  const Path lock = tmp.path() / "lock";
  auto held = fs.open(lock, OpenMode::CreateNew).value();
  ASSERT_TRUE(held->try_lock().value());
  auto try_fresh = [&] { return fs.open(lock, OpenMode::ReadWrite).value()->try_lock().value(); };

  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (try_fresh()) code |= 1;         // the parent holds it
    if (!held->unlock().ok()) code |= 2;  // harmless here
    char c = 'u';
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) code |= 4;
    _exit(code);
  }
  char c;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_FALSE(try_fresh()) << "the child's unlock freed the parent's lock";
  held.reset();
  EXPECT_TRUE(try_fresh()) << "the child's copy keeps the file locked";
  ASSERT_EQ(write(to_child[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

}  // namespace fs_file_system_test
}  // namespace base::fs
