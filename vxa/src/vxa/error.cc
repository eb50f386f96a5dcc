/*
 * Builds the mismatch error with its two checksums and prints an error of any kind as text.
 */
#include "vxa/error.h"

namespace vxa {

ArchiveError ArchiveError::checksum_mismatch(Checksum got, Checksum expected) {
  ArchiveError e(Kind::ChecksumMismatch);
  e.got_ = got;
  e.expected_ = expected;
  return e;
}

std::string ArchiveError::debug() const {
  // Without a default label, compilers can warn when a new Kind is not handled here.
  switch (kind_) {
    case Kind::Io: return "Io(" + io_.debug() + ")";
    case Kind::InvalidHeader: return "InvalidHeader";
    case Kind::InvalidVersion: return "InvalidVersion";
    case Kind::InvalidChecksumType: return "InvalidChecksumType";
    case Kind::ChecksumMismatch: break;
  }
  return "ChecksumMismatch { got: " + got_.debug() + ", expected: " + expected_.debug() + " }";
}

}  // namespace vxa
