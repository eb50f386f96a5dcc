// LsmTreeError: the one error of the tree layer, its compaction and its blob files. Every
// fallible operation returns its result or one of these; streams yield it as an item.
// Broken invariants are stops (base::Stop) with fixed texts, never an LsmTreeError.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/fs/io_error.h"
#include "base/result.h"
#include "tavek/tree/compression.h"
#include "vxa/checksum.h"
#include "vxa/error.h"

namespace tavek::tree {

using vxa::Checksum;

// Text that is not valid UTF-8: where the first invalid byte is and how long the invalid
// sequence is (0 when the input ended inside it).
struct Utf8Error {
  size_t valid_up_to = 0;
  uint8_t error_len = 0;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

class LsmTreeError {
 public:
  // The variants, in tag order 0 to 8.
  struct Io { base::fs::IoError error; };
  struct Decompress { CompressionType compression; };
  struct InvalidVersion { uint8_t version; };
  struct Unrecoverable {};
  struct ChecksumMismatch { Checksum got; Checksum expected; };  // got: computed; expected: stored
  struct InvalidTag { const char* type_name; uint8_t value; };   // e.g. ("BlockType", 7)
  struct InvalidTrailer {};
  struct InvalidHeader { const char* what; };                   // e.g. "Block", "TreeType"
  struct Utf8 { Utf8Error error; };
  using Variant = std::variant<Io, Decompress, InvalidVersion, Unrecoverable, ChecksumMismatch, InvalidTag,
                               InvalidTrailer, InvalidHeader, Utf8>;

  LsmTreeError() : v_(Unrecoverable{}) {}
  template <typename V>
    requires std::is_constructible_v<Variant, V>
  LsmTreeError(V v) : v_(std::move(v)) {}
  LsmTreeError(base::fs::IoError error) : v_(Io{std::move(error)}) {}
  // The archive reader's errors: Io stays Io; a bad magic, version or checksum type becomes
  // Unrecoverable and a ToC checksum mismatch ChecksumMismatch, each after an ERROR event
  // (target "tavek_tree::error").
  LsmTreeError(const vxa::ArchiveError& error);

  // The tag, 0 to 8.
  size_t tag() const noexcept { return v_.index(); }
  template <typename V>
  const V* get() const noexcept { return std::get_if<V>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  // Structure dump: Decompress(Lz4), InvalidVersion(2), Unrecoverable,
  // ChecksumMismatch { got: Checksum(1), expected: Checksum(2) }, InvalidTag(("BlockType", 7)),
  // InvalidTrailer, InvalidHeader("Block"), Io(<the error's dump>), Utf8(<the error's dump>).
  std::string debug() const;
  // "LsmTreeError: " followed by the debug form.
  std::string to_string() const { return "LsmTreeError: " + debug(); }

  friend bool operator==(const LsmTreeError& a, const LsmTreeError& b) { return a.debug() == b.debug(); }

 private:
  Variant v_;
};

template <typename T>
using TreeResult = base::Result<T, LsmTreeError>;

}  // namespace tavek::tree
