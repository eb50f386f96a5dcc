// BlobFileWriter: writes one blob file: an archive whose section "data" (from file offset 0)
// holds the blob records back to back (blob_record.h) and whose section "meta" holds the
// BlobFileMeta (blob_file_meta.h), then the archive's ToC and trailer. Every byte passes
// through an XXH3-128 on its way to an 8192-byte write buffer; the digest is the file's
// checksum.
//
// Owners write records in ascending user key order (versions of one key newest first); the
// writer does not check the order, so "key#min" and "key#max" are the first and last keys
// written. A writer belongs to one thread. Released without finishing, it leaves the partial
// file behind; recovery removes blob files that no version lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/fs/file_system.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"
#include "tavek/tree/vlog/blob_file_meta.h"

namespace base::fs {
class HashingWriter;
}
namespace vxa {
class ArchiveWriter;
}

namespace tavek::tree::vlog {

// How a blob file's records are stored. Every record of one file is stored the same way.
struct BlobWriteMode {
  CompressionType compression = CompressionType::None;
  // The values handed in are already in stored form (relocation copies records unchanged).
  bool passthrough = false;
};

// A finished file: its properties and the XXH3-128 of all its bytes.
struct FinishedBlobFile {
  BlobFileMeta meta;
  Checksum checksum;
};

class BlobFileWriter {
 public:
  static constexpr size_t kWriteBufferSize = 8192;

  // Creates the file at `path` (an existing file of that name is emptied) and starts section
  // "data" at offset 0. Error Io: the file system's.
  static TreeResult<BlobFileWriter> create(base::fs::FileSystem& fs, base::fs::Path path, uint64_t blob_file_id,
                                           uint64_t tree_id, BlobWriteMode mode = {});

  BlobFileWriter(BlobFileWriter&&) noexcept;
  BlobFileWriter& operator=(BlobFileWriter&&) noexcept;
  ~BlobFileWriter();

  // Appends one record, which starts at written_bytes() as it was before the call. The value
  // is stored as it is when the file is uncompressed or in passthrough mode, else as its LZ4
  // compression. `value_length` is the value's length before compression: in passthrough mode
  // the scanned record's, otherwise value.size().
  // Result the stored length. Error: the file's; the record then counts for nothing, and
  // every later write and finish fails with the same error.
  // Stops: "assertion failed: !key.is_empty()", "assertion failed:
  // u16::try_from(key.len()).is_ok()" (65536 bytes or more), "assertion failed:
  // u32::try_from(value.len()).is_ok()" (2^32 bytes or more); "value length should be the
  // value's own length outside passthrough"; "LZ4 compression failed" (a value above about
  // 2 GiB in a compressed file).
  TreeResult<uint32_t> write(base::ByteView key, uint64_t seqno, base::ByteView value, uint32_t value_length);

  // Writes the "meta" section, the ToC and the trailer, and syncs the file (data and
  // metadata). The writer is consumed, whatever the result; on error the partial file stays.
  // Stops: "should have written at least 1 item"; "time went backwards" when the wall clock
  // reads before the Unix epoch.
  TreeResult<FinishedBlobFile> finish() &&;

  uint64_t blob_file_id() const { return blob_file_id_; }
  uint64_t tree_id() const { return tree_id_; }
  const base::fs::Path& path() const { return path_; }
  // Bytes of the records written so far: where the next record starts.
  uint64_t written_bytes() const { return written_bytes_; }
  uint64_t item_count() const { return item_count_; }
  // Summed value lengths before compression.
  uint64_t uncompressed_bytes() const { return uncompressed_bytes_; }

 private:
  BlobFileWriter(base::fs::Path path, uint64_t blob_file_id, uint64_t tree_id, BlobWriteMode mode,
                 std::unique_ptr<base::fs::HashingWriter> sink);

  base::fs::Path path_;
  uint64_t blob_file_id_;
  uint64_t tree_id_;
  BlobWriteMode mode_;
  std::unique_ptr<base::fs::HashingWriter> sink_;
  std::unique_ptr<vxa::ArchiveWriter> archive_;

  uint64_t written_bytes_ = 0;
  uint64_t item_count_ = 0;
  uint64_t stored_bytes_ = 0;
  uint64_t uncompressed_bytes_ = 0;
  std::optional<Slice> first_key_;
  base::Bytes last_key_;  // reused: most writes replace it with a key of similar length
  base::Bytes compressed_;
  std::optional<base::fs::IoError> failed_;
};

}  // namespace tavek::tree::vlog
