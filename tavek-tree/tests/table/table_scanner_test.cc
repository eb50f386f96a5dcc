/*
 * Builds small table files on an in-process faulty file system and checks what a sequential scan
 * yields from them. A fixture writes the blocks, the test may damage the file or make reads fail,
 * and the scanner is then created with a block count and drained into strings. Such a drained list
 * ends in "end" or in one "error ..." entry, so order, content and outcome are compared together.
 * Creation already loads the first block, so faults there surface from create and later ones from
 * the scan.
 */
#include "tavek/tree/table/table_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/buffered_writer.h"
#include "base/fs/fault_file_system.h"
#include "tavek/tree/table/testing/table_fixture.h"
#include "tavek/tree/testing/item_streams.h"

namespace tavek::tree::table {
namespace table_table_scanner_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using testing::FixtureOptions;
using testing::write_fixture_table;
using Strings = std::vector<std::string>;

// 30 keys over 9 blocks of 4, every seventh with a tombstone above its value.
std::vector<InternalValue> sample() {
  std::vector<InternalValue> out;
  for (int i = 0; i < 30; ++i) {
    const std::string key = fmt::format("k{:03}", i);
    // The tombstone goes in first because versions of one key are ordered newest first: k007@207
    // precedes k007@107. Keys 0, 7, 14, 21 and 28 get one, so there are 35 items: eight full
    // blocks and one of 3.
    if (i % 7 == 0) out.push_back(tree::testing::item(key, uint64_t(200 + i), ValueType::Tombstone));
    out.push_back(tree::testing::item(key, uint64_t(100 + i), ValueType::Value, "v" + key));
  }
  return out;
}

Strings texts(const std::vector<InternalValue>& items, uint64_t global_seqno) {
  Strings out;
  // Taken by value, so shifting the seqno leaves the caller's entries as they were written.
  for (InternalValue v : items) {
    v.key.seqno += global_seqno;
    out.push_back(tree::testing::text(v));
  }
  out.push_back("end");
  return out;
}

TEST(TableScanner, ReadsEveryItemInOrderWithTheGlobalSeqno) {
  const auto entries = sample();
  for (CompressionType compression : {CompressionType::None, CompressionType::Lz4})
    for (uint64_t global_seqno : {uint64_t(0), uint64_t(1000)})
      for (bool short_reads : {false, true}) {
        FaultFileSystem fs;
        FixtureOptions o;
        o.data_compression = compression;
        const auto handles = write_fixture_table(fs, "/t", entries, o);
        ASSERT_EQ(handles.size(), 9u);
        // Switched on after the fixture is written, so it bears on the scanner's reads.
        fs.set_short_reads(short_reads);
        auto scanner = TableScanner::create(fs, "/t", handles.size(), compression, global_seqno);
        ASSERT_TRUE(scanner.ok()) << scanner.error().to_string();
        EXPECT_EQ(tree::testing::drain(*scanner), texts(entries, global_seqno));
        // An exhausted scanner keeps answering with the end instead of failing or starting over.
        EXPECT_EQ(tree::testing::text(scanner->next()), "end");
      }
}

TEST(TableScanner, ReadsExactlyTheBlocksTheTableCounts) {
  const auto entries = sample();
  FaultFileSystem fs;
  const auto handles = write_fixture_table(fs, "/t", entries, {});
  // Fewer blocks than the file holds: the scan stops after them.
  auto two = TableScanner::create(fs, "/t", 2, CompressionType::None, 0);
  ASSERT_TRUE(two.ok());
  // Two blocks of 4 are the first 8 items, tombstones included.
  EXPECT_EQ(tree::testing::drain(*two),
            texts(std::vector<InternalValue>(entries.begin(), entries.begin() + 8), 0));
  // No block: nothing is read at all.
  const uint64_t reads = fs.calls(FsOp::Read);
  // The read counter was taken before create, so a block loaded during creation would be noticed
  // too.
  auto none = TableScanner::create(fs, "/t", 0, CompressionType::None, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(tree::testing::text(none->next()), "end");
  EXPECT_EQ(fs.calls(FsOp::Read), reads);
  // One block more than there are: the block after the data is the index, which is refused.
  auto over = TableScanner::create(fs, "/t", handles.size() + 1, CompressionType::None, 0);
  // Creation succeeds because the first block is sound; the error comes after all 35 items, as
  // entry 36.
  ASSERT_TRUE(over.ok());
  Strings got = tree::testing::drain(*over);
  EXPECT_EQ(got.size(), entries.size() + 1);
  EXPECT_EQ(got.back(), "error InvalidTag((\"BlockType\", 1))");
}

TEST(TableScanner, RefusedInputs) {
  const auto entries = sample();
  struct Case {
    const char* name;
    std::function<void(FaultFileSystem&, uint64_t second_block)> damage;
    size_t items_before;  // items yielded before the error
    std::string error;  // the whole debug form, or its start for checksums
  };
  // Patches bytes by rewriting the whole file at its old length; the patch has to fit inside the
  // file.
  auto write_at = [](FaultFileSystem& fs, uint64_t at, std::string_view bytes) {
    base::Bytes file = base::fs::read_file(fs, "/t").value();
    std::copy(bytes.begin(), bytes.end(), file.begin() + std::ptrdiff_t(at));
    auto f = fs.open("/t", base::fs::OpenMode::CreateTruncate).value();
    ASSERT_TRUE(f->write(file).ok());
  };
  const Case cases[] = {
      {"missing file", [](FaultFileSystem& fs, uint64_t) { (void)fs.remove_file("/t"); }, 0,
       "Io(Os { op: \"open\", path: \"/t\", code: 2, message: \"No such file or directory\" })"},
      {"second block's payload damaged",
       [&](FaultFileSystem& fs, uint64_t second) {
         // Skipping the header leaves the stored checksum intact, so it no longer matches the
         // changed payload.
         write_at(fs, second + BlockHeader::kSize + 3, "\xff");
       },
       4, "ChecksumMismatch"},
      {"second block's magic damaged",
       [&](FaultFileSystem& fs, uint64_t second) { write_at(fs, second, "X"); }, 4,
       "InvalidHeader(\"Block\")"},
      {"first block read fails", [](FaultFileSystem& fs, uint64_t) { fs.fail(FsOp::Read, EIO); }, 0,
       "Io(Os { op: \"pread\", path: \"/t\", code: 5, message: \"Input/output error\" })"},
  };
  for (const auto& c : cases) {
    FaultFileSystem fs;
    const auto handles = write_fixture_table(fs, "/t", entries, {});
    c.damage(fs, handles[1].handle.offset.value);
    auto scanner = TableScanner::create(fs, "/t", handles.size(), CompressionType::None, 0);
    Strings got;
    if (scanner.ok()) {
      got = tree::testing::drain(*scanner);
    } else {
      // A failed create is put in the form drain gives errors, so both paths share the checks
      // below.
      got = {"error " + scanner.error().debug()};
    }
    // Damage in the second block leaves the first block's 4 items plus the error, 5 entries.
    ASSERT_EQ(got.size(), c.items_before + 1) << c.name;
    // A prefix match, since a checksum mismatch also prints values that the table of cases does
    // not spell out.
    EXPECT_EQ(got.back().rfind("error " + c.error, 0), 0u) << c.name << ": " << got.back();
  }
}

TEST(TableScanner, RefusesABlockOfAnotherTypeOrABadPayload) {
  struct Case {
    const char* name;
    BlockType type;
    std::string payload;
    std::string error;
  };
  // A valid data block payload, so that in the first two cases the type tag alone is at fault.
  base::Bytes data_payload;
  const std::vector<InternalValue> items{tree::testing::item("a", 1)};
  ASSERT_TRUE(DataBlock::encode_into(data_payload, items, 16, 0.0f).ok());
  const Case cases[] = {
      {"an index block first", BlockType::Index, std::string(base::as_chars(data_payload)),
       "InvalidTag((\"BlockType\", 1))"},
      {"a meta block first", BlockType::Meta, std::string(base::as_chars(data_payload)),
       "InvalidTag((\"BlockType\", 3))"},
      {"a data block whose payload is no data block", BlockType::Data, "xyz", "InvalidTrailer"},
  };
  for (const auto& c : cases) {
    FaultFileSystem fs;
    {
      // The inner scope ends the writer before the scanner opens the file; the flush puts the
      // buffered block into it.
      auto file = fs.open("/t", base::fs::OpenMode::CreateNew).value();
      auto sink = base::fs::BufferedWriter::create(std::move(file)).value();
      ASSERT_TRUE(Block::write_into(sink, base::as_bytes(c.payload), c.type, CompressionType::None).ok());
      ASSERT_TRUE(sink.flush().ok());
    }
    auto scanner = TableScanner::create(fs, "/t", 1, CompressionType::None, 0);
    ASSERT_FALSE(scanner.ok()) << c.name;
    EXPECT_EQ(scanner.error().debug(), c.error) << c.name;
  }
}

}  // namespace table_table_scanner_test
}  // namespace tavek::tree::table
