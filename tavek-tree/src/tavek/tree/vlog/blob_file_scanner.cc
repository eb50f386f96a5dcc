/*
 * Walks a blob file front to back and yields one checksum-verified record per call. create opens
 * the file and hands it to the buffered reader; each next takes up where the last call stopped, so
 * the reader's position is the state that links the calls. Meeting the meta magic sets done_, and
 * later calls return without reading.
 */
#include "tavek/tree/vlog/blob_file_scanner.h"

#include <algorithm>

#include "base/log.h"
#include "tavek/tree/file.h"
#include "tavek/tree/vlog/blob_record.h"

namespace tavek::tree::vlog {

TreeResult<BlobFileScanner> BlobFileScanner::create(base::fs::FileSystem& fs, const base::fs::Path& path,
                                                    uint64_t blob_file_id) {
  std::shared_ptr<base::fs::File> file = QV_TRY(fs.open(path, base::fs::OpenMode::Read));
  return BlobFileScanner(blob_file_id, std::move(file));
}

TreeResult<std::optional<BlobScanEntry>> BlobFileScanner::next() {
  using Next = std::optional<BlobScanEntry>;
  if (done_) return Next();
  // Taken before the magic is consumed, so it names the record's first byte: after a first record
  // with a 3-byte key and 100 stored bytes it is 38 + 3 + 100 = 141.
  const uint64_t offset = reader_.position();
  uint8_t head[BlobRecordHeader::kSize];
  // Only the magic is read at first, because the end marker is not followed by the rest of a
  // record header.
  QV_TRY_VOID(reader_.read_exact(head, 4));
  if (std::equal(kMetaMagic, kMetaMagic + 4, head)) {
    done_ = true;
    return Next();
  }
  if (!std::equal(kBlobMagic, kBlobMagic + 4, head)) return LsmTreeError(LsmTreeError::InvalidHeader{"Blob"});
  QV_TRY_VOID(reader_.read_exact(head + 4, BlobRecordHeader::kSize - 4));
  const BlobRecordHeader header = BlobRecordHeader::decode(head);

  BlobScanEntry entry;
  entry.key = QV_TRY(read_slice(reader_, header.key_length));
  entry.stored_value = QV_TRY(read_slice(reader_, header.stored_length));
  const Checksum got = blob_checksum(entry.key.view(), entry.stored_value.view());
  if (got != header.checksum) {
    QV_ERROR("tavek_tree::vlog::blob_file::scanner", "Checksum mismatch for blob>{}@{}, got={}, expected={}",
             blob_file_id_, offset, got.value, header.checksum.value);
    return LsmTreeError(LsmTreeError::ChecksumMismatch{got, header.checksum});
  }
  entry.seqno = header.seqno;
  entry.offset = offset;
  entry.value_length = header.value_length;
  return Next(std::move(entry));
}

}  // namespace tavek::tree::vlog
