// BufferedReader: a Reader over an open file, through a buffer of fixed capacity, optionally
// limited to a window [start, start + limit) of the file: past the window's end it reads as if
// the file ended there. Positional reads underneath, so several readers may share one File.
#pragma once

#include <memory>
#include <optional>

#include "base/fs/file_system.h"
#include "base/fs/reader.h"

namespace base::fs {

class BufferedReader final : public Reader {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  // Reads `file` from offset `start`; with `limit`, at most `limit` bytes.
  explicit BufferedReader(std::shared_ptr<File> file, size_t capacity = kDefaultCapacity, uint64_t start = 0,
                          std::optional<uint64_t> limit = std::nullopt);

  IoResult<size_t> read(uint8_t* out, size_t len) override;
  // Bytes left before the window's end or the file's end, whichever comes first.
  IoResult<uint64_t> remaining() override;
  std::string name() const override { return file_->path().string(); }

  // The absolute file offset of the next byte read.
  uint64_t position() const noexcept { return pos_; }
  // Moves to an absolute file offset (the window does not move). Error InvalidInput
  // "invalid seek to a negative or overflowing position" when `offset` overflows.
  IoResult<void> seek(uint64_t offset);
  // Moves to `back` bytes before the end of the file. Error InvalidInput "invalid seek to a
  // negative or overflowing position" when the file is shorter than `back`.
  IoResult<void> seek_from_end(uint64_t back);

  File& file() { return *file_; }

 private:
  IoResult<uint64_t> file_size();

  std::shared_ptr<File> file_;
  Bytes buf_;
  size_t capacity_;
  size_t buf_pos_ = 0;  // next unread byte of buf_
  uint64_t pos_;        // file offset of the next byte handed out
  uint64_t end_;        // window end (UINT64_MAX without a limit)
  std::optional<uint64_t> size_;
};

}  // namespace base::fs
