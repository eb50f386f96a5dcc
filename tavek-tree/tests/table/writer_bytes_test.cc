// The table writer's output pinned byte for byte: tables already on disk and their checksums
// must not change when the writer is made faster. Each case writes a fixed stream of entries
// under one set of options; the file, with its creation time zeroed (the one property that
// differs between runs) and the META block's checksums over it zeroed, must hash to the
// recorded XXH3-64.
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include "base/fs/fault_file_system.h"
#include "tavek/tree/table/meta_names.h"
#include "tavek/tree/table/writer.h"
#include "tavek/tree/testing/table_file.h"

namespace tavek::tree::table {
namespace table_writer_bytes_test {

using VT = ValueType;

// Keys of 1 to 40 bytes with long shared prefixes (truncation both short and across the
// 8-byte words), each with one to three versions, tombstones and weak tombstones among
// them, values from empty to larger than a data block.
std::vector<InternalValue> mixed_entries(size_t keys) {
  std::vector<InternalValue> out;
  uint64_t state = 0x9E3779B97F4A7C15;
  const auto draw = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  uint64_t seqno = 1'000'000;
  for (size_t i = 0; i < keys; ++i) {
    std::string key;
    switch (i % 4) {
      case 0: key = fmt::format("{:06}", i); break;
      case 1: key = fmt::format("{:06}-a-fairly-long-shared-key-{}", i - 1, i % 7); break;
      case 2: key = fmt::format("{:06}-a-fairly-long-shared-kez", i - 2); break;
      default: key = fmt::format("{:06}~{}", i - 3, char('a' + i % 26)); break;
    }
    const size_t versions = 1 + draw() % 3;
    for (size_t v = 0; v < versions; ++v) {
      const uint64_t roll = draw() % 16;
      VT type = VT::Value;
      if (roll == 0) type = VT::Tombstone;
      if (roll == 1) type = VT::WeakTombstone;
      if (roll == 2) type = VT::Indirection;
      size_t len = draw() % 200;
      if (draw() % 97 == 0) len = 5000 + draw() % 3000;
      std::string value;
      for (size_t b = 0; b < len; ++b) value.push_back(char('a' + (b * 7 + i) % 26));
      if (is_tombstone(type)) value.clear();
      out.push_back(test_entry(key, value, seqno - v, type));
    }
    seqno -= 5;
  }
  return out;
}

TEST(TableWriterBytes, FilesHashAsRecorded) {
  struct Case {
    const char* name;
    void (*configure)(TableWriteOptions&);
    size_t keys;
    uint64_t want;
  };
  const Case cases[] = {
      {"defaults", [](TableWriteOptions&) {}, 20000, 0xfec1a12c2b603049},
      {"lz4 data and index",
       [](TableWriteOptions& o) {
         o.data_compression = o.index_compression = CompressionType::Lz4;
       },
       20000, 0x7e6b7aabf5c26ac6},
      {"hash index, restart interval 4, small blocks",
       [](TableWriteOptions& o) {
         o.hash_ratio = 0.75f;
         o.data_restart_interval = 4;
         o.data_block_size = 512;
       },
       8000, 0x097fc7cfa7505edb},
      {"restart interval 1, large blocks, false-positive rate",
       [](TableWriteOptions& o) {
         o.data_restart_interval = 1;
         o.data_block_size = 64 * 1024;
         o.bloom_policy = BloomConstructionPolicy::false_positive_rate(0.001f);
       },
       20000, 0x077cc813108e0bbf},
      {"partitioned index and filter",
       [](TableWriteOptions& o) {
         o.partitioned_index = o.partitioned_filter = true;
         o.index_partition_size = 300;
         o.filter_partition_size = 200;
         o.bloom_policy = BloomConstructionPolicy::bits_per_key(7.5f);
       },
       20000, 0xf852e643fe12c36a},
      {"no filter", [](TableWriteOptions& o) { o.bloom_policy = BloomConstructionPolicy::bits_per_key(0.0f); }, 3000,
       0xd268a5d15e420f3a},
      {"20 bits per key",
       [](TableWriteOptions& o) { o.bloom_policy = BloomConstructionPolicy::bits_per_key(20.0f); }, 30000, 0x396c0b47b2a703ed},
      {"one entry", [](TableWriteOptions&) {}, 1, 0xf92d0c26ae226985},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableWriteOptions options;
    c.configure(options);
    base::fs::FaultFileSystem fs;
    auto w = TableWriter::create(fs, "/t", 9, 2, options).value();
    for (const InternalValue& e : mixed_entries(c.keys)) ASSERT_TRUE(w.write(e).ok());
    ASSERT_TRUE(std::move(w).finish().value().has_value());
    TableFile t = read_table_file(fs, "/t");
    const base::Bytes created = t.meta_value(meta::kCreatedAt).value();
    size_t found = 0;
    for (size_t at = 0; at + created.size() <= t.bytes.size(); ++at)
      if (std::memcmp(t.bytes.data() + at, created.data(), created.size()) == 0) {
        std::memset(t.bytes.data() + at, 0, created.size());
        ++found;
      }
    ASSERT_EQ(found, 1u);
    // The META block's payload checksum and header checksum cover the creation time too.
    const uint64_t meta_at = t.section("meta")->pos;
    std::memset(t.bytes.data() + meta_at + 5, 0, 16);
    std::memset(t.bytes.data() + meta_at + 29, 0, 4);
    EXPECT_EQ(fmt::format("{:016x}", XXH3_64bits(t.bytes.data(), t.bytes.size())), fmt::format("{:016x}", c.want));
  }
}

}  // namespace table_writer_bytes_test
}  // namespace tavek::tree::table
