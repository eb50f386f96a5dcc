/*
 * Streams blob records into an archive file and sums up what it wrote for the closing metadata.
 * create opens the file, write frames and, if the mode asks for it, compresses one value at a
 * time, and finish builds the metadata from the counters and the first and last key. Bytes go from
 * the archive writer through the hashing sink to the buffer and the file. The first failed write
 * is kept in failed_ and blocks later writes and finish.
 */
#include "tavek/tree/vlog/blob_file_writer.h"

#include "base/fs/hashing_writer.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/stop.h"
#include "tavek/tree/lz4.h"
#include "tavek/tree/vlog/blob_record.h"
#include "vxa/writer.h"

namespace tavek::tree::vlog {

namespace {

constexpr std::string_view kDataSection = "data";
constexpr std::string_view kMetaSection = "meta";

base::u128 created_at_nanos() {
  auto now = base::platform::wall_clock_since_epoch();
  if (!now) base::stop("time went backwards");
  // Widened to 128 bits before the multiplication so that the product cannot wrap: 2 s and 5 ns
  // give 2000000005.
  return base::u128(now->seconds) * 1'000'000'000u + now->nanos;
}

}  // namespace

TreeResult<BlobFileWriter> BlobFileWriter::create(base::fs::FileSystem& fs, base::fs::Path path,
                                                  uint64_t blob_file_id, uint64_t tree_id, BlobWriteMode mode) {
  auto file = QV_TRY(fs.open(path, base::fs::OpenMode::CreateTruncate));
  auto buffered = QV_TRY(base::fs::BufferedWriter::create(std::move(file), kWriteBufferSize));
  BlobFileWriter w(std::move(path), blob_file_id, tree_id, mode,
                   std::make_unique<base::fs::HashingWriter>(std::move(buffered)));
  // Started here so that the first record lands at file offset 0, which lets written_bytes_ serve
  // as the next record's offset.
  QV_TRY_VOID(w.archive_->start(kDataSection));
  return TreeResult<BlobFileWriter>(std::move(w));
}

BlobFileWriter::BlobFileWriter(base::fs::Path path, uint64_t blob_file_id, uint64_t tree_id, BlobWriteMode mode,
                               std::unique_ptr<base::fs::HashingWriter> sink)
    : path_(std::move(path)),
      blob_file_id_(blob_file_id),
      tree_id_(tree_id),
      mode_(mode),
      sink_(std::move(sink)),
      archive_(std::make_unique<vxa::ArchiveWriter>(*sink_)) {}

// The archive refers to the sink, which sits on the heap so that its address stays the same when
// the writer is moved.
BlobFileWriter::BlobFileWriter(BlobFileWriter&&) noexcept = default;
BlobFileWriter& BlobFileWriter::operator=(BlobFileWriter&&) noexcept = default;
// The archive refers to the sink: it goes first (members are destroyed in reverse order).
BlobFileWriter::~BlobFileWriter() = default;

TreeResult<uint32_t> BlobFileWriter::write(base::ByteView key, uint64_t seqno, base::ByteView value,
                                           uint32_t value_length) {
  QV_CHECK(!key.empty(), "assertion failed: !key.is_empty()");
  QV_CHECK(key.size() <= UINT16_MAX, "assertion failed: u16::try_from(key.len()).is_ok()");
  QV_CHECK(value.size() <= UINT32_MAX, "assertion failed: u32::try_from(value.len()).is_ok()");
  QV_CHECK(mode_.passthrough || value_length == value.size(),
           "value length should be the value's own length outside passthrough");
  if (failed_) return LsmTreeError(*failed_);

  base::ByteView stored = value;
  if (!mode_.passthrough && mode_.compression == CompressionType::Lz4) {
    lz4_compress(value, compressed_);
    stored = compressed_;
  }
  BlobRecordHeader header{blob_checksum(key, stored), seqno, uint16_t(key.size()), value_length,
                          uint32_t(stored.size())};
  uint8_t head[BlobRecordHeader::kSize];
  header.encode(head);
  auto written = archive_->write({head, sizeof head});
  if (written.ok()) written = archive_->write(key);
  if (written.ok()) written = archive_->write(stored);
  if (!written.ok()) {
    // Bytes of this record may be in the file: no later record could be placed right.
    failed_ = written.error();
    return LsmTreeError(std::move(written).error());
  }

  // Reached only when header, key and value were all accepted, so a failed record changes no key
  // or counter.
  if (!first_key_) first_key_ = Slice(key);
  last_key_.assign(key.begin(), key.end());
  uncompressed_bytes_ += value_length;
  stored_bytes_ += stored.size();
  // A 5-byte key with 300 stored bytes adds 38 + 5 + 300 = 343 here, but only 300 to
  // stored_bytes_.
  written_bytes_ += BlobRecordHeader::kSize + key.size() + stored.size();
  item_count_ += 1;
  return header.stored_length;
}

TreeResult<FinishedBlobFile> BlobFileWriter::finish() && {
  // Tested before the item check: when the very first write failed there is no first key, and the
  // caller must get that error instead of a stop.
  if (failed_) return LsmTreeError(*failed_);
  QV_CHECK(first_key_.has_value(), "should have written at least 1 item");
  QV_TRY_VOID(archive_->start(kMetaSection));
  BlobFileMeta meta;
  meta.created_at = created_at_nanos();
  meta.key_min = *first_key_;
  meta.key_max = Slice(base::ByteView(last_key_));
  meta.id = blob_file_id_;
  meta.item_count = item_count_;
  // The sum of the stored values alone, without record headers, keys or the archive's own bytes.
  meta.file_size = stored_bytes_;
  meta.uncompressed_size = uncompressed_bytes_;
  meta.compression = mode_.compression;
  QV_TRY_VOID(meta.encode_into(archive_->sink()));
  QV_TRY_VOID(archive_->finish());
  QV_TRY_VOID(sink_->file().sync_all());
  // Taken after the archive's finish so that the digest covers the ToC and trailer too.
  const Checksum checksum{sink_->digest()};
  archive_.reset();
  sink_.reset();  // closes the file
  return FinishedBlobFile{std::move(meta), checksum};
}

}  // namespace tavek::tree::vlog
