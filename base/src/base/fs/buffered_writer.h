// BufferedWriter: a Sink that gathers writes in a buffer of fixed capacity in front of a File.
#pragma once

#include <memory>

#include "base/fs/file_system.h"
#include "base/fs/sink.h"

namespace base::fs {

class BufferedWriter final : public Sink {
 public:
  static constexpr size_t kDefaultCapacity = 8192;

  // Writes go to `file` at its write position, which `create` reads once.
  static IoResult<BufferedWriter> create(std::unique_ptr<File> file, size_t capacity = kDefaultCapacity);

  BufferedWriter(BufferedWriter&&) noexcept = default;
  BufferedWriter& operator=(BufferedWriter&&) noexcept = default;
  // Writes out whatever is still buffered; a failure is ignored (call flush to learn of it).
  ~BufferedWriter() override;

  IoResult<void> write(ByteView data) override;
  IoResult<void> flush() override;
  uint64_t position() const override { return position_; }

  // The file behind the buffer; bytes still buffered have not reached it.
  File& file() { return *file_; }
  // Flushes and gives the file back; the writer is then empty and must not be used.
  IoResult<std::unique_ptr<File>> into_file();

 private:
  BufferedWriter(std::unique_ptr<File> file, size_t capacity, uint64_t position);

  std::unique_ptr<File> file_;
  Bytes buf_;
  size_t capacity_;
  uint64_t position_;
};

}  // namespace base::fs
