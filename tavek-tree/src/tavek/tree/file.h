// File helpers shared across the tree: the positional exact read, the checksum of a whole file,
// the atomic rewrite of a small file, and the retry rule for transient file-sharing failures.
//
// Retry rule: an attempt that fails with a transient sharing failure (as the file system
// judges it: FileSystem::is_transient_sharing_error, never on POSIX) is retried after waits of
// 1, 2, 4, ... 256 ms (511 ms in all); the tenth attempt's result is returned as it is. Any
// other result, success or error, is returned at once.
#pragma once

#include <cstdint>
#include <memory>

#include "base/fs/file_system.h"
#include "base/fs/reader.h"
#include "tavek/tree/slice.h"
#include "vxa/checksum.h"

namespace tavek::tree {

using base::fs::IoResult;

inline constexpr int kRetryAttempts = 10;

// Exactly `len` bytes of `file` at `offset`, looping over short positional reads.
// Error UnexpectedEof "read_exact({read}) at {offset} did not read enough bytes {len}; file has
// length {size}" when the file ends first; the read's own error otherwise.
IoResult<Slice> read_exact_at(base::fs::File& file, uint64_t offset, size_t len);

// The XXH3-128 (seed 0) of the file's first `size` bytes, read in pieces of 64 KiB.
// Error: the reads'; UnexpectedEof as read_exact_at when the file is shorter.
IoResult<vxa::Checksum> file_checksum(base::fs::File& file, uint64_t size);

// Exactly `len` bytes from `reader` into a new Slice. When the reader holds fewer, it is read
// to its end and the error is UnexpectedEof "failed to fill whole buffer"; nothing is
// allocated for a length the reader cannot hold.
IoResult<Slice> read_slice(base::fs::Reader& reader, size_t len);

// Creates (or truncates) `path` for writing, under the retry rule.
IoResult<std::unique_ptr<base::fs::File>> open_with_retry(base::fs::FileSystem& fs, const base::fs::Path& path);
// Removes the file at `path`, under the retry rule.
IoResult<void> remove_with_retry(base::fs::FileSystem& fs, const base::fs::Path& path);
// Renames the temporary file over `target`, replacing it, under the retry rule. On failure the
// temporary file is left in place (the caller removes it).
IoResult<void> persist_with_retry(base::fs::FileSystem& fs, const base::fs::Path& temp, const base::fs::Path& target);

// Replaces the file at `path` with `bytes` so that a crash leaves either the old or the new
// content: writes a temporary file ".tmp" + 6 random characters in the same folder, syncs it,
// renames it over `path` (retry rule) and syncs the folder, so that the new name is durable
// when this returns success. On a failure before the rename the temporary file is removed.
// A bare file name lies in the current folder.
// Stops: "should have a parent" when `path` names no file (empty, or ending in a separator).
IoResult<void> rewrite_atomic(base::fs::FileSystem& fs, const base::fs::Path& path, base::ByteView bytes);

// Creates `folder` and every missing parent (an existing folder is accepted), and makes each
// new name durable by syncing the folder that holds it, from the top down: a folder whose
// entry vanished in a power cut would take everything written into it along.
IoResult<void> create_durable_dirs(base::fs::FileSystem& fs, const base::fs::Path& folder);

}  // namespace tavek::tree
