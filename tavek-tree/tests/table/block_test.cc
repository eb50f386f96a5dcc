/*
 * Checks the stored form of a block: a 33-byte header followed by the payload, plain or
 * LZ4-compressed. Blocks are written with Block::write_into, compared with a header that
 * expected_header lays out by hand, and read back through `read` or from a file. The damage tests
 * change bytes of a good block and check which error comes out, which also pins the order in which
 * the reader makes its checks. Where a test needs to get past the header checksum, `reseal`
 * recomputes it after the edit.
 */
#include "tavek/tree/table/block.h"

#include <cerrno>

#include <gtest/gtest.h>
#include <lz4.h>

#include "base/fs/buffered_reader.h"
#include "base/fs/buffered_writer.h"
#include "base/fs/fault_file_system.h"
#include "base/hash.h"
#include "base/log.h"

namespace tavek::tree::table {
namespace table_block_test {

using base::Bytes;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The 33-byte header of `stored`, laid out here independently of the writer.
Bytes expected_header(uint8_t type, const Bytes& stored, uint32_t uncompressed) {
  // Offsets used by the damage tests: magic at 0 to 3, type at 4, payload checksum at 5 to 20 with
  // the low half first, stored length at 21, uncompressed length at 25 and header checksum at 29.
  // Numbers are little-endian.
  Bytes h = {'L', 'S', 'M', 3, type};
  base::u128 sum = base::xxh3_128(stored);
  base::append_le64(h, base::u128_lo(sum));
  base::append_le64(h, base::u128_hi(sum));
  base::append_le32(h, uint32_t(stored.size()));
  base::append_le32(h, uncompressed);
  // The hash is computed before its four bytes are appended, so it covers the 29 bytes in front of
  // it: 4 + 1 + 16 + 4 + 4.
  base::append_le32(h, uint32_t(base::u128_lo(base::xxh3_128(h))));
  return h;
}

// The caller has to name the compression, because the header does not record it.
TreeResult<Block> read(const Bytes& in, CompressionType c) {
  base::fs::ByteReader r(in);
  return Block::from_bytes(r, c);
}

// Rewrites the header checksum so that a changed header passes its own check.
void reseal(Bytes& block) { base::store_le32(block.data() + 29, uint32_t(base::u128_lo(base::xxh3_128({block.data(), 29})))); }

// Repeating, predictable text, so that LZ4 can shrink it and runs are identical. It starts "block
// 0 block 8 block 16 ", where each number is the length so far modulo 97, and is cut to exactly
// `n` bytes.
Bytes text(size_t n) {
  Bytes out;
  while (out.size() < n) {
    std::string word = "block " + std::to_string(out.size() % 97) + " ";
    out.insert(out.end(), word.begin(), word.end());
  }
  out.resize(n);
  return out;
}

TEST(Block, EmptyPayloadIs33Bytes) {
  Bytes out;
  BlockHeader h = Block::write_into(out, {}, BlockType::Data, CompressionType::None);
  EXPECT_EQ(out, expected_header(0, {}, 0));
  EXPECT_EQ(out.size(), 33u);
  EXPECT_EQ(h.checksum, Checksum::of({}));
  EXPECT_EQ(h.data_length, 0u);
  EXPECT_EQ(h.uncompressed_length, 0u);
  auto b = read(out, CompressionType::None);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->data.empty());
  EXPECT_EQ(b->header, h);
  // An empty payload compressed: one LZ4 token byte.
  Bytes lz;
  Block::write_into(lz, {}, BlockType::Meta, CompressionType::Lz4);
  auto back = read(lz, CompressionType::Lz4);
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_TRUE(back->data.empty());
}

TEST(Block, LayoutForEveryTypeAndCompression) {
  const Bytes payload = text(100);
  // BlockType has the values 0 to 3, and the type byte is the only part of the plain block that
  // differs between these rounds.
  for (uint8_t type = 0; type <= 3; ++type) {
    SCOPED_TRACE(int(type));
    Bytes plain;
    Block::write_into(plain, payload, BlockType(type), CompressionType::None);
    EXPECT_EQ(plain, [&] {
      Bytes want = expected_header(type, payload, 100);
      want.insert(want.end(), payload.begin(), payload.end());
      return want;
    }());
    auto b = read(plain, CompressionType::None);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->header.block_type, BlockType(type));
    EXPECT_EQ(Bytes(b->data.view().begin(), b->data.view().end()), payload);
  }
  // Compressed: the stored bytes are LZ4's block format; the header does not say so.
  Bytes lz;
  BlockHeader h = Block::write_into(lz, payload, BlockType::Data, CompressionType::Lz4);
  Bytes stored(lz.begin() + 33, lz.end());
  EXPECT_EQ(h.data_length, stored.size());
  // The payload must really shrink, or the checks below could not tell stored bytes from
  // decompressed ones.
  EXPECT_LT(stored.size(), payload.size());
  EXPECT_EQ(Bytes(lz.begin(), lz.begin() + 33), expected_header(0, stored, 100));
  // Decompressing with the LZ4 library directly shows that the stored bytes are a standard LZ4
  // block, and not merely something this reader and writer agree on.
  Bytes lz4_own(100);
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()), reinterpret_cast<char*>(lz4_own.data()),
                                int(stored.size()), 100),
            100);
  EXPECT_EQ(lz4_own, payload);
  // This succeeds because the payload checksum covers the bytes as stored, so it can be verified
  // without decompressing them.
  auto as_none = read(lz, CompressionType::None);  // read back without decompressing
  ASSERT_TRUE(as_none.ok());
  EXPECT_EQ(Bytes(as_none->data.view().begin(), as_none->data.view().end()), stored);
  auto as_lz4 = read(lz, CompressionType::Lz4);
  ASSERT_TRUE(as_lz4.ok());
  EXPECT_EQ(Bytes(as_lz4->data.view().begin(), as_lz4->data.view().end()), payload);
}

TEST(Block, EveryHeaderByteIsChecked) {
  Bytes good;
  Block::write_into(good, text(64), BlockType::Index, CompressionType::None);
  for (size_t i = 0; i < 33; ++i) {
    SCOPED_TRACE(i);
    Bytes bad = good;
    bad[i] ^= 0x01;
    auto r = read(bad, CompressionType::None);
    ASSERT_FALSE(r.ok());
    // The first four bytes are the magic and have an error of their own. Flipping the lowest bit
    // of a type from 0 to 3 gives another valid type, so byte 4 gets as far as the header
    // checksum. So do the length bytes: 64 becomes 65 at byte 21, and a reader that used the
    // length first would run out of input instead.
    std::string want = i < 4 ? R"(InvalidHeader("Block"))" : "ChecksumMismatch";
    EXPECT_EQ(r.error().debug().substr(0, want.size()), want);
  }
  // A type byte of 4 or more is refused before the header checksum is compared; 3 passes.
  for (int type : {3, 4, 7, 255}) {
    Bytes changed = good;
    changed[4] = uint8_t(type);
    auto r = read(changed, CompressionType::None);
    ASSERT_FALSE(r.ok());
    if (type == 3) {
      EXPECT_EQ(r.error().debug().substr(0, 16), "ChecksumMismatch");
      // Type 3 is valid and only the header checksum objected to it. Once that is recomputed the
      // block reads, since the payload checksum does not cover the type.
      reseal(changed);
      EXPECT_TRUE(read(changed, CompressionType::None).ok());
    } else {
      EXPECT_EQ(r.error().debug(), R"(InvalidTag(("BlockType", )" + std::to_string(type) + "))");
    }
  }
  // The header mismatch reports the low 32 bits computed and stored.
  Bytes bad = good;
  bad[21] ^= 0x01;
  // The reader hashes the damaged 29 bytes, so the expected value is computed from `bad`. The
  // stored checksum is untouched by the flip and is the same in `good`.
  uint32_t computed = uint32_t(base::u128_lo(base::xxh3_128({bad.data(), 29})));
  auto r = read(bad, CompressionType::None);
  const auto* m = r.error().get<LsmTreeError::ChecksumMismatch>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->got, Checksum{computed});
  EXPECT_EQ(m->expected, Checksum{base::load_le32(good.data() + 29)});
}

TEST(Block, PayloadFaults) {
  Bytes good;
  Block::write_into(good, text(64), BlockType::Data, CompressionType::None);

  Bytes flipped = good;
  // Byte 40 is payload byte 7. The header stays valid, so the payload checksum has to catch this.
  flipped[40] ^= 0x80;
  auto cap = std::make_shared<base::log::CapturingReceiver>();
  // Installed after the block was written, because writing logs an event too and exactly one event
  // is expected below.
  base::log::set_receiver(cap, base::log::Level::Trace);
  auto r = read(flipped, CompressionType::None);
  // Removed before the first ASSERT, which could otherwise return with the receiver still
  // installed for later tests.
  base::log::set_receiver(nullptr);
  ASSERT_FALSE(r.ok());
  Checksum got = Checksum::of({flipped.data() + 33, 64});
  Checksum want = Checksum::load(good.data() + 5);
  EXPECT_EQ(r.error().debug(), "ChecksumMismatch { got: " + got.debug() + ", expected: " + want.debug() + " }");
  auto events = cap->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Error);
  EXPECT_EQ(events[0].target, "tavek_tree::table::block");
  EXPECT_EQ(events[0].text, "Checksum mismatch for <bufreader>, got=" + got.debug() + ", expected=" + want.debug());

  // Cut short: an I/O error, not a checksum error.
  for (size_t keep : {size_t(0), size_t(3), size_t(32), size_t(33), size_t(96)}) {
    SCOPED_TRACE(keep);
    // The cuts leave nothing, part of the magic, a header one byte short, a header without
    // payload, and 96 of the 97 bytes. A payload that cannot be read in full is never hashed, so
    // the last two give I/O errors as well.
    Bytes cut(good.begin(), good.begin() + ptrdiff_t(keep));
    auto c = read(cut, CompressionType::None);
    ASSERT_FALSE(c.ok());
    const auto* io = c.error().get<LsmTreeError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.message(), "failed to fill whole buffer");
  }
}

TEST(Block, DamagedLengthsAllocateNothingHuge) {
  // Valid header checksum over a stored length of 4 GiB - 1 with 10 bytes behind it.
  Bytes huge = {'L', 'S', 'M', 3, 0};
  // The payload checksum stays zero. It does not matter, since reading the payload fails before it
  // could be compared.
  huge.resize(33);
  base::store_le32(huge.data() + 21, 0xffffffff);
  base::store_le32(huge.data() + 25, 0xffffffff);
  reseal(huge);
  // Growing the buffer after resealing puts 10 zero bytes behind the header and leaves the header
  // as it was.
  huge.resize(43);
  auto r = read(huge, CompressionType::None);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().get<LsmTreeError::Io>(), nullptr);

  // Honest stored bytes claiming an uncompressed length LZ4 cannot reach from them.
  Bytes lz;
  Block::write_into(lz, text(100), BlockType::Data, CompressionType::Lz4);
  // LZ4 expands its input by a factor of at most about 255, and fewer than 100 stored bytes cannot
  // come near 4 GiB. The claim can be refused from the two lengths alone.
  base::store_le32(lz.data() + 25, 0xfffffff0);
  reseal(lz);
  auto big = read(lz, CompressionType::Lz4);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().debug(), "Decompress(Lz4)");

  // Within reach but not the true length, either way: Decompress.
  for (uint32_t claimed : {99u, 101u, 0u}) {
    SCOPED_TRACE(claimed);
    Bytes off;
    Block::write_into(off, text(100), BlockType::Data, CompressionType::Lz4);
    // The true length is 100. With 99 the output does not fit, with 101 it ends a byte early, and
    // a claim of 0 leaves no room at all. The decoded length must match exactly.
    base::store_le32(off.data() + 25, claimed);
    reseal(off);
    auto d = read(off, CompressionType::Lz4);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().debug(), "Decompress(Lz4)");
  }

  // Bytes that are no LZ4 block under a valid checksum.
  Bytes junk;
  // Written uncompressed, so the payload checksum is right for these 12 bytes. The claimed 1000 is
  // within what LZ4 could reach from them, which leaves the decoder to reject the content.
  Block::write_into(junk, bytes("\xff\xff\xff\xff not lz4"), BlockType::Data, CompressionType::None);
  base::store_le32(junk.data() + 25, 1000);
  reseal(junk);
  auto j = read(junk, CompressionType::Lz4);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().debug(), "Decompress(Lz4)");
}

TEST(Block, StreamOfBlocksThroughAFile) {
  base::fs::FaultFileSystem fs;
  // An empty block between others must not shift the ones after it, and 70000 bytes go beyond 64
  // KiB.
  std::vector<Bytes> payloads = {text(10), {}, text(5000), text(70000)};
  {
    auto w = base::fs::BufferedWriter::create(fs.open("/t", base::fs::OpenMode::CreateNew).value());
    ASSERT_TRUE(w.ok());
    for (size_t i = 0; i < payloads.size(); ++i) {
      auto h = Block::write_into(*w, payloads[i], BlockType(i % 4), CompressionType::Lz4);
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(h->uncompressed_length, payloads[i].size());
    }
    ASSERT_TRUE(w->flush().ok());
  }
  // Short reads return fewer bytes than were asked for, so a header or payload may arrive in
  // pieces and the reader has to keep reading until it is complete.
  fs.set_short_reads(true);
  base::fs::BufferedReader r(fs.open("/t", base::fs::OpenMode::Read).value());
  for (size_t i = 0; i < payloads.size(); ++i) {
    auto b = Block::from_reader(r, CompressionType::Lz4);
    ASSERT_TRUE(b.ok()) << b.error().debug();
    EXPECT_EQ(b->header.block_type, BlockType(i % 4));
    EXPECT_EQ(Bytes(b->data.view().begin(), b->data.view().end()), payloads[i]);
  }
  // Nothing is left over, so the blocks took exactly their own bytes; they are stored back to back
  // with no padding or count.
  EXPECT_EQ(*r.remaining(), 0u);

  base::fs::FaultFileSystem failing;
  // With a buffer of 16 bytes the 133-byte block cannot be held back until a flush, so the write
  // error has to come out of write_into itself.
  auto w = base::fs::BufferedWriter::create(failing.open("/t", base::fs::OpenMode::CreateNew).value(), 16);
  failing.fail_always(base::fs::FsOp::Write, ENOSPC);
  auto h = Block::write_into(*w, text(100), BlockType::Data, CompressionType::None);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().code(), ENOSPC);
}

TEST(Block, WriteEvent) {
  auto cap = std::make_shared<base::log::CapturingReceiver>();
  base::log::set_receiver(cap, base::log::Level::Trace);
  base::Bytes out;
  Block::write_into(out, text(100), BlockType::Data, CompressionType::None);
  Block::write_into(out, base::Bytes(1000, 'x'), BlockType::Data, CompressionType::Lz4);
  base::log::set_receiver(nullptr);
  auto events = cap->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "tavek_tree::table::block");
  EXPECT_EQ(events[0].text, "Writing block with size 100B (compressed: 100B) (excluding header of 33B)");
  // The second block starts at 133, behind the first one's 33 + 100 bytes, and its stored length
  // is at offset 21 of its header.
  uint32_t stored = base::load_le32(out.data() + 133 + 21);
  EXPECT_EQ(events[1].text, "Writing block with size 1000B (compressed: " + std::to_string(stored) +
                                "B) (excluding header of 33B)");
  EXPECT_LT(stored, 1000u);
}

TEST(Block, Names) {
  EXPECT_EQ(debug_name(BlockType::Data), "Data");
  EXPECT_EQ(debug_name(BlockType::Index), "Index");
  EXPECT_EQ(debug_name(BlockType::Filter), "Filter");
  EXPECT_EQ(debug_name(BlockType::Meta), "Meta");
  EXPECT_EQ(debug_name(CompressionType::None), "None");
  EXPECT_EQ(debug_name(CompressionType::Lz4), "Lz4");
  EXPECT_EQ(compression_from_byte(1), CompressionType::Lz4);
  EXPECT_FALSE(compression_from_byte(2).has_value());
}

}  // namespace table_block_test
}  // namespace tavek::tree::table
