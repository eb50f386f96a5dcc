/*
 * Pins down the text of a TavekError and the ways code can ask which variant it holds. A table
 * pairs errors with their exact debug form, and to_string must give that same text behind a
 * "TavekError: " prefix. The other test builds errors from inner ones and queries them with is,
 * get and ==.
 */
#include "tavek/error.h"

#include <gtest/gtest.h>

namespace tavek {
namespace error_test {

TEST(TavekError, DebugAndDisplayForms) {
  struct Case {
    TavekError error;
    const char* debug;
  };
  // An error that wraps another prints the inner one inside its own name, so a tree error's
  // Decompress(Lz4) becomes Storage(Decompress(Lz4)) and stays distinct from the direct
  // Decompress(Lz4). An absent version prints as None.
  const Case cases[] = {
      {TavekError::Locked{}, "Locked"},
      {TavekError::InvalidVersion{FormatVersion::V2}, "InvalidVersion(Some(V2))"},
      {TavekError::InvalidVersion{FormatVersion::V1}, "InvalidVersion(Some(V1))"},
      {TavekError::InvalidVersion{std::nullopt}, "InvalidVersion(None)"},
      {TavekError::Decompress{tree::CompressionType::Lz4}, "Decompress(Lz4)"},
      {JournalRecoveryError::ChecksumMismatch, "JournalRecovery(ChecksumMismatch)"},
      {JournalRecoveryError::InsufficientLength, "JournalRecovery(InsufficientLength)"},
      {JournalRecoveryError::TooManyItems, "JournalRecovery(TooManyItems)"},
      {JournalRecoveryError::InvalidFileName, "JournalRecovery(InvalidFileName)"},
      {TavekError::InvalidTrailer{}, "InvalidTrailer"},
      {TavekError::InvalidTag{"JournalMarkerTag", 0}, "InvalidTag((\"JournalMarkerTag\", 0))"},
      {TavekError::Poisoned{}, "Poisoned"},
      {TavekError::Unrecoverable{}, "Unrecoverable"},
      {tree::LsmTreeError(tree::LsmTreeError::InvalidTag{"ValueType", 3}), "Storage(InvalidTag((\"ValueType\", 3)))"},
      {tree::LsmTreeError(tree::LsmTreeError::Decompress{tree::CompressionType::Lz4}), "Storage(Decompress(Lz4))"},
      {base::fs::IoError::unexpected_eof("failed to fill whole buffer", "/db/0.jnl"),
       "Io(UnexpectedEof { path: \"/db/0.jnl\", message: \"failed to fill whole buffer\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.to_string(), std::string("TavekError: ") + c.debug);
  }
  EXPECT_EQ(TavekError(TavekError::Locked{}).to_string(), "TavekError: Locked");
  EXPECT_EQ(TavekError(TavekError::InvalidVersion{FormatVersion::V2}).to_string(),
            "TavekError: InvalidVersion(Some(V2))");
}

TEST(TavekError, VariantsAreTold) {
  TavekError e = base::fs::IoError::os("write", "/db/0.jnl", 28);
  ASSERT_TRUE(e.is<TavekError::Io>());
  EXPECT_EQ(e.get<TavekError::Io>()->error.code(), 28);
  // Asking for a variant that is not held gives null, so a caller that has not checked with is
  // must test the pointer before using it.
  EXPECT_EQ(e.get<TavekError::Storage>(), nullptr);
  EXPECT_TRUE(TavekError(JournalRecoveryError::TooManyItems) == TavekError(JournalRecoveryError::TooManyItems));
  EXPECT_FALSE(TavekError(JournalRecoveryError::TooManyItems) == TavekError(TavekError::Poisoned{}));
}

}  // namespace error_test
}  // namespace tavek
