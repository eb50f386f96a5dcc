/*
 * Carries out the File and FileSystem interfaces with POSIX calls, and builds the helpers on top
 * (existence checks, whole-file reads, recursive removal) from virtual calls alone, so they work
 * over another FileSystem too. Descriptors come from open_fd, which adds close-on-exec; a
 * PosixFile then owns its descriptor and closes it when destroyed. Calls cut short by a signal
 * (EINTR) are repeated where files are opened, read, written, synced, resized or locked; other
 * failures become an IoError made from errno. Open files share one piece of state, the LockedFds
 * registry, which the fork handlers use.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs/file_system.h"
#include "base/platform.h"

namespace base::fs {

namespace {

// A path with a NUL byte would silently name a shorter path in every system call.
bool has_nul(const Path& p) { return p.native().find('\0') != std::string::npos; }

// Has kind InvalidInput and code 0, so try_exists reports such a path as an error, not as absent,
// and create_temp_file does not draw another name for it.
IoError nul_error(std::string_view op, const Path& p) {
  return IoError::invalid_input(op, p.string(), "path contains a NUL byte");
}

// The descriptors that hold a lock. A forked child gets a copy of each, and with it the lock:
// it would keep the folder locked for as long as it lives, and one unlock there would free it
// under the parent. So in the child every such copy is pointed at /dev/null before the child
// runs on: locks never cross a fork. Locking, unlocking and closing a locked descriptor happen
// under the registry's mutex, which a fork waits for, so no fork sees one half done.
class LockedFds {
 public:
  static LockedFds& get() {
    // A function-local static is initialized once even when threads race here, so the fork
    // handlers are registered a single time.
    static LockedFds* registry = [] {
      auto* r = new LockedFds();  // never released: the fork handlers may run until exit
      pthread_atfork(&LockedFds::prepare, &LockedFds::parent, &LockedFds::child);
      return r;
    }();
    return *registry;
  }

  std::mutex mu;
  std::vector<int> fds;  // REQUIRES: mu held

 private:
  // The descriptor is opened ahead of time so that the child handler has only dup3 left to call.
  LockedFds() : null_fd_(::open("/dev/null", O_RDWR | O_CLOEXEC)) {}
  // Taken in the forking thread before the fork and released on both sides after it: by parent()
  // in the parent and by child() in the child, whose one thread is the copy of the thread that
  // locked it.
  static void prepare() { get().mu.lock(); }
  static void parent() { get().mu.unlock(); }
  // dup3 closes the child's copy and puts /dev/null under the same number in one step. Closing a
  // copy does not free a flock lock while the parent's descriptor still refers to the same open
  // file; an explicit LOCK_UN would. A PosixFile copied into the child keeps its descriptor
  // number, so its later close hits the /dev/null copy.
  static void child() {
    LockedFds& r = get();
    // Without /dev/null the copies stay; nothing better can be done without allocating here.
    if (r.null_fd_ >= 0)
      for (int fd : r.fds) ::dup3(r.null_fd_, fd, O_CLOEXEC);
    r.fds.clear();
    r.mu.unlock();
  }

  const int null_fd_;
};

// Owns `fd_` from construction on. `locked_` is true exactly while `fd_` stands in the registry on
// this file's behalf, and changes under the registry's mutex.
class PosixFile final : public File {
 public:
  PosixFile(Path path, int fd, bool append) : File(std::move(path)), fd_(fd), append_(append) {}
  ~PosixFile() override {
    if (locked_) {
      LockedFds& r = LockedFds::get();
      // Held across both the removal from the registry and the close. A fork between the two would
      // give the child a copy that still carries the lock but is no longer listed, so child()
      // would miss it.
      std::lock_guard<std::mutex> g(r.mu);
      forget_lock(r);
      ::close(fd_);
      return;
    }
    ::close(fd_);
  }

  IoResult<size_t> read_at(uint64_t offset, uint8_t* out, size_t len) override {
    // A larger offset would turn negative in the cast to off_t.
    if (offset > uint64_t(std::numeric_limits<off_t>::max()))
      return IoError::invalid_input("pread", path().string(), "offset out of range");
    for (;;) {
      // pread leaves the descriptor's own offset alone, which is why parallel reads do not disturb
      // each other or the write position. The length is capped because ssize_t could not report a
      // larger count.
      ssize_t n = ::pread(fd_, out, std::min<size_t>(len, SSIZE_MAX), off_t(offset));
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return fail("pread");
    }
  }

  IoResult<void> write(ByteView data) override {
    const uint8_t* p = data.data();
    size_t left = data.size();
    // The system may accept only part of the data. If 100 bytes are asked and 60 taken, `p` moves
    // on by 60 and the next round offers the remaining 40. Empty data makes no system call.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, std::min<size_t>(left, SSIZE_MAX));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write");
      }
      p += n;
      left -= size_t(n);
    }
    return {};
  }

  IoResult<uint64_t> position() override {
    // An appending file's offset moves to the end only at the next write.
    if (append_) return size();
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return fail("lseek");
    return uint64_t(at);
  }

  IoResult<void> sync_data() override { return sync(::fdatasync, "fdatasync"); }
  IoResult<void> sync_all() override { return sync(::fsync, "fsync"); }

  IoResult<uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail("fstat");
    return uint64_t(st.st_size);
  }

  IoResult<void> set_len(uint64_t len) override {
    if (len > uint64_t(std::numeric_limits<off_t>::max()))
      return IoError::invalid_input("ftruncate", path().string(), "length out of range");
    for (;;) {
      // ftruncate does not touch the file offset, so the write position can end up past the end
      // after a cut; a later non-appending write there leaves a gap that reads as zeros.
      if (::ftruncate(fd_, off_t(len)) == 0) return {};
      if (errno != EINTR) return fail("ftruncate");
    }
  }

  IoResult<bool> try_lock() override {
    LockedFds& r = LockedFds::get();
    std::lock_guard<std::mutex> g(r.mu);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        // Locking again through the same open file succeeds, so a repeated call must not list the
        // descriptor twice.
        if (!locked_) r.fds.push_back(fd_);
        locked_ = true;
        return true;
      }
      // Another open file holds the lock: an ordinary answer, not an error.
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return fail("flock");
    }
  }

  IoResult<void> unlock() override {
    LockedFds& r = LockedFds::get();
    std::lock_guard<std::mutex> g(r.mu);
    for (;;) {
      // The entry is dropped only after the system has released the lock. If the call fails, the
      // file stays registered and a forked child still gives up its copy.
      if (::flock(fd_, LOCK_UN) == 0) {
        forget_lock(r);
        return {};
      }
      if (errno != EINTR) return fail("flock");
    }
  }

 private:
  // Reads errno, so it must be called straight after the failed system call.
  IoError fail(std::string_view op) const { return IoError::os(op, path().string(), errno); }

  // Repeats only an interrupted call. Any other failure is reported at once and not tried again
  // here.
  IoResult<void> sync(int (*call)(int), std::string_view op) {
    for (;;) {
      if (call(fd_) == 0) return {};
      if (errno != EINTR) return fail(op);
    }
  }

  // REQUIRES: r.mu held.
  void forget_lock(LockedFds& r) {
    if (!locked_) return;
    std::erase(r.fds, fd_);
    locked_ = false;
  }

  int fd_;
  bool append_;
  bool locked_ = false;  // registered in LockedFds
};

// `op` only labels the error, so list_dir can report "opendir" for the same call. The mode 0644
// matters only when the flags create a file, and the process's umask narrows it. The caller owns
// the returned descriptor.
IoResult<int> open_fd(const Path& path, int flags, std::string_view op) {
  if (has_nul(path)) return nul_error(op, path);
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EINTR) return IoError::os(op, path.string(), errno);
  }
}

// Refuses an open descriptor that is not a regular file; otherwise clears O_NONBLOCK again.
IoResult<void> check_regular(int fd, const Path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::os("fstat", path.string(), errno);
  if (S_ISDIR(st.st_mode)) return IoError::os("open", path.string(), EISDIR);
  if (!S_ISREG(st.st_mode)) return IoError::invalid_input("open", path.string(), "not a regular file");
  // Starts from the current flags, so that O_APPEND survives when O_NONBLOCK is removed. On every
  // failure the descriptor stays open and the caller has to close it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return IoError::os("fcntl", path.string(), errno);
  return {};
}

// Letters and digits for temporary names; 62^6 names per prefix.
constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

class PosixFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override {
    int flags = 0;
    switch (mode) {
      case OpenMode::Read: flags = O_RDONLY; break;
      case OpenMode::ReadWrite: flags = O_RDWR; break;
      case OpenMode::Append: flags = O_RDWR | O_APPEND; break;
      case OpenMode::CreateNew: flags = O_RDWR | O_CREAT | O_EXCL; break;
      case OpenMode::CreateTruncate: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    }
    // Non-blocking, so that a FIFO under the name is refused rather than waited on.
    int fd = QV_TRY(open_fd(path, flags | O_NONBLOCK, "open"));
    // The kind is checked on the open descriptor, not on the path, so the name cannot come to mean
    // another file between check and use. No PosixFile owns the descriptor yet, hence the close by
    // hand.
    if (auto kind = check_regular(fd, path); !kind.ok()) {
      ::close(fd);
      return std::move(kind).error();
    }
    return std::unique_ptr<File>(new PosixFile(path, fd, mode == OpenMode::Append));
  }

  IoResult<TempFile> create_temp_file(const Path& dir, std::string_view prefix) override {
    for (int attempt = 0;; ++attempt) {
      uint8_t random[6];
      platform::os_random(random, sizeof random);
      std::string name(prefix);
      // `sizeof` counts the closing NUL, so the divisor is 62. A byte of 65 gives index 3, 'D'. As
      // 256 is not a multiple of 62, the first 8 letters come up slightly more often.
      for (uint8_t r : random) name += kNameChars[r % (sizeof kNameChars - 1)];
      Path path = dir / name;
      // O_EXCL makes creation fail on a taken name, a symbolic link included. Success therefore
      // means a new regular file, and check_regular is not needed.
      auto fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL, "open");
      if (fd.ok()) return TempFile{std::unique_ptr<File>(new PosixFile(path, *fd, false)), path};
      // A name taken by someone else is drawn again; anything else is the answer.
      if (fd.error().code() != EEXIST || attempt >= 100) return std::move(fd).error();
    }
  }

  IoResult<void> create_dir(const Path& path) override {
    if (has_nul(path)) return nul_error("mkdir", path);
    if (::mkdir(path.c_str(), 0755) != 0) return IoError::os("mkdir", path.string(), errno);
    return {};
  }

  // Tries the whole path first and climbs only on ENOENT. With only "a" present, "a/b/c" fails,
  // the recursion creates "a/b", and the second mkdir then succeeds.
  IoResult<void> create_dir_all(const Path& path) override {
    if (has_nul(path)) return nul_error("mkdir", path);
    if (::mkdir(path.c_str(), 0755) == 0) return {};
    int e = errno;
    if (e == EEXIST) return is_dir(path, e);
    if (e != ENOENT) return IoError::os("mkdir", path.string(), e);
    Path parent = path.parent_path();
    // Nothing is left to climb to: a single relative name has an empty parent, and the root is its
    // own parent. Without this check the recursion would not end.
    if (parent.empty() || parent == path) return IoError::os("mkdir", path.string(), e);
    QV_TRY_VOID(create_dir_all(parent));
    if (::mkdir(path.c_str(), 0755) == 0) return {};
    e = errno;
    // The folder can exist by now, because someone else made it or because of a trailing slash:
    // for "a/b/" the parent is "a/b", which the recursion has just created.
    if (e == EEXIST) return is_dir(path, e);
    return IoError::os("mkdir", path.string(), e);
  }

  IoResult<void> sync_dir(const Path& path) override {
    int fd = QV_TRY(open_fd(path, O_RDONLY | O_DIRECTORY, "open"));
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (rc != 0) return IoError::os("fsync", path.string(), e);
    return {};
  }

  IoResult<void> rename(const Path& from, const Path& to) override {
    if (has_nul(from)) return nul_error("rename", from);
    if (has_nul(to)) return nul_error("rename", to);
    if (::rename(from.c_str(), to.c_str()) != 0) return IoError::os("rename", from.string(), errno);
    return {};
  }

  IoResult<void> remove_file(const Path& path) override {
    if (has_nul(path)) return nul_error("unlink", path);
    if (::unlink(path.c_str()) != 0) return IoError::os("unlink", path.string(), errno);
    return {};
  }

  IoResult<void> remove_dir(const Path& path) override {
    if (has_nul(path)) return nul_error("rmdir", path);
    if (::rmdir(path.c_str()) != 0) return IoError::os("rmdir", path.string(), errno);
    return {};
  }

  IoResult<std::vector<DirEntry>> list_dir(const Path& path) override {
    // O_DIRECTORY makes a name that is not a folder fail with ENOTDIR.
    int fd = QV_TRY(open_fd(path, O_RDONLY | O_DIRECTORY, "opendir"));
    DIR* dir = ::fdopendir(fd);
    // fdopendir takes the descriptor over only on success; from then on closedir closes it.
    if (!dir) {
      int e = errno;
      ::close(fd);
      return IoError::os("opendir", path.string(), e);
    }
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared on each round because the fstatat calls below may have set it.
      errno = 0;
      dirent* d = ::readdir(dir);
      if (!d) break;
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      bool dir_kind = d->d_type == DT_DIR;
      bool link_kind = d->d_type == DT_LNK;
      // Some file systems do not fill in the entry type, so the entry itself is asked, without
      // following a link.
      if (d->d_type == DT_UNKNOWN) {
        struct stat st {};
        link_kind = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        dir_kind = !link_kind && S_ISDIR(st.st_mode);
      }
      // A second look follows the link to learn whether it leads to a folder. A dangling link
      // fails here and is listed with is_dir false.
      if (link_kind) {
        struct stat st {};
        dir_kind = ::fstatat(::dirfd(dir), d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::move(name), dir_kind, link_kind});
    }
    int e = errno;
    ::closedir(dir);
    if (e != 0) return IoError::os("readdir", path.string(), e);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  IoResult<Metadata> metadata(const Path& path) override {
    if (has_nul(path)) return nul_error("stat", path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return IoError::os("stat", path.string(), errno);
    return Metadata{uint64_t(st.st_size), S_ISDIR(st.st_mode), false};
  }

  IoResult<Metadata> symlink_metadata(const Path& path) override {
    if (has_nul(path)) return nul_error("lstat", path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return IoError::os("lstat", path.string(), errno);
    return Metadata{uint64_t(st.st_size), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
  }

  IoResult<Path> canonicalize(const Path& path) override {
    if (has_nul(path)) return nul_error("realpath", path);
    // Given a null buffer, realpath allocates the result, which has to be freed once copied into a
    // Path.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return IoError::os("realpath", path.string(), errno);
    Path out(resolved);
    std::free(resolved);
    return out;
  }

 private:
  // Decides whether an EEXIST from mkdir is acceptable. stat follows links, so a link to a folder
  // passes; a file or a dangling link gives back the caller's errno `e`.
  IoResult<void> is_dir(const Path& path, int e) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return IoError::os("mkdir", path.string(), e);
  }
};

}  // namespace

void FileSystem::sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool FileSystem::exists(const Path& path) { return metadata(path).ok(); }

IoResult<bool> FileSystem::try_exists(const Path& path) {
  auto m = metadata(path);
  if (m.ok()) return true;
  const IoError& e = m.error();
  if (e.kind() == IoErrorKind::Os && (e.code() == ENOENT || e.code() == ENOTDIR)) return false;
  return std::move(m).error();
}

IoResult<bool> FileSystem::try_exists_no_follow(const Path& path) {
  auto m = symlink_metadata(path);
  if (m.ok()) return true;
  const IoError& e = m.error();
  if (e.kind() == IoErrorKind::Os && (e.code() == ENOENT || e.code() == ENOTDIR)) return false;
  return std::move(m).error();
}

FileSystem& posix_file_system() {
  static PosixFileSystem fs;
  return fs;
}

IoResult<Bytes> read_file(FileSystem& fs, const Path& path) {
  auto file = QV_TRY(fs.open(path, OpenMode::Read));
  Bytes out;
  uint8_t buf[8192];
  for (;;) {
    // The bytes gathered so far are the next offset, so short reads do no harm and only 0 ends the
    // loop. A file of 10000 bytes takes full reads at 0 (8192 bytes) and 8192 (1808 bytes), then
    // one at 10000 that returns 0.
    size_t n = QV_TRY(file->read_at(out.size(), buf, sizeof buf));
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

IoResult<Bytes> read_file_head(FileSystem& fs, const Path& path, size_t max) {
  auto file = QV_TRY(fs.open(path, OpenMode::Read));
  // All `max` bytes are allocated up front and trimmed to what was read. With `max` 0 nothing is
  // read, but the file is still opened, so a missing one is still an error.
  Bytes out(max);
  size_t got = 0;
  while (got < max) {
    const size_t n = QV_TRY(file->read_at(got, out.data() + got, max - got));
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

IoResult<std::vector<DirEntry>> list_dir_if_present(FileSystem& fs, const Path& path) {
  auto listing = fs.list_dir(path);
  if (!listing.ok()) {
    const IoError& e = listing.error();
    if (e.kind() == IoErrorKind::Os && (e.code() == ENOENT || e.code() == ENOTDIR)) return std::vector<DirEntry>();
  }
  return listing;
}

IoResult<void> remove_dir_all(FileSystem& fs, const Path& path) {
  for (const DirEntry& entry : QV_TRY(fs.list_dir(path))) {
    const Path child = path / entry.name;
    // Both flags are needed: a link to a folder has is_dir set as well, and descending into it
    // would delete the contents of its target.
    if (entry.is_dir && !entry.is_symlink) {
      QV_TRY_VOID(remove_dir_all(fs, child));
    } else {
      QV_TRY_VOID(fs.remove_file(child));
    }
  }
  return fs.remove_dir(path);
}

}  // namespace base::fs
