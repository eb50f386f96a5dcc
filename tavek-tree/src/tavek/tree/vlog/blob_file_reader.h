// Reading one blob at its ValueHandle: straight from an open blob file (BlobFileReader::get),
// or through the block cache and the descriptor table (get_or_read_blob), as point reads and
// compaction filters resolve indirections.
//
// Safe to call from any number of threads at once, also on one file: reads are positional.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <absl/functional/function_ref.h>

#include "base/fs/file_system.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/vlog/blob_file.h"
#include "tavek/tree/vlog/blob_indirection.h"

namespace tavek::tree::vlog {

class BlobFileReader {
 public:
  // The value of the record at `vhandle` in `file`, a blob file stored with `compression`:
  // one positional read of 38 + key.size() + on_disk_size bytes. `key` is the user key the
  // record was written under; another key makes the byte ranges miss, so the checksum fails.
  // Error, checked in this order: Io UnexpectedEof "failed to fill whole buffer" when the range
  // lies beyond the file's end (checked before anything is allocated), and the read's own Io
  // error; InvalidHeader("Blob") for a wrong magic; Io UnexpectedEof "failed to fill whole
  // buffer" when the record's key runs past the read; ChecksumMismatch (got: computed over the
  // record's key and the stored value, expected: stored) after ERROR "Checksum mismatch for
  // blob {vhandle debug}, got={decimal}, expected={decimal}" (target
  // tavek_tree::vlog::blob_file::reader); Decompress(Lz4) when the stored value does not
  // decompress to exactly the record's value length, or that length is more than the stored
  // bytes can expand to (refused before anything is allocated).
  // An uncompressed value shares the bytes read.
  static TreeResult<Slice> get(base::fs::File& file, CompressionType compression, base::ByteView key,
                               const ValueHandle& vhandle);
};

// The blob file of an id in the version a read uses, or nullptr when the version holds none.
// The pointer must stay valid for the call it is handed to.
using BlobFileLookup = absl::FunctionRef<const BlobFile*(uint64_t blob_file_id)>;

// The value at `vhandle` of the tree `tree_id`: from the cache when it holds one at (tree id,
// blob file id, offset), else read from the blob file that `blob_files` finds, and inserted
// into the cache. With descriptor table access a missing handle is opened from `blob_folder`
// joined with the decimal blob file id and, once the read succeeded, added to the table.
// Result nothing (and no error) when `blob_files` holds no file of the handle's id: the
// caller decides what that means.
// Error: Io when the file cannot be opened; BlobFileReader::get's.
// Stops: "blob file has no read handle" for a BlobFile made without any access.
TreeResult<std::optional<Slice>> get_or_read_blob(cache::Cache& cache, uint64_t tree_id, BlobFileLookup blob_files,
                                                  const std::filesystem::path& blob_folder, base::ByteView user_key,
                                                  const ValueHandle& vhandle);

}  // namespace tavek::tree::vlog
