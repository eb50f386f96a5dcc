// TableWriteOptions: every choice a table is written with, as one value. A tree resolves it
// for the level it writes with Config::table_options(level) and hands it to the MultiWriter
// or TableWriter at creation, which pass it on to their index and filter writers; nothing is
// set afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"

namespace tavek::tree::table {

struct BloomConstructionPolicy {
  enum Kind : uint32_t { BitsPerKey = 0, FalsePositiveRate = 1 };
  uint32_t tag = BitsPerKey;  // any other tag sizes like BitsPerKey
  float param = 10.0f;

  static BloomConstructionPolicy bits_per_key(float b) { return {BitsPerKey, b}; }
  static BloomConstructionPolicy false_positive_rate(float p) { return {FalsePositiveRate, p}; }
  // "BitsPerKey(10.0)", "FalsePositiveRate(0.0001)".
  std::string debug() const;
  friend bool operator==(const BloomConstructionPolicy&, const BloomConstructionPolicy&) = default;
};

struct TableWriteOptions {
  static constexpr uint32_t kMaxDataBlockSize = 4 * 1024 * 1024;

  // A data block is cut once the key and value bytes of its entries reach this. At most
  // 4 MiB (the writers stop with "data block size must be <= 4 MiB" above).
  uint32_t data_block_size = 4096;
  // REQUIRES: >= 1 (block encoding stops with "attempt to divide by zero" on 0).
  uint8_t data_restart_interval = 16;
  // Recorded in META only: index blocks are always built with restart interval 1, and the
  // reader refuses a table that records another, so the writers refuse any other value.
  uint8_t index_restart_interval = 1;
  // Stops (at the first block): "hash_ratio may not be negative" when the sign bit is set.
  float hash_ratio = 0.0f;
  CompressionType data_compression = CompressionType::None;
  // Index blocks, and the partitioned filter's top-level block.
  CompressionType index_compression = CompressionType::None;
  // BitsPerKey 0.0 (or below) registers no keys: the table gets no filter.
  BloomConstructionPolicy bloom_policy;
  bool partitioned_index = false;
  bool partitioned_filter = false;
  // Partition sizes in bytes of the partitioned forms (tests choose small ones).
  uint32_t index_partition_size = 4096;
  uint32_t filter_partition_size = 4096;

  friend bool operator==(const TableWriteOptions&, const TableWriteOptions&) = default;
};

// Refuses options that would produce a table the reader cannot read back; the writers call it
// before they create anything. Error Io InvalidInput "index block restart interval must be 1"
// for any other index restart interval.
// Stops: "data block size must be <= 4 MiB" above 4,194,304 bytes.
TreeResult<void> check_write_options(const TableWriteOptions& options);

}  // namespace tavek::tree::table
