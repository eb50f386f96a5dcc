#include "base/fs/buffered_writer.h"

namespace base::fs {

IoResult<BufferedWriter> BufferedWriter::create(std::unique_ptr<File> file, size_t capacity) {
  uint64_t at = QV_TRY(file->position());
  return BufferedWriter(std::move(file), capacity, at);
}

BufferedWriter::BufferedWriter(std::unique_ptr<File> file, size_t capacity, uint64_t position)
    : file_(std::move(file)), capacity_(capacity == 0 ? 1 : capacity), position_(position) {
  buf_.reserve(capacity_);
}

BufferedWriter::~BufferedWriter() {
  if (file_ && !buf_.empty()) (void)file_->write(buf_);
}

IoResult<void> BufferedWriter::write(ByteView data) {
  if (buf_.size() + data.size() > capacity_) {
    QV_TRY_VOID(flush());
    // A write at least as large as the buffer goes straight to the file.
    if (data.size() >= capacity_) {
      QV_TRY_VOID(file_->write(data));
      position_ += data.size();
      return {};
    }
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  position_ += data.size();
  return {};
}

IoResult<void> BufferedWriter::flush() {
  if (buf_.empty()) return {};
  auto r = file_->write(buf_);
  // The bytes count as gone either way: after a failed write the file's content is unknown,
  // and writing them again would put them in twice.
  buf_.clear();
  return r;
}

IoResult<std::unique_ptr<File>> BufferedWriter::into_file() {
  QV_TRY_VOID(flush());
  return std::move(file_);
}

}  // namespace base::fs
