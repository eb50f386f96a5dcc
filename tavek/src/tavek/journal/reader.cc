#include "tavek/journal/reader.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/log.h"
#include "tavek/tree/lz4.h"
#include "tavek/tree/value.h"

namespace tavek::journal {

namespace {
constexpr const char* kReaderTarget = "tavek::journal::reader";
constexpr const char* kBatchTarget = "tavek::journal::batch_reader";

TavekError too_many_items() {
  QV_ERROR(kBatchTarget, "Invalid batch: Expected end marker (too many items in batch)");
  return JournalRecoveryError::TooManyItems;
}

enum class InPlace { Batch, Short, Other };

// The LZ4 block `stored` expanded to exactly `vlen` bytes, or nothing (the record reader then
// reads the record again and reports why).
std::optional<tree::Slice> decompress_quietly(base::ByteView stored, uint32_t vlen) {
  if (vlen > uint64_t(stored.size()) * tree::kLz4MaxExpansion + tree::kLz4ExpansionSlack || vlen > tree::kLz4MaxInput)
    return std::nullopt;
  auto value = tree::Slice::build<bool>(vlen, [&](std::span<uint8_t> out) -> base::Result<void, bool> {
    const std::optional<size_t> n = tree::lz4_decompress_into(stored, out);
    if (!n || *n != vlen) return base::err(false);
    return {};
  });
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// Decodes the batch starting at `at` of the first `len` bytes of `window`: Batch (in `out`,
// `end` just behind its End record) when it is complete and every check of the record reader
// and the batch reader passes; Short when the bytes end inside it; Other for anything the
// record reader must judge. Keys and values share the window's bytes, counting a reference on
// it or, with `borrow`, borrowing them.
InPlace decode_in_place(const tree::Slice& window, size_t len, size_t at, bool borrow, JournalBatch& out,
                        size_t& end) {
  out.items.clear();
  out.cleared.clear();
  const uint8_t* p = window.data();
  size_t i = at;
  if (len - i < kStartSize) return InPlace::Short;
  if (p[i] != uint8_t(JournalMarkerTag::Start)) return InPlace::Other;
  const uint32_t count = base::load_le32(p + i + 1);
  const uint64_t seqno = base::load_le64(p + i + 5);
  i += kStartSize;
  const size_t body = i;
  // The count is not trusted for the reservation: every record takes at least 9 bytes.
  out.items.reserve(std::min<size_t>(count, (len - i) / kClearSize));
  for (uint32_t n = 0; n < count; ++n) {
    if (i >= len) return InPlace::Short;
    if (p[i] == uint8_t(JournalMarkerTag::Item)) {
      if (len - i < kItemHeaderSize) return InPlace::Short;
      const uint8_t value_type = p[i + 1];
      if (!tree::value_type_from_byte(value_type)) return InPlace::Other;
      const auto compression = tree::compression_from_byte(p[i + 2]);
      if (!compression) return InPlace::Other;
      const uint64_t keyspace_id = base::load_le64(p + i + 3);
      const size_t klen = base::load_le16(p + i + 11);
      const uint32_t vlen = base::load_le32(p + i + 13);
      const size_t slen = base::load_le32(p + i + 17);
      if (len - i - kItemHeaderSize < klen + slen) return InPlace::Short;
      const size_t key_at = i + kItemHeaderSize, stored_at = key_at + klen;
      const auto part = [&](size_t from, size_t to) { return borrow ? window.borrow(from, to) : window.slice(from, to); };
      BatchItem item{keyspace_id, part(key_at, stored_at), {}, value_type};
      if (*compression == tree::CompressionType::None) {
        item.value = part(stored_at, stored_at + slen);  // vlen is not compared, as the record reader
      } else {
        std::optional<tree::Slice> value = decompress_quietly({p + stored_at, slen}, vlen);
        if (!value) return InPlace::Other;
        item.value = std::move(*value);
      }
      out.items.push_back(std::move(item));
      i = stored_at + slen;
    } else if (p[i] == uint8_t(JournalMarkerTag::Clear)) {
      if (len - i < kClearSize) return InPlace::Short;
      out.cleared.push_back(base::load_le64(p + i + 1));
      i += kClearSize;
    } else {
      return InPlace::Other;
    }
  }
  if (len - i < kEndSize) return InPlace::Short;
  if (p[i] != uint8_t(JournalMarkerTag::End) || std::memcmp(p + i + 9, kTrailer, sizeof kTrailer) != 0)
    return InPlace::Other;
  // The checksum covers the Item and Clear records, which lie back to back.
  if (base::load_le64(p + i + 1) != base::xxh3_64({p + body, i - body})) return InPlace::Other;
  out.seqno = seqno;
  end = i + kEndSize;
  return InPlace::Batch;
}
}  // namespace

JournalReader::JournalReader(base::fs::FileSystem& fs, Path path, std::shared_ptr<base::fs::File> file,
                             bool repairs)
    : fs_(&fs), path_(std::move(path)), file_(file), in_(std::move(file)), repairs_(repairs) {}

TavekResult<JournalReader> JournalReader::open(base::fs::FileSystem& fs, const Path& path) {
  std::shared_ptr<base::fs::File> file = QV_TRY(fs.open(path, base::fs::OpenMode::ReadWrite));
  return JournalReader(fs, path, std::move(file), true);
}

TavekResult<JournalReader> JournalReader::open_read_only(base::fs::FileSystem& fs, const Path& path) {
  std::shared_ptr<base::fs::File> file = QV_TRY(fs.open(path, base::fs::OpenMode::Read));
  return JournalReader(fs, path, std::move(file), false);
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
  if (repairs_ && in_.position() > last_valid_pos_) {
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

TavekResult<bool> journal_holds_a_batch(base::fs::FileSystem& fs, const Path& path) {
  JournalBatchReader reader(QV_TRY(JournalReader::open_read_only(fs, path)));
  auto first = reader.next();
  if (first.ok()) return first->has_value();
  if (first.error().is<TavekError::Io>()) return std::move(first).error();
  return true;  // whole but refused
}

TavekResult<std::optional<JournalBatch>> JournalBatchReader::cut() {
  if (reader_.repairs_) QV_TRY_VOID(truncate_journal(reader_.file_system(), reader_.path(), last_valid_pos_));
  return std::optional<JournalBatch>();
}

TavekResult<void> JournalBatchReader::refill(uint64_t at) {
  size_t keep = 0;
  if (at >= window_pos_ && at - window_pos_ < window_len_) keep = window_len_ - size_t(at - window_pos_);
  const tree::Slice old = std::move(window_);
  const size_t old_offset = size_t(at - window_pos_);
  window_at_end_ = false;
  size_t filled = keep;
  // No larger than what the file still holds, so that a short journal's writes do not keep a
  // whole window alive. The size is a hint: when it cannot be read, a whole window is read.
  if (!file_size_) {
    auto size = reader_.file_->size();
    file_size_ = size.ok() ? *size : UINT64_MAX;
  }
  size_t capacity = kWindowSize;
  if (*file_size_ >= at && *file_size_ - at < capacity)
    capacity = std::max({size_t(*file_size_ - at), keep, kMinWindowSize});
  // A fresh buffer each time: the old one may still be shared by what it handed out. Storage,
  // as only pieces of it are ever compared or read.
  uint8_t* out = nullptr;
  tree::Slice window = tree::Slice::storage(capacity, &out);
  window_len_ = 0;
  window_pos_ = at;
  window_ = tree::Slice();
  if (keep) std::memcpy(out, old.data() + old_offset, keep);
  while (filled < capacity) {
    const size_t n = QV_TRY(reader_.file_->read_at(at + filled, out + filled, capacity - filled));
    if (n == 0) {
      window_at_end_ = true;
      break;
    }
    filled += n;
  }
  window_ = std::move(window);
  window_len_ = filled;
  return {};
}

TavekResult<bool> JournalBatchReader::next_in_place(JournalBatch& batch) {
  const uint64_t at = reader_.last_valid_pos_;
  for (;;) {
    if (at >= window_pos_ && at - window_pos_ <= window_len_) {
      size_t end = 0;
      switch (decode_in_place(window_, window_len_, size_t(at - window_pos_), borrow_, batch, end)) {
        case InPlace::Batch:
          last_valid_pos_ = reader_.last_valid_pos_ = window_pos_ + end;
          record_reader_behind_ = true;
          return true;
        case InPlace::Other:
          return false;
        case InPlace::Short:
          // A torn tail, or a batch larger than a window: the record reader's.
          if (window_at_end_ || (at == window_pos_ && window_len_ != 0 && window_len_ == window_.size())) return false;
          break;
      }
    }
    QV_TRY_VOID(refill(at));
  }
}

TavekResult<std::optional<JournalBatch>> JournalBatchReader::next() {
  JournalBatch batch;
  if (!QV_TRY(next_into(batch))) return std::optional<JournalBatch>();
  return std::optional<JournalBatch>(std::move(batch));
}

TavekResult<bool> JournalBatchReader::next_into(JournalBatch& batch) {
  if (!in_batch_) {
    if (QV_TRY(next_in_place(batch))) return true;
    if (record_reader_behind_) {
      QV_TRY_VOID(reader_.in_.seek(reader_.last_valid_pos_));
      record_reader_behind_ = false;
    }
  }
  batch.items.clear();
  batch.cleared.clear();
  std::optional<JournalBatch> read = QV_TRY(next_by_records());
  if (!read) return false;
  batch = std::move(*read);
  return true;
}

TavekResult<std::optional<JournalBatch>> JournalBatchReader::next_by_records() {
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
