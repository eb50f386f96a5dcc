// The blob file format end to end: the bytes the writer lays down (records, meta section,
// archive), the meta section's parser and its refusals, the point reader, the scanner, the
// read-through of the block cache, and the release of a retired file.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/hash.h"
#include "base/platform.h"
#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/vlog/blob_file.h"
#include "tavek/tree/vlog/blob_file_reader.h"
#include "tavek/tree/vlog/blob_file_scanner.h"
#include "tavek/tree/vlog/testing/blob_fixture.h"
#include "vxa/reader.h"

namespace tavek::tree::vlog {
namespace vlog_blob_file_test {

using base::Bytes;
using base::fs::FaultFileSystem;
using base::fs::FsOp;
using testing::Record;

// Copies text into bytes without a terminator, so the result can be joined with other parts of an
// expected layout.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Gives the lowest width bytes of v, least significant first: le(258, 2) is {2, 1}. Higher bytes
// are dropped silently, so width must be large enough for the value.
Bytes le(uint64_t v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}
// The low half comes first, so all 16 bytes run from least to most significant.
Bytes le128(base::u128 v) { return cat({le(base::u128_lo(v), 8), le(base::u128_hi(v), 8)}); }

// The (name, value) properties of a blob file's meta section, read with the block reader alone.
std::vector<std::pair<std::string, Bytes>> meta_items(const Bytes& file, const vxa::TocEntry& meta) {
  // The section starts with four magic bytes and the block follows directly, which is why the
  // reader below skips 4 and takes len - 4.
  EXPECT_EQ(Bytes(file.begin() + long(meta.pos), file.begin() + long(meta.pos) + 4), bytes("META"));
  base::fs::ByteReader r(base::ByteView(file).subspan(meta.pos + 4, meta.len - 4));
  auto block = table::Block::from_bytes(r, CompressionType::None).value();
  EXPECT_EQ(block.header.block_type, table::BlockType::Meta);
  auto data = table::DataBlock::open(block).value();
  auto it = data.iter();
  std::vector<std::pair<std::string, Bytes>> out;
  while (auto p = it.next()) {
    InternalValue v = it.materialize(*p);
    // Properties are stored as ordinary entries of a data block, all with sequence number 0 and a
    // plain value type.
    EXPECT_EQ(v.seqno(), 0u);
    EXPECT_EQ(v.value_type(), ValueType::Value);
    out.emplace_back(std::string(v.user_key().chars()), Bytes(v.value.view().begin(), v.value.view().end()));
  }
  return out;
}

// Opens the file as an archive and returns its table of contents, so section positions are checked
// independently of the blob code.
std::vector<vxa::TocEntry> sections(FaultFileSystem& fs, const std::string& path) {
  return vxa::ArchiveReader::open(fs, path).value().entries;
}

TEST(BlobFileWriter, OneByteKeyEmptyValueTakes39Bytes) {
  FaultFileSystem fs;
  // Taken before and after the writer's life, these two clock readings bracket the created_at it
  // records.
  const auto before = base::platform::wall_clock_nanos();
  auto w = BlobFileWriter::create(fs, "/7", 7, 3).value();
  EXPECT_EQ(w.written_bytes(), 0u);
  auto stored = w.write(base::as_bytes(std::string_view("k")), 5, {}, 0);
  ASSERT_TRUE(stored.ok());
  // write returns the number of stored value bytes, not an offset. An empty value gives 0 even
  // though the record takes 39 bytes.
  EXPECT_EQ(*stored, 0u);
  EXPECT_EQ(w.written_bytes(), 39u);
  auto done = std::move(w).finish();
  ASSERT_TRUE(done.ok());
  const auto after = base::platform::wall_clock_nanos();

  const Bytes file = base::fs::read_file(fs, "/7").value();
  // The record, laid out here by hand: its checksum covers the key byte alone.
  const Bytes record = cat({bytes("BLOB"), le128(base::xxh3_128(bytes("k"))), le(5, 8), le(1, 2), le(0, 4), le(0, 4),
                            bytes("k")});
  // The header is 38 bytes: magic 4, checksum 16, sequence number 8, key length 2, value length 4
  // and stored length 4. The key adds one byte, and a value would follow it.
  ASSERT_EQ(record.size(), 39u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 39), record);

  const auto toc = sections(fs, "/7");
  ASSERT_EQ(toc.size(), 2u);
  EXPECT_EQ(toc[0], (vxa::TocEntry{"data", 0, 39}));
  EXPECT_EQ(toc[1].name, "meta");
  EXPECT_EQ(toc[1].pos, 39u);

  const auto items = meta_items(file, toc[1]);
  std::vector<std::string> names;
  for (const auto& [n, v] : items) names.push_back(n);
  // The names come back in byte order, so key#max stands before key#min. The indexes used below
  // depend on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"blob_file_version", "checksum_type", "compression", "crate_version",
                                             "created_at", "file_size", "id", "item_count", "key#max", "key#min",
                                             "uncompressed_size"}));
  EXPECT_EQ(items[0].second, Bytes{3});
  EXPECT_EQ(items[1].second, Bytes{0});
  EXPECT_EQ(items[2].second, Bytes{0});
  EXPECT_EQ(items[3].second, bytes("3.1.9"));
  ASSERT_EQ(items[4].second.size(), 16u);
  // The number is little-endian, so the high half is loaded from byte 8 and the low half from byte
  // 0.
  const base::u128 created = base::make_u128(base::load_le64(items[4].second.data() + 8),
                                             base::load_le64(items[4].second.data()));
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // file_size sums stored value bytes and is not the length of the file. It is 0 here although the
  // data section holds 39 bytes.
  EXPECT_EQ(items[5].second, le(0, 8));
  EXPECT_EQ(items[6].second, le(7, 8));
  EXPECT_EQ(items[7].second, le(1, 8));
  EXPECT_EQ(items[8].second, bytes("k"));
  EXPECT_EQ(items[9].second, bytes("k"));
  EXPECT_EQ(items[10].second, le(0, 8));

  // The result: the properties, and the XXH3-128 of every byte of the file.
  EXPECT_EQ(done->checksum, Checksum::of(file));
  EXPECT_EQ(done->meta.id, 7u);
  EXPECT_EQ(done->meta.created_at, created);
  EXPECT_EQ(done->meta.item_count, 1u);
  EXPECT_EQ(done->meta.key_min, "k");
  EXPECT_EQ(done->meta.key_max, "k");
  // The file was synced: once its name is durable too (the multi-writer syncs the folder), a
  // power cut keeps its bytes.
  ASSERT_TRUE(fs.sync_dir("/").ok());
  fs.power_cut();
  EXPECT_EQ(base::fs::read_file(fs, "/7").value(), file);
}

TEST(BlobFileWriter, SizesCountStoredAndUncompressedValuesOnly) {
  // The same records are written both ways. Without compression the stored and uncompressed totals
  // must agree, and with LZ4 the stored total must be smaller.
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    SCOPED_TRACE(debug_name(c));
    FaultFileSystem fs;
    const auto records = testing::sample_records();
    const auto done = testing::write_blob_file(fs, "/1", 1, records, c);
    uint64_t values = 0, records_bytes = 0;
    for (const auto& r : records) values += r.value.size();
    EXPECT_EQ(done.meta.uncompressed_size, values);
    EXPECT_EQ(done.meta.item_count, records.size());
    EXPECT_EQ(done.meta.key_min, "a");
    EXPECT_EQ(done.meta.key_max, "zebra");
    EXPECT_EQ(done.meta.compression, c);
    // Every record stored as the file's compression says: the scanner sees stored values.
    auto scan = BlobFileScanner::create(fs, "/1", 1).value();
    uint64_t stored = 0;
    for (const auto& r : records) {
      auto e = scan.next().value();
      ASSERT_TRUE(e.has_value());
      // records_bytes is still the total of the records before this one, which is exactly where
      // this record starts. It grows at the end of the loop body.
      EXPECT_EQ(e->offset, records_bytes);
      EXPECT_EQ(e->key, r.key);
      EXPECT_EQ(e->seqno, r.seqno);
      EXPECT_EQ(e->value_length, r.value.size());
      if (c == CompressionType::None) {
        EXPECT_EQ(e->stored_value, r.value);
      } else {
        EXPECT_EQ(lz4_decompress_exact(e->stored_value.view(), r.value.size()).value(), r.value);
      }
      stored += e->stored_value.size();
      // Header, key and stored value lie back to back with no padding, so this sum predicts the
      // next offset and, after the loop, the length of the data section.
      records_bytes += 38 + r.key.size() + e->stored_value.size();
    }
    EXPECT_EQ(done.meta.file_size, stored);
    if (c == CompressionType::None) {
      EXPECT_EQ(done.meta.file_size, done.meta.uncompressed_size);
    } else {
      EXPECT_LT(done.meta.file_size, done.meta.uncompressed_size);
    }
    EXPECT_EQ(sections(fs, "/1")[0], (vxa::TocEntry{"data", 0, records_bytes}));
  }
}

TEST(BlobFileWriter, ReplacesAnExistingFile) {
  FaultFileSystem fs;
  {
    auto f = fs.open("/2", base::fs::OpenMode::CreateNew).value();
    // The old file is longer than the new one will be. If creation did not cut it off, leftover
    // 0xAB bytes would follow the archive, and both the checksum and the size check would fail.
    ASSERT_TRUE(f->write(Bytes(5000, 0xAB)).ok());
  }
  const auto done = testing::write_blob_file(fs, "/2", 2, {{"x", 1, "y"}});
  const Bytes file = base::fs::read_file(fs, "/2").value();
  EXPECT_EQ(Checksum::of(file), done.checksum);
  EXPECT_LT(file.size(), 5000u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), bytes("BLOB"));
}

TEST(BlobFileWriter, PassthroughStoresTheGivenBytes) {
  FaultFileSystem fs;
  Bytes compressed;
  lz4_compress(base::as_bytes(std::string(500, 'q')), compressed);
  // In passthrough mode the writer takes the value as already compressed, so the stated length of
  // 500 differs from the number of bytes given and is recorded as the uncompressed size.
  auto w = BlobFileWriter::create(fs, "/4", 4, 3, {CompressionType::Lz4, true}).value();
  EXPECT_EQ(w.write(base::as_bytes(std::string_view("key")), 2, compressed, 500).value(), compressed.size());
  auto done = std::move(w).finish().value();
  EXPECT_EQ(done.meta.uncompressed_size, 500u);
  // Equal to the given bytes, so nothing was compressed again. The read below then decompresses
  // once and gets the original text.
  EXPECT_EQ(done.meta.file_size, compressed.size());
  auto file = fs.open("/4", base::fs::OpenMode::Read).value();
  auto value = BlobFileReader::get(*file, CompressionType::Lz4, base::as_bytes(std::string_view("key")),
                                   {4, 0, uint32_t(compressed.size())});
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, std::string(500, 'q'));
}

TEST(BlobFileWriter, Stops) {
  FaultFileSystem fs;
  auto w = BlobFileWriter::create(fs, "/1", 1, 3).value();
  // One more than a 16-bit key length can hold. The first 65535 bytes of the same buffer are
  // accepted at the end of the test.
  const Bytes long_key(65536, 'k');
  EXPECT_EQ(stop_message([&] { (void)w.write({}, 1, {}, 0); }), "assertion failed: !key.is_empty()");
  EXPECT_EQ(stop_message([&] { (void)w.write(long_key, 1, {}, 0); }),
            "assertion failed: u16::try_from(key.len()).is_ok()");
  EXPECT_EQ(stop_message([&] { (void)w.write(base::as_bytes(std::string_view("k")), 1, {}, 3); }),
            "value length should be the value's own length outside passthrough");
  // The refused calls left no trace in the count, so finish still sees an empty writer and stops.
  // A caller with nothing to write must not finish the file, and the multi-writer deletes it
  // instead.
  EXPECT_EQ(w.item_count(), 0u);
  EXPECT_EQ(stop_message([&] { (void)std::move(w).finish(); }), "should have written at least 1 item");
  // The largest key is accepted.
  auto ok = BlobFileWriter::create(fs, "/2", 2, 3).value();
  EXPECT_TRUE(ok.write(base::ByteView(long_key).first(65535), 1, {}, 0).ok());
}

TEST(BlobFileWriter, AFailedWriteFailsEveryLaterCall) {
  FaultFileSystem fs;
  fs.fail(FsOp::Write, ENOSPC);
  auto w = BlobFileWriter::create(fs, "/1", 1, 3).value();
  const Bytes value(9000, 'v');  // beyond the 8 KiB buffer: reaches the file
  auto first = w.write(base::as_bytes(std::string_view("a")), 1, value, uint32_t(value.size()));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().get<LsmTreeError::Io>()->error.code(), ENOSPC);
  // The counters move only after a record has been written, so a failed one shows up neither in
  // the size nor in the item count.
  EXPECT_EQ(w.written_bytes(), 0u);
  EXPECT_EQ(w.item_count(), 0u);
  // This record is 39 bytes and would fit in the buffer, so its failure comes from the remembered
  // first error. Going on after a partial write could leave a torn record in the middle of the
  // file.
  auto second = w.write(base::as_bytes(std::string_view("b")), 1, {}, 0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), first.error());
  auto finish = std::move(w).finish();
  ASSERT_FALSE(finish.ok());
  EXPECT_EQ(finish.error(), first.error());
}

TEST(BlobFileWriter, CreateAndFinishFailures) {
  // A failed open shows at creation. A failed write or sync shows only in finish, because the
  // small record waits in the buffer until then.
  for (FsOp op : {FsOp::Open, FsOp::Write, FsOp::SyncAll}) {
    SCOPED_TRACE(int(op));
    FaultFileSystem fs;
    fs.fail(op, EIO);
    auto w = BlobFileWriter::create(fs, "/1", 1, 3);
    if (op == FsOp::Open) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().get<LsmTreeError::Io>()->error.code(), EIO);
      // Creation returned an error, so there is no writer to go on with.
      continue;
    }
    ASSERT_TRUE(w->write(base::as_bytes(std::string_view("a")), 1, base::as_bytes(std::string_view("v")), 1).ok());
    auto done = std::move(*w).finish();  // the buffer reaches the file only here
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().get<LsmTreeError::Io>()->error.code(), EIO);
  }
}

// --- the meta section ---

TEST(BlobFileMeta, RoundTrips) {
  BlobFileMeta m;
  // The two halves differ, and so do the four numbers below, so that swapped halves or mixed-up
  // properties cannot pass unnoticed.
  m.created_at = base::make_u128(5, 6);
  m.key_min = Slice("aaa");
  // At 300 bytes the length no longer fits in one byte, so longer length encodings are covered
  // too.
  m.key_max = Slice(std::string(300, 'z'));
  m.id = 11;
  m.item_count = 12;
  m.file_size = 13;
  m.uncompressed_size = 14;
  m.compression = CompressionType::Lz4;
  base::Bytes out;
  // Appends to a byte vector and never fails. It keeps a reference, so the vector must outlive it,
  // and position is simply the current size of that vector.
  struct VecSink : base::fs::Sink {
    base::Bytes& b;
    explicit VecSink(base::Bytes& b) : b(b) {}
    base::Result<void, base::fs::IoError> write(base::ByteView d) override {
      b.insert(b.end(), d.begin(), d.end());
      return {};
    }
    base::Result<void, base::fs::IoError> flush() override { return {}; }
    uint64_t position() const override { return b.size(); }
  } sink(out);
  ASSERT_TRUE(m.encode_into(sink).ok());
  out.push_back(0xEE);  // bytes after the block are ignored
  auto back = BlobFileMeta::from_slice(out);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->created_at, m.created_at);
  EXPECT_EQ(back->key_min, m.key_min);
  EXPECT_EQ(back->key_max, m.key_max);
  EXPECT_EQ(back->id, 11u);
  EXPECT_EQ(back->item_count, 12u);
  EXPECT_EQ(back->file_size, 13u);
  EXPECT_EQ(back->uncompressed_size, 14u);
  EXPECT_EQ(back->compression, CompressionType::Lz4);
}

TEST(BlobFileMeta, RefusedContents) {
  // A complete set of properties that parses. The cases below remove or replace one entry at a
  // time, so a refusal can be traced to that single change.
  const auto good = testing::meta_props(1, 2, 3, 3, 0, "a", "b");
  auto without = [&](std::string_view name) {
    auto p = good;
    std::erase_if(p, [&](const auto& kv) { return kv.first == name; });
    return testing::meta_section(p);
  };
  // Replaces the bytes of the named property and keeps its place, so the entries stay in sorted
  // order. A name that is not present would change nothing.
  auto with = [&](std::string_view name, Bytes value) {
    auto p = good;
    for (auto& kv : p)
      if (kv.first == name) kv.second = value;
    return testing::meta_section(p);
  };
  Bytes corrupt = testing::meta_section(good);
  // One flipped bit in the last byte of the block is enough to make it unreadable.
  corrupt.back() ^= 1;
  const std::string eof = "failed to fill whole buffer";
  // error picks the check: the end-of-file text is matched through the Io error, other texts
  // against debug(), and an empty string asks only for some failure. An empty event means that
  // nothing may be logged.
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
    std::string event;  // the ERROR event's text, when one is due
  } cases[] = {
      {"empty", {}, eof, ""},
      {"three bytes", bytes("MET"), eof, ""},
      {"bad magic", cat({bytes("MEAT"), testing::meta_section(good)}), "InvalidHeader(\"BlobFileMeta\")", ""},
      {"no block", bytes("META"), eof, ""},
      {"corrupt block", corrupt, "", ""},
      {"compression 2", with("compression", {2}), "InvalidTag((\"CompressionType\", 2))", ""},
      {"compression empty", with("compression", {}), eof, ""},
      {"short id", with("id", Bytes(7, 1)), eof, ""},
      {"short created_at", with("created_at", Bytes(15, 1)), eof, ""},
      {"missing id", without("id"), "Unrecoverable", "ERROR meta property id should exist"},
      {"missing created_at", without("created_at"), "Unrecoverable", "ERROR meta property created_at should exist"},
      {"missing item_count", without("item_count"), "Unrecoverable", "ERROR meta property item_count should exist"},
      {"missing file_size", without("file_size"), "Unrecoverable", "ERROR meta property file_size should exist"},
      {"missing uncompressed_size", without("uncompressed_size"), "Unrecoverable",
       "ERROR meta property uncompressed_size should exist"},
      {"missing compression", without("compression"), "Unrecoverable", "ERROR compression should exist"},
      {"missing key#min", without("key#min"), "Unrecoverable", "ERROR key min should exist"},
      {"missing key#max", without("key#max"), "Unrecoverable", "ERROR key max should exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureEvents events;
    auto m = BlobFileMeta::from_slice(c.bytes);
    ASSERT_FALSE(m.ok());
    // Input that is too short has to surface as an unexpected end of file, both as a kind and as a
    // message, and not as some general parse error.
    if (c.error == eof) {
      const auto* io = m.error().get<LsmTreeError::Io>();
      ASSERT_NE(io, nullptr) << m.error().to_string();
      EXPECT_TRUE(io->error.is_unexpected_eof());
      EXPECT_EQ(io->error.message(), eof);
    } else if (!c.error.empty()) {
      EXPECT_EQ(m.error().debug(), c.error);
    }
    const auto got = events.of("tavek_tree::vlog::blob_file::meta");
    // Only a missing property is logged. Truncated or malformed input is reported through the
    // returned error alone.
    if (c.event.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.event});
    }
  }
  // Longer numbers and extra properties are taken as they are; the first bytes count.
  auto p = good;
  // Index 6 is the id in sorted order, so this must come before the insert below shifts it to 7.
  // The reader takes 9 from the first eight bytes and ignores the rest.
  p[6].second = cat({le(9, 8), bytes("extra")});
  // The name sorts between blob_file_version and checksum_type, so the block's entries stay in
  // order, which a data block needs for its lookups.
  p.insert(p.begin() + 1, {"bonus", bytes("x")});
  auto m = BlobFileMeta::from_slice(testing::meta_section(p));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->id, 9u);
  EXPECT_EQ(m->created_at, 42u);
}

// --- the point reader ---

struct WrittenFile {
  FaultFileSystem fs;
  // Tests below pick records by index: 1 is "apple" with 300 bytes and 5 is "zebra" with
  // "stripes". Reordering the samples would break them.
  std::vector<Record> records = testing::sample_records();
  std::vector<ValueHandle> handles;
  FinishedBlobFile done;

  // Writes the sample records to /5 as blob file 5 of tree 3 and keeps a handle for each, so that
  // handles[i] always belongs to records[i].
  explicit WrittenFile(CompressionType c) {
    auto w = BlobFileWriter::create(fs, "/5", 5, 3, {c, false}).value();
    for (const auto& r : records) {
      // Has to be read before the write, which moves it to the end of the new record. The first
      // record therefore gets offset 0.
      const uint64_t offset = w.written_bytes();
      const uint32_t stored =
          w.write(base::as_bytes(r.key), r.seqno, base::as_bytes(r.value), uint32_t(r.value.size())).value();
      handles.push_back({5, offset, stored});
    }
    done = std::move(w).finish().value();
  }
  // Opens a new handle on each call, which the file system counts. Tests that compare open counts
  // take their starting value after calling it.
  std::shared_ptr<base::fs::File> open() { return fs.open("/5", base::fs::OpenMode::Read).value(); }
};

TEST(BlobFileReader, ReadsEveryRecord) {
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    SCOPED_TRACE(debug_name(c));
    WrittenFile f(c);
    auto file = f.open();
    EXPECT_EQ(f.handles[0].offset, 0u);
    // Handles are used with the compression the file was written with, as the reader is told it by
    // the caller and does not look it up in the meta section.
    for (size_t i = 0; i < f.records.size(); ++i) {
      auto v = BlobFileReader::get(*file, c, base::as_bytes(f.records[i].key), f.handles[i]);
      ASSERT_TRUE(v.ok()) << v.error().to_string();
      EXPECT_EQ(*v, f.records[i].value);
    }
  }
}

TEST(BlobFileReader, AnotherKeyOrHandleGivesNoValue) {
  WrittenFile f(CompressionType::None);
  auto file = f.open();
  const ValueHandle apple = f.handles[1];  // key "apple", 300 bytes
  auto get = [&](std::string_view key, ValueHandle h) {
    return BlobFileReader::get(*file, CompressionType::None, base::as_bytes(key), h);
  };
  // A key shorter or longer than the record's: the ranges no longer line up.
  for (std::string_view key : {"appl", "apples", "a"}) {
    SCOPED_TRACE(key);
    auto v = get(key, apple);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().get<LsmTreeError::ChecksumMismatch>(), nullptr) << v.error().to_string();
  }
  // An offset that is not a record's start.
  auto off = get("apple", {5, apple.offset + 1, apple.on_disk_size});
  // The magic is checked before the checksum, so a start that is one byte off is reported as a bad
  // header and not as a mismatch.
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().debug(), "InvalidHeader(\"Blob\")");
  // Ranges beyond the file's end, however large: refused before any allocation.
  const uint64_t size = base::fs::read_file(f.fs, "/5").value().size();
  // The last two handles would wrap in 64-bit arithmetic. Offset UINT64_MAX plus 38 for the
  // header, 5 for the key and 10 for the value comes to 52, which looks like a place inside the
  // file, so the range check must not rely on a plain sum.
  for (ValueHandle h : {ValueHandle{5, size, 0}, ValueHandle{5, size - 10, 0}, ValueHandle{5, 0, UINT32_MAX},
                        ValueHandle{5, UINT64_MAX, 10}, ValueHandle{5, UINT64_MAX - 20, UINT32_MAX}}) {
    SCOPED_TRACE(h.debug());
    auto v = get("apple", h);
    ASSERT_FALSE(v.ok());
    const auto* io = v.error().get<LsmTreeError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.message(), "failed to fill whole buffer");
  }
}

TEST(BlobFileReader, ChecksumMismatchEvent) {
  WrittenFile f(CompressionType::None);
  Bytes file = base::fs::read_file(f.fs, "/5").value();
  const ValueHandle h = f.handles[5];  // "zebra" = "stripes"
  // Skips the 38-byte header and the 5 bytes of "zebra" to land on the first value byte. Flipping
  // 0x20 turns a lower-case letter into its capital.
  file[h.offset + 38 + 5] ^= 0x20;     // "Stripes"
  FaultFileSystem fs;
  // The changed bytes go into a second file system under the same path, leaving the header and its
  // stored checksum as they were.
  ASSERT_TRUE(fs.open("/5", base::fs::OpenMode::CreateNew).value()->write(file).ok());
  auto handle = fs.open("/5", base::fs::OpenMode::Read).value();
  CaptureEvents events;
  auto v = BlobFileReader::get(*handle, CompressionType::None, base::as_bytes(std::string_view("zebra")), h);
  ASSERT_FALSE(v.ok());
  const auto* mismatch = v.error().get<LsmTreeError::ChecksumMismatch>();
  ASSERT_NE(mismatch, nullptr);
  // got is computed over the key followed directly by the value as read. expected is the sum the
  // record's header carries from the time it was written.
  EXPECT_EQ(mismatch->got, Checksum::of(bytes("zebraStripes")));
  EXPECT_EQ(mismatch->expected, Checksum::of(bytes("zebrastripes")));
  EXPECT_EQ(events.of("tavek_tree::vlog::blob_file::reader"),
            std::vector<std::string>{fmt::format(
                "ERROR Checksum mismatch for blob ValueHandle {{ blob_file_id: 5, offset: {}, on_disk_size: 7 }}, "
                "got={}, expected={}",
                h.offset, mismatch->got.value, mismatch->expected.value)});
}

TEST(BlobFileReader, RefusesLz4LengthsTheStoredBytesCannotReach) {
  // Records whose checksums are right but whose value lengths lie.
  Bytes stored;
  // 100 equal bytes compress well, so there is a large gap between the stored size and the true
  // length.
  lz4_compress(base::as_bytes(std::string(100, 'r')), stored);
  struct Case {
    uint32_t value_length;
  } cases[] = {{99}, {101}, {uint32_t(stored.size() * 255 + 17)}, {UINT32_MAX}};
  // 99 and 101 miss the true length by one on either side, so the output must fit exactly. The
  // other two exceed what LZ4 can produce, since it expands a stored byte to at most about 255
  // bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_length);
    FaultFileSystem fs;
    // The archive is put together by hand with a matching checksum. The record thus passes that
    // check, and the refusal comes from the decompression step.
    testing::write_archive(fs, "/1", testing::record_bytes("k", 1, stored, c.value_length),
                           testing::meta_section(testing::meta_props(1, 1, stored.size(), c.value_length, 1, "k", "k")));
    auto file = fs.open("/1", base::fs::OpenMode::Read).value();
    auto v = BlobFileReader::get(*file, CompressionType::Lz4, base::as_bytes(std::string_view("k")),
                                 {1, 0, uint32_t(stored.size())});
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().debug(), "Decompress(Lz4)");
  }
}

// --- the scanner ---

TEST(BlobFileScanner, StopsAtMetaAndStaysAtTheEnd) {
  WrittenFile f(CompressionType::None);
  auto scan = BlobFileScanner::create(f.fs, "/5", 5).value();
  for (size_t i = 0; i < f.records.size(); ++i) {
    auto e = scan.next();
    ASSERT_TRUE(e.ok() && e->has_value());
    EXPECT_EQ((*e)->offset, f.handles[i].offset);
  }
  // The first call meets the meta section's magic. Repeated calls must keep reporting the end and
  // not try to read the meta section as another record.
  for (int i = 0; i < 3; ++i) {
    auto end = scan.next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(BlobFileScanner, MissingFileFailsAtCreation) {
  FaultFileSystem fs;
  // The scanner opens its file when it is created, so a caller learns of a missing file here and
  // not at the first call to next.
  auto s = BlobFileScanner::create(fs, "/nothing", 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().get<LsmTreeError::Io>()->error.code(), ENOENT);
}

TEST(BlobFileScanner, RefusedRecords) {
  // The key occupies bytes 38 to 40 and the value starts at 41. The two changed copies below rely
  // on these positions.
  const Bytes good = testing::record_bytes("key", 3, base::as_bytes(std::string_view("value")), 5);
  Bytes flipped = good;
  flipped[40] ^= 1;  // a key byte
  Bytes huge = good;
  // The stored length sits at byte 34, after the magic (4), checksum (16), sequence number (8),
  // key length (2) and value length (4).
  base::store_le32(huge.data() + 34, UINT32_MAX);  // stored length beyond the file
  struct Case {
    const char* what;
    Bytes data;
    std::string error;
  } cases[] = {
      {"bad magic", cat({bytes("BLOC"), Bytes(good.begin() + 4, good.end())}), "InvalidHeader(\"Blob\")"},
      {"checksum", flipped, ""},
      {"huge stored length", huge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultFileSystem fs;
    testing::write_archive(fs, "/2", c.data, testing::meta_section(testing::meta_props(2, 1, 5, 5, 0, "key", "key")));
    auto scan = BlobFileScanner::create(fs, "/2", 2).value();
    CaptureEvents events;
    auto e = scan.next();
    ASSERT_FALSE(e.ok());
    // The checksum and length cases leave this text empty, as they are checked by error type in
    // the branches below.
    if (!c.error.empty()) {
      EXPECT_EQ(e.error().debug(), c.error);
    }
    if (std::string_view(c.what) == "checksum") {
      const auto* m = e.error().get<LsmTreeError::ChecksumMismatch>();
      ASSERT_NE(m, nullptr);
      // The log names the place as file id and record offset, here file 2 at offset 0.
      EXPECT_EQ(events.of("tavek_tree::vlog::blob_file::scanner"),
                std::vector<std::string>{fmt::format("ERROR Checksum mismatch for blob>2@0, got={}, expected={}",
                                                     m->got.value, m->expected.value)});
    }
    if (std::string_view(c.what) == "huge stored length") {
      ASSERT_NE(e.error().get<LsmTreeError::Io>(), nullptr);
      // A length that runs past the end of the file is reported as a short read.
      EXPECT_TRUE(e.error().get<LsmTreeError::Io>()->error.is_unexpected_eof());
    }
  }
  // A data section that ends without "META".
  FaultFileSystem fs;
  // Writes one bare record with no archive around it. After that record the scanner finds neither
  // another magic nor "META".
  ASSERT_TRUE(fs.open("/3", base::fs::OpenMode::CreateNew).value()->write(good).ok());
  auto scan = BlobFileScanner::create(fs, "/3", 3).value();
  ASSERT_TRUE(scan.next().ok());
  auto end = scan.next();
  // Running out of bytes is an error and not a normal end, so a truncated file cannot pass for a
  // complete one.
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().get<LsmTreeError::Io>()->error.is_unexpected_eof());
}

// --- the block cache's read-through ---

struct Lookup {
  std::vector<BlobFile> files;
  // Returns null for an id the version does not hold, which get_or_read_blob turns into an empty
  // result. The pointer leads into files, so the vector must not change while it is in use.
  const BlobFile* operator()(uint64_t id) const {
    for (const auto& f : files)
      if (f.id() == id) return &f;
    return nullptr;
  }
};

TEST(GetOrReadBlob, ThroughTheDescriptorTable) {
  WrittenFile f(CompressionType::Lz4);
  auto dt = cache::DescriptorTable::create(4);
  auto cache = cache::Cache::with_capacity_bytes(1 << 20);
  // The file refers to the descriptor table, which is still empty, so the first read has to open
  // the file itself.
  Lookup versions{{BlobFile(f.fs, "/5", 3, f.done.meta, f.done.checksum, dt)}};
  const auto apple = base::as_bytes(std::string_view("apple"));

  // The writer has already opened the file, so only the difference from this count matters.
  const uint64_t opens = f.fs.calls(FsOp::Open);
  auto v = get_or_read_blob(*cache, 3, versions, "/", apple, f.handles[1]);
  ASSERT_TRUE(v.ok() && v->has_value());
  EXPECT_EQ(**v, f.records[1].value);
  EXPECT_EQ(f.fs.calls(FsOp::Open), opens + 1);  // opened at "/" + "5", then kept
  EXPECT_TRUE(dt->access_for_blob_file(3, 5).has_value());
  EXPECT_EQ(cache->get_blob(3, 5, f.handles[1].offset).value(), f.records[1].value);

  // A hit reads nothing; another record reads through the kept handle.
  const uint64_t reads = f.fs.calls(FsOp::Read);
  EXPECT_EQ(get_or_read_blob(*cache, 3, versions, "/", apple, f.handles[1]).value().value(), f.records[1].value);
  // The second request for the same record is answered from the block cache, without touching the
  // file.
  EXPECT_EQ(f.fs.calls(FsOp::Read), reads);
  const auto zebra = base::as_bytes(std::string_view("zebra"));
  EXPECT_EQ(get_or_read_blob(*cache, 3, versions, "/", zebra, f.handles[5]).value().value(), "stripes");
  EXPECT_EQ(f.fs.calls(FsOp::Open), opens + 1);

  // Another tree's cache entries are not this one's; a file the version does not hold gives
  // no value and no error.
  Lookup empty;
  auto none = get_or_read_blob(*cache, 3, empty, "/", zebra, {6, 0, 7});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // File id and offset are those of the zebra record just read for tree 3. Without the tree id in
  // the cache key, that tree's value could be returned here.
  auto gone = get_or_read_blob(*cache, 4, empty, "/", zebra, f.handles[5]);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST(GetOrReadBlob, ErrorsLeaveNothingBehind) {
  WrittenFile f(CompressionType::None);
  auto dt = cache::DescriptorTable::create(4);
  auto cache = cache::Cache::with_capacity_bytes(1 << 20);
  Lookup versions{{BlobFile(f.fs, "/5", 3, f.done.meta, f.done.checksum, dt)}};
  // A file that cannot be opened.
  auto missing = get_or_read_blob(*cache, 3, versions, "/elsewhere", base::as_bytes(std::string_view("apple")),
                                  f.handles[1]);
  ASSERT_FALSE(missing.ok());
  // The file does exist at /5. With a descriptor table the path to open is built from the folder
  // argument and the id, so a wrong folder fails even though the BlobFile carries the right path.
  EXPECT_EQ(missing.error().get<LsmTreeError::Io>()->error.code(), ENOENT);
  // A read that fails its checksum: neither the handle nor the value is kept.
  auto wrong = get_or_read_blob(*cache, 3, versions, "/", base::as_bytes(std::string_view("apples")), f.handles[1]);
  ASSERT_FALSE(wrong.ok());
  // The file was opened for this read, so the handle may enter the table only after the record has
  // passed its check.
  EXPECT_FALSE(dt->access_for_blob_file(3, 5).has_value());
  EXPECT_EQ(cache->len(), 0u);
}

TEST(GetOrReadBlob, ThroughItsOwnHandle) {
  WrittenFile f(CompressionType::None);
  auto cache = cache::Cache::with_capacity_bytes(1 << 20);
  Lookup versions{{BlobFile(f.fs, "/5", 3, f.done.meta, f.done.checksum, f.open())}};
  // Counted after the file's own handle was opened. The reads below all go through that handle, so
  // the folder argument does not matter and the count stays the same.
  const uint64_t opens = f.fs.calls(FsOp::Open);
  for (size_t i = 0; i < f.records.size(); ++i)
    EXPECT_EQ(get_or_read_blob(*cache, 3, versions, "/ignored", base::as_bytes(f.records[i].key), f.handles[i])
                  .value()
                  .value(),
              f.records[i].value);
  EXPECT_EQ(f.fs.calls(FsOp::Open), opens);
  Lookup unreadable{{BlobFile(f.fs, "/5", 3, f.done.meta, f.done.checksum, std::shared_ptr<base::fs::File>())}};
  // A new cache is needed because the loop above cached the record at offset 0 of file 5. A hit
  // there would return before the missing handle is noticed.
  auto empty_cache = cache::Cache::with_capacity_bytes(1 << 20);
  EXPECT_EQ(stop_message([&] {
              (void)get_or_read_blob(*empty_cache, 3, unreadable, "/", base::as_bytes(std::string_view("x")),
                                     {5, 0, 1});
            }),
            "blob file has no read handle");
}

// --- release ---

TEST(BlobFileRelease, KeepsTheFileUnlessDeleted) {
  WrittenFile f(CompressionType::None);
  auto dt = cache::DescriptorTable::create(4);
  // Registers the handle directly, so the test can tell whether releasing the file takes the entry
  // out.
  dt->insert_for_blob_file(3, 5, f.open());
  {
    BlobFile b(f.fs, "/5", 3, f.done.meta, f.done.checksum, dt);
    BlobFile copy = b;
    // Copies share one state and only raise its count. The clean-up question comes up when the
    // last of them goes.
    EXPECT_EQ(b.use_count(), 2);
  }
  EXPECT_TRUE(f.fs.exists("/5"));
  EXPECT_TRUE(dt->access_for_blob_file(3, 5).has_value());
}

TEST(BlobFileRelease, ADeletedFileGoesWithItsLastHolder) {
  // Runs once with access through the table and once with a handle of the file's own, because the
  // two differ in what is released at the end.
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    WrittenFile f(CompressionType::None);
    auto dt = cache::DescriptorTable::create(4);
    dt->insert_for_blob_file(3, 5, f.open());
    // The handle itself does not matter here. What counts is an entry under id 6, which shows that
    // the release removes a single entry and not all of the tree's.
    dt->insert_for_blob_file(3, 6, f.open());  // another file's entry stays
    BlobFile::Access access = dt;
    if (!shared) access = f.open();
    std::optional<BlobFile> b(BlobFile(f.fs, "/5", 3, f.done.meta, f.done.checksum, access));
    std::optional<BlobFile> holder = *b;
    b->mark_deleted();
    // The mark was set through the other copy, so it belongs to the shared state and not to a
    // single holder.
    EXPECT_TRUE(holder->is_deleted());
    b.reset();
    // Marking and dropping one copy removes nothing while another holder may still be reading.
    EXPECT_TRUE(f.fs.exists("/5"));
    CaptureEvents events;
    holder.reset();
    EXPECT_FALSE(f.fs.exists("/5"));
    // A file with its own handle has no link to the table, so in that case the entry put in by
    // hand stays.
    EXPECT_EQ(dt->access_for_blob_file(3, 5).has_value(), !shared);
    EXPECT_TRUE(dt->access_for_blob_file(3, 6).has_value());
    EXPECT_EQ(events.of("tavek_tree::vlog::blob_file"),
              std::vector<std::string>{"TRACE Cleanup deleted blob file 5 at /5"});
  }
}

TEST(BlobFileRelease, AFailedRemovalWarnsAndLeavesTheFile) {
  WrittenFile f(CompressionType::None);
  auto dt = cache::DescriptorTable::create(4);
  dt->insert_for_blob_file(3, 5, f.open());
  std::optional<BlobFile> b(BlobFile(f.fs, "/5", 3, f.done.meta, f.done.checksum, dt));
  b->mark_deleted();
  // Armed just before the last holder goes, so it hits the removal that this release sets off.
  f.fs.fail(FsOp::RemoveFile, EACCES);
  CaptureEvents events;
  b.reset();
  EXPECT_TRUE(f.fs.exists("/5"));
  // The table entry is dropped even though the file could not be removed, so the table does not
  // keep a handle to a retired file open.
  EXPECT_FALSE(dt->access_for_blob_file(3, 5).has_value());
  const auto got = events.of("tavek_tree::vlog::blob_file");
  // The TRACE line comes before the attempt, so it appears even when the removal fails. A release
  // has no result to return, which leaves the warning as the report of the failure.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "TRACE Cleanup deleted blob file 5 at /5");
  EXPECT_EQ(got[1].rfind("WARN Failed to cleanup deleted blob file 5 at /5: ", 0), 0u) << got[1];
  // EACCES is 13 on Linux, so the warning carries the number of the injected error.
  EXPECT_NE(got[1].find("(os error 13)"), std::string::npos) << got[1];
}

}  // namespace vlog_blob_file_test
}  // namespace tavek::tree::vlog
