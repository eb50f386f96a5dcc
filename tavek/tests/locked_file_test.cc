#include "tavek/locked_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/log.h"
#include "base/testing/capture_events.h"
#include "base/testing/temp_dir.h"

namespace tavek {
namespace locked_file_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using base::fs::Path;

constexpr std::string_view kTarget = "tavek::locked_file";

const char* const kFailedLine =
    "ERROR Failed to acquire database lock - if this is expected, you can try opening again (maybe wait a little)";

TEST(LockedFile, CreateMakesTheFileAndHoldsTheLockUntilTheLastReference) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/db").ok());
  CaptureEvents log;
  auto held = LockedFile::create(fs, "/db/lock");
  ASSERT_TRUE(held.ok()) << held.error().debug();
  EXPECT_EQ(fs.metadata("/db/lock")->size, 0u);

  // A second open of the same folder, from the same process: refused, the first try for a new
  // folder, after three tries (two pauses of 100 ms) for an existing one.
  auto again = LockedFile::create(fs, "/db/lock");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "TavekError: Locked");
  EXPECT_TRUE(fs.sleeps().empty());
  EXPECT_EQ(fs.calls(FsOp::Lock), 2u);
  auto reopened = LockedFile::open(fs, "/db/lock");
  ASSERT_FALSE(reopened.ok());
  EXPECT_TRUE(reopened.error().is<TavekError::Locked>());
  EXPECT_EQ(fs.sleeps(), (std::vector<uint32_t>{100, 100}));
  EXPECT_EQ(fs.calls(FsOp::Lock), 5u);

  // Shared: the folder stays locked until the last reference goes; the file stays.
  std::shared_ptr<LockedFile> keyspace_ref = *held;
  held->reset();
  EXPECT_TRUE(LockedFile::open(fs, "/db/lock").error().is<TavekError::Locked>());
  keyspace_ref.reset();
  auto after = LockedFile::open(fs, "/db/lock");
  ASSERT_TRUE(after.ok()) << after.error().debug();
  EXPECT_EQ((*after)->path(), Path("/db/lock"));
  after->reset();
  EXPECT_TRUE(fs.exists("/db/lock"));
  EXPECT_EQ(log.of(kTarget), (std::vector<std::string>{
                             "DEBUG Acquiring database lock at /db/lock",
                             "DEBUG Acquiring database lock at /db/lock",
                             "DEBUG Acquiring database lock at /db/lock",
                             "DEBUG Acquiring database lock at /db/lock",
                             "DEBUG Unlocking database lock",
                             "DEBUG Acquiring database lock at /db/lock",
                             "DEBUG Unlocking database lock",
                         }));
}

TEST(LockedFile, Failures) {
  struct Case {
    const char* name;
    bool existing;  // open (existing folder) rather than create
    FsOp op;
    uint64_t skip;  // calls of `op` that succeed first
    int code;
    bool logged;  // the ERROR line
  };
  const Case cases[] = {
      {"create: the file cannot be made", false, FsOp::Open, 0, EACCES, false},
      {"create: the existing file cannot be opened", false, FsOp::Open, 1, EACCES, false},
      {"create: the lock fails", false, FsOp::Lock, 0, ENOLCK, true},
      {"open: the file cannot be opened", true, FsOp::Open, 0, EACCES, false},
      {"open: the lock fails", true, FsOp::Lock, 0, ENOLCK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileSystem fs;
    ASSERT_TRUE(fs.create_dir("/db").ok());
    if (c.existing || c.skip > 0) {
      ASSERT_TRUE(fs.open("/db/lock", base::fs::OpenMode::CreateNew).ok());
    }
    fs.fail(c.op, c.code, c.skip);
    CaptureEvents log;
    auto r = c.existing ? LockedFile::open(fs, "/db/lock") : LockedFile::create(fs, "/db/lock");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().get<TavekError::Io>()->error.code(), c.code);
    std::vector<std::string> expected{"DEBUG Acquiring database lock at /db/lock"};
    if (c.logged) expected.push_back(kFailedLine);
    EXPECT_EQ(log.of(kTarget), expected);
    EXPECT_TRUE(fs.sleeps().empty());
    // The file was closed again: nothing holds the lock.
    fs.clear_faults();
    EXPECT_TRUE(LockedFile::create(fs, "/db/lock").ok());
  }
  // An existing folder must have its lock file.
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/db").ok());
  auto missing = LockedFile::open(fs, "/db/lock");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().get<TavekError::Io>()->error.code(), ENOENT);
  EXPECT_FALSE(fs.exists("/db/lock"));
}

TEST(LockedFile, UnlockFailureIsOnlyLogged) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/db").ok());
  auto held = LockedFile::create(fs, "/db/lock").value();
  fs.fail(FsOp::Unlock, EIO);
  CaptureEvents log;
  held.reset();
  ASSERT_EQ(log.of(kTarget).size(), 2u);
  EXPECT_EQ(log.of(kTarget)[0], "DEBUG Unlocking database lock");
  EXPECT_EQ(log.of(kTarget)[1], "WARN Failed to unlock database lock: flock /db/lock: Input/output error (os error 5)");
  // Closing the file let the lock go all the same.
  EXPECT_TRUE(LockedFile::open(fs, "/db/lock").ok());
}

// A child process that takes the lock of `path` the way the database does (an exclusive lock
// of the open file), reports on `ready` and waits to be killed.
pid_t spawn_holder(const Path& path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(pipe_fds[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  char ok = 'n';
  const bool read_one = ::read(pipe_fds[0], &ok, 1) == 1;
  ::close(pipe_fds[0]);
  if (!read_one || ok != 'y') {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return -1;
  }
  return pid;
}

TEST(LockedFile, ContentionAcrossProcessesAndAfterTheHolderIsKilled) {
  TempDir tmp;
  base::fs::FileSystem& fs = base::fs::posix_file_system();
  const Path lock = tmp.path() / "lock";
  const pid_t holder = spawn_holder(lock);
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(LockedFile::create(fs, lock).error().is<TavekError::Locked>());
  EXPECT_TRUE(LockedFile::open(fs, lock).error().is<TavekError::Locked>());

  // The lock dies with its process; the file it leaves behind blocks nothing.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(fs.exists(lock));
  auto taken = LockedFile::open(fs, lock);
  ASSERT_TRUE(taken.ok()) << taken.error().debug();

  // And while this process holds it, another process cannot take it.
  EXPECT_EQ(spawn_holder(lock), -1);
  // Nor can a second open in this process.
  EXPECT_TRUE(LockedFile::create(fs, lock).error().is<TavekError::Locked>());
}

}  // namespace locked_file_test
}  // namespace tavek
