/*
 * Tests buffered writing and reading over the in-memory file system, plus the ByteReader number
 * decoders. Tiny buffers of 3 to 8 bytes force refills and spills with short strings. Writer tests
 * look at the file through a separate open, so they see only what has left the buffer, while
 * position() also counts what is still held. Reader tests turn on short reads or limit the window,
 * and check that running out of bytes is reported as an unexpected end of file.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/fs/buffered_reader.h"
#include "base/fs/buffered_writer.h"
#include "base/fs/fault_file_system.h"
#include "base/testing/text_testing.h"

namespace base::fs {
namespace fs_buffered_io_test {

// Folds a failed read into "<error>", so a missing file cannot pass for an empty one.
std::string content(FileSystem& fs, const Path& p) {
  auto r = read_file(fs, p);
  return r.ok() ? std::string(r->begin(), r->end()) : "<error>";
}

TEST(BufferedWriter, BuffersUntilFullOrFlushed) {
  FaultFileSystem fs;
  auto w = BufferedWriter::create(fs.open("/f", OpenMode::CreateNew).value(), 8);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write(as_bytes("abc")).ok());
  EXPECT_EQ(w->position(), 3u);
  EXPECT_EQ(content(fs, "/f"), "");  // still buffered
  // 3 + 5 bytes fill the buffer of 8 exactly; a full buffer is written out only when the next byte
  // needs room.
  ASSERT_TRUE(w->write(as_bytes("defgh")).ok());
  EXPECT_EQ(content(fs, "/f"), "");  // exactly full
  ASSERT_TRUE(w->write(as_bytes("i")).ok());
  EXPECT_EQ(content(fs, "/f"), "abcdefgh");
  // The held "i" must reach the file before these ten bytes, or the order would break.
  ASSERT_TRUE(w->write(as_bytes("0123456789")).ok());  // larger than the buffer: straight through
  EXPECT_EQ(content(fs, "/f"), "abcdefghi0123456789");
  ASSERT_TRUE(w->write(as_bytes("xy")).ok());
  // 9 + 10 + 2 bytes accepted, though the last two are not in the file yet.
  EXPECT_EQ(w->position(), 21u);
  ASSERT_TRUE(w->flush().ok());
  EXPECT_EQ(content(fs, "/f"), "abcdefghi0123456789xy");
}

TEST(BufferedWriter, StartsAtTheFilePositionAndWritesOutOnDrop) {
  FaultFileSystem fs;
  {
    auto f = fs.open("/f", OpenMode::CreateNew).value();
    ASSERT_TRUE(f->write(as_bytes("head:")).ok());
    auto w = BufferedWriter::create(std::move(f));
    ASSERT_TRUE(w.ok());
    // Counting starts from the file's own position, after the five bytes of "head:".
    EXPECT_EQ(w->position(), 5u);
    ASSERT_TRUE(w->write(as_bytes("tail")).ok());
  }
  EXPECT_EQ(content(fs, "/f"), "head:tail");
}

TEST(BufferedWriter, ReportsTheFileError) {
  FaultFileSystem fs;
  auto w = BufferedWriter::create(fs.open("/f", OpenMode::CreateNew).value(), 4);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write(as_bytes("abc")).ok());
  // The three bytes fit the buffer of 4, so no file write has happened yet and the fault first
  // strikes in flush().
  fs.fail(FsOp::Write, ENOSPC);
  auto r = w->flush();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ENOSPC);
  // The file is still handed back after the failed flush, and its size of 0 shows that the three
  // held bytes did not reach it.
  auto file = w->into_file();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*(*file)->size(), 0u);
}

TEST(BufferedReader, ReadsThroughShortReadsAndSeeks) {
  FaultFileSystem fs;
  {
    auto f = fs.open("/f", OpenMode::CreateNew).value();
    ASSERT_TRUE(f->write(as_bytes("0123456789abcdefghij")).ok());
  }
  fs.set_short_reads(true);
  BufferedReader r(fs.open("/f", OpenMode::Read).value(), 4);
  uint8_t buf[20];
  // Six bytes exceed the buffer of 4, so read_exact has to refill and join the pieces.
  ASSERT_TRUE(r.read_exact(buf, 6).ok());
  EXPECT_EQ(std::string(buf, buf + 6), "012345");
  EXPECT_EQ(r.position(), 6u);
  EXPECT_EQ(*r.remaining(), 14u);
  ASSERT_TRUE(r.seek(2).ok());
  ASSERT_TRUE(r.read_exact(buf, 3).ok());
  EXPECT_EQ(std::string(buf, buf + 3), "234");
  ASSERT_TRUE(r.seek_from_end(3).ok());
  ASSERT_TRUE(r.read_exact(buf, 3).ok());
  EXPECT_EQ(std::string(buf, buf + 3), "hij");
  auto eof = r.read_exact(buf, 1);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().is_unexpected_eof());
  EXPECT_EQ(eof.error().message(), "failed to fill whole buffer");
  // The file has 20 bytes, so 21 back from the end would be position -1.
  auto before_start = r.seek_from_end(21);
  ASSERT_FALSE(before_start.ok());
  EXPECT_EQ(before_start.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(before_start.error().message(), "invalid seek to a negative or overflowing position");
}

TEST(BufferedReader, WindowEndsLikeAFile) {
  FaultFileSystem fs;
  {
    auto f = fs.open("/f", OpenMode::CreateNew).value();
    ASSERT_TRUE(f->write(as_bytes("0123456789")).ok());
  }
  // Shared ownership lets several readers use the one open file in turn.
  std::shared_ptr<File> file = fs.open("/f", OpenMode::Read).value();
  struct Case {
    uint64_t start, limit;
    std::string readable;
  };
  // A window is cut at the end of the file: start 8 with limit 5 leaves two bytes, and start 12
  // lies past the end and leaves none.
  for (const Case& c : {Case{2, 5, "23456"}, Case{8, 5, "89"}, Case{12, 5, ""}, Case{0, 0, ""}}) {
    BufferedReader r(file, 3, c.start, c.limit);
    EXPECT_EQ(*r.remaining(), c.readable.size());
    std::string got;
    uint8_t b;
    while (*r.read(&b, 1) == 1) got += char(b);
    EXPECT_EQ(got, c.readable);
    EXPECT_EQ(*r.remaining(), 0u);
  }
  BufferedReader r(file, 3, 2, 5);
  uint8_t buf[8];
  // The file has eight bytes from position 2, but the window's limit of 5 must stop the read.
  auto past = r.read_exact(buf, 6);
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().is_unexpected_eof());
}

TEST(Reader, FixedWidthAndVarints) {
  // The fixed-width numbers are little-endian, so 3412 reads as 0x1234. The final 80 promises
  // another byte that never comes.
  Bytes in = hex("2a 3412 78563412 efcdab8967452301 00 7f 8001 ffffffffffffffffff01 80");
  ByteReader r(in);
  EXPECT_EQ(*r.read_u8(), 0x2a);
  EXPECT_EQ(*r.read_le16(), 0x1234);
  EXPECT_EQ(*r.read_le32(), 0x12345678u);
  EXPECT_EQ(*r.read_le64(), 0x0123456789abcdefull);
  EXPECT_EQ(*r.read_varint(), 0u);
  EXPECT_EQ(*r.read_varint(), 127u);
  EXPECT_EQ(*r.read_varint(), 128u);
  EXPECT_EQ(*r.read_varint(), UINT64_MAX);
  auto cut = r.read_varint();  // ends inside the number
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().is_unexpected_eof());
  EXPECT_EQ(cut.error().message(), "could not read byte");
  // A tenth byte of 02 would need a 65th bit. That is invalid input, unlike a number cut short,
  // which is an end of file.
  Bytes too_long = hex("ffffffffffffffffff02");
  ByteReader r2(too_long);
  EXPECT_EQ(r2.read_varint().error().kind(), IoErrorKind::InvalidInput);
  Bytes two = hex("0102");
  ByteReader r3(two);
  auto short_int = r3.read_le32();
  ASSERT_FALSE(short_int.ok());
  EXPECT_EQ(short_int.error().message(), "failed to fill whole buffer");
}

}  // namespace fs_buffered_io_test
}  // namespace base::fs
