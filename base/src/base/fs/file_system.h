// FileSystem: the one door through which the engine reaches files and folders. The operating
// system's implementation is `posix_file_system()`; `FaultFileSystem` (base/fs/fault_file_system.h)
// is a second, in-memory implementation that injects faults and simulates power cuts.
//
// Every call returns its result or an IoError carrying the operation, the path and errno; no
// call stops on an I/O failure, and none blocks without bound (the lock only ever tries).
// Every descriptor is opened close-on-exec. A FileSystem may be used from any number of threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fs/io_error.h"
#include "base/result.h"

namespace base::fs {

using Path = std::filesystem::path;

template <typename T>
using IoResult = base::Result<T, IoError>;

// An open file. Positional reads may run on several threads at once; writes, syncs, length
// changes and the lock belong to one thread at a time.
class File {
 public:
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The path the file was opened under.
  const Path& path() const noexcept { return path_; }

  // Reads up to `len` bytes at `offset`; the write position does not move. A result shorter
  // than `len` is legal at any time; 0 means `offset` is at or past the end of the file.
  virtual IoResult<size_t> read_at(uint64_t offset, uint8_t* out, size_t len) = 0;
  // Writes all of `data` at the write position (the end, for a file opened to append) and
  // advances it. On failure an unknown prefix of `data` may have been written.
  virtual IoResult<void> write(ByteView data) = 0;
  // The write position: where the next `write` lands (for an appending file, the end).
  virtual IoResult<uint64_t> position() = 0;
  // Forces the file's data (sync_data) or its data and metadata (sync_all) to stable storage.
  virtual IoResult<void> sync_data() = 0;
  virtual IoResult<void> sync_all() = 0;
  // The file's current length.
  virtual IoResult<uint64_t> size() = 0;
  // Cuts or extends (with zeros) the file to `len` bytes; the write position stays.
  virtual IoResult<void> set_len(uint64_t len) = 0;
  // Tries once, without waiting, to take an exclusive lock on the whole file. The lock belongs
  // to this open file: another open of the same file, in this process or another, cannot take
  // it. Result true when taken, false when held elsewhere.
  virtual IoResult<bool> try_lock() = 0;
  // Releases the lock taken by try_lock. Closing the file releases it too.
  virtual IoResult<void> unlock() = 0;

 protected:
  explicit File(Path path) : path_(std::move(path)) {}

 private:
  Path path_;
};

enum class OpenMode : uint8_t {
  Read,            // existing file, read only
  ReadWrite,       // existing file, read and write from position 0
  Append,          // existing file, read and write at its end
  CreateNew,       // new file, read and write; fails (EEXIST) when the name exists
  CreateTruncate,  // read and write; created when missing, emptied when present
};

struct DirEntry {
  std::string name;
  bool is_dir = false;      // a folder, or a symbolic link to one
  bool is_symlink = false;  // the entry itself is a symbolic link
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct Metadata {
  uint64_t size = 0;
  bool is_dir = false;
  bool is_symlink = false;  // only from symlink_metadata
};

// A uniquely named file created in a folder; see FileSystem::create_temp_file.
struct TempFile {
  std::unique_ptr<File> file;
  Path path;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens a regular file (a symbolic link is followed). Anything else under the name is refused
  // without blocking and without reading from it: a folder with EISDIR, a FIFO, device or socket
  // with InvalidInput "not a regular file". So a damaged folder cannot hang an opener on a FIFO
  // or feed it the endless bytes of a device.
  virtual IoResult<std::unique_ptr<File>> open(const Path& path, OpenMode mode) = 0;
  // Creates a new file named `prefix` followed by 6 random characters in `dir` (opened for
  // reading and writing, never replacing an existing name).
  virtual IoResult<TempFile> create_temp_file(const Path& dir, std::string_view prefix) = 0;

  // Creates one folder; fails (EEXIST) when the name exists.
  virtual IoResult<void> create_dir(const Path& path) = 0;
  // Creates the folder and every missing parent; an existing folder is accepted.
  virtual IoResult<void> create_dir_all(const Path& path) = 0;
  // Makes the folder's entries (creations, renames, removals in it) durable.
  virtual IoResult<void> sync_dir(const Path& path) = 0;
  // Renames `from` to `to`, replacing a file at `to` in one step.
  virtual IoResult<void> rename(const Path& from, const Path& to) = 0;
  virtual IoResult<void> remove_file(const Path& path) = 0;
  // Removes an empty folder.
  virtual IoResult<void> remove_dir(const Path& path) = 0;
  // The folder's entries, sorted by name, without "." and "..".
  virtual IoResult<std::vector<DirEntry>> list_dir(const Path& path) = 0;
  // Size and kind of the file or folder at `path`, following symbolic links.
  virtual IoResult<Metadata> metadata(const Path& path) = 0;
  // Size and kind of the entry at `path` itself: a final symbolic link is not followed (it is
  // reported with `is_symlink` and its own size, wherever it points, if anywhere).
  virtual IoResult<Metadata> symlink_metadata(const Path& path) = 0;
  // The absolute form of an existing path with every link and "." or ".." resolved.
  virtual IoResult<Path> canonicalize(const Path& path) = 0;

  // True when `error` is a transient sharing failure that the engine's retry rule waits out
  // (another process holding the file for a moment). POSIX has no such failure: false.
  virtual bool is_transient_sharing_error(const IoError& error) const { return false; }
  // Sleeps the calling thread; the retry rule waits through here.
  virtual void sleep_ms(uint32_t ms);

  // Whether `path` names an existing file or folder (a failing lookup reads as absent).
  bool exists(const Path& path);
  // Whether `path` names an existing file or folder, telling absence (ENOENT, or ENOTDIR for a
  // path through a file) from a lookup that failed. Error: the lookup's other failures.
  IoResult<bool> try_exists(const Path& path);
  // The same for the entry itself: a symbolic link is present however it resolves (dangling or
  // looping included).
  IoResult<bool> try_exists_no_follow(const Path& path);
};

// The operating system's file system; one shared instance.
FileSystem& posix_file_system();

// The whole content of the file at `path`.
IoResult<Bytes> read_file(FileSystem& fs, const Path& path);
// The first `max` bytes of the file at `path`, fewer when it is shorter; nothing beyond is read.
IoResult<Bytes> read_file_head(FileSystem& fs, const Path& path, size_t max);

// The folder's entries as list_dir gives them, or none when there is no folder at `path`: the
// absence try_exists tells (ENOENT, or ENOTDIR for a path through a file). Error: the listing's
// other failures.
IoResult<std::vector<DirEntry>> list_dir_if_present(FileSystem& fs, const Path& path);

// Removes the folder `path` and everything beneath it, deepest entries first; a symbolic link
// inside is removed itself, never followed. Error: the first listing or removal that fails
// (what was removed before it stays removed).
IoResult<void> remove_dir_all(FileSystem& fs, const Path& path);

}  // namespace base::fs
