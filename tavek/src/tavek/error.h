// TavekError: the one error of the storage database. Every fallible operation of the database
// returns its result or one of these; broken invariants are stops (base::Stop), never a
// TavekError. The tree's own error travels unchanged inside `Storage`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/fs/io_error.h"
#include "base/result.h"
#include "tavek/format_version.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"

namespace tavek {

// How a journal is malformed or misnamed.
enum class JournalRecoveryError : uint8_t { InsufficientLength, TooManyItems, ChecksumMismatch, InvalidFileName };

// "InsufficientLength", "TooManyItems", "ChecksumMismatch", "InvalidFileName".
std::string_view debug_name(JournalRecoveryError e);

class TavekError {
 public:
  // The variants, in tag order.
  struct Storage { tree::LsmTreeError error; };
  struct Io { base::fs::IoError error; };
  struct JournalRecovery { JournalRecoveryError error; };
  struct InvalidVersion { std::optional<FormatVersion> version; };
  struct Decompress { tree::CompressionType compression; };
  struct InvalidTrailer {};
  struct InvalidTag { const char* type_name; uint8_t value; };  // e.g. ("JournalMarkerTag", 0)
  struct Poisoned {};
  struct Locked {};
  struct Unrecoverable {};
  struct WorkersNotStarted {};  // a write before Database::start_workers finished the open
  using Variant = std::variant<Storage, Io, JournalRecovery, InvalidVersion, Decompress, InvalidTrailer, InvalidTag,
                               Poisoned, Locked, Unrecoverable, WorkersNotStarted>;

  TavekError() : v_(Unrecoverable{}) {}
  template <typename V>
    requires std::is_constructible_v<Variant, V>
  TavekError(V v) : v_(std::move(v)) {}
  TavekError(base::fs::IoError error) : v_(Io{std::move(error)}) {}
  // Copied, not moved: moving the tree error's variant out of a by-value parameter trips a
  // false uninitialised-use warning in GCC 12 wherever a tree failure becomes a TavekError.
  TavekError(const tree::LsmTreeError& error) : v_(Storage{error}) {}
  TavekError(JournalRecoveryError error) : v_(JournalRecovery{error}) {}

  template <typename V>
  const V* get() const noexcept { return std::get_if<V>(&v_); }
  template <typename V>
  bool is() const noexcept { return std::holds_alternative<V>(v_); }
  const Variant& variant() const noexcept { return v_; }

  // The variant's name, with its payload's debug form in parentheses: Locked,
  // InvalidVersion(Some(V2)), InvalidVersion(None), Decompress(Lz4), JournalRecovery(ChecksumMismatch),
  // InvalidTag(("JournalMarkerTag", 0)), Storage(<tree error's debug form>), Io(<I/O error's dump>).
  std::string debug() const;
  // "TavekError: " followed by the debug form.
  std::string to_string() const { return "TavekError: " + debug(); }

  friend bool operator==(const TavekError& a, const TavekError& b) { return a.debug() == b.debug(); }

 private:
  Variant v_;
};

template <typename T>
using TavekResult = base::Result<T, TavekError>;

}  // namespace tavek
