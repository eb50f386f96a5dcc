// Reader: a sequential byte source. BufferedReader reads a file (or a window of one);
// ByteReader reads bytes held in memory. Readers of stored formats go through this interface
// and check every length read from the input against `remaining` before they allocate for it.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/fs/io_error.h"
#include "base/result.h"

namespace base::fs {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `len` bytes; fewer is legal at any time, 0 (for len > 0) only at the end.
  virtual Result<size_t, IoError> read(uint8_t* out, size_t len) = 0;
  // An upper bound of the bytes still to be read (exact for the readers of this layer).
  virtual Result<uint64_t, IoError> remaining() = 0;
  // A name for messages: the file's path, or "<bytes>".
  virtual std::string name() const = 0;

  // Reads exactly `len` bytes, looping over short reads. Error UnexpectedEof
  // "failed to fill whole buffer" when the input ends first; what was read is then lost.
  Result<void, IoError> read_exact(uint8_t* out, size_t len);
  Result<uint8_t, IoError> read_u8();
  Result<uint16_t, IoError> read_le16();
  Result<uint32_t, IoError> read_le32();
  Result<uint64_t, IoError> read_le64();
  // Unsigned LEB128 of at most 64 bits. Error UnexpectedEof "could not read byte" when the
  // input ends inside the number, InvalidInput when it runs past 64 bits.
  Result<uint64_t, IoError> read_varint();
};

// Reads bytes held by the caller; the bytes must outlive the reader.
class ByteReader final : public Reader {
 public:
  explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

  Result<size_t, IoError> read(uint8_t* out, size_t len) override;
  Result<uint64_t, IoError> remaining() override { return uint64_t(bytes_.size() - pos_); }
  std::string name() const override { return "<bytes>"; }

  size_t position() const noexcept { return pos_; }
  // The bytes not yet read.
  ByteView rest() const noexcept { return bytes_.subspan(pos_); }

 private:
  ByteView bytes_;
  size_t pos_ = 0;
};

}  // namespace base::fs
