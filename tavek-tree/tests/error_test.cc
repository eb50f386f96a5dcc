/*
 * Pins the text and tag of each kind of LsmTreeError, and the way archive errors are converted
 * into it. Conversion has a side effect: except for I/O errors, it also logs an event, so the
 * second test captures the log around each conversion. The strings are compared exactly, so a
 * change of format shows up here.
 */
#include "tavek/tree/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/log.h"

namespace tavek::tree {
namespace error_test {

TEST(LsmTreeError, DebugAndDisplayForms) {
  using E = LsmTreeError;
  struct Case {
    LsmTreeError error;
    size_t tag;
    const char* debug;
  };
  // For Utf8, a length of 0 means that no length is known and prints as None, while 1 prints as
  // Some(1).
  const Case cases[] = {
      {E(base::fs::IoError::unexpected_eof("failed to fill whole buffer", "/t/1")), 0,
       R"(Io(UnexpectedEof { path: "/t/1", message: "failed to fill whole buffer" }))"},
      {E(E::Decompress{CompressionType::Lz4}), 1, "Decompress(Lz4)"},
      {E(E::Decompress{CompressionType::None}), 1, "Decompress(None)"},
      {E(E::InvalidVersion{2}), 2, "InvalidVersion(2)"},
      {E(E::Unrecoverable{}), 3, "Unrecoverable"},
      {E(E::ChecksumMismatch{Checksum{1}, Checksum{2}}), 4, "ChecksumMismatch { got: Checksum(1), expected: Checksum(2) }"},
      {E(E::InvalidTag{"BlockType", 7}), 5, R"(InvalidTag(("BlockType", 7)))"},
      {E(E::InvalidTrailer{}), 6, "InvalidTrailer"},
      {E(E::InvalidHeader{"Block"}), 7, R"(InvalidHeader("Block"))"},
      {E(E::Utf8{{3, 1}}), 8, "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })"},
      {E(E::Utf8{{5, 0}}), 8, "Utf8(Utf8Error { valid_up_to: 5, error_len: None })"},
  };
  // The display form is the debug form behind a fixed prefix, so one string per case covers both.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.tag(), c.tag);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.to_string(), std::string("LsmTreeError: ") + c.debug);
  }
  EXPECT_EQ(E(E::Unrecoverable{}).to_string(), "LsmTreeError: Unrecoverable");
  auto mismatch = E(E::ChecksumMismatch{Checksum{1}, Checksum{2}});
  // Asking for a kind that the error does not hold gives null, so callers must test the pointer
  // before using it.
  ASSERT_NE(mismatch.get<E::ChecksumMismatch>(), nullptr);
  EXPECT_EQ(mismatch.get<E::ChecksumMismatch>()->expected, Checksum{2});
  EXPECT_EQ(mismatch.get<E::Io>(), nullptr);
}

TEST(LsmTreeError, FromArchiveErrors) {
  using K = vxa::ArchiveError::Kind;
  // A null event means that the conversion must log nothing.
  struct Case {
    vxa::ArchiveError from;
    const char* debug;
    const char* event;
  };
  // Three different header faults all become Unrecoverable, so the logged event is the only place
  // that still tells them apart. A checksum mismatch keeps both of its values.
  const Case cases[] = {
      {vxa::ArchiveError(base::fs::IoError::os("open", "/v3", ENOENT)),
       R"(Io(Os { op: "open", path: "/v3", code: 2, message: "No such file or directory" }))", nullptr},
      {vxa::ArchiveError::invalid_header(), "Unrecoverable", "Invalid archive header"},
      {vxa::ArchiveError::invalid_version(), "Unrecoverable", "Invalid archive version"},
      {vxa::ArchiveError::invalid_checksum_type(), "Unrecoverable", "Invalid archive checksum type"},
      {vxa::ArchiveError::checksum_mismatch(Checksum{7}, Checksum{9}),
       "ChecksumMismatch { got: Checksum(7), expected: Checksum(9) }", "Archive ToC checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    auto cap = std::make_shared<base::log::CapturingReceiver>();
    // The receiver is global, so it is set just around the conversion and removed before the
    // checks; later cases then start with an empty one.
    base::log::set_receiver(cap, base::log::Level::Trace);
    LsmTreeError e(c.from);
    base::log::set_receiver(nullptr);
    EXPECT_EQ(e.debug(), c.debug);
    auto events = cap->events();
    if (!c.event) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::Error);
    EXPECT_EQ(events[0].target, "tavek_tree::error");
    EXPECT_EQ(events[0].text, c.event);
  }
  EXPECT_EQ(vxa::ArchiveError::invalid_header().kind(), K::InvalidHeader);
}

}  // namespace error_test
}  // namespace tavek::tree
