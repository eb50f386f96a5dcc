/*
 * Takes and releases the exclusive lock on a database folder's lock file. Both entry points open
 * the file and hand it to one loop that differs only in its number of attempts; the object exists
 * only once the lock is held, and its destructor gives it up.
 */
#include "tavek/locked_file.h"

#include <cerrno>

#include "base/log.h"

namespace tavek {

namespace {
constexpr const char* kLockedFileTarget = "tavek::locked_file";
constexpr const char* kLockFailed =
    "Failed to acquire database lock - if this is expected, you can try opening again (maybe wait a little)";
}  // namespace

TavekResult<std::shared_ptr<LockedFile>> LockedFile::create(base::fs::FileSystem& fs, const base::fs::Path& path) {
  QV_DEBUG(kLockedFileTarget, "Acquiring database lock at {}", path.string());
  auto file = fs.open(path, base::fs::OpenMode::CreateNew);
  // A lock file left by an earlier run is normal, so "already exists" falls back to opening it.
  // Other errors keep the first result and are returned below.
  if (!file.ok() && file.error().kind() == base::fs::IoErrorKind::Os && file.error().code() == EEXIST)
    file = fs.open(path, base::fs::OpenMode::ReadWrite);
  if (!file.ok()) return TavekError(std::move(file).error());
  return lock(fs, std::move(file).value(), 1);
}

TavekResult<std::shared_ptr<LockedFile>> LockedFile::open(base::fs::FileSystem& fs, const base::fs::Path& path) {
  QV_DEBUG(kLockedFileTarget, "Acquiring database lock at {}", path.string());
  auto file = fs.open(path, base::fs::OpenMode::ReadWrite);
  if (!file.ok()) return TavekError(std::move(file).error());
  return lock(fs, std::move(file).value(), kOpenAttempts);
}

TavekResult<std::shared_ptr<LockedFile>> LockedFile::lock(base::fs::FileSystem& fs,
                                                          std::unique_ptr<base::fs::File> file, int attempts) {
  for (int attempt = 1;; ++attempt) {
    auto taken = file->try_lock();
    if (!taken.ok()) {
      QV_ERROR(kLockedFileTarget, "{}", kLockFailed);
      return TavekError(std::move(taken).error());  // the file closes on the way out
    }
    // The constructor is private, so std::make_shared could not call it.
    if (*taken) return std::shared_ptr<LockedFile>(new LockedFile(std::move(file)));
    // Tested before the pause, so three attempts sleep twice, 200 ms in all, and the last refusal
    // returns immediately.
    if (attempt >= attempts) return TavekError(TavekError::Locked{});
    fs.sleep_ms(kRetryPauseMs);
  }
}

LockedFile::~LockedFile() {
  QV_DEBUG(kLockedFileTarget, "Unlocking database lock");
  if (auto r = file_->unlock(); !r.ok())
    QV_WARN(kLockedFileTarget, "Failed to unlock database lock: {}", r.error().to_string());
}

}  // namespace tavek
