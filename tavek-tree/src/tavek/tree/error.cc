/*
 * Translates archive reader errors into the tree's own error type and renders errors as text. The
 * debug text is more than a log aid: the equality operator compares two errors by it, so a change
 * of wording here also changes which errors count as equal.
 */
#include "tavek/tree/error.h"

#include <fmt/format.h>

#include "base/log.h"

namespace tavek::tree {

namespace {

// Io and ChecksumMismatch return from inside the switch with their details kept. The header,
// version and checksum type kinds break out of it, so their specific cause survives only in the
// logged event.
LsmTreeError::Variant from_archive(const vxa::ArchiveError& e) {
  using K = vxa::ArchiveError::Kind;
  switch (e.kind()) {
    case K::Io: return LsmTreeError::Io{e.io()};
    case K::InvalidHeader: QV_ERROR("tavek_tree::error", "Invalid archive header"); break;
    case K::InvalidVersion: QV_ERROR("tavek_tree::error", "Invalid archive version"); break;
    case K::InvalidChecksumType: QV_ERROR("tavek_tree::error", "Invalid archive checksum type"); break;
    case K::ChecksumMismatch:
      QV_ERROR("tavek_tree::error", "Archive ToC checksum mismatch");
      return LsmTreeError::ChecksumMismatch{e.got(), e.expected()};
  }
  // Reached by the three kinds that break above.
  return LsmTreeError::Unrecoverable{};
}

// One overload per variant alternative: std::visit needs them all, so a new alternative fails to
// compile until it gets its text here.
struct DebugForm {
  std::string operator()(const LsmTreeError::Io& v) const { return "Io(" + v.error.debug() + ")"; }
  std::string operator()(const LsmTreeError::Decompress& v) const {
    return fmt::format("Decompress({})", debug_name(v.compression));
  }
  std::string operator()(const LsmTreeError::InvalidVersion& v) const {
    return fmt::format("InvalidVersion({})", v.version);
  }
  std::string operator()(const LsmTreeError::Unrecoverable&) const { return "Unrecoverable"; }
  std::string operator()(const LsmTreeError::ChecksumMismatch& v) const {
    return "ChecksumMismatch { got: " + v.got.debug() + ", expected: " + v.expected.debug() + " }";
  }
  std::string operator()(const LsmTreeError::InvalidTag& v) const {
    return fmt::format("InvalidTag(({}, {}))", base::fs::quoted(v.type_name), v.value);
  }
  std::string operator()(const LsmTreeError::InvalidTrailer&) const { return "InvalidTrailer"; }
  std::string operator()(const LsmTreeError::InvalidHeader& v) const {
    return fmt::format("InvalidHeader({})", base::fs::quoted(v.what));
  }
  std::string operator()(const LsmTreeError::Utf8& v) const {
    // A length of 0 stands for input that ended inside a sequence and prints as None; a length of
    // 2 prints as Some(2).
    return fmt::format("Utf8(Utf8Error {{ valid_up_to: {}, error_len: {} }})", v.error.valid_up_to,
                       v.error.error_len == 0 ? std::string("None") : fmt::format("Some({})", v.error.error_len));
  }
};

}  // namespace

LsmTreeError::LsmTreeError(const vxa::ArchiveError& error) : v_(from_archive(error)) {}

std::string LsmTreeError::debug() const { return std::visit(DebugForm{}, v_); }

}  // namespace tavek::tree
