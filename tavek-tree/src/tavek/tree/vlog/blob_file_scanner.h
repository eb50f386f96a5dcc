// BlobFileScanner: reads the records of one blob file in order from offset 0 through a
// 32,000-byte buffer, as relocation copies them. Stored values are handed on as they are
// (still compressed in a compressed file). Belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/fs/buffered_reader.h"
#include "base/fs/file_system.h"
#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"

namespace tavek::tree::vlog {

struct BlobScanEntry {
  Slice key;
  uint64_t seqno = 0;
  Slice stored_value;   // compressed when the file is
  uint64_t offset = 0;  // of the record in the file
  uint32_t value_length = 0;  // before compression
};

class BlobFileScanner {
 public:
  static constexpr size_t kReadBufferSize = 32000;

  // Opens the file at `path`. Error Io: the file system's (a missing file fails here, not at
  // the first read).
  static TreeResult<BlobFileScanner> create(base::fs::FileSystem& fs, const base::fs::Path& path,
                                            uint64_t blob_file_id);

  // The next record; nothing once the "META" magic ends the data section, and nothing at
  // every call after that.
  // Error: Io (UnexpectedEof "failed to fill whole buffer" for a file that ends inside a
  // record or before "META"; nothing is allocated for a length the file cannot hold);
  // InvalidHeader("Blob") for a record that starts with neither "BLOB" nor "META";
  // ChecksumMismatch (got: computed, expected: stored) after ERROR "Checksum mismatch for
  // blob>{id}@{offset}, got={decimal}, expected={decimal}" (target
  // tavek_tree::vlog::blob_file::scanner). A scan that failed must not be continued.
  TreeResult<std::optional<BlobScanEntry>> next();

  uint64_t blob_file_id() const { return blob_file_id_; }

 private:
  BlobFileScanner(uint64_t blob_file_id, std::shared_ptr<base::fs::File> file)
      : blob_file_id_(blob_file_id), reader_(std::move(file), kReadBufferSize) {}

  uint64_t blob_file_id_;
  base::fs::BufferedReader reader_;
  bool done_ = false;
};

}  // namespace tavek::tree::vlog
