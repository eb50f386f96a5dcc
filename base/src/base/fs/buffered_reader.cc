/*
 * Serves reads of a file, or of a window of it, through a buffer filled by positional reads at
 * pos_. No read goes past end_, the window's end. remaining and seek_from_end also need the file's
 * size, which file_size asks for once and then keeps.
 */
#include "base/fs/buffered_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace base::fs {

namespace {
constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();
constexpr const char* kBadSeek = "invalid seek to a negative or overflowing position";
}  // namespace

BufferedReader::BufferedReader(std::shared_ptr<File> file, size_t capacity, uint64_t start,
                               std::optional<uint64_t> limit)
    : file_(std::move(file)), capacity_(capacity == 0 ? 1 : capacity), pos_(start) {
  buf_.reserve(capacity_);
  // A window whose end would overflow counts as unlimited: start 100 with limit 50 ends at 150,
  // with limit UINT64_MAX it gets kNoEnd.
  end_ = limit && *limit <= kNoEnd - start ? start + *limit : kNoEnd;
}

IoResult<size_t> BufferedReader::read(uint8_t* out, size_t len) {
  if (pos_ >= end_) return size_t(0);
  len = size_t(std::min<uint64_t>(len, end_ - pos_));
  if (buf_pos_ == buf_.size()) {
    // A read as large as the buffer bypasses it.
    if (len >= capacity_) {
      size_t n = QV_TRY(file_->read_at(pos_, out, len));
      pos_ += n;
      return n;
    }
    buf_.resize(capacity_);
    size_t want = size_t(std::min<uint64_t>(buf_.size(), end_ - pos_));
    auto n = file_->read_at(pos_, buf_.data(), want);
    if (!n.ok()) {
      buf_.clear();
      return std::move(n).error();
    }
    // A short read leaves a shorter buffer; at the end of the file it is empty and the copy below
    // returns 0.
    buf_.resize(*n);
    buf_pos_ = 0;
  }
  size_t n = std::min(len, buf_.size() - buf_pos_);
  if (n > 0) std::memcpy(out, buf_.data() + buf_pos_, n);
  buf_pos_ += n;
  pos_ += n;
  return n;
}

IoResult<uint64_t> BufferedReader::file_size() {
  // Growth of the file after the first call is not seen.
  if (!size_) size_ = QV_TRY(file_->size());
  return *size_;
}

IoResult<uint64_t> BufferedReader::remaining() {
  uint64_t size = QV_TRY(file_size());
  uint64_t end = std::min(size, end_);
  return pos_ >= end ? 0 : end - pos_;
}

IoResult<void> BufferedReader::seek(uint64_t offset) {
  if (offset > uint64_t(std::numeric_limits<int64_t>::max())) return IoError::invalid_input("seek", name(), kBadSeek);
  // Inside the buffered bytes the buffer is kept.
  uint64_t buf_start = pos_ - buf_pos_;
  if (offset >= buf_start && offset <= buf_start + buf_.size()) {
    buf_pos_ = size_t(offset - buf_start);
  } else {
    buf_.clear();
    buf_pos_ = 0;
  }
  pos_ = offset;
  return {};
}

// Counts from the end of the file, not of the window; `back` equal to the size gives offset 0.
IoResult<void> BufferedReader::seek_from_end(uint64_t back) {
  uint64_t size = QV_TRY(file_size());
  if (back > size) return IoError::invalid_input("seek", name(), kBadSeek);
  return seek(size - back);
}

}  // namespace base::fs
