// ArchiveError: why an archive could not be read.
#pragma once

#include <cstdint>
#include <string>

#include "base/fs/io_error.h"
#include "vxa/checksum.h"

namespace vxa {

class ArchiveError {
 public:
  enum class Kind : uint8_t {
    Io,                   // the file failed, or is too short to hold what is read
    InvalidHeader,        // the trailer's magic is not "VXA!"
    InvalidVersion,       // the trailer's version is not 1, or the ToC's magic is not "TOC!"
    InvalidChecksumType,  // the trailer's checksum type is not 0
    ChecksumMismatch,     // the ToC's bytes do not hash to the trailer's checksum
  };

  ArchiveError() = default;
  ArchiveError(base::fs::IoError io) : kind_(Kind::Io), io_(std::move(io)) {}
  static ArchiveError invalid_header() { return ArchiveError(Kind::InvalidHeader); }
  static ArchiveError invalid_version() { return ArchiveError(Kind::InvalidVersion); }
  static ArchiveError invalid_checksum_type() { return ArchiveError(Kind::InvalidChecksumType); }
  // `got`: computed over the bytes read; `expected`: stored in the trailer.
  static ArchiveError checksum_mismatch(Checksum got, Checksum expected);

  Kind kind() const noexcept { return kind_; }
  // REQUIRES: kind() == Io.
  const base::fs::IoError& io() const noexcept { return io_; }
  // REQUIRES: kind() == ChecksumMismatch.
  Checksum got() const noexcept { return got_; }
  Checksum expected() const noexcept { return expected_; }

  // Io(<the error's dump>), InvalidHeader, InvalidVersion, InvalidChecksumType,
  // ChecksumMismatch { got: Checksum(1), expected: Checksum(2) }.
  std::string debug() const;

 private:
  explicit ArchiveError(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::Io;
  base::fs::IoError io_;
  Checksum got_;
  Checksum expected_;
};

}  // namespace vxa
