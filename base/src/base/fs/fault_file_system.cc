/*
 * Keeps a file tree in memory whose calls can be made to fail and which can lose what was not
 * synced. Each Node holds the state seen now and the state last synced; a power cut sets the first
 * back to the second. File and folder operations take mu_, go through fault, which counts them and
 * may fail them, and then work on the tree under root_. An open MemFile shares its Node, so it
 * keeps working after its name is removed, but a power cut makes it stale.
 */
#include "base/fs/fault_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace base::fs {

// A file or folder, as is_dir says: files use the contents and the lock, folders the entries.
// Entry maps and open files share nodes, so one node may have several holders.
struct FaultFileSystem::Node {
  bool is_dir = false;
  // File content as the running system sees it: `size` bytes, of which those past `data` are
  // zeros. Preallocating (set_len) so costs nothing until the bytes are written.
  Bytes data;
  // Never below data.size(): set_len upwards raises only this, a write raises both as needed.
  // After set_len(1000) on a new file, data is empty and size is 1000.
  uint64_t size = 0;
  // The content as of the last sync, the same way.
  Bytes durable;
  uint64_t durable_size = 0;
  // The span of `data` that may differ from `durable` (empty when lo >= hi): a sync copies only
  // it, so syncing a large file after a small append costs the append.
  size_t dirty_lo = SIZE_MAX;
  size_t dirty_hi = 0;

  // Widens the single dirty span: touching 0..10 and then 90..100 gives 0..100, so the bytes
  // between are copied too.
  void touch(size_t lo, size_t hi) {
    dirty_lo = std::min(dirty_lo, lo);
    dirty_hi = std::max(dirty_hi, hi);
  }
  void make_durable() {
    durable.resize(data.size());
    // data may have shrunk since the touch: with a span of 0..100 and 40 bytes left, only 0..40 is
    // copied.
    const size_t hi = std::min(dirty_hi, data.size());
    if (dirty_lo < hi)
      std::copy(data.begin() + ptrdiff_t(dirty_lo), data.begin() + ptrdiff_t(hi), durable.begin() + ptrdiff_t(dirty_lo));
    durable_size = size;
    dirty_lo = SIZE_MAX;
    dirty_hi = 0;
  }
  void revert() {
    data = durable;
    size = durable_size;
    dirty_lo = SIZE_MAX;
    dirty_hi = 0;
  }
  std::map<std::string, std::shared_ptr<Node>> entries;  // folder entries as seen
  std::map<std::string, std::shared_ptr<Node>> durable_entries;  // as of the last folder sync
  const void* lock_owner = nullptr;  // the open file holding the lock
};

namespace {

// The system call names the POSIX implementation reports, so messages read alike.
constexpr const char* kOpNames[kFsOpCount] = {
    "open", "open", "pread", "write", "lseek", "fdatasync", "fsync", "fstat", "ftruncate", "flock", "flock",
    "mkdir", "fsync", "rename", "unlink", "rmdir", "opendir", "stat", "realpath",
};

// Indexed by the enum's value, so the table must keep the order of FsOp. Some names repeat, so a
// message alone may not tell which operation failed.
const char* op_name(FsOp op) { return kOpNames[size_t(op)]; }

// The path's names after lexical normalisation, without the root.
std::vector<std::string> components(const Path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.lexically_normal()) {
    std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    // A relative path such as ../b keeps its leading ".." after normalisation; it is dropped,
    // since names are resolved from the root.
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Entries are restored before the descent, so a file created since its folder's last sync drops
// out even if its content was synced. Locks do not survive the cut.
void revert(FaultFileSystem::Node& node) {
  if (!node.is_dir) {
    node.revert();
    node.lock_owner = nullptr;
    return;
  }
  node.entries = node.durable_entries;
  for (auto& [name, child] : node.entries) revert(*child);
}

}  // namespace

// An open file: a shared Node with a cursor and access rights of its own. Its destructor too locks
// the file system's mutex, so the file system must outlive it.
class FaultFileSystem::MemFile final : public File {
 public:
  MemFile(FaultFileSystem& fs, Path path, std::shared_ptr<Node> node, bool writable, bool append)
      : File(std::move(path)), fs_(fs), node_(std::move(node)), writable_(writable), append_(append),
        generation_(fs.generation_) {}

  ~MemFile() override {
    std::lock_guard<std::mutex> g(fs_.mu_);
    // Releases only its own lock; after a power cut another open file may hold it.
    if (node_->lock_owner == this) node_->lock_owner = nullptr;
  }

  IoResult<size_t> read_at(uint64_t offset, uint8_t* out, size_t len) override {
    std::lock_guard<std::mutex> g(fs_.mu_);
    if (auto e = check(FsOp::Read)) return *e;
    const Node& f = *node_;
    if (offset >= f.size || len == 0) return size_t(0);
    size_t n = size_t(std::min<uint64_t>(len, f.size - offset));
    // At least 1 byte is kept, since 0 would read as the end of the file: 10 becomes 5, 1 stays 1.
    if (fs_.short_reads_) n = std::max<size_t>(1, n / 2);
    // What lies past data reads as zeros: with 4 stored bytes and size 10, a read of 8 at offset 2
    // copies 2 bytes and zeroes 6.
    const size_t stored = offset < f.data.size() ? std::min(n, size_t(f.data.size() - offset)) : 0;
    if (stored != 0) std::memcpy(out, f.data.data() + offset, stored);
    std::memset(out + stored, 0, n - stored);
    return n;
  }

  IoResult<void> write(ByteView data) override {
    std::lock_guard<std::mutex> g(fs_.mu_);
    if (auto e = check(FsOp::Write)) return *e;
    if (!writable_) return IoError::os("write", path().string(), EBADF);
    Node& f = *node_;
    const uint64_t at = append_ ? f.size : cursor_;
    const uint64_t end = at + data.size();
    if (end > f.data.size()) f.data.resize(size_t(end));
    std::copy(data.begin(), data.end(), f.data.begin() + ptrdiff_t(at));
    f.size = std::max(f.size, end);
    f.touch(size_t(at), size_t(end));
    cursor_ = end;
    return {};
  }

  IoResult<uint64_t> position() override {
    std::lock_guard<std::mutex> g(fs_.mu_);
    if (auto e = check(FsOp::Position)) return *e;
    return append_ ? node_->size : cursor_;
  }

  IoResult<void> sync_data() override { return sync(FsOp::SyncData); }
  IoResult<void> sync_all() override { return sync(FsOp::SyncAll); }

  IoResult<uint64_t> size() override {
    std::lock_guard<std::mutex> g(fs_.mu_);
    if (auto e = check(FsOp::Size)) return *e;
    return node_->size;
  }

  IoResult<void> set_len(uint64_t len) override {
    std::lock_guard<std::mutex> g(fs_.mu_);
    if (auto e = check(FsOp::SetLen)) return *e;
    if (!writable_) return IoError::os("ftruncate", path().string(), EINVAL);
    Node& f = *node_;
    if (len < f.data.size()) f.data.resize(size_t(len));
    // The span between old and new size is dirty in both directions. Shrinking 100 to 50 and then
    // writing at 80 leaves zeros in 50..80, which a sync must put over the old durable bytes.
    f.touch(size_t(std::min(f.size, len)), size_t(std::max(f.size, len)));
    f.size = len;
    return {};
  }

  IoResult<bool> try_lock() override {
    std::lock_guard<std::mutex> g(fs_.mu_);
    if (auto e = check(FsOp::Lock)) return *e;
    // The lock belongs to this open file, not to the path: asking again while holding it succeeds,
    // a second open of the same file gets false.
    if (node_->lock_owner && node_->lock_owner != this) return false;
    node_->lock_owner = this;
    return true;
  }

  IoResult<void> unlock() override {
    std::lock_guard<std::mutex> g(fs_.mu_);
    if (auto e = check(FsOp::Unlock)) return *e;
    if (node_->lock_owner == this) node_->lock_owner = nullptr;
    return {};
  }

 private:
  // REQUIRES: fs_.mu_ held.
  std::optional<IoError> check(FsOp op) {
    // A file opened before a power cut stays dead, even once power is back. Tested first, so such
    // calls are not counted and use up no planned fault.
    if (generation_ != fs_.generation_) return IoError::os(op_name(op), path().string(), EIO);
    return fs_.fault(op, path());
  }

  IoResult<void> sync(FsOp op) {
    std::lock_guard<std::mutex> g(fs_.mu_);
    if (auto e = check(op)) return *e;
    node_->make_durable();
    return {};
  }

  FaultFileSystem& fs_;
  std::shared_ptr<Node> node_;
  bool writable_;
  bool append_;
  uint64_t generation_;
  uint64_t cursor_ = 0;
};

FaultFileSystem::FaultFileSystem() : root_(std::make_shared<Node>()) { root_->is_dir = true; }
FaultFileSystem::~FaultFileSystem() = default;

// Returns the error a call must fail with, or nothing. REQUIRES: mu_ held. Calls made while the
// power is off are counted but leave planned faults unspent.
std::optional<IoError> FaultFileSystem::fault(FsOp op, const Path& path) {
  ++calls_[size_t(op)];
  if (cut_after_) {
    // The countdown is the number of calls let through first: with 2, the third call cuts the
    // power and fails.
    if (*cut_after_ == 0) {
      cut_after_.reset();
      power_cut_locked();
      power_off_ = true;
    } else {
      --*cut_after_;
    }
  }
  if (power_off_) return IoError::os(op_name(op), path.string(), EIO);
  Fault& f = faults_[size_t(op)];
  if (f.times == 0) return std::nullopt;
  // With skip 1 and times 2, the first call passes, the next two fail and later ones pass.
  // UINT64_MAX is not counted down, so the fault stays until replaced or cleared.
  if (f.skip > 0) {
    --f.skip;
    return std::nullopt;
  }
  if (f.times != UINT64_MAX) --f.times;
  return IoError::os(op_name(op), path.string(), f.code);
}

// Walks from the root to the path's node; a path without names gives the root. REQUIRES: mu_ held.
IoResult<std::shared_ptr<FaultFileSystem::Node>> FaultFileSystem::lookup(const Path& path, std::string_view op) {
  std::shared_ptr<Node> node = root_;
  for (const std::string& name : components(path)) {
    if (!node->is_dir) return IoError::os(op, path.string(), ENOTDIR);
    auto it = node->entries.find(name);
    if (it == node->entries.end()) return IoError::os(op, path.string(), ENOENT);
    node = it->second;
  }
  return node;
}

// Finds the folder holding the path's last name, which itself need not exist: /a/b/c gives the
// node of /a/b and "c". REQUIRES: mu_ held.
IoResult<std::pair<std::shared_ptr<FaultFileSystem::Node>, std::string>> FaultFileSystem::parent_of(
    const Path& path, std::string_view op) {
  std::vector<std::string> parts = components(path);
  if (parts.empty()) return IoError::os(op, path.string(), EBUSY);  // the root itself
  std::string name = std::move(parts.back());
  parts.pop_back();
  std::shared_ptr<Node> node = root_;
  for (const std::string& part : parts) {
    auto it = node->entries.find(part);
    if (it == node->entries.end()) return IoError::os(op, path.string(), ENOENT);
    node = it->second;
    if (!node->is_dir) return IoError::os(op, path.string(), ENOTDIR);
  }
  return std::pair{node, std::move(name)};
}

IoResult<std::unique_ptr<File>> FaultFileSystem::open(const Path& path, OpenMode mode) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto e = fault(FsOp::Open, path)) return *e;
  return open_locked(path, mode);
}

// REQUIRES: mu_ held. Separate from open because create_temp_file already holds the mutex and has
// passed its own fault check.
IoResult<std::unique_ptr<File>> FaultFileSystem::open_locked(const Path& path, OpenMode mode) {
  auto [dir, name] = QV_TRY(parent_of(path, "open"));
  auto it = dir->entries.find(name);
  std::shared_ptr<Node> node;
  if (it != dir->entries.end()) {
    node = it->second;
    if (mode == OpenMode::CreateNew) return IoError::os("open", path.string(), EEXIST);
    if (node->is_dir) return IoError::os("open", path.string(), EISDIR);
    if (mode == OpenMode::CreateTruncate) {
      // Marked before the bytes go, while their count is known. durable is untouched, so a power
      // cut before the next sync brings the old content back.
      node->touch(0, node->data.size());
      node->data.clear();
      node->size = 0;
    }
  } else {
    if (mode != OpenMode::CreateNew && mode != OpenMode::CreateTruncate)
      return IoError::os("open", path.string(), ENOENT);
    node = std::make_shared<Node>();
    // Only the seen entries change: until sync_dir runs on the folder, a power cut loses the file,
    // synced or not.
    dir->entries[name] = node;
  }
  bool writable = mode != OpenMode::Read;
  return std::unique_ptr<File>(new MemFile(*this, path, node, writable, mode == OpenMode::Append));
}

IoResult<TempFile> FaultFileSystem::create_temp_file(const Path& dir, std::string_view prefix) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto e = fault(FsOp::TempFile, dir)) return *e;
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    // Names are drawn from a counter so that runs repeat exactly.
    uint64_t x = ++temp_counter_ * 0x9E3779B97F4A7C15ull;
    std::string name(prefix);
    for (int i = 0; i < 6; ++i, x >>= 6) name += kChars[x % 62];
    Path path = dir / name;
    auto [parent, last] = QV_TRY(parent_of(path, "open"));
    // A taken name moves on to the next counter value.
    if (parent->entries.count(last)) continue;
    auto file = QV_TRY(open_locked(path, OpenMode::CreateNew));
    return TempFile{std::move(file), path};
  }
}

IoResult<void> FaultFileSystem::create_dir(const Path& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto e = fault(FsOp::CreateDir, path)) return *e;
  auto [dir, name] = QV_TRY(parent_of(path, "mkdir"));
  if (dir->entries.count(name)) return IoError::os("mkdir", path.string(), EEXIST);
  auto node = std::make_shared<Node>();
  node->is_dir = true;
  dir->entries[name] = node;
  return {};
}

IoResult<void> FaultFileSystem::create_dir_all(const Path& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto e = fault(FsOp::CreateDir, path)) return *e;
  std::shared_ptr<Node> node = root_;
  // Below a missing level everything is missing, so EEXIST can arise only before anything was
  // created.
  for (const std::string& name : components(path)) {
    auto it = node->entries.find(name);
    if (it == node->entries.end()) {
      auto child = std::make_shared<Node>();
      child->is_dir = true;
      it = node->entries.emplace(name, child).first;
    } else if (!it->second->is_dir) {
      return IoError::os("mkdir", path.string(), EEXIST);
    }
    node = it->second;
  }
  return {};
}

IoResult<void> FaultFileSystem::sync_dir(const Path& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto e = fault(FsOp::SyncDir, path)) return *e;
  auto node = QV_TRY(lookup(path, "open"));
  if (!node->is_dir) return IoError::os("open", path.string(), ENOTDIR);
  // Makes names durable, not contents: files need their own sync, and subfolders their own
  // sync_dir.
  node->durable_entries = node->entries;
  return {};
}

IoResult<void> FaultFileSystem::rename(const Path& from, const Path& to) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto e = fault(FsOp::Rename, from)) return *e;
  auto [from_dir, from_name] = QV_TRY(parent_of(from, "rename"));
  auto it = from_dir->entries.find(from_name);
  if (it == from_dir->entries.end()) return IoError::os("rename", from.string(), ENOENT);
  std::shared_ptr<Node> node = it->second;
  auto [to_dir, to_name] = QV_TRY(parent_of(to, "rename"));
  std::vector<std::string> fc = components(from), tc = components(to);
  // Going on would store the entry and then erase it under the same name, losing the file.
  if (fc == tc) return {};
  // Moving /a to /a/b would put the folder into its own entries, cut off from the root.
  if (node->is_dir && tc.size() > fc.size() && std::equal(fc.begin(), fc.end(), tc.begin()))
    return IoError::os("rename", from.string(), EINVAL);  // a folder into itself
  auto target = to_dir->entries.find(to_name);
  if (target != to_dir->entries.end()) {
    const Node& t = *target->second;
    if (t.is_dir && !node->is_dir) return IoError::os("rename", from.string(), EISDIR);
    if (!t.is_dir && node->is_dir) return IoError::os("rename", from.string(), ENOTDIR);
    if (t.is_dir && !t.entries.empty()) return IoError::os("rename", from.string(), ENOTEMPTY);
  }
  // The two folders become durable separately. If the old name was synced, a cut after syncing
  // only the new folder leaves both names, after only the old folder neither.
  to_dir->entries[to_name] = node;
  from_dir->entries.erase(from_name);
  return {};
}

IoResult<void> FaultFileSystem::remove_file(const Path& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto e = fault(FsOp::RemoveFile, path)) return *e;
  auto [dir, name] = QV_TRY(parent_of(path, "unlink"));
  auto it = dir->entries.find(name);
  if (it == dir->entries.end()) return IoError::os("unlink", path.string(), ENOENT);
  if (it->second->is_dir) return IoError::os("unlink", path.string(), EISDIR);
  // The name returns after a power cut unless sync_dir ran on the folder first.
  dir->entries.erase(it);
  return {};
}

IoResult<void> FaultFileSystem::remove_dir(const Path& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto e = fault(FsOp::RemoveDir, path)) return *e;
  auto [dir, name] = QV_TRY(parent_of(path, "rmdir"));
  auto it = dir->entries.find(name);
  if (it == dir->entries.end()) return IoError::os("rmdir", path.string(), ENOENT);
  if (!it->second->is_dir) return IoError::os("rmdir", path.string(), ENOTDIR);
  if (!it->second->entries.empty()) return IoError::os("rmdir", path.string(), ENOTEMPTY);
  dir->entries.erase(it);
  return {};
}

IoResult<std::vector<DirEntry>> FaultFileSystem::list_dir(const Path& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto e = fault(FsOp::ListDir, path)) return *e;
  auto node = QV_TRY(lookup(path, "opendir"));
  if (!node->is_dir) return IoError::os("opendir", path.string(), ENOTDIR);
  std::vector<DirEntry> out;
  for (const auto& [name, child] : node->entries) out.push_back({name, child->is_dir});
  return out;
}

IoResult<Metadata> FaultFileSystem::metadata(const Path& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto e = fault(FsOp::Metadata, path)) return *e;
  auto node = QV_TRY(lookup(path, "stat"));
  return Metadata{node->is_dir ? 0 : node->size, node->is_dir};
}

// The tree has no links, so both answer alike, and the call counts as FsOp::Metadata.
IoResult<Metadata> FaultFileSystem::symlink_metadata(const Path& path) { return metadata(path); }

IoResult<Path> FaultFileSystem::canonicalize(const Path& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto e = fault(FsOp::Canonicalize, path)) return *e;
  QV_TRY(lookup(path, "realpath"));
  Path out = "/";
  for (const std::string& name : components(path)) out /= name;
  return out;
}

bool FaultFileSystem::is_transient_sharing_error(const IoError& error) const {
  std::lock_guard<std::mutex> g(mu_);
  return transient_code_ && error.kind() == IoErrorKind::Os && error.code() == *transient_code_;
}

// Records the wait and returns at once.
void FaultFileSystem::sleep_ms(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  sleeps_.push_back(ms);
}

void FaultFileSystem::fail(FsOp op, int code, uint64_t skip, uint64_t times) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces any earlier plan for this operation, including its remaining counts.
  faults_[size_t(op)] = Fault{code, skip, times};
}

void FaultFileSystem::clear_faults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_ = {};
}

void FaultFileSystem::set_short_reads(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  short_reads_ = on;
}

void FaultFileSystem::set_transient_code(std::optional<int> code) {
  std::lock_guard<std::mutex> g(mu_);
  transient_code_ = code;
}

// Does not set power_off_, so new calls work at once on the reverted tree.
void FaultFileSystem::power_cut() {
  std::lock_guard<std::mutex> g(mu_);
  power_cut_locked();
}

// REQUIRES: mu_ held, as it is in fault; std::mutex cannot be locked twice by one thread.
void FaultFileSystem::power_cut_locked() {
  ++generation_;
  revert(*root_);
}

void FaultFileSystem::power_cut_after(uint64_t calls) {
  std::lock_guard<std::mutex> g(mu_);
  cut_after_ = calls;
}

bool FaultFileSystem::power_is_off() const {
  std::lock_guard<std::mutex> g(mu_);
  return power_off_;
}

// Also drops a countdown that has not run out. generation_ stays, so files must be opened again.
void FaultFileSystem::restore_power() {
  std::lock_guard<std::mutex> g(mu_);
  power_off_ = false;
  cut_after_.reset();
}

// Includes calls that were made to fail, but not those on stale files.
uint64_t FaultFileSystem::calls(FsOp op) const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_[size_t(op)];
}

std::vector<uint32_t> FaultFileSystem::sleeps() const {
  std::lock_guard<std::mutex> g(mu_);
  return sleeps_;
}

}  // namespace base::fs
