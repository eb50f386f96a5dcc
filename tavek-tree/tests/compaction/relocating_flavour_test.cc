// The relocating flavour's write: which items pass through, how an item finds its blob in the
// relocated file (stale records passed), what it logs, and how it refuses an item that does
// not agree with the file.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/capture_events.h"
#include "base/testing/stop_testing.h"
#include "tavek/tree/compaction/relocation.h"
#include "tavek/tree/compaction/testing/compaction_fixture.h"
#include "tavek/tree/testing/item_streams.h"
#include "tavek/tree/testing/table_file.h"
#include "tavek/tree/vlog/blob_file_multi_writer.h"
#include "tavek/tree/vlog/blob_indirection.h"
#include "tavek/tree/vlog/blob_record.h"

namespace tavek::tree::compaction {
namespace compaction_relocating_flavour_test {

using testing::WorkerEnv;
using tree::testing::item;
using tree::testing::V;

constexpr const char* kTarget = "tavek_tree::compaction::flavour";

InternalValue indirection(std::string_view key, uint64_t seqno, uint64_t blob_file, uint64_t offset,
                          uint32_t on_disk, uint32_t size) {
  const base::Bytes bytes = vlog::BlobIndirection{{blob_file, offset, on_disk}, size}.encode();
  return InternalValue::from_components(base::as_bytes(key), bytes, seqno, ValueType::Indirection);
}

// Offsets of the records of blob file 1, which holds "a"@5, "b"@4 and "c"@3 with 10-byte values.
constexpr uint64_t kRecord = vlog::BlobRecordHeader::kSize + 1 + 10;
constexpr uint64_t kA = 0, kB = kRecord, kC = 2 * kRecord;

class RelocatingFlavourTest : public ::testing::Test {
 protected:
  RelocatingFlavourTest() {
    Config config = env_.base_config();
    KvSeparationOptions kv;
    kv.file_target_size = 1 << 20;
    kv.separation_threshold = 4;
    kv.staleness_threshold = 0.5f;
    kv.age_cutoff = 1.0f;
    config.kv_separation_options = kv;
    env_.set_config(std::move(config));
    env_.install(version::Version(0, version::TreeType::Blob));
    SequenceNumberCounter ids(1);
    auto writer = vlog::BlobFileMultiWriter::create(env_.folder.fs, ids, "/tree/blobs", 7, nullptr).value();
    for (const char* k : {"a", "b", "c"})
      QV_CHECK(writer.write(base::as_bytes(std::string_view(k)), uint64_t(5 - (k[0] - 'a')),
                            base::as_bytes(std::string(10, k[0])))
                   .ok(),
               "blob");
    file_ = std::move(std::move(writer).finish().value().at(0));
  }

  // A relocating flavour of blob file 1 around a standard one writing into "/tree/tables".
  std::unique_ptr<CompactionFlavour> flavour() {
    const CompactionInput input{{}, 6, 6, 1 << 20};
    auto writer = compaction_writer_setup(env_.folder.fs, env_.config(), env_.table_ids, env_.current(), input, 0);
    StandardCompaction standard(std::move(writer).value(), {});
    return relocating_flavour(std::move(standard), {*file_}, env_.options(Choice::DoNothing{})).value();
  }

  WorkerEnv env_;
  std::optional<vlog::BlobFile> file_;
};

// Items of other files and inline values pass through; relocated items find their records,
// passing the stale one between them, and are logged as they go.
TEST_F(RelocatingFlavourTest, ItemsFindTheirBlobsInFileOrder) {
  auto f = flavour();
  CaptureEvents log;
  ASSERT_TRUE(f->write(item("a", 9, V, "inline")).ok());
  ASSERT_TRUE(f->write(indirection("a", 5, 1, kA, 10, 10)).ok());
  ASSERT_TRUE(f->write(indirection("b", 8, 2, 0, 3, 3)).ok());  // file 2 is not relocated
  ASSERT_TRUE(f->write(indirection("c", 3, 1, kC, 10, 10)).ok());  // "b"@4 is stale
  const std::vector<std::string> want = {
      "TRACE Slice([97]):5 => encountered indirection: " + vlog::BlobIndirection{{1, kA, 10}, 10}.debug(),
      "TRACE => use blob: Slice([97]):5 offset: 0 from BF 1",
      "TRACE RELOCATE to " + vlog::BlobIndirection{{1, kA, 10}, 10}.debug(),
      "TRACE Slice([98]):8 => encountered indirection: " + vlog::BlobIndirection{{2, 0, 3}, 3}.debug(),
      "TRACE Pass through " + vlog::BlobIndirection{{2, 0, 3}, 3}.debug() + " because it is not being relocated",
      "TRACE Slice([99]):3 => encountered indirection: " + vlog::BlobIndirection{{1, kC, 10}, 10}.debug(),
      fmt::format("TRACE => use blob: Slice([99]):3 offset: {} from BF 1", kC),
      "TRACE RELOCATE to " + vlog::BlobIndirection{{1, kC, 10}, 10}.debug(),
  };
  EXPECT_EQ(log.of(kTarget), want);
}

TEST_F(RelocatingFlavourTest, ItemsThatDisagreeWithTheFileStop) {
  struct Case {
    const char* name;
    std::vector<InternalValue> items;  // the last one stops
    std::string stop;
  };
  const Case cases[] = {
      {"another key at the offset", {indirection("b", 5, 1, kA, 10, 10)}, "matched blob has different key than vptr"},
      {"no record starts at the offset", {indirection("a", 5, 1, kA + 1, 10, 10)}, "vptr was not matched with blob"},
      {"the record was passed",
       {indirection("b", 4, 1, kB, 10, 10), indirection("a", 5, 1, kA, 10, 10)},
       "vptr was not matched with blob"},
      {"past the last record",
       {indirection("d", 5, 1, 3 * kRecord, 10, 10)},
       "vptr was not matched with blob (scanner is unexpectedly exhausted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = flavour();
    for (size_t i = 0; i + 1 < c.items.size(); ++i) ASSERT_TRUE(f->write(c.items[i]).ok());
    EXPECT_EQ(stop_message([&] { (void)f->write(c.items.back()); }), c.stop);
  }
}

TEST_F(RelocatingFlavourTest, UndecodableIndirectionIsAnError) {
  auto f = flavour();
  CaptureEvents log;
  const InternalValue broken =
      InternalValue::from_components(base::as_bytes("k"), base::as_bytes("\x81"), 1, ValueType::Indirection);
  auto r = f->write(broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), LsmTreeError(base::fs::IoError::unexpected_eof("could not read byte")).debug());
  EXPECT_EQ(log.of(kTarget), std::vector<std::string>{"ERROR Failed to deserialize blob indirection Slice([107]):1:Vb "
                                                      "=> Slice([129]): " +
                                                      r.error().debug()});
  // A value of 100 bytes or more is shown by its length.
  const InternalValue long_broken = InternalValue::from_components(
      base::as_bytes("k"), base::as_bytes(std::string(120, '\x81')), 1, ValueType::Indirection);
  auto long_r = flavour()->write(long_broken);
  ASSERT_FALSE(long_r.ok());
  EXPECT_EQ(log.of(kTarget).back(),
            "ERROR Failed to deserialize blob indirection Slice([107]):1:Vb => [ ... 120 bytes ]: " +
                long_r.error().debug());
}

}  // namespace compaction_relocating_flavour_test
}  // namespace tavek::tree::compaction
