/*
 * Turns errors into their debug text: TavekError::debug visits the variant held, and the matching
 * overload writes its name and any payload. Nested storage and I/O errors supply their own text.
 * Equality in the header compares these strings, so a change of wording here can also change which
 * errors count as equal.
 */
#include "tavek/error.h"

#include <fmt/format.h>

namespace tavek {

std::string_view debug_name(JournalRecoveryError e) {
  switch (e) {
    case JournalRecoveryError::InsufficientLength: return "InsufficientLength";
    case JournalRecoveryError::TooManyItems: return "TooManyItems";
    case JournalRecoveryError::ChecksumMismatch: return "ChecksumMismatch";
    case JournalRecoveryError::InvalidFileName: return "InvalidFileName";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

namespace {

// std::visit needs an overload for every alternative, so a variant added to TavekError does not
// compile until it has one here.
struct DebugForm {
  std::string operator()(const TavekError::Storage& v) const { return "Storage(" + v.error.debug() + ")"; }
  std::string operator()(const TavekError::Io& v) const { return "Io(" + v.error.debug() + ")"; }
  std::string operator()(const TavekError::JournalRecovery& v) const {
    return fmt::format("JournalRecovery({})", debug_name(v.error));
  }
  std::string operator()(const TavekError::InvalidVersion& v) const {
    if (!v.version) return "InvalidVersion(None)";
    return fmt::format("InvalidVersion(Some({}))", debug_name(*v.version));
  }
  std::string operator()(const TavekError::Decompress& v) const {
    return fmt::format("Decompress({})", tree::debug_name(v.compression));
  }
  std::string operator()(const TavekError::InvalidTrailer&) const { return "InvalidTrailer"; }
  std::string operator()(const TavekError::InvalidTag& v) const {
    // fmt prints a uint8_t as a number, so a tag of 0 reads as 0.
    return fmt::format("InvalidTag(({}, {}))", base::fs::quoted(v.type_name), v.value);
  }
  std::string operator()(const TavekError::Poisoned&) const { return "Poisoned"; }
  std::string operator()(const TavekError::Locked&) const { return "Locked"; }
  std::string operator()(const TavekError::Unrecoverable&) const { return "Unrecoverable"; }
  std::string operator()(const TavekError::WorkersNotStarted&) const { return "WorkersNotStarted"; }
};

}  // namespace

std::string TavekError::debug() const { return std::visit(DebugForm{}, v_); }

}  // namespace tavek
