/*
 * Builds and reads Bloom filters over user key hashes. The writers hash each added key, size a
 * StandardBloomBuilder by the policy and the number of hashes, set the bits and write the result
 * as filter blocks: a single one at finish, or one per partition with a top-level index of end
 * keys. BloomFilterReader parses the same layout and tests the same bit positions, so builder and
 * reader depend on sharing walk(), the bit order and filter_key_hash.
 */
#include "tavek/tree/table/filter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/index_block.h"

namespace tavek::tree::table {

namespace {

constexpr const char* kFullFilterTarget = "tavek_tree::table::writer::filter::full";
constexpr const char* kPartitionedFilterTarget = "tavek_tree::table::writer::filter::partitioned";
constexpr uint64_t kWalkMultiplier = 0x517CC1B727220A95;
constexpr float kLn2 = 0.6931472f;
// Minus the square of ln 2. The logarithm of a rate below 1 is negative too, so the quotient of
// the two is a positive bit count.
constexpr float kLn2Squared = -0.480453f;

// Single precision to u64: NaN and values below 1 give 0, values beyond the range the largest.
uint64_t saturating_u64(float x) {
  if (!(x > 0.0f)) return 0;
  // The bound is 2^64; casting a float that large to uint64_t would be undefined.
  if (x >= 18446744073709551616.0f) return UINT64_MAX;
  return uint64_t(x);
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// A float in the engine's debug form: shortest round trip, with ".0" on whole numbers.
std::string float_debug(float f) {
  // fmt prints 10.0f as "10", which holds only digits and so becomes "10.0"; "0.01" has a point
  // and stays as it is.
  std::string s = fmt::format("{}", f);
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  return s;
}

// The k positions of `hash`'s walk over m bits, handed to `visit` until it returns false.
// REQUIRES: m > 0.
template <typename F>
void walk(uint64_t hash, const FastModulo& mod, uint64_t k, F&& visit) {
  // The step is multiplied by i after each move, so the positions before reduction are h, h+d,
  // h+2d, h+4d, h+10d, with d the first step and all sums wrapping at 2^64. Changing this sequence
  // would make filters already written miss keys they hold.
  uint64_t h = hash;
  uint64_t d = (h >> 32) * kWalkMultiplier;
  for (uint64_t i = 1; i <= k; ++i) {
    if (!visit(mod(h))) return;
    if (i < k) {
      h += d;
      d *= i;
    }
  }
}

TreeResult<BloomFilterReader> short_filter() {
  return base::err(LsmTreeError(base::fs::IoError::unexpected_eof("failed to fill whole buffer")));
}

}  // namespace

uint64_t filter_key_hash(base::ByteView user_key) { return base::xxh3_64(user_key); }

std::string BloomConstructionPolicy::debug() const {
  return fmt::format("{}({})", tag == FalsePositiveRate ? "FalsePositiveRate" : "BitsPerKey", float_debug(param));
}

StandardBloomBuilder StandardBloomBuilder::with_policy(BloomConstructionPolicy policy, size_t n) {
  if (policy.tag == BloomConstructionPolicy::FalsePositiveRate) {
    QV_CHECK(n > 0, "assertion failed: n > 0");
    // The floor keeps a rate of 0 from giving an infinite logarithm; fmax also replaces NaN with
    // it.
    const float p = std::fmax(policy.param, 0.0000001f);
    const float bytes = std::ceil(std::log(p) * float(n) / kLn2Squared * 0.125f);
    const uint64_t m = saturating_mul(saturating_u64(bytes), 8);
    // For a rate of 0.01 and 1000 keys, bytes is ceil(1198.1) = 1199 and m is 9592. The division m
    // / n is whole, giving 9 bits per key, and 9 * 0.693 = 6.2 makes k 6.
    const uint64_t k = saturating_u64(float(m / n) * kLn2);
    return StandardBloomBuilder(m, k == 0 ? 1 : k);
  }
  const float b = policy.param;
  QV_CHECK(b > 0.0f, "assertion failed: bpk > 0.0");
  QV_CHECK(n > 0, "assertion failed: n > 0");
  // Only the whole part of b counts towards the bits, while k uses b itself: 10 bits for 1000 keys
  // give m = 10000 and k = 6. A b below 1 gives m = 0, a filter without bits that answers true for
  // every key.
  const uint64_t bits = saturating_mul(n, saturating_u64(b));
  const uint64_t bytes = saturating_u64(std::ceil(float(bits) * 0.125f));
  const uint64_t k = saturating_u64(b * kLn2);
  return StandardBloomBuilder(saturating_mul(bytes, 8), k == 0 ? 1 : k);
}

void StandardBloomBuilder::set_with_hash(uint64_t hash) {
  if (m_ == 0) return;
  walk(hash, mod_, k_, [this](uint64_t bit) {
    // Bits count from the top of each byte: bit 10 is mask 0x20 of byte 1. may_contain uses the
    // same mask.
    bits_[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    return true;
  });
}

void StandardBloomBuilder::set_with_hashes(std::span<const uint64_t> hashes) {
  if (m_ == 0) return;
  // The bits of a filter larger than a core's cache lie far apart, so setting them waits on
  // memory for each one. In batches: the positions of a few keys are computed first and their
  // bytes fetched, then set. Bits are only ever set, so the order does not change the result.
  // Smaller filters are set one walk at a time, which is faster while they stay cached.
  constexpr size_t kBatch = 16;
  constexpr uint64_t kMaxBatchedWalk = 32;
  constexpr size_t kBatchedFrom = 2u << 20;
  // The limit on k_ also keeps `positions` in bounds: a batch writes at most 16 * 32 = 512
  // entries. Batching starts at 2 MiB of bits.
  if (k_ > kMaxBatchedWalk || bits_.size() < kBatchedFrom) {
    for (uint64_t h : hashes) set_with_hash(h);
    return;
  }
  uint64_t positions[kBatch * kMaxBatchedWalk];
  for (size_t at = 0; at < hashes.size(); at += kBatch) {
    const size_t n = std::min(kBatch, hashes.size() - at);
    size_t count = 0;
    for (size_t i = 0; i < n; ++i)
      walk(hashes[at + i], mod_, k_, [&](uint64_t bit) {
        __builtin_prefetch(bits_.data() + bit / 8, 1);
        positions[count++] = bit;
        return true;
      });
    for (size_t i = 0; i < count; ++i) bits_[positions[i] / 8] |= uint8_t(0x80 >> (positions[i] % 8));
  }
}

base::Bytes StandardBloomBuilder::build() const {
  // After the magic come the filter type and the hash type, both 0, then m at byte 6 and k at byte
  // 14, little endian. BloomFilterReader::open reads these fixed offsets.
  base::Bytes out = {'L', 'S', 'M', 3, 0, 0};
  out.reserve(kFilterHeaderSize + bits_.size());
  base::append_le64(out, m_);
  base::append_le64(out, k_);
  out.insert(out.end(), bits_.begin(), bits_.end());
  return out;
}

TreeResult<BloomFilterReader> BloomFilterReader::open(base::ByteView payload) {
  // The length is tested again before each field, so a payload cut short reports end of file
  // unless a byte already present is wrong, which gives its own error.
  if (payload.size() < 4) return short_filter();
  if (payload[0] != 'L' || payload[1] != 'S' || payload[2] != 'M' || payload[3] != 3)
    return base::err(LsmTreeError(LsmTreeError::InvalidHeader{"BloomFilter"}));
  if (payload.size() < 5) return short_filter();
  if (payload[4] == 1)
    return base::err(LsmTreeError(base::fs::IoError::invalid_input(
        "read bloom filter", "", "Invalid filter type, got=BlockedBloom, expected=StandardBloom")));
  if (payload[4] > 1) return base::err(LsmTreeError(LsmTreeError::InvalidTag{"FilterType", payload[4]}));
  if (payload.size() < 6) return short_filter();
  if (payload[5] != 0)
    return base::err(LsmTreeError(base::fs::IoError::invalid_input("read bloom filter", "", "Invalid bloom hash type")));
  if (payload.size() < kFilterHeaderSize) return short_filter();
  const uint64_t m = base::load_le64(payload.data() + 6);
  const uint64_t k = base::load_le64(payload.data() + 14);
  const base::ByteView bits = payload.subspan(kFilterHeaderSize);
  // Every position of the walk is below m: the bit bytes must hold m bits.
  if (m / 8 + (m % 8 != 0) > bits.size()) return short_filter();
  // Bounds the length of a walk when the header is damaged. The max with 1 admits the filter with
  // m = 0 and k = 1 that with_policy can produce.
  if (k > std::max<uint64_t>(m, 1)) return base::err(LsmTreeError(LsmTreeError::InvalidHeader{"BloomFilter"}));
  return BloomFilterReader(bits, m, k);
}

// The magic is 2^128 / m rounded up. For m = 1 that would not fit 128 bits, but 0 gives the right
// remainder, 0; for m = 0 the test avoids a division by zero.
FastModulo::FastModulo(uint64_t m) : m_(m), magic_(m > 1 ? ~base::u128(0) / m + 1 : 0) {}

// Gives h % m without dividing. The wrapped product `low` is the fraction of h / m scaled by
// 2^128, and multiplying it by m leaves the remainder above bit 128: for h = 37 and m = 10 the
// fraction 0.7 gives 7. That product can need 192 bits, so it is formed from two halves.
uint64_t FastModulo::operator()(uint64_t h) const {
  const base::u128 low = magic_ * h;
  const base::u128 bottom = (base::u128(uint64_t(low)) * m_) >> 64;
  const base::u128 top = base::u128(uint64_t(low >> 64)) * m_;
  return uint64_t((bottom + top) >> 64);
}

bool BloomFilterReader::may_contain(uint64_t hash) const {
  // With no bits to test, the key cannot be ruled out. Otherwise the first clear bit proves
  // absence and ends the walk.
  if (k_ == 0 || m_ == 0) return true;
  bool present = true;
  walk(hash, mod_, k_, [&](uint64_t bit) {
    present = (bits_[bit / 8] & (0x80 >> (bit % 8))) != 0;
    return present;
  });
  return present;
}

TreeResult<bool> bloom_may_contain(base::ByteView payload, uint64_t hash) {
  auto reader = BloomFilterReader::open(payload);
  if (!reader.ok()) return base::err(std::move(reader).error());
  return reader->may_contain(hash);
}

std::unique_ptr<FilterWriter> FilterWriter::create(const TableWriteOptions& options) {
  if (options.partitioned_filter) return std::make_unique<PartitionedFilterWriter>(options);
  return std::make_unique<FullFilterWriter>(options);
}

void FullFilterWriter::add_key(base::ByteView user_key) {
  // Hashes go into pieces of fixed capacity, so a growing table starts a new piece instead of
  // copying all earlier hashes into a larger buffer.
  if (hashes_.empty() || hashes_.back().size() == kHashPiece) {
    hashes_.emplace_back();
    hashes_.back().reserve(kHashPiece);
  }
  hashes_.back().push_back(filter_key_hash(user_key));
  hash_count_ += 1;
}

TreeResult<size_t> FullFilterWriter::finish(vxa::ArchiveWriter& archive) {
  if (hash_count_ == 0) {
    QV_TRACE(kFullFilterTarget, "Filter writer has no buffered hashes - not building filter");
    return size_t(0);
  }
  QV_TRY_VOID(archive.start("filter"));
  QV_TRACE(kFullFilterTarget, "Constructing Bloom filter with {} entries: {}", hash_count_, policy_.debug());
  const auto started = std::chrono::steady_clock::now();
  // Sizing waits until here because the policy needs the final number of hashes.
  auto builder = StandardBloomBuilder::with_policy(policy_, hash_count_);
  for (const std::vector<uint64_t>& piece : hashes_) builder.set_with_hashes(piece);
  const base::Bytes payload = builder.build();
  QV_TRACE(kFullFilterTarget, "Built Bloom filter ({}B) in {}", payload.size(),
           base::log::duration_debug(std::chrono::steady_clock::now() - started));
  QV_TRY(Block::write_into(archive.sink(), payload, BlockType::Filter, CompressionType::None));
  return size_t(1);
}

void PartitionedFilterWriter::add_key(base::ByteView user_key) {
  pending_.push_back(filter_key_hash(user_key));
  const uint64_t n = pending_.size();
  if (policy_.tag == BloomConstructionPolicy::FalsePositiveRate) {
    // Estimates the partition's size in bytes without building it. A rate of 0.01 and 1000 keys
    // give 9 whole bits per key, so 9000 / 8 = 1125, a little under the 1199 bytes of bits that
    // with_policy allots.
    const float bytes = std::ceil(std::log(policy_.param) * float(n) / kLn2Squared * 0.125f);
    const uint64_t bits = saturating_mul(saturating_u64(bytes), 8);
    estimate_ = saturating_mul(n, bits / n) / 8;
  } else {
    estimate_ = saturating_u64(policy_.param * float(n)) / 8;
  }
  last_key_ = Slice(user_key);
  // The key just added is already in pending_, so it belongs to the partition it ends.
  if (estimate_ >= partition_size_) cut(*last_key_);
}

void PartitionedFilterWriter::cut(const Slice& end_key) {
  auto builder = StandardBloomBuilder::with_policy(policy_, pending_.size());
  builder.set_with_hashes(pending_);
  const base::Bytes payload = builder.build();
  const BlockHeader header = Block::write_into(partitions_, payload, BlockType::Filter, CompressionType::None);
  const uint32_t size = header.data_length + uint32_t(BlockHeader::kSize);
  // offset_ counts from the start of the partitions_ buffer, since the place in the file is not
  // known yet; finish adds it.
  tli_.push_back(KeyedBlockHandle{end_key, BlockHandle{BlockOffset{offset_}, size}, 0});
  QV_TRACE(kPartitionedFilterTarget, "Built Bloom filter partition ({}B) with end_key={} at +0x{:X}", payload.size(),
           end_key.debug(), offset_);
  pending_.clear();
  estimate_ = 0;
  offset_ += size;
}

TreeResult<size_t> PartitionedFilterWriter::finish(vxa::ArchiveWriter& archive) {
  if (!last_key_) {
    QV_TRACE(kPartitionedFilterTarget, "Filter writer has not seen any writes - not building filter");
    return size_t(0);
  }
  // Keys since the last cut form a final, smaller partition. When the last key itself caused a
  // cut, pending_ is empty and with_policy would stop on n = 0.
  if (!pending_.empty()) cut(*last_key_);
  QV_TRY_VOID(archive.sink().flush());
  const uint64_t start = archive.sink().position();
  QV_TRY_VOID(archive.start("filter"));
  QV_TRY_VOID(archive.write(partitions_));
  QV_TRACE(kPartitionedFilterTarget, "Concatted filter partitions onto blocks file");
  QV_TRY_VOID(archive.start("filter_tli"));
  // Makes the offsets absolute before the index is encoded: with start 4096, a partition at 1200
  // moves to 5296.
  for (KeyedBlockHandle& h : tli_) h.handle.offset.value += start;
  base::Bytes index;
  IndexBlock::encode_into(index, tli_);
  auto header = QV_TRY(Block::write_into(archive.sink(), index, BlockType::Index, tli_compression_));
  QV_TRACE(kPartitionedFilterTarget, "Written filter top level index, with {} pointers ({} bytes) at 0x{:X}",
           tli_.size(), uint64_t(header.data_length) + BlockHeader::kSize, start);
  return tli_.size();
}

}  // namespace tavek::tree::table
