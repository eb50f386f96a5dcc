// Copying every live cell of one store into another.
#include <gtest/gtest.h>

#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/store_export.h"
#include "quorvane/memory/testing/memory_testing.h"

namespace quorvane::memory {
namespace memory_store_export_test {

using testing::bytes;
using testing::put_cells;
using testing::read_view;
using testing::RecordingSink;
using testing::sparkle_chunk;
using testing::text;
using testing::write_view;

constexpr Model kModel = Model::MODEL_64K_8BIT;

// Every live cell of the store as (key, value, expires_at), in key order.
std::vector<std::tuple<std::string, std::string, int64_t>> all_cells(Substrate& store) {
  RecordingSink sink;
  EXPECT_TRUE(read_view(store)->scan_prefix(KeyPrefix({}), sink).ok());
  std::vector<std::tuple<std::string, std::string, int64_t>> out;
  for (const ScanEntry& e : sink.entries) out.emplace_back(text(e.key), text(e.value), e.expires_at);
  return out;
}

TEST(ExportCells, EmptySourceWritesNothing) {
  InMemorySubstrate source(kModel, 0, 0), dest(kModel, 0, 0);
  put_cells(dest, {{"kept", "v", 0}});
  auto n = export_cells(source, dest);
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(all_cells(dest).size(), 1u);
}

TEST(ExportCells, CopiesItemsAndBothIndexBandsInKeyOrder) {
  InMemorySubstrate source(kModel, 0, 0), dest(kModel, 0, 0);
  Chunk a = sparkle_chunk(kModel, "fruits", "apple", "red");
  Chunk b = sparkle_chunk(kModel, "fruits", "pear");
  ASSERT_TRUE(put_chunk(source, a, a.id(), {.enable_semantic_indexing = true}).ok());
  ASSERT_TRUE(put_chunk(source, b, b.id(), {}).ok());
  auto expected = all_cells(source);
  // Two item cells, one Id cell per segment for each chunk, one Semantic cell per segment for `a`.
  const size_t segments = 256;
  ASSERT_EQ(expected.size(), 2 + 3 * segments);

  auto n = export_cells(source, dest);
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, expected.size());
  EXPECT_EQ(all_cells(dest), expected);
  auto got = read_chunk_at(*read_view(dest), a.domain_id(), a.pod_seed());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->note, "red");
}

TEST(ExportCells, CopiesLiveCellsWithoutTheirExpiry) {
  InMemorySubstrate source(kModel, 0, 0), dest(kModel, 0, 0);
  const int64_t future = int64_t(4102444800) * 1000000;  // 2100-01-01
  put_cells(source, {{"future", "f", future}, {"past", "p", 1}, {"plain", "x", 0}});
  auto n = export_cells(source, dest);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  using Cells = std::vector<std::tuple<std::string, std::string, int64_t>>;
  EXPECT_EQ(all_cells(dest), (Cells{{"future", "f", 0}, {"plain", "x", 0}}));
}

TEST(ExportCells, RefusedViewsWriteNothing) {
  InMemorySubstrate source(kModel, 0, 0), dest(kModel, 0, 0);
  put_cells(source, {{"k", "v", 0}});
  {
    auto open = write_view(source);
    auto n = export_cells(source, dest);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().to_string(), "FailedPrecondition: store is locked by an open view");
  }
  {
    auto open = read_view(dest);
    auto n = export_cells(source, dest);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().code, hv::StatusCode::FailedPrecondition);
  }
  EXPECT_TRUE(all_cells(dest).empty());
  ASSERT_TRUE(export_cells(source, source).ok());  // the read view is gone before the write view opens
}

}  // namespace memory_store_export_test
}  // namespace quorvane::memory
