// FaultFileSystem: an in-memory FileSystem for tests that makes failures happen on purpose:
// chosen calls fail with a chosen errno (ENOSPC, EIO, ...), reads come back short, and a
// simulated power cut drops everything not yet made durable. Durability follows POSIX: a
// file's bytes are durable once the file is synced, a name (creation, rename, removal) once its
// folder is synced.
//
// Paths are absolute or relative to the root; "." and ".." are resolved lexically. Open files
// refer to the FaultFileSystem, which must outlive them. Thread-safe: one mutex guards all.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fs/file_system.h"

namespace base::fs {

// The calls faults can be aimed at.
enum class FsOp : uint8_t {
  Open, TempFile, Read, Write, Position, SyncData, SyncAll, Size, SetLen, Lock, Unlock,
  CreateDir, SyncDir, Rename, RemoveFile, RemoveDir, ListDir, Metadata, Canonicalize,
};
inline constexpr size_t kFsOpCount = size_t(FsOp::Canonicalize) + 1;

class FaultFileSystem final : public FileSystem {
 public:
  FaultFileSystem();
  ~FaultFileSystem() override;

  IoResult<std::unique_ptr<File>> open(const Path& path, OpenMode mode) override;
  IoResult<TempFile> create_temp_file(const Path& dir, std::string_view prefix) override;
  IoResult<void> create_dir(const Path& path) override;
  IoResult<void> create_dir_all(const Path& path) override;
  IoResult<void> sync_dir(const Path& path) override;
  IoResult<void> rename(const Path& from, const Path& to) override;
  IoResult<void> remove_file(const Path& path) override;
  IoResult<void> remove_dir(const Path& path) override;
  IoResult<std::vector<DirEntry>> list_dir(const Path& path) override;
  IoResult<Metadata> metadata(const Path& path) override;
  // Holds no symbolic links: the same as metadata (counted as a Metadata call).
  IoResult<Metadata> symlink_metadata(const Path& path) override;
  IoResult<Path> canonicalize(const Path& path) override;
  bool is_transient_sharing_error(const IoError& error) const override;
  // Records the wait instead of sleeping.
  void sleep_ms(uint32_t ms) override;

  // After `skip` further calls of `op` succeed, the next `times` calls fail with errno `code`
  // (and change nothing). A later rule for the same call replaces the earlier one.
  void fail(FsOp op, int code, uint64_t skip = 0, uint64_t times = 1);
  // Every further call of `op` fails with `code`.
  void fail_always(FsOp op, int code) { fail(op, code, 0, UINT64_MAX); }
  void clear_faults();
  // When on, every read hands out about half of what was asked (at least 1 byte).
  void set_short_reads(bool on);
  // Errors with this errno count as transient sharing failures; none by default.
  void set_transient_code(std::optional<int> code);

  // The machine loses power: every file's content goes back to what was last synced, every
  // folder's entries back to what they were when that folder was last synced (unsynced new
  // names vanish, unsynced removals and renames are undone). Every file open before the cut
  // fails from then on with EIO, and the locks they held are gone.
  void power_cut();
  // Arms a power cut inside an operation: after `calls` further calls (of any kind) have run,
  // the next call cuts the power (as power_cut) instead of running, and it and every later
  // call fail with EIO until restore_power. Crash tests step `calls` through 0, 1, 2, ... so
  // that the cut lands on each call of the operation in turn. Replaces an armed cut.
  void power_cut_after(uint64_t calls);
  // Whether an armed cut has happened and the power is still off.
  bool power_is_off() const;
  // Power comes back: calls run again (against what survived the cut). Disarms a pending cut.
  void restore_power();

  // How often `op` was called (failed calls included).
  uint64_t calls(FsOp op) const;
  // The waits asked of sleep_ms, in order.
  std::vector<uint32_t> sleeps() const;

  struct Node;
  class MemFile;

 private:
  friend class MemFile;
  struct Fault {
    int code = 0;
    uint64_t skip = 0;
    uint64_t times = 0;
  };

  // Counts the call and answers the injected failure, if one is due: the armed power cut
  // first, then the rule for `op`. REQUIRES: mu_ held.
  std::optional<IoError> fault(FsOp op, const Path& path);
  // REQUIRES: mu_ held.
  void power_cut_locked();
  // The node at `path`, or ENOENT/ENOTDIR. REQUIRES: mu_ held.
  IoResult<std::shared_ptr<Node>> lookup(const Path& path, std::string_view op);
  // The folder holding `path` and the last name of `path`. REQUIRES: mu_ held.
  IoResult<std::pair<std::shared_ptr<Node>, std::string>> parent_of(const Path& path, std::string_view op);
  IoResult<std::unique_ptr<File>> open_locked(const Path& path, OpenMode mode);

  mutable std::mutex mu_;
  std::shared_ptr<Node> root_;
  std::array<Fault, kFsOpCount> faults_{};
  std::array<uint64_t, kFsOpCount> calls_{};
  bool short_reads_ = false;
  std::optional<int> transient_code_;
  uint64_t generation_ = 0;  // raised by every power cut; older open files are stale
  std::optional<uint64_t> cut_after_;  // calls left before an armed cut
  bool power_off_ = false;
  uint64_t temp_counter_ = 0;
  std::vector<uint32_t> sleeps_;
};

}  // namespace base::fs
