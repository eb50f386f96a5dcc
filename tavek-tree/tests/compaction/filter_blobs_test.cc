#include "tavek/tree/compaction/filter_blobs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/testing/capture_events.h"
#include "tavek/tree/merge/gc_stream.h"
#include "tavek/tree/testing/item_streams.h"
#include "tavek/tree/vlog/testing/blob_fixture.h"

namespace tavek::tree::compaction {
namespace compaction_filter_blobs_test {

using base::fs::FaultFileSystem;
using base::fs::FsOp;
using namespace tavek::tree::testing;
using Strings = std::vector<std::string>;

// A blob tree folder "/tree" with one blob file (id 0) holding "apple"@8 = "red fruit".
struct BlobTree {
  FaultFileSystem fs;
  SequenceNumberCounter blob_ids{0};
  std::shared_ptr<cache::Cache> cache = cache::Cache::with_capacity_bytes(1 << 20);
  std::shared_ptr<cache::DescriptorTable> dt = cache::DescriptorTable::create(16);
  vlog::BlobFileMap files;
  base::Bytes apple;  // the encoded indirection to "red fruit"

  BlobTree() {
    EXPECT_TRUE(fs.create_dir_all("/tree/blobs").ok());
    auto w = vlog::BlobFileMultiWriter::create(fs, blob_ids, "/tree/blobs", 3, dt).value();
    const vlog::ValueHandle h = w.write(base::as_bytes("apple"), 8, base::as_bytes("red fruit")).value();
    const std::vector<vlog::BlobFile> written = std::move(w).finish().value();
    for (const auto& f : written) files.emplace(f.id(), f);
    apple = vlog::BlobIndirection{h, 9}.encode();
  }

  FilterBlobsSetup setup(std::optional<KvSeparationOptions> kv = KvSeparationOptions{1 << 20, 4, 0.0f, 0.0f,
                                                                                      CompressionType::None}) {
    return {&fs, "/tree", 3, cache, dt, files, blob_ids, kv};
  }
  Strings blob_folder() {
    Strings out;
    const auto listing = fs.list_dir("/tree/blobs").value();
    for (const auto& e : listing) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

InternalValue pointer(std::string_view key, uint64_t seqno, base::ByteView vptr) {
  return InternalValue::from_components(Slice(key), Slice(vptr), seqno, ValueType::Indirection);
}

TEST(TreeFilterBlobs, ReadsIndirectionsOfTheCompactedVersion) {
  BlobTree t;
  TreeFilterBlobs blobs(t.setup());
  EXPECT_EQ(blobs.separation_threshold(), std::optional<uint32_t>(4));
  EXPECT_EQ(TreeFilterBlobs(t.setup(std::nullopt)).separation_threshold(), std::nullopt);
  // The record is checked against the key it was written under.
  EXPECT_EQ(blobs.read(pointer("pear", 8, t.apple)).error().debug().rfind("ChecksumMismatch", 0), 0u);
  EXPECT_EQ(blobs.read(pointer("apple", 8, t.apple))->chars(), "red fruit");
  // Again, now from the cache: the file may be gone.
  ASSERT_TRUE(t.fs.remove_file("/tree/blobs/0").ok());
  EXPECT_EQ(blobs.read(pointer("apple", 8, t.apple))->chars(), "red fruit");

  CaptureEvents events;
  const base::Bytes elsewhere = vlog::BlobIndirection{{5, 0, 9}, 9}.encode();
  EXPECT_EQ(blobs.read(pointer("apple", 8, elsewhere)).error().debug(), "Unrecoverable");
  EXPECT_EQ(events.of("tavek_tree::compaction::filter"),
            (Strings{"ERROR failed to read referenced blob file during execution of compaction filter. key: "
                     "Slice([97, 112, 112, 108, 101]):8:Vb, vptr: BlobIndirection { vhandle: ValueHandle { "
                     "blob_file_id: 5, offset: 0, on_disk_size: 9 }, size: 9 }"}));
  // Read errors and undecodable pointers are returned as they are.
  EXPECT_EQ(blobs.read(pointer("apple", 8, base::as_bytes("\xff"))).error().debug(),
            "Io(UnexpectedEof { path: \"\", message: \"could not read byte\" })");
}

TEST(TreeFilterBlobs, StoresLongReplacementsInNewBlobFiles) {
  for (CompressionType compression : {CompressionType::None, CompressionType::Lz4}) {
    BlobTree t;
    KvSeparationOptions kv{60, 4, 0.0f, 0.0f, compression};
    TreeFilterBlobs blobs(t.setup(kv));
    std::vector<Slice> pointers;
    // Values that LZ4 cannot shrink, so that both compressions fill the files alike.
    auto noise = [](size_t n, unsigned seed) {
      std::string out;
      for (size_t i = 0; i < n; ++i) out.push_back(char((seed = seed * 1103515245u + 12345u) >> 16));
      return out;
    };
    const std::string values[] = {noise(50, 1), "abcd", noise(70, 2)};
    for (int i = 0; i < 3; ++i) {
      auto p = blobs.store(item("k" + std::to_string(i), uint64_t(10 + i)), base::as_bytes(values[i]));
      ASSERT_TRUE(p.ok()) << p.error().debug();
      pointers.push_back(*p);
    }
    auto written = std::move(blobs).finish();
    ASSERT_TRUE(written.ok());
    // The first file reaches the 60-byte target with its first record, the second with its
    // second one: three records, two files (the third file, left empty, is removed).
    ASSERT_EQ(written->size(), 2u);
    EXPECT_EQ((*written)[0].id(), 1u);
    EXPECT_EQ((*written)[1].id(), 2u);
    EXPECT_EQ(t.blob_folder(), (Strings{"0", "1", "2"}));
    for (auto& f : *written) t.files.emplace(f.id(), f);
    TreeFilterBlobs reader(t.setup(kv));
    for (int i = 0; i < 3; ++i) {
      const auto vptr = vlog::BlobIndirection::decode(pointers[i]).value();
      EXPECT_EQ(vptr.size, values[i].size());
      EXPECT_EQ(vptr.vhandle.blob_file_id, i == 0 ? 1u : 2u);
      EXPECT_EQ(reader.read(pointer("k" + std::to_string(i), uint64_t(10 + i), pointers[i]))->chars(), values[i]);
    }
  }
}

TEST(TreeFilterBlobs, NothingStoredMeansNoFile) {
  BlobTree t;
  TreeFilterBlobs blobs(t.setup());
  (void)blobs.read(pointer("apple", 8, t.apple));
  auto written = std::move(blobs).finish();
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(written->empty());
  EXPECT_EQ(t.blob_folder(), (Strings{"0"}));
  EXPECT_EQ(t.blob_ids.get(), 1u);
}

TEST(TreeFilterBlobs, FailingToCreateTheBlobFileIsTheStoresError) {
  BlobTree t;
  TreeFilterBlobs blobs(t.setup());
  t.fs.fail(FsOp::Open, ENOSPC);
  auto p = blobs.store(item("k", 1), base::as_bytes("long enough"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().debug().rfind("Io(Os { op: \"open\"", 0), 0u) << p.error().debug();
}

// The whole path of a compaction's filtering: a GC stream with the step and these blob files.
TEST(TreeFilterBlobs, ReplacementsThroughAGcStream) {
  BlobTree t;
  // Replaces every value by its key repeated to the value's length, doubled.
  class Doubler : public CompactionFilter {
   public:
    TreeResult<Verdict> filter_item(const ItemAccessor& item, const CompactionFilterContext&) override {
      const Slice value = QV_TRY(item.value());
      return Verdict::replace_value(Slice(std::string(value.chars()) + std::string(value.chars())));
    }
  };
  TreeFilterBlobs blobs(t.setup());
  std::vector<BoxedItemStream> sources;
  sources.emplace_back(VectorStream::of({pointer("apple", 8, t.apple), item("b", 3, V, "ab"), item("c", 2, V, "z")}));
  merge::GcStream<BoxedItemStream> gc(merge::BoxedMerge(std::move(sources)), 0);
  gc.set_filter(std::make_unique<CompactionFilterStep>(std::make_unique<Doubler>(), CompactionFilterContext{}, &blobs));
  std::vector<InternalValue> out;
  for (;;) {
    auto s = gc.next();
    ASSERT_TRUE(s.ok()) << s.error().debug();
    if (!*s) break;
    out.push_back(**s);
  }
  auto written = std::move(blobs).finish().value();
  ASSERT_EQ(written.size(), 1u);
  t.files.emplace(written[0].id(), written[0]);
  ASSERT_EQ(out.size(), 3u);
  // "red fruitred fruit" and "abab" reach the threshold 4 and go to the new file; "zz" stays inline.
  EXPECT_EQ(out[0].value_type(), ValueType::Indirection);
  EXPECT_EQ(out[1].value_type(), ValueType::Indirection);
  EXPECT_EQ(text(out[2]), "c@2=zz");
  TreeFilterBlobs reader(t.setup());
  EXPECT_EQ(reader.read(out[0])->chars(), "red fruitred fruit");
  EXPECT_EQ(reader.read(out[1])->chars(), "abab");
}

}  // namespace compaction_filter_blobs_test
}  // namespace tavek::tree::compaction
