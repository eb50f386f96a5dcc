// Bloom filters over a table's user keys: the sizing rules, the bit walk, the filter block
// payload, the probe, and the two filter writers a table writer uses.
//
// Payload (little-endian, in a Block of type Filter, never compressed): "LSM" and the byte
// 3; u8 filter type (0 standard bloom); u8 hash type (0 XXH3-64); u64 bit count m; u64 hash
// count k; m / 8 bit bytes, bit i being byte i / 8 under mask 0x80 >> (i % 8).
// A filter with m = 0 (bits per key below 1, or a false-positive rate of 1 or more) sets no
// bits and answers "may be present" for every key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"
#include "tavek/tree/table/block_handle.h"
#include "tavek/tree/table/write_options.h"
#include "vxa/writer.h"

namespace tavek::tree::table {

inline constexpr size_t kFilterHeaderSize = 22;

// The hash filters are built and probed with: XXH3-64, seed 0, of the user key.
uint64_t filter_key_hash(base::ByteView user_key);

// h mod m for a fixed m > 0 by three multiplications (Lemire's exact 64-bit fastmod): a probe
// takes k remainders, and a 64-bit division costs several multiplications. Building one costs
// a division, so readers build theirs once.
class FastModulo {
 public:
  explicit FastModulo(uint64_t m);
  uint64_t operator()(uint64_t h) const;

 private:
  uint64_t m_;
  base::u128 magic_;  // 0 for m = 1, where every remainder is 0
};

// A bloom filter under construction.
class StandardBloomBuilder {
 public:
  // Sized for `n` keys, in single precision exactly as the rules fix (see filter.cc).
  // Stops: "assertion failed: n > 0"; for BitsPerKey "assertion failed: bpk > 0.0".
  static StandardBloomBuilder with_policy(BloomConstructionPolicy policy, size_t n);

  uint64_t bit_count() const { return m_; }
  uint64_t hash_count() const { return k_; }
  // Sets the k bits of the walk from `hash`; nothing when m is 0.
  void set_with_hash(uint64_t hash);
  // set_with_hash of each of `hashes`, the same bits; faster for many.
  void set_with_hashes(std::span<const uint64_t> hashes);
  // The payload: the 22-byte header, then the bit bytes.
  base::Bytes build() const;

 private:
  StandardBloomBuilder(uint64_t m, uint64_t k) : bits_(m / 8, 0), m_(m), k_(k), mod_(m) {}
  base::Bytes bits_;
  uint64_t m_;
  uint64_t k_;
  FastModulo mod_;  // built once: it costs a division
};

// Reads a filter payload: the header is checked once, probes only read. A table that keeps
// its filter keeps a reader with it.
class BloomFilterReader {
 public:
  // Errors, in the order the header is read: Io UnexpectedEof "failed to fill whole buffer"
  // when the payload ends before a field or holds fewer bit bytes than m needs;
  // InvalidHeader("BloomFilter") for a wrong magic; Io InvalidInput "Invalid filter type,
  // got=BlockedBloom, expected=StandardBloom" for type 1; InvalidTag(("FilterType", b)) for
  // a type above 1; Io InvalidInput "Invalid bloom hash type" for a hash type other than 0;
  // InvalidHeader("BloomFilter") for k above max(m, 1), which no writer produces and whose
  // walk would never end.
  // REQUIRES: `payload` outlives the reader.
  static TreeResult<BloomFilterReader> open(base::ByteView payload);

  // False only when the key of `hash` is certainly absent.
  bool may_contain(uint64_t hash) const;
  uint64_t bit_count() const { return m_; }
  uint64_t hash_count() const { return k_; }

 private:
  BloomFilterReader(base::ByteView bits, uint64_t m, uint64_t k) : bits_(bits), m_(m), k_(k), mod_(m) {}
  base::ByteView bits_;
  uint64_t m_;
  uint64_t k_;
  FastModulo mod_;
};

// Open and ask, for a single probe. Errors as BloomFilterReader::open.
TreeResult<bool> bloom_may_contain(base::ByteView payload, uint64_t hash);

// Builds a table's filter while its keys arrive and writes it into the table's archive.
class FilterWriter {
 public:
  // The form `options` ask for (partitioned_filter), with their bloom policy, index
  // compression (the partitioned top level) and filter partition size.
  static std::unique_ptr<FilterWriter> create(const TableWriteOptions& options);

  virtual ~FilterWriter() = default;
  // Remembers the key's hash (the partitioned form may cut a partition). Never fails.
  TreeResult<void> register_key(base::ByteView user_key) {
    add_key(user_key);
    return {};
  }
  // The same without a result, for the writer's per-key path.
  virtual void add_key(base::ByteView user_key) = 0;
  // Writes the filter sections; result the number of filter blocks written (0: no section).
  // The writer must not be used afterwards.
  virtual TreeResult<size_t> finish(vxa::ArchiveWriter& archive) = 0;
};

// One filter over all keys, in section "filter", built with the options' bloom policy.
class FullFilterWriter final : public FilterWriter {
 public:
  explicit FullFilterWriter(const TableWriteOptions& options = {}) : policy_(options.bloom_policy) {}
  void add_key(base::ByteView user_key) override;
  TreeResult<size_t> finish(vxa::ArchiveWriter& archive) override;

 private:
  // In pieces of kHashPiece: a table's million keys are never copied to a larger buffer.
  static constexpr size_t kHashPiece = 64 * 1024;
  std::vector<std::vector<uint64_t>> hashes_;
  size_t hash_count_ = 0;
  BloomConstructionPolicy policy_;
};

// Filters of about the options' filter partition size each, back to back in section
// "filter", and an index block over them (end key = the partition's last key, seqno 0,
// absolute offsets, the options' index compression) in section "filter_tli".
class PartitionedFilterWriter final : public FilterWriter {
 public:
  explicit PartitionedFilterWriter(const TableWriteOptions& options = {})
      : policy_(options.bloom_policy),
        partition_size_(options.filter_partition_size),
        tli_compression_(options.index_compression) {}
  void add_key(base::ByteView user_key) override;
  TreeResult<size_t> finish(vxa::ArchiveWriter& archive) override;

 private:
  void cut(const Slice& end_key);

  std::optional<Slice> last_key_;
  base::Bytes partitions_;
  std::vector<KeyedBlockHandle> tli_;
  std::vector<uint64_t> pending_;
  BloomConstructionPolicy policy_;
  uint64_t estimate_ = 0;
  uint64_t offset_ = 0;
  uint32_t partition_size_;
  CompressionType tli_compression_;
};

}  // namespace tavek::tree::table
