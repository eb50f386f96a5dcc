/*
 * Checks the fragmentation map as bytes and as running totals per blob file id. The byte form is a
 * little-endian 32-bit count followed by 28-byte entries, and decoding takes exactly the counted
 * entries from the reader, leaving the rest to the caller. In memory, add and merge accumulate,
 * insert replaces, and retain_blob_files drops ids that have no blob file.
 */
#include "tavek/tree/vlog/fragmentation.h"

#include <gtest/gtest.h>

#include "base/fs/fault_file_system.h"
#include "base/testing/text_testing.h"

namespace tavek::tree::vlog {
namespace vlog_fragmentation_test {

// A sink that keeps what it is given.
class BytesSink final : public base::fs::Sink {
 public:
  base::Result<void, base::fs::IoError> write(base::ByteView data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  base::Result<void, base::fs::IoError> flush() override { return {}; }
  uint64_t position() const override { return bytes.size(); }
  base::Bytes bytes;
};

// Uses EXPECT, since a fatal assertion cannot be used in a function that returns a value; after a
// failed encode the caller still gets the bytes written so far.
base::Bytes encode(const FragmentationMap& m) {
  BytesSink sink;
  EXPECT_TRUE(m.encode_into(sink).ok());
  return sink.bytes;
}

TEST(FragmentationMap, EncodesAndDecodes) {
  struct Case {
    const char* name;
    FragmentationMap map;
    const char* bytes;
  };
  const Case cases[] = {
      {"empty", {}, "00000000"},
      {"one entry", {{7, {2, 100, 60}}},
       "01000000 0700000000000000 02000000 6400000000000000 3c00000000000000"},
      // len keeps its low 32 bits.
      {"wide len", {{1, {(uint64_t(1) << 32) + 1, 0, 0}}},
       "01000000 0100000000000000 01000000 0000000000000000 0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes bytes = encode(c.map);
    EXPECT_EQ(bytes, hex(c.bytes));
    // An entry is id (8), len (4), bytes (8) and on_disk_bytes (8), hence 28 bytes after the
    // 4-byte count.
    EXPECT_EQ(bytes.size(), 4 + 28 * c.map.size());
    base::fs::ByteReader r(bytes);
    auto back = FragmentationMap::decode_from(r);
    ASSERT_TRUE(back.ok());
    // Only sizes are compared, because the wide len case does not come back equal: 2^32 + 1 is
    // written as 1.
    EXPECT_EQ(back->size(), c.map.size());
  }
  const base::Bytes wide = encode({{1, {(uint64_t(1) << 32) + 1, 5, 6}}});
  base::fs::ByteReader r(wide);
  EXPECT_EQ(FragmentationMap::decode_from(r)->entries().at(1), (FragmentationEntry{1, 5, 6}));
}

// Both entries carry id 3, so a count of 2 yields a map of one entry holding the second set of
// values, not their sum.
TEST(FragmentationMap, LaterEntryOfAnIdWins) {
  const base::Bytes bytes = hex(
      "02000000"
      "0300000000000000 01000000 0100000000000000 0100000000000000"
      "0300000000000000 02000000 0200000000000000 0200000000000000"
      "ffff");  // after the count's entries: not read
  base::fs::ByteReader r(bytes);
  auto m = FragmentationMap::decode_from(r);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (FragmentationMap{{3, {2, 2, 2}}}));
  EXPECT_EQ(r.rest().size(), 2u);
}

TEST(FragmentationMap, ShortSectionsFail) {
  const base::Bytes full = encode({{7, {2, 100, 60}}, {8, {1, 1, 1}}});
  // The full section is 4 + 2 * 28 = 60 bytes. The cuts fall before and inside the count, one byte
  // short of the first entry, exactly after it, and one byte short of the end.
  for (size_t len : {size_t(0), size_t(3), size_t(4 + 27), size_t(4 + 28), full.size() - 1}) {
    SCOPED_TRACE(len);
    base::fs::ByteReader r(base::ByteView(full).first(len));
    auto m = FragmentationMap::decode_from(r);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().is_unexpected_eof());
    EXPECT_EQ(m.error().message(), "failed to fill whole buffer");
  }
  // A count far beyond the bytes fails without setting aside room for it.
  const base::Bytes huge = hex("ffffffff 0100000000000000");
  base::fs::ByteReader r(huge);
  EXPECT_FALSE(FragmentationMap::decode_from(r).ok());
}

TEST(FragmentationMap, AddMergeAndRetain) {
  FragmentationMap m{{1, {1, 10, 5}}};
  m.add(1, {2, 20, 10});
  m.add(4, {1, 1, 1});
  EXPECT_EQ(m, (FragmentationMap{{1, {3, 30, 15}}, {4, {1, 1, 1}}}));
  // Id 4 is in both maps and is summed field by field, {1, 1, 1} + {1, 2, 3} = {2, 3, 4}; id 5 is
  // new and taken over as it is.
  m.merge({{4, {1, 2, 3}}, {5, {7, 7, 7}}});
  EXPECT_EQ(m, (FragmentationMap{{1, {3, 30, 15}}, {4, {2, 3, 4}}, {5, {7, 7, 7}}}));
  m.insert(5, {0, 0, 1});
  EXPECT_EQ(*m.get(5), (FragmentationEntry{0, 0, 1}));
  EXPECT_EQ(m.get(6), nullptr);

  base::fs::FaultFileSystem fs;
  auto blob = [&](uint64_t id) {
    BlobFileMeta meta;
    meta.id = id;
    return BlobFile(fs, "/" + std::to_string(id), 0, meta, {}, std::shared_ptr<base::fs::File>());
  };
  FragmentationMap three{{1, {}}, {2, {}}, {3, {}}};
  // The result is an intersection by id: 1 and 3 have no blob file and go, while 5 has one but
  // gains no entry.
  three.retain_blob_files(BlobFileMap{{2, blob(2)}, {5, blob(5)}});
  EXPECT_EQ(three, (FragmentationMap{{2, {}}}));
  three.retain_blob_files({});
  EXPECT_TRUE(three.empty());
  EXPECT_EQ((FragmentationEntry{1, 2, 3}).debug(), "FragmentationEntry { len: 1, bytes: 2, on_disk_bytes: 3 }");
}

}  // namespace vlog_fragmentation_test
}  // namespace tavek::tree::vlog
