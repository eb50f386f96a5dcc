/*
 * Checks Bloom filters from sizing to the finished table file. The first tests drive the builder
 * directly: a policy and a key count fix the bit count m and the hash count k, hashes set bits,
 * and the built payload is probed through a reader or straight from its bytes. The later tests run
 * the full and the partitioned filter writer through a shared helper that writes a whole archive
 * to an in-memory file system and returns its bytes and table of contents. They then locate the
 * filter sections, parse the blocks and probe them with the same key hash the writer is expected
 * to use.
 */
#include "tavek/tree/table/filter.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/buffered_reader.h"
#include "base/fs/buffered_writer.h"
#include "base/fs/fault_file_system.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/index_block.h"
#include "vxa/reader.h"

namespace tavek::tree::table {
namespace table_filter_test {

using base::Bytes;
using P = BloomConstructionPolicy;

TEST(Bloom, Sizing) {
  struct Case {
    P policy;
    size_t n;
    // Expected bit count and hash count; m is a multiple of 8 in each row, which lets the payload
    // check below divide it exactly.
    uint64_t m, k;
  };
  // With bits per key, m is n times the rate rounded up to whole bytes (3 * 10 = 30 gives 32), and
  // k is the requested rate times ln 2, cut to an integer: 10 * 0.693 = 6.9 gives 6, even where
  // rounding left more bits per key. With a false positive rate, k fits the rounded m instead: 24
  // bits for one key give 16.6, so 16. For 3360 bits and 100 keys, 22 matches 33 whole bits per
  // key (22.9); 33.6 would give 23.
  const std::vector<Case> cases = {
      {P::bits_per_key(10.0f), 1000, 10000, 6},
      {P::bits_per_key(10.0f), 3, 32, 6},
      {P::bits_per_key(1.5f), 10, 16, 1},
      {P::false_positive_rate(0.0001f), 1000, 19176, 13},
      {P::false_positive_rate(0.0001f), 1, 24, 16},
      {P::false_positive_rate(0.000000001f), 100, 3360, 22},  // raised to 0.0000001
      {P::false_positive_rate(0.0000001f), 100, 3360, 22},
      {P{7, 10.0f}, 1000, 10000, 6},  // an unknown tag sizes like bits per key
      // No bits: below one bit per key, or a rate of 1 or more.
      {P::bits_per_key(0.5f), 100, 0, 1},
      {P::false_positive_rate(1.0f), 100, 0, 1},
      {P::false_positive_rate(2.0f), 100, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.policy.debug() << " n=" << c.n);
    auto b = StandardBloomBuilder::with_policy(c.policy, c.n);
    EXPECT_EQ(b.bit_count(), c.m);
    EXPECT_EQ(b.hash_count(), c.k);
    // The fixed part is 22 bytes: three magic bytes, three single-byte fields, then m and k as 8
    // bytes each. The bit array follows.
    EXPECT_EQ(b.build().size(), 22 + c.m / 8);
  }
  // A rate of exactly zero stops, unlike 0.5 above, which yields an empty filter. A key count of
  // zero stops under both policies, so a caller must have at least one key before it asks for a
  // builder.
  EXPECT_THROW(StandardBloomBuilder::with_policy(P::bits_per_key(0.0f), 1), base::Stop);
  EXPECT_THROW(StandardBloomBuilder::with_policy(P::bits_per_key(10.0f), 0), base::Stop);
  EXPECT_THROW(StandardBloomBuilder::with_policy(P::false_positive_rate(0.01f), 0), base::Stop);
  EXPECT_EQ(P::bits_per_key(10.0f).debug(), "BitsPerKey(10.0)");
  EXPECT_EQ(P::false_positive_rate(0.0001f).debug(), "FalsePositiveRate(0.0001)");
}

TEST(Bloom, PayloadAndBlockSize) {
  auto b = StandardBloomBuilder::with_policy(P::bits_per_key(10.0f), 1000);
  const Bytes payload = b.build();
  // 22 header bytes plus 10000 / 8 = 1250 bytes of bits.
  ASSERT_EQ(payload.size(), 1272u);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), (Bytes{'L', 'S', 'M', 3, 0, 0}));
  EXPECT_EQ(base::load_le64(&payload[6]), 10000u);
  EXPECT_EQ(base::load_le64(&payload[14]), 6u);
  Bytes block;
  Block::write_into(block, payload, BlockType::Filter, CompressionType::None);
  // Framing an uncompressed payload adds 33 bytes: 1272 + 33 = 1305. The writer tests below rely
  // on the same overhead.
  EXPECT_EQ(block.size(), 1305u);
}

// Pins the exact bit positions, because a filter already on disk can only be probed by a walk that
// visits the same bits. The gaps between probes are d, d, 2d and 6d, which add up to the multiples
// 1, 2, 4 and 10.
TEST(Bloom, BitWalkPositions) {
  // One hash with k = 5 sets exactly h, h+d, h+2d, h+4d, h+10d (mod m), most significant bit
  // of each byte first; d = (h >> 32) * 0x517CC1B727220A95.
  auto b = StandardBloomBuilder::with_policy(P::bits_per_key(8.0f), 1000);  // m = 8000, k = 5
  ASSERT_EQ(b.hash_count(), 5u);
  const uint64_t h = 0x0123456789ABCDEFull;
  b.set_with_hash(h);
  const uint64_t d = (h >> 32) * 0x517CC1B727220A95ull;
  std::set<uint64_t> want;
  // The sum and product wrap modulo 2^64 before the remainder is taken, so reducing h or d modulo
  // 8000 first would give other positions.
  for (uint64_t step : {0, 1, 2, 4, 10}) want.insert((h + step * d) % 8000);
  const Bytes payload = b.build();
  std::set<uint64_t> got;
  // Scans the whole array rather than just the wanted positions, so a stray extra bit fails the
  // test too. Bit 0 is mask 0x80 of byte 22, bit 7 is mask 0x01 of the same byte, and bit 8 starts
  // byte 23.
  for (uint64_t bit = 0; bit < 8000; ++bit)
    if (payload[22 + bit / 8] & (0x80 >> (bit % 8))) got.insert(bit);
  EXPECT_EQ(got, want);
}

TEST(Bloom, ManyHashesSetTheBitsOfEachWalk) {
  // Filters below and above 2 MiB (set in batches), short and long walks (k 1 to 46), and
  // hash counts that leave a partial batch: the bits are those of one walk per hash.
  struct Case {
    P policy;
    size_t n;
  };
  // At 10 bits per key, 1,700,003 keys take about 2,125,004 bytes, just over 2 MiB (2,097,152).
  // The rates of 46 and 67 also exceed it, with k = 31 and k = 46, while the other three filters
  // stay below.
  const Case cases[] = {{P::bits_per_key(10.0f), 1000},      {P::bits_per_key(10.0f), 1'700'003},
                        {P::bits_per_key(1.0f), 600'001},     {P::bits_per_key(46.0f), 400'001},
                        {P::bits_per_key(67.0f), 300'000},    {P::false_positive_rate(0.01f), 77'777}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} n={}", c.policy.debug(), c.n));
    // Seeding with the key count makes each case repeatable.
    std::mt19937_64 rng(c.n);
    std::vector<uint64_t> hashes(c.n);
    for (uint64_t& h : hashes) h = rng();
    auto one = StandardBloomBuilder::with_policy(c.policy, c.n);
    auto many = StandardBloomBuilder::with_policy(c.policy, c.n);
    for (uint64_t h : hashes) one.set_with_hash(h);
    many.set_with_hashes(hashes);
    const Bytes want = one.build();
    // Setting bits is an OR, so the order in which a batch touches memory must not show in the
    // result; the payloads have to match byte for byte, header included.
    EXPECT_EQ(many.build(), want);
    auto reader = BloomFilterReader::open(want).value();
    // Probes a sample of the hashes to keep the large cases quick; a hash that was set must be
    // found.
    for (size_t i = 0; i < c.n; i += 97) EXPECT_TRUE(reader.may_contain(hashes[i]));
  }
}

TEST(Bloom, FastModuloIsTheRemainder) {
  std::mt19937_64 rng(5);
  // Covers 1, small values, powers of two and their neighbours, and divisors just past 32 and 63
  // bits up to the largest value, where a reciprocal-based remainder is most likely to lose
  // precision.
  std::vector<uint64_t> divisors = {1, 2, 3, 7, 8, 10000, 19176, (uint64_t(1) << 32) + 1, (uint64_t(1) << 63) + 1,
                                   ~uint64_t(0) - 1, ~uint64_t(0)};
  // Picks a random width of 1 to 63 bits first, then a value within it, so small divisors turn up
  // as well; drawing directly from 64 bits would give almost nothing but huge ones. The added 1
  // keeps zero out.
  for (int i = 0; i < 50; ++i) divisors.push_back(1 + rng() % (1ull << (1 + rng() % 63)));
  for (uint64_t m : divisors) {
    const FastModulo mod(m);
    // Tests both sides of a multiple of m. For the largest divisor m + 1 wraps to 0, which is
    // still a valid input.
    for (uint64_t h : {uint64_t(0), uint64_t(1), m - 1, m, m + 1, ~uint64_t(0), ~uint64_t(0) - 1}) EXPECT_EQ(mod(h), h % m) << h << " mod " << m;
    for (int i = 0; i < 200; ++i) {
      const uint64_t h = rng();
      ASSERT_EQ(mod(h), h % m) << h << " mod " << m;
    }
  }
}

// A key that was registered must be found, while the share of unregistered keys reported as
// present should lie near theory. Keys are fixed strings, so the measured rate does not vary
// between runs.
TEST(Bloom, RegisteredKeysProbePresentAndFalsePositivesMatchTheFormula) {
  const size_t n = 20000;
  for (P policy : {P::bits_per_key(10.0f), P::bits_per_key(5.0f), P::false_positive_rate(0.01f)}) {
    SCOPED_TRACE(policy.debug());
    auto b = StandardBloomBuilder::with_policy(policy, n);
    for (size_t i = 0; i < n; ++i) b.set_with_hash(filter_key_hash(base::as_bytes("key" + std::to_string(i))));
    const Bytes payload = b.build();
    auto reader = BloomFilterReader::open(payload).value();
    for (size_t i = 0; i < n; ++i)
      ASSERT_TRUE(reader.may_contain(filter_key_hash(base::as_bytes("key" + std::to_string(i)))));
    size_t fp = 0;
    const size_t probes = 200000;
    // The "other" prefix shares no string with the "key" set, so each hit counted here is a false
    // positive.
    for (size_t i = 0; i < probes; ++i) fp += reader.may_contain(filter_key_hash(base::as_bytes("other" + std::to_string(i))));
    const double measured = double(fp) / probes;
    // The standard estimate (1 - e^(-kn/m))^k for the m and k the sizing chose.
    const double m = double(b.bit_count()), k = double(b.hash_count());
    // For 10 bits per key and k = 6 this is (1 - e^-0.6)^6, about 0.0084, or some 1700 hits in
    // 200,000 probes. The wide band below allows for sampling noise and for hashes that are not
    // perfectly independent.
    const double expected = std::pow(1.0 - std::exp(-k * n / m), k);
    EXPECT_GT(measured, expected * 0.6) << measured << " vs " << expected;
    EXPECT_LT(measured, expected * 1.6) << measured << " vs " << expected;
    // The requested rate of 0.01 gets its own, tighter limit: the formula gives about 0.0101 here,
    // so the band alone would accept up to about 0.016.
    if (policy.tag == P::FalsePositiveRate) {
      EXPECT_LT(measured, 0.0125);
    }
  }
}

// A filter may answer "absent" only when it has evidence. With no bits or no probes there is none,
// so the answer has to be "maybe", or a lookup would skip keys that exist.
TEST(Bloom, ZeroBitFiltersAnswerMaybe) {
  auto b = StandardBloomBuilder::with_policy(P::bits_per_key(0.5f), 10);
  b.set_with_hash(42);  // nothing to set
  const Bytes payload = b.build();
  EXPECT_EQ(payload.size(), 22u);
  for (uint64_t h : {0ull, 1ull, 42ull, ~0ull}) EXPECT_TRUE(bloom_may_contain(payload, h).value());
  // k = 0 answers "may be present" whatever the bits.
  Bytes k0 = StandardBloomBuilder::with_policy(P::bits_per_key(10.0f), 10).build();
  // Offset 14 holds k. The bits are all clear here, so a walk of even one probe would have
  // answered "absent".
  base::store_le64(&k0[14], 0);
  for (uint64_t h : {0ull, 7ull, ~0ull}) EXPECT_TRUE(bloom_may_contain(k0, h).value());
  // An empty filter of real size answers "absent".
  const Bytes empty = StandardBloomBuilder::with_policy(P::bits_per_key(10.0f), 10).build();
  EXPECT_FALSE(bloom_may_contain(empty, 7).value());
}

// Damaged payloads must come back as an error, neither as an answer nor as a read past the end.
// The valid payload is 35 bytes, 22 of header and 13 of bits, and each case changes one thing in a
// copy of it.
TEST(Bloom, ProbeRefusals) {
  const Bytes good = StandardBloomBuilder::with_policy(P::bits_per_key(10.0f), 10).build();  // m = 104
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + n); };
  Bytes m_too_big = good;
  // 8 * 13 + 1 = 105 bits need a 14th byte that the payload does not have.
  base::store_le64(&m_too_big[6], 8 * (good.size() - 22) + 1);
  Bytes k_too_big = good;
  // One more hash than there are bits, 105 against 104, is refused as an invalid header.
  base::store_le64(&k_too_big[14], base::load_le64(&good[6]) + 1);
  Bytes m_huge = good;
  // The largest m guards the size check against overflow: rounding up with (m + 7) / 8 would wrap
  // to 0 bytes and let the payload through.
  base::store_le64(&m_huge[6], ~0ull);
  // The cuts end just before byte 3, 4 and 5 and one byte short of a full header, so each stage of
  // the parse meets the end of input. Type byte 1 is a known kind of filter that this probe does
  // not accept, while 2 is no known tag, hence the different errors.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {cut(0), "Io(UnexpectedEof { path: \"\", message: \"failed to fill whole buffer\" })"},
      {cut(3), "Io(UnexpectedEof { path: \"\", message: \"failed to fill whole buffer\" })"},
      {with(3, 4), "InvalidHeader(\"BloomFilter\")"},
      {cut(4), "Io(UnexpectedEof { path: \"\", message: \"failed to fill whole buffer\" })"},
      {with(4, 1), "Invalid filter type, got=BlockedBloom, expected=StandardBloom"},
      {with(4, 2), "InvalidTag((\"FilterType\", 2))"},
      {cut(5), "Io(UnexpectedEof { path: \"\", message: \"failed to fill whole buffer\" })"},
      {with(5, 1), "Invalid bloom hash type"},
      {cut(21), "Io(UnexpectedEof { path: \"\", message: \"failed to fill whole buffer\" })"},
      {m_too_big, "Io(UnexpectedEof { path: \"\", message: \"failed to fill whole buffer\" })"},
      {m_huge, "Io(UnexpectedEof { path: \"\", message: \"failed to fill whole buffer\" })"},
      {k_too_big, "InvalidHeader(\"BloomFilter\")"},
  };
  for (const auto& [payload, text] : cases) {
    auto r = bloom_may_contain(payload, 1);
    ASSERT_FALSE(r.ok()) << text;
    // Looks for the text inside the debug output, so an error may carry further wrapping around
    // it.
    EXPECT_NE(r.error().debug().find(text), std::string::npos) << r.error().debug();
  }
}

// Writes one archive with the filter writer's sections; returns the file's bytes and ToC.
struct Written {
  // Number of filter blocks as reported by the writer's finish; the partitioned tests show that
  // the top level index is not counted in it.
  size_t blocks;
  Bytes file;
  std::vector<vxa::TocEntry> toc;
};
// Keys are registered before finish, and the archive is finished before the file is read back,
// since the table of contents is read from the completed file. The file system lives only in this
// function, so the bytes are copied out. Failed steps in the middle are recorded by EXPECT without
// stopping the helper.
Written write_filter(FilterWriter& w, const std::vector<std::string>& keys) {
  base::fs::FaultFileSystem fs;
  auto sink = base::fs::BufferedWriter::create(fs.open("/t", base::fs::OpenMode::CreateNew).value()).value();
  vxa::ArchiveWriter archive(sink);
  // A leading section, so that the filter does not start at offset 0.
  EXPECT_TRUE(archive.start("data").ok());
  EXPECT_TRUE(archive.write(base::as_bytes(std::string_view("0123456789"))).ok());
  for (const auto& k : keys) EXPECT_TRUE(w.register_key(base::as_bytes(k)).ok());
  Written out;
  out.blocks = w.finish(archive).value();
  EXPECT_TRUE(archive.finish().ok());
  out.file = base::fs::read_file(fs, "/t").value();
  out.toc = vxa::ArchiveReader::open(fs, "/t").value().entries;
  return out;
}

// The returned pointer refers into w.toc, so it is valid only while that Written lives unchanged.
// Null means the archive has no section of that name.
const vxa::TocEntry* section(const Written& w, std::string_view name) {
  for (const auto& e : w.toc)
    if (e.name == name) return &e;
  return nullptr;
}

TEST(FilterWriter, FullWriter) {
  FullFilterWriter none;
  auto empty = write_filter(none, {});
  // Without keys the writer must add no section at all, rather than ask the builder for a filter
  // of zero keys, which stops.
  EXPECT_EQ(empty.blocks, 0u);
  EXPECT_EQ(section(empty, "filter"), nullptr);

  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("k" + std::to_string(i));
  FullFilterWriter full;
  auto w = write_filter(full, keys);
  EXPECT_EQ(w.blocks, 1u);
  const auto* s = section(w, "filter");
  ASSERT_NE(s, nullptr);
  // The same size as the framed 1000-key block above, so the default policy sizes like 10 bits per
  // key.
  EXPECT_EQ(s->len, 1305u);
  base::fs::ByteReader r(base::ByteView(w.file).subspan(s->pos, s->len));
  auto block = Block::from_bytes(r, CompressionType::None).value();
  EXPECT_EQ(block.header.block_type, BlockType::Filter);
  for (const auto& k : keys) EXPECT_TRUE(bloom_may_contain(block.data, filter_key_hash(base::as_bytes(k))).value());
}

// Keys beyond one piece of the writer's hash store (and a partial last piece): the payload is
// the builder's over every key's hash.
TEST(FilterWriter, FullWriterOverManyKeysIsTheBuildersFilter) {
  // Exactly 65,536 keys, one more, and three times that plus 3,395, to hit a full piece, a piece
  // of one hash and a partly filled last piece.
  for (const size_t n : {size_t(65'536), size_t(65'537), size_t(200'003)}) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back("key-" + std::to_string(i * 7919));
    FullFilterWriter full;
    auto w = write_filter(full, keys);
    const auto* s = section(w, "filter");
    ASSERT_NE(s, nullptr);
    base::fs::ByteReader r(base::ByteView(w.file).subspan(s->pos, s->len));
    auto block = Block::from_bytes(r, CompressionType::None).value();
    auto want = StandardBloomBuilder::with_policy(P{}, n);
    for (const auto& k : keys) want.set_with_hash(filter_key_hash(base::as_bytes(k)));
    // Comparing sizes first gives a readable failure when the filter was sized for the wrong
    // number of keys.
    EXPECT_EQ(block.data.view().size(), want.build().size()) << n;
    EXPECT_TRUE(std::ranges::equal(block.data.view(), want.build())) << n;
  }
}

TEST(FilterWriter, PartitionedWriter) {
  PartitionedFilterWriter none;
  auto empty = write_filter(none, {});
  EXPECT_EQ(empty.blocks, 0u);
  EXPECT_EQ(section(empty, "filter"), nullptr);
  EXPECT_EQ(section(empty, "filter_tli"), nullptr);

  for (P policy : {P::bits_per_key(10.0f), P::false_positive_rate(0.001f)}) {
    SCOPED_TRACE(policy.debug());
    std::vector<std::string> keys;
    // Zero padding makes byte order equal numeric order, which the end key comparisons below
    // depend on.
    for (int i = 0; i < 2000; ++i) keys.push_back(fmt::format("key{:05}", i));
    TableWriteOptions o;
    o.bloom_policy = policy;
    // At 10 bits per key a 256-byte partition takes about 205 keys, so 2000 keys give around ten
    // partitions, well above the five required below.
    o.filter_partition_size = 256;
    o.index_compression = CompressionType::Lz4;
    PartitionedFilterWriter part(o);
    auto w = write_filter(part, keys);
    const auto* filter = section(w, "filter");
    const auto* tli = section(w, "filter_tli");
    ASSERT_NE(filter, nullptr);
    ASSERT_NE(tli, nullptr);
    EXPECT_GT(w.blocks, 5u);

    base::fs::ByteReader r(base::ByteView(w.file).subspan(tli->pos, tli->len));
    // Only the top level index uses the index compression; the partitions further down are read as
    // uncompressed blocks.
    auto top = IndexBlock::open(Block::from_bytes(r, CompressionType::Lz4).value()).value();
    auto it = top.iter();
    std::vector<KeyedBlockHandle> handles;
    while (auto p = it->next()) handles.push_back(it->materialize(*p));
    ASSERT_EQ(handles.size(), w.blocks);
    // Handles hold offsets from the start of the file, not from the start of the section, so they
    // can be used to slice the file directly.
    EXPECT_EQ(handles.front().handle.offset.value, filter->pos);
    EXPECT_EQ(handles.back().end_key, keys.back());
    uint64_t next = filter->pos;
    size_t key = 0;
    for (const auto& h : handles) {
      // Partitions must lie back to back: each starts where the previous one ended, and the final
      // check on next shows that they fill the section exactly.
      EXPECT_EQ(h.handle.offset.value, next);
      EXPECT_EQ(h.seqno, 0u);
      next += h.handle.size;
      base::fs::ByteReader pr(base::ByteView(w.file).subspan(h.handle.offset.value, h.handle.size));
      auto block = Block::from_bytes(pr, CompressionType::None).value();
      // Each key is in the partition whose end key is the first at or above it.
      for (; key < keys.size() && keys[key] <= h.end_key.chars(); ++key)
        EXPECT_TRUE(bloom_may_contain(block.data, filter_key_hash(base::as_bytes(keys[key]))).value());
    }
    // The cursor moves only forward across partitions, so reaching the end proves that the end
    // keys ascend far enough to cover each key once.
    EXPECT_EQ(key, keys.size());
    EXPECT_EQ(next, filter->pos + filter->len);
  }
}

TEST(FilterWriter, PartitionCutsFollowTheEstimate) {
  // 10 bits per key: the estimate is 10 n / 8 bytes, so a 100-byte partition holds 80 keys.
  TableWriteOptions o;
  o.filter_partition_size = 100;
  PartitionedFilterWriter part(o);
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back(fmt::format("{:04}", i));
  auto events = std::make_shared<base::log::CapturingReceiver>();
  // The receiver has to be in place before the writer runs, as partitions are reported while it
  // works. It is removed straight afterwards so that later tests do not log into it.
  base::log::set_receiver(events);
  auto w = write_filter(part, keys);
  base::log::set_receiver(nullptr);
  EXPECT_EQ(w.blocks, 3u);
  std::vector<std::string> texts;
  for (const auto& e : events->events())
    if (e.target == "tavek_tree::table::writer::filter::partitioned") texts.push_back(e.text);
  // 80 keys: 22 + 100 bytes, framed in 155 (0x9B); the last 40 keys: 22 + 50 bytes. The top
  // level is 31 bytes of items, the marker, 6 index bytes, the trailer and the header.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Built Bloom filter partition (122B) with end_key=Slice([48, 48, 55, 57]) at +0x0",
                       "Built Bloom filter partition (122B) with end_key=Slice([48, 49, 53, 57]) at +0x9B",
                       "Built Bloom filter partition (72B) with end_key=Slice([48, 49, 57, 57]) at +0x136",
                       "Concatted filter partitions onto blocks file",
                       "Written filter top level index, with 3 pointers (102 bytes) at 0xA",
                   }));
  const auto* tli = section(w, "filter_tli");
  base::fs::ByteReader r(base::ByteView(w.file).subspan(tli->pos, tli->len));
  auto top = IndexBlock::open(Block::from_bytes(r, CompressionType::None).value()).value();
  auto it = top.iter();
  std::vector<std::string> ends;
  while (auto p = it->next()) ends.push_back(std::string(it->materialize(*p).end_key.chars()));
  EXPECT_EQ(ends, (std::vector<std::string>{"0079", "0159", "0199"}));
}

}  // namespace table_filter_test
}  // namespace tavek::tree::table
