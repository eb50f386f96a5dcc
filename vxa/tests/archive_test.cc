/*
 * Checks the archive format from both sides. Archives made by ArchiveWriter are compared byte for
 * byte with a tail that expected_tail lays out by hand, so a mistake shared by writer and reader
 * still shows up. The reader is then given hand-built files, whole, damaged or cut short, and must
 * return the right entries or the right error. Most tests work on the single path "/a" of a
 * FaultFileSystem of their own; the last one repeats the round trip on real files.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/fs/buffered_writer.h"
#include "base/fs/fault_file_system.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/testing/stop_testing.h"
#include "base/testing/temp_dir.h"
#include "base/testing/text_testing.h"
#include "vxa/reader.h"
#include "vxa/trailer.h"
#include "vxa/writer.h"

namespace vxa {
namespace archive_test {

using base::Bytes;
using base::fs::FaultFileSystem;
using base::fs::OpenMode;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Emits the low byte first and drops whatever lies above `width` bytes: le(0x0102, 4) gives 02 01
// 00 00.
Bytes le(uint64_t v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The ToC and trailer of `entries`, laid out here independently of the writer.
Bytes expected_tail(const std::vector<TocEntry>& entries, uint64_t toc_offset) {
  // The ToC is 8 bytes of magic and count, then 18 bytes plus the name for each entry. One entry
  // named "data" makes 8 + 18 + 4 = 30.
  Bytes toc = cat({bytes("TOC!"), le(entries.size(), 4)});
  for (const TocEntry& e : entries) toc = cat({toc, le(e.pos, 8), le(e.len, 8), le(e.name.size(), 2), bytes(e.name)});
  // The checksum covers the ToC alone, so no test here expects damage to section bytes to be
  // noticed on open.
  base::u128 sum = base::xxh3_128(toc);
  Bytes trailer = cat({bytes("VXA!"), {1, 0}, le(base::u128_lo(sum), 8), le(base::u128_hi(sum), 8),
                       le(toc_offset, 8), le(toc.size(), 8)});
  return cat({toc, trailer});
}

// Writes an archive to "/a" of `fs` through `build`, which drives the writer.
template <typename F>
void write_archive(FaultFileSystem& fs, F&& build) {
  // A failed ASSERT leaves only the function it stands in, here or in the `build` lambda. The
  // calling test carries on and then fails on the bytes it reads back.
  auto w = base::fs::BufferedWriter::create(fs.open("/a", OpenMode::CreateNew).value());
  ASSERT_TRUE(w.ok());
  ArchiveWriter archive(*w);
  build(archive);
  ASSERT_TRUE(archive.finish().ok());
}

Bytes file_bytes(FaultFileSystem& fs) { return base::fs::read_file(fs, "/a").value(); }

void put_file(FaultFileSystem& fs, const Bytes& b) {
  auto f = fs.open("/a", OpenMode::CreateTruncate).value();
  ASSERT_TRUE(f->write(b).ok());
}

TEST(Checksum, StoredLowHalfFirstAndShownInDecimal) {
  // The published XXH3-128 of no bytes: 99aa06d3014798d8 6001c324468d497f.
  Checksum empty = Checksum::of({});
  EXPECT_EQ(empty.value, base::make_u128(0x99aa06d3014798d8ull, 0x6001c324468d497full));
  uint8_t stored[16];
  empty.store(stored);
  // Each half is little-endian as well: the low half 6001c324468d497f is stored as 7f 49 8d 46 24
  // c3 01 60, ahead of the high half.
  EXPECT_EQ(Bytes(stored, stored + 16), hex("7f498d4624c30160 d8984701d306aa99"));
  EXPECT_EQ(Checksum::load(stored), empty);
  EXPECT_EQ(Checksum{1}.debug(), "Checksum(1)");
  EXPECT_EQ(Checksum{0}.debug(), "Checksum(0)");
  EXPECT_EQ(Checksum{~base::u128(0)}.debug(), "Checksum(340282366920938463463374607431768211455)");
  // The streaming form agrees with the one-shot form, however the bytes are cut.
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  base::Xxh3_128Stream s;
  // The pieces of 1, 300 and 699 bytes add up to the 1000 hashed in one go below.
  s.update({data.data(), 1});
  s.update({data.data() + 1, 300});
  s.update({data.data() + 301, 699});
  EXPECT_EQ(s.digest(), base::xxh3_128(data));
}

TEST(ArchiveWriter, OneSectionLayout) {
  FaultFileSystem fs;
  write_archive(fs, [](ArchiveWriter& a) {
    ASSERT_TRUE(a.start("data").ok());
    ASSERT_TRUE(a.write(bytes("0123456789")).ok());
  });
  Bytes got = file_bytes(fs);
  // Section bytes, ToC and trailer, with nothing between them.
  ASSERT_EQ(got.size(), 10u + 30u + 38u);
  EXPECT_EQ(got, cat({bytes("0123456789"), expected_tail({{"data", 0, 10}}, 10)}));
  auto toc = ArchiveReader::open(fs, "/a");
  ASSERT_TRUE(toc.ok()) << toc.error().debug();
  EXPECT_EQ(toc->entries, (std::vector<TocEntry>{{"data", 0, 10}}));
}

// With no entries the ToC is just its 8 bytes of magic and count. It starts at offset 0, and the
// 38 trailer bytes make up the 46.
TEST(ArchiveWriter, EmptyArchiveIs46Bytes) {
  FaultFileSystem fs;
  write_archive(fs, [](ArchiveWriter&) {});
  Bytes got = file_bytes(fs);
  EXPECT_EQ(got.size(), 46u);
  EXPECT_EQ(got, expected_tail({}, 0));
  EXPECT_TRUE(ArchiveReader::open(fs, "/a")->entries.empty());
}

TEST(ArchiveWriter, SectionBoundaries) {
  FaultFileSystem fs;
  write_archive(fs, [](ArchiveWriter& a) {
    ASSERT_TRUE(a.start("unused").ok());  // at position 0: never listed
    ASSERT_TRUE(a.start("first").ok());   // the name that counts at position 0
    ASSERT_TRUE(a.write(bytes("abc")).ok());
    ASSERT_TRUE(a.start("empty").ok());
    ASSERT_TRUE(a.start("first").ok());  // nothing since "empty": a zero-length entry for it
    ASSERT_TRUE(a.write(bytes("de")).ok());
    // The length has to be given, since a string built from the bare literal would end at its
    // leading zero byte.
    ASSERT_TRUE(a.start(std::string("\x00\xff", 2)).ok());  // names are raw bytes
    ASSERT_TRUE(a.write(bytes("f")).ok());
  });
  // Each entry starts where the one before it ends: 0 to 3, 3 to 3, 3 to 5, 5 to 6. Equal names
  // are kept as separate entries.
  std::vector<TocEntry> want = {{"first", 0, 3}, {"empty", 3, 0}, {"first", 3, 2}, {std::string("\x00\xff", 2), 5, 1}};
  Bytes got = file_bytes(fs);
  EXPECT_EQ(got, cat({bytes("abcdef"), expected_tail(want, 6)}));
  // ToC length: 8 plus 18 and the name per entry.
  EXPECT_EQ(base::load_le64(got.data() + got.size() - 8), 8u + (18 + 5) + (18 + 5) + (18 + 5) + (18 + 2));
  auto toc = ArchiveReader::open(fs, "/a");
  ASSERT_TRUE(toc.ok());
  EXPECT_EQ(toc->entries, want);
  ASSERT_NE(toc->section("first"), nullptr);
  EXPECT_EQ(toc->section("first")->pos, 0u);  // the first of two
  EXPECT_EQ(toc->section("unused"), nullptr);
  // A prefix of a listed name does not match.
  EXPECT_EQ(toc->section("firs"), nullptr);
}

// The writer's section name starts out empty, so start("meta") closes the two bytes already
// written as ("", 0, 2).
TEST(ArchiveWriter, BytesBeforeTheFirstStartFormAnUnnamedSection) {
  FaultFileSystem fs;
  write_archive(fs, [](ArchiveWriter& a) {
    ASSERT_TRUE(a.write(bytes("xy")).ok());
    ASSERT_TRUE(a.start("meta").ok());
    ASSERT_TRUE(a.write(bytes("z")).ok());
  });
  EXPECT_EQ(ArchiveReader::open(fs, "/a")->entries, (std::vector<TocEntry>{{"", 0, 2}, {"meta", 2, 1}}));
}

TEST(ArchiveWriter, EventsAndStops) {
  auto cap = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(cap, base::log::Level::Trace);
  FaultFileSystem fs;
  write_archive(fs, [](ArchiveWriter& a) {
    ASSERT_TRUE(a.start("s").ok());
    ASSERT_TRUE(a.write(bytes("1")).ok());
  });
  // Capturing ends before the second half, which writes another archive.
  base::log::set_receiver(nullptr);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : cap->events()) got.push_back({e.target, e.text});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"vxa::writer", "Finishing archive"},
                     {"vxa::toc::writer", "Writing ToC"},
                     {"vxa::toc::writer", "ToC: [\n    TocEntry {\n        name: \"s\",\n        pos: 0,\n        len: 1,\n    },\n]"},
                     {"vxa::trailer::writer", "Writing trailer"},
                 }));

  FaultFileSystem fs2;
  auto w = base::fs::BufferedWriter::create(fs2.open("/a", OpenMode::CreateNew).value());
  ArchiveWriter archive(*w);
  // One byte more than a 16-bit name length can hold. start accepts it, because the limit is
  // checked only when the ToC is written.
  ASSERT_TRUE(archive.start(std::string(65536, 'n')).ok());
  // Needed to reach the stop: at position 0 the section would not be listed, and its long name
  // would never get to the ToC.
  ASSERT_TRUE(archive.write(bytes("x")).ok());
  EXPECT_EQ(stop_message([&] { (void)archive.finish(); }), "section name should not be longer than 65535");
}

TEST(ArchiveWriter, SinkErrorsAreReturned) {
  for (auto op : {base::fs::FsOp::Write}) {
    FaultFileSystem fs;
    auto w = base::fs::BufferedWriter::create(fs.open("/a", OpenMode::CreateNew).value());
    ArchiveWriter archive(*w);
    // These bytes must still be buffered when the fault is set, so that the flush in start has
    // something to write and runs into it.
    ASSERT_TRUE(archive.write(bytes("abc")).ok());
    fs.fail(op, ENOSPC);
    auto r = archive.start("next");  // closing the section flushes
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ENOSPC);
    // A different code from the first fault, so the error returned by finish can't be mistaken for
    // the one start already reported.
    fs.fail(op, EIO, 0, UINT64_MAX);
    auto f = archive.finish();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().code(), EIO);
  }
}

// An archive with sections "a" = "123" and "b" = "4567", as bytes.
Bytes sample() {
  // The ToC takes 8 + 19 + 19 = 46 bytes from offset 7, so the trailer starts at 53 and the file
  // is 91 bytes long.
  return cat({bytes("1234567"), expected_tail({{"a", 0, 3}, {"b", 3, 4}}, 7)});
}

// Each case changes one byte of a good archive. The expected kinds also fix the order of checks: a
// wrong ToC magic breaks the checksum too, yet must be reported as InvalidVersion.
TEST(ArchiveReader, Refusals) {
  const Bytes good = sample();
  const size_t toc = 7, trailer = good.size() - 38;
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    ArchiveError::Kind kind;
    const char* event;  // ERROR text, if any
    // Lowering the count from 2 to 1 makes the reader stop after the first entry, at 8 + 18 + 1 =
    // 27 bytes, and the checksum it reports covers just those.
    size_t hashed = 0;  // ToC bytes the reader reads, when fewer than all
  };
  const Case cases[] = {
      {"trailer magic", trailer + 1, 'Y', ArchiveError::Kind::InvalidHeader, "Invalid trailer header"},
      {"trailer version 2", trailer + 4, 2, ArchiveError::Kind::InvalidVersion, "Invalid version"},
      {"checksum type 1", trailer + 5, 1, ArchiveError::Kind::InvalidChecksumType, "Invalid checksum type"},
      {"trailer checksum", trailer + 6, 0, ArchiveError::Kind::ChecksumMismatch, nullptr},
      {"ToC magic", toc, 'X', ArchiveError::Kind::InvalidVersion, "Invalid version"},
      {"ToC count", toc + 4, 1, ArchiveError::Kind::ChecksumMismatch, nullptr, 8 + 18 + 1},
      {"ToC entry", toc + 8 + 8, 9, ArchiveError::Kind::ChecksumMismatch, nullptr},
      {"ToC name", good.size() - 38 - 1, 'c', ArchiveError::Kind::ChecksumMismatch, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    // If the byte already holds the case's value, the next value is used, so the file really
    // differs. This matters for the checksum byte, which comes from a hash.
    bad[c.at] = bad[c.at] == c.value ? uint8_t(c.value + 1) : c.value;
    FaultFileSystem fs;
    put_file(fs, bad);
    auto cap = std::make_shared<base::log::CapturingReceiver>();
    base::log::set_receiver(cap, base::log::Level::Error);
    auto r = ArchiveReader::open(fs, "/a");
    // Reset before the assertions, because a failing ASSERT leaves the test at once and would keep
    // the receiver installed.
    base::log::set_receiver(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    auto events = cap->events();
    if (c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].text, c.event);
    } else {
      EXPECT_TRUE(events.empty());
    }
    if (c.kind == ArchiveError::Kind::ChecksumMismatch) {
      // got: computed over the ToC as read; expected: what the trailer holds.
      size_t end = c.hashed ? toc + c.hashed : trailer;
      // Cut from the damaged bytes, not from `good`, since the reader hashes what it finds in the
      // file.
      Bytes toc_bytes(bad.begin() + toc, bad.begin() + ptrdiff_t(end));
      EXPECT_EQ(r.error().got(), Checksum::of(toc_bytes));
      // The stored checksum follows 4 bytes of magic, the version and the checksum type, hence the
      // 6.
      EXPECT_EQ(r.error().expected(), Checksum::load(bad.data() + trailer + 6));
    }
  }
  // The ToC length field is never read.
  Bytes len_changed = good;
  // The low byte of the trailer's last field, turning the length 46 into 255.
  len_changed[good.size() - 8] = 0xff;
  FaultFileSystem fs;
  put_file(fs, len_changed);
  EXPECT_TRUE(ArchiveReader::open(fs, "/a").ok());
}

TEST(ArchiveReader, ShortAndDamagedFiles) {
  const Bytes good = sample();
  // Uses EXPECT throughout, as ASSERT can't be used in a function that returns a value.
  auto io_kind = [](const Bytes& b) {
    FaultFileSystem fs;
    put_file(fs, b);
    auto r = ArchiveReader::open(fs, "/a");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ArchiveError::Kind::Io);
    return r.error().io().kind();
  };
  // Shorter than a trailer: the seek before the start fails.
  EXPECT_EQ(io_kind(Bytes(37, 0)), base::fs::IoErrorKind::InvalidInput);
  EXPECT_EQ(io_kind({}), base::fs::IoErrorKind::InvalidInput);
  // A ToC offset past the end.
  Bytes far = good;
  // The offset field is 16 bytes from the end, just before the length. The file has only 91 bytes,
  // so offset 1000 leaves nothing to read.
  base::store_le64(far.data() + far.size() - 16, 1000);
  EXPECT_EQ(io_kind(far), base::fs::IoErrorKind::UnexpectedEof);
  // A count of 4 billion entries under a matching checksum: an error, not a huge allocation.
  Bytes toc = cat({bytes("TOC!"), le(0xffffffff, 4), le(0, 8), le(0, 8), le(0, 2)});
  base::u128 sum = base::xxh3_128(toc);
  // The ToC holds a single entry with an empty name, 26 bytes in all. Going by the count, the
  // reader runs on into the 38 trailer bytes and soon reaches the end of the file.
  Bytes crafted = cat({toc, bytes("VXA!"), {1, 0}, le(base::u128_lo(sum), 8), le(base::u128_hi(sum), 8), le(0, 8),
                       le(toc.size(), 8)});
  EXPECT_EQ(io_kind(crafted), base::fs::IoErrorKind::UnexpectedEof);

  FaultFileSystem fs;
  auto missing = ArchiveReader::open(fs, "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().io().code(), ENOENT);
  EXPECT_EQ(missing.error().debug(),
            R"(Io(Os { op: "open", path: "/none", code: 2, message: "No such file or directory" }))");
}

TEST(ArchiveReader, SectionReaderStopsAtTheSectionEnd) {
  FaultFileSystem fs;
  put_file(fs, sample());
  auto toc = ArchiveReader::open(fs, "/a");
  ASSERT_TRUE(toc.ok());
  for (auto [name, content] : {std::pair{"a", "123"}, std::pair{"b", "4567"}}) {
    auto r = ArchiveReader::section_reader(fs, "/a", *toc->section(name));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r->remaining(), std::string(content).size());
    std::string got(std::string(content).size(), '\0');
    ASSERT_TRUE(r->read_exact(reinterpret_cast<uint8_t*>(got.data()), got.size()).ok());
    EXPECT_EQ(got, content);
    uint8_t b;
    // For "a" the file goes on with the '4' of "b", so end of file here shows that the limit comes
    // from the entry and not from the file.
    auto past = r->read_exact(&b, 1);
    ASSERT_FALSE(past.ok());
    EXPECT_TRUE(past.error().is_unexpected_eof());
  }
  // The entry is passed in by hand, so the failure comes from opening the file and arrives as a
  // plain IoError.
  EXPECT_EQ(ArchiveReader::section_reader(fs, "/none", {"a", 0, 3}).error().code(), ENOENT);
}

TEST(ArchiveReader, RealFilesRoundTrip) {
  TempDir tmp;
  auto& fs = base::fs::posix_file_system();
  auto path = tmp.path() / "t";
  {
    // The enclosing block destroys the writer before the file is opened for reading.
    auto w = base::fs::BufferedWriter::create(fs.open(path, OpenMode::CreateNew).value(), 16);
    ArchiveWriter a(*w);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(a.start("s" + std::to_string(i)).ok());
      // Section i holds 3 * i bytes of value i, so every length is different and "s0" is empty.
      ASSERT_TRUE(a.write(Bytes(size_t(i * 3), uint8_t(i))).ok());
    }
    ASSERT_TRUE(a.finish().ok());
  }
  auto toc = ArchiveReader::open(fs, path);
  ASSERT_TRUE(toc.ok());
  ASSERT_EQ(toc->entries.size(), 49u);  // "s0" stayed empty at position 0
  uint64_t pos = 0;
  for (int i = 1; i < 50; ++i) {
    // With "s0" missing, section i sits at index i - 1.
    const TocEntry& e = toc->entries[size_t(i - 1)];
    EXPECT_EQ(e, (TocEntry{"s" + std::to_string(i), pos, uint64_t(i * 3)}));
    // Sections must follow each other without gaps: "s1" is at 0 with 3 bytes, "s2" at 3 with 6,
    // "s3" at 9.
    pos += e.len;
  }
}

}  // namespace archive_test
}  // namespace vxa
