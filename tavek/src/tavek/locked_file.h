// LockedFile: the database folder's "lock" file, open, with an exclusive lock held on it. The
// lock belongs to the open file: a second open of the same folder, in this process or another,
// cannot take it while this one lives; it goes with the process that held it, so a "lock" file
// left behind by a process that ended blocks nothing.
//
// Shared: the database state and every keyspace hold a reference, so the folder stays locked
// until all of them are released. Releasing the last reference unlocks and closes the file;
// the file stays in the folder. Log target "tavek::locked_file".
#pragma once

#include <memory>

#include "base/fs/file_system.h"
#include "tavek/error.h"

namespace tavek {

class LockedFile {
 public:
  // Attempts of `open` before it reports Locked, and the pause after each refused attempt.
  static constexpr int kOpenAttempts = 3;
  static constexpr uint32_t kRetryPauseMs = 100;

  // Takes the lock of "lock" in a new database folder, creating the file when missing; tries
  // once. DEBUG "Acquiring database lock at {}".
  // Errors: Locked when another open file holds the lock; Io when the file cannot be opened or
  // created, or the lock fails otherwise (after the ERROR "Failed to acquire database lock - if
  // this is expected, you can try opening again (maybe wait a little)").
  static TavekResult<std::shared_ptr<LockedFile>> create(base::fs::FileSystem& fs, const base::fs::Path& path);
  // Takes the lock of "lock" in an existing database folder: the file must exist; up to 3
  // tries, sleeping 100 ms (through `fs`) after each one that finds the lock held.
  // Errors as `create`; Io also for a missing file.
  static TavekResult<std::shared_ptr<LockedFile>> open(base::fs::FileSystem& fs, const base::fs::Path& path);

  // DEBUG "Unlocking database lock"; unlocks (a failure is only logged: WARN "Failed to unlock
  // database lock: {}") and closes the file.
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  const base::fs::Path& path() const { return file_->path(); }

 private:
  explicit LockedFile(std::unique_ptr<base::fs::File> file) : file_(std::move(file)) {}
  static TavekResult<std::shared_ptr<LockedFile>> lock(base::fs::FileSystem& fs, std::unique_ptr<base::fs::File> file,
                                                       int attempts);

  std::unique_ptr<base::fs::File> file_;
};

}  // namespace tavek
