#include "tavek/journal/reader.h"

#include "base/log.h"

namespace tavek::journal {

namespace {
constexpr const char* kReaderTarget = "tavek::journal::reader";
constexpr const char* kBatchTarget = "tavek::journal::batch_reader";

TavekError too_many_items() {
  QV_ERROR(kBatchTarget, "Invalid batch: Expected end marker (too many items in batch)");
  return JournalRecoveryError::TooManyItems;
}
}  // namespace

JournalReader::JournalReader(base::fs::FileSystem& fs, Path path, std::shared_ptr<base::fs::File> file)
    : fs_(&fs), path_(std::move(path)), file_(file), in_(std::move(file)) {}

TavekResult<JournalReader> JournalReader::open(base::fs::FileSystem& fs, const Path& path) {
  std::shared_ptr<base::fs::File> file = QV_TRY(fs.open(path, base::fs::OpenMode::ReadWrite));
  return JournalReader(fs, path, std::move(file));
}

TavekResult<std::optional<JournalMarker>> JournalReader::next(base::Xxh3_64Stream* checksum) {
  auto marker = decode_journal_marker(in_, checksum);
  if (marker.ok()) {
    last_valid_pos_ = in_.position();
    return std::optional<JournalMarker>(std::move(marker).value());
  }
  // A file error that is not a short read says nothing about where the journal ends.
  if (const auto* io = marker.error().get<TavekError::Io>(); io && !io->error.is_unexpected_eof())
    return std::move(marker).error();
  // Anything else: the journal ends at the last good record.
  if (in_.position() > last_valid_pos_) {
    QV_DEBUG(kReaderTarget, "truncating journal to {}", last_valid_pos_);
    QV_TRY_VOID(file_->set_len(last_valid_pos_));
    QV_TRY_VOID(file_->sync_all());
  }
  return std::optional<JournalMarker>();
}

TavekResult<void> truncate_journal(base::fs::FileSystem& fs, const Path& path, uint64_t len) {
  QV_TRACE(kBatchTarget, "Truncating journal to {}", len);
  auto file = QV_TRY(fs.open(path, base::fs::OpenMode::ReadWrite));
  QV_TRY_VOID(file->set_len(len));
  QV_TRY_VOID(file->sync_all());
  return {};
}

TavekResult<std::optional<JournalBatch>> JournalBatchReader::cut() {
  QV_TRY_VOID(truncate_journal(reader_.file_system(), reader_.path(), last_valid_pos_));
  return std::optional<JournalBatch>();
}

TavekResult<std::optional<JournalBatch>> JournalBatchReader::next() {
  for (;;) {
    std::optional<JournalMarker> marker = QV_TRY(reader_.next(&checksum_));
    if (!marker) {
      if (!in_batch_) return std::optional<JournalBatch>();
      QV_DEBUG(kBatchTarget,
               "Invalid batch: missing terminator, but last batch, so probably incomplete, discarding to keep "
               "atomicity");
      return cut();
    }
    if (const auto* start = marker->get<JournalMarker::Start>()) {
      if (in_batch_) {
        QV_DEBUG(kBatchTarget, "Invalid batch: found batch start inside batch");
        return cut();
      }
      in_batch_ = true;
      remaining_ = start->item_count;
      seqno_ = start->seqno;
    } else if (auto* item = marker->get<JournalMarker::Item>()) {
      if (!in_batch_) return cut();
      if (remaining_ == 0) return too_many_items();
      --remaining_;
      items_.push_back(BatchItem{item->keyspace_id, std::move(item->key), std::move(item->value), item->value_type});
    } else if (const auto* clear = marker->get<JournalMarker::Clear>()) {
      if (!in_batch_) {
        QV_DEBUG(kBatchTarget, "Invalid batch: found clear marker without start marker");
        return cut();
      }
      if (remaining_ == 0) return too_many_items();
      --remaining_;
      cleared_.push_back(clear->keyspace_id);
    } else {
      const auto& end = *marker->get<JournalMarker::End>();
      if (remaining_ != 0) {
        QV_ERROR(kBatchTarget, "Invalid batch: insufficient length");
        return TavekError(JournalRecoveryError::InsufficientLength);
      }
      if (!in_batch_) {
        QV_ERROR(kBatchTarget, "Invalid batch: found end marker without start marker");
        return cut();
      }
      const uint64_t digest = checksum_.digest();
      checksum_.reset();
      if (end.checksum != digest) {
        QV_ERROR(kBatchTarget, "Invalid batch: checksum check failed, expected: {}, got: {}", end.checksum, digest);
        return TavekError(JournalRecoveryError::ChecksumMismatch);
      }
      in_batch_ = false;
      remaining_ = 0;
      last_valid_pos_ = reader_.last_valid_pos();
      JournalBatch batch{std::move(items_), std::move(cleared_), seqno_};
      items_.clear();
      cleared_.clear();
      return std::optional<JournalBatch>(std::move(batch));
    }
  }
}

}  // namespace tavek::journal
