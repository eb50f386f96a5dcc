// Copying every live cell of one store into another.
#include <gtest/gtest.h>

#include "base/interrupt.h"
#include "base/testing/interrupt_testing.h"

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

// The export asks for an interrupt after every batch of cells its scan collects and after
// every batch it commits. An interrupt ends it with Cancelled "export interrupted": during the
// scan nothing is written; later the batches committed are written, a leading part of the
// source's cells in key order, so every chunk written is whole, with all its index cells, and
// every other chunk is not there. Both stores take writes after, and an export again copies all.
TEST(ExportCells, AnInterruptEndsTheExportAfterTheBatchUnderWay) {
  constexpr size_t kBatch = kCellWritesPerInterruptPoll;
  constexpr int kChunks = int(2 * kBatch / 257) + 1;  // a part of a third batch
  std::vector<Chunk> chunks;
  for (int i = 0; i < kChunks; ++i)
    chunks.push_back(sparkle_chunk(kModel, "d", "p" + std::to_string(i), "note " + std::to_string(i)));
  auto fill = [&](Substrate& store) {
    for (const Chunk& c : chunks)
      ASSERT_TRUE(put_chunk(store, c, c.id(), {.enable_semantic_indexing = &c == &chunks[0]}).ok());
  };
  InMemorySubstrate filled(kModel, 0, 0);
  fill(filled);
  const auto cells = all_cells(filled);
  ASSERT_EQ(cells.size(), kChunks * 257u + 256);
  ASSERT_GT(cells.size(), 2 * kBatch);
  ASSERT_LT(cells.size(), 3 * kBatch);
  ASSERT_GT(kChunks * 256u + 256, 2 * kBatch);  // the first two batches hold index cells only
  struct Case {
    int stop_at;
    size_t written;
  };
  const Case cases[] = {
      {0, cells.size()},  // never: the whole export, its four asks counted
      {1, 0},             // the scan's first batch
      {2, 0},             // its second
      {3, kBatch},        // after the first commit
      {4, 2 * kBatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_at);
    InMemorySubstrate source(kModel, 0, 0), dest(kModel, 0, 0);
    fill(source);
    CountingPoll::reset(c.stop_at);
    Result<uint64_t> exported = uint64_t(0);
    {
      base::InterruptScope asking(CountingPoll::poll);
      exported = export_cells(source, dest);
    }
    if (c.stop_at == 0) {
      ASSERT_TRUE(exported.ok()) << exported.error().to_string();
      EXPECT_EQ(*exported, cells.size());
      EXPECT_EQ(CountingPoll::asks, 4);
    } else {
      ASSERT_FALSE(exported.ok());
      EXPECT_EQ(exported.error().to_string(), "Cancelled: export interrupted");
      EXPECT_EQ(CountingPoll::asks, c.stop_at);  // nothing asks after the interrupt
    }
    EXPECT_EQ(all_cells(dest), decltype(cells)(cells.begin(), cells.begin() + std::ptrdiff_t(c.written)));
    // The items come last: the chunks are all there or none is.
    const bool items = c.written == cells.size();
    for (const Chunk& chunk : chunks) {
      auto read = read_chunk_at(*read_view(dest), chunk.domain_id(), chunk.pod_seed());
      ASSERT_EQ(read.ok(), items) << chunk.note;
      if (items) {
        EXPECT_EQ(read->note, chunk.note);
      }
    }
    // Neither store is held: both take writes, and the export again copies every cell.
    const Chunk extra = sparkle_chunk(kModel, "e", "extra", "extra");
    ASSERT_TRUE(put_chunk(dest, extra, extra.id(), {}).ok());
    ASSERT_TRUE(put_chunk(source, extra, extra.id(), {}).ok());
    auto again = export_cells(source, dest);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(*again, cells.size() + 257);
    EXPECT_EQ(all_cells(dest), all_cells(source));
  }
}

}  // namespace memory_store_export_test
}  // namespace quorvane::memory
