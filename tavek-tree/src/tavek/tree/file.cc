/*
 * Provides the tree's file primitives: exact reads, whole-file checksums, retried opens, removals
 * and renames, and durable replacement of files and folders. The exact read and the checksum share
 * one loop over short reads, and the three retried operations share one retry template. The
 * durable operations rely on order: content is synced before its name changes, and the folder is
 * synced after.
 */
#include "tavek/tree/file.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/stop.h"

namespace tavek::tree {

namespace {

// The loop makes the first nine attempts, each followed by a wait when the failure is transient.
// The tenth is made after the loop, so no wait follows it and its result is returned without a
// check. The attempt may run up to ten times and must therefore be repeatable.
template <typename F>
auto with_retry(base::fs::FileSystem& fs, F&& attempt) -> decltype(attempt()) {
  uint32_t wait_ms = 1;
  for (int i = 1; i < kRetryAttempts; ++i) {
    auto r = attempt();
    if (r.ok() || !fs.is_transient_sharing_error(r.error())) return r;
    fs.sleep_ms(wait_ms);
    wait_ms *= 2;
  }
  return attempt();
}

// Fills `out` with the `len` bytes at `offset`, looping over short positional reads.
IoResult<void> fill_at(base::fs::File& file, uint64_t offset, uint8_t* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    const size_t n = QV_TRY(file.read_at(offset + got, out + got, len - got));
    // A read of 0 bytes means the file ended early; without this check the loop would never
    // finish.
    if (n == 0) {
      const uint64_t size = QV_TRY(file.size());
      return base::fs::IoError::unexpected_eof(
          fmt::format("read_exact({}) at {} did not read enough bytes {}; file has length {}", got, offset, len, size),
          file.path().string());
    }
    got += n;
  }
  return {};
}

}  // namespace

IoResult<Slice> read_exact_at(base::fs::File& file, uint64_t offset, size_t len) {
  return Slice::build<base::fs::IoError>(
      len, [&](std::span<uint8_t> out) -> IoResult<void> { return fill_at(file, offset, out.data(), len); });
}

IoResult<vxa::Checksum> file_checksum(base::fs::File& file, uint64_t size) {
  constexpr size_t kPiece = 64 * 1024;
  // Sized to the smaller of the file and one piece, so a small file costs a small buffer. With
  // size 0 the loop is skipped and the result is the hash of empty input.
  std::vector<uint8_t> buf(size_t(std::min<uint64_t>(size, kPiece)));
  base::Xxh3_128Stream hash;
  for (uint64_t at = 0; at < size;) {
    const size_t want = size_t(std::min<uint64_t>(size - at, kPiece));
    QV_TRY_VOID(fill_at(file, at, buf.data(), want));
    hash.update({buf.data(), want});
    at += want;
  }
  return vxa::Checksum{hash.digest()};
}

IoResult<Slice> read_slice(base::fs::Reader& reader, size_t len) {
  uint64_t left = QV_TRY(reader.remaining());
  // The length may come from damaged data, so it is compared with what is left before a buffer of
  // that size is allocated. Draining the rest leaves the reader at its end, as a failed full read
  // would.
  if (len > left) {
    uint8_t sink[4096];
    while (left > 0) {
      size_t n = QV_TRY(reader.read(sink, size_t(std::min<uint64_t>(left, sizeof sink))));
      // The reader may end before the remaining count it reported; stopping here avoids an endless
      // loop.
      if (n == 0) break;
      left -= n;
    }
    return base::fs::IoError::unexpected_eof("failed to fill whole buffer", reader.name());
  }
  return Slice::build<base::fs::IoError>(len, [&](std::span<uint8_t> out) { return reader.read_exact(out.data(), out.size()); });
}

IoResult<std::unique_ptr<base::fs::File>> open_with_retry(base::fs::FileSystem& fs, const base::fs::Path& path) {
  return with_retry(fs, [&] { return fs.open(path, base::fs::OpenMode::CreateTruncate); });
}

IoResult<void> remove_with_retry(base::fs::FileSystem& fs, const base::fs::Path& path) {
  return with_retry(fs, [&] { return fs.remove_file(path); });
}

IoResult<void> persist_with_retry(base::fs::FileSystem& fs, const base::fs::Path& temp, const base::fs::Path& target) {
  return with_retry(fs, [&] { return fs.rename(temp, target); });
}

IoResult<void> rewrite_atomic(base::fs::FileSystem& fs, const base::fs::Path& path, base::ByteView bytes) {
  QV_CHECK(path.has_filename(), "should have a parent");
  base::fs::Path folder = path.has_parent_path() ? path.parent_path() : base::fs::Path(".");
  auto temp = QV_TRY(fs.create_temp_file(folder, ".tmp"));
  auto written = temp.file->write(bytes);
  // Syncing before the rename keeps the target name from ever pointing at content that a crash
  // could still lose.
  if (written.ok()) written = temp.file->sync_all();
  // The handle is released before the rename and the removal, since some platforms refuse both on
  // an open file.
  temp.file.reset();
  if (written.ok()) written = persist_with_retry(fs, temp.path, path);
  // Covers failures of the write, the sync and the rename alike. The removal's own result is
  // dropped so that the caller sees the first error.
  if (!written.ok()) {
    (void)fs.remove_file(temp.path);
    return written;
  }
  // The new content counts as written only once its name is durable.
  return fs.sync_dir(folder);
}

IoResult<void> create_durable_dirs(base::fs::FileSystem& fs, const base::fs::Path& folder) {
  // The folders to create, deepest first, up to the first one that exists.
  std::vector<base::fs::Path> missing;
  // The list must be taken before the folders are created, as afterwards none would be missing.
  // For /a/b/c with only /a present it holds /a/b/c, then /a/b, and the loop below syncs /a, then
  // /a/b.
  for (base::fs::Path p = folder; !p.empty(); p = p.parent_path()) {
    if (QV_TRY(fs.try_exists(p))) break;
    missing.push_back(p);
    // A root is its own parent, so the walk would not end without this.
    if (p.parent_path() == p) break;
  }
  QV_TRY_VOID(fs.create_dir_all(folder));
  // A new folder's name lives in its parent: sync those, from the top down.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const base::fs::Path parent = it->parent_path();
    if (!parent.empty() && parent != *it) QV_TRY_VOID(fs.sync_dir(parent));
  }
  return {};
}

}  // namespace tavek::tree
