// Sink: a sequential byte writer that knows how many bytes it has taken. The archive writer
// and the block writer write through one; BufferedWriter is the file-backed sink.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/fs/io_error.h"
#include "base/result.h"

namespace base::fs {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes all of `data` (possibly only into a buffer).
  virtual Result<void, IoError> write(ByteView data) = 0;
  // Hands every buffered byte to the file (not to stable storage).
  virtual Result<void, IoError> flush() = 0;
  // Offset in the file of the next byte written: the start position plus every byte taken.
  virtual uint64_t position() const = 0;
};

}  // namespace base::fs
