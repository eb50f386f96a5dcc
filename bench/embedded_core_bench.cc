// The embedded store's views over a database on disk, each figure next to a reference in the
// same run:
//   - near-neighbour search over N random model-1 chunks (identity indexed, the store flushed
//     and major-compacted as a reopened store would be), next to the same search over the
//     in-process store holding the same chunks: with the posting cache warm (every posting
//     prefix already listed) and cold (a new, empty cache before each query, so every prefix
//     is range-read from the engine);
//   - the commit of one model-1 chunk per mutable view (257 cells: 256 identity index cells and
//     the item cell), next to appending the very same 257 cells to a journal as the write path
//     does (one batch per cell, handed to the operating system after each).
// Each query is the identity of one stored chunk with 96 of its 256 segments redrawn; a search
// delivers its 10 best chunks, and both stores must deliver the same ones. Files live in the
// system's temporary folder. Figures only.
//
//   embedded_core_bench --sizes=10000 --queries=50 --commits=2000
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/sparse_segmented.h"
#include "quorvane/memory/selector_impls.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/near_neighbor_search.h"
#include "quorvane/memory/tavek/index.h"
#include "quorvane/memory/tavek/posting_cache.h"
#include "quorvane/memory/tavek/ttl_filter.h"
#include "quorvane/memory/tavek/view.h"
#include "tavek/database.h"
#include "tavek/journal/writer.h"
#include "write_workload.h"

namespace {

using namespace quorvane;
using namespace quorvane::memory;
using namespace quorvane::memory::tavek;
using Clock = std::chrono::steady_clock;

constexpr hv::Model kModel = hv::Model::MODEL_64K_8BIT;
constexpr int kTop = 10;
constexpr int kRedrawn = 96;
constexpr uint32_t kBatch = 2000;

template <typename T>
T must(base::Result<T, ::tavek::TavekError> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "engine error: %s\n", r.error().to_string().c_str());
    std::abort();
  }
  return std::move(r).value();
}
void must(const base::Result<void, ::tavek::TavekError>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "engine error: %s\n", r.error().to_string().c_str());
    std::abort();
  }
}
void must(const Status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "error: %s\n", s.error().to_string().c_str());
    std::abort();
  }
}

// A database in `dir` opened as the embedded store opens its own, with its two keyspaces.
struct EmbeddedStore {
  explicit EmbeddedStore(const std::filesystem::path& dir)
      : db([&] {
          std::filesystem::remove_all(dir);
          ::tavek::DatabaseConfig config(dir);
          config.filter_factory_provider = ttl_filter_provider(std::make_shared<TtlFilterFactory>());
          return must(::tavek::Database::open(std::move(config)));
        }()),
        items(must(db.keyspace("items"))),
        index_cells(must(db.keyspace("index"))),
        index(std::make_shared<TavekIndex>(TtlDuration{}, kModel, 0)) {}

  // `cache`: the posting cache the views share; a new one starts cold.
  ViewParts parts(std::shared_ptr<PostingCache> cache) const {
    return ViewParts{items, index_cells, db.shared()->snapshot_tracker, index, std::move(cache), StoreSpan()};
  }
  void flush_and_compact() const {
    for (const auto* keyspace : {&items, &index_cells}) {
      const auto& tree = (*keyspace)->tree().tree();
      tree.rotate_memtable();
      if (!tree.flush(tree.get_flush_lock(), db.shared()->snapshot_tracker->watermark()).ok()) std::abort();
      must((*keyspace)->major_compact());
    }
  }

  ::tavek::Database db;
  std::shared_ptr<::tavek::Keyspace> items;
  std::shared_ptr<::tavek::Keyspace> index_cells;
  std::shared_ptr<TavekIndex> index;
};

double median_ms(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2] * 1e3;
}

// The notes (stored row numbers) of the 10 best chunks for `query`, and the time taken.
std::vector<std::string> search(const SubstrateView& view, const std::vector<uint32_t>& query, double& seconds) {
  NearNeighborSearch nns(std::nullopt, Literal::with_code(hv::SparseSegmented::from_offsets(kModel, query)));
  std::vector<std::string> top;
  const Clock::time_point t = Clock::now();
  const Status s = nns.select(view, [&](const Chunk& c, const std::optional<SelectorExtra>&) -> Status {
    top.push_back(c.note);
    if (top.size() == kTop) return hv::HvError(hv::StatusCode::Aborted, "enough");
    return {};
  });
  seconds = std::chrono::duration<double>(Clock::now() - t).count();
  if (!s.ok()) std::abort();
  return top;
}

void run_search(const std::filesystem::path& dir, uint32_t n, uint32_t queries) {
  std::mt19937_64 rng(n);
  InMemorySubstrate memory_store(kModel, 0, 0);
  EmbeddedStore embedded(dir / "nns");
  std::vector<std::vector<uint32_t>> rows(n);
  for (uint32_t first = 0; first < n; first += kBatch) {
    auto in_memory = std::move(memory_store.new_mutable_view(std::nullopt)).value();
    TavekView on_disk(embedded.parts(std::make_shared<PostingCache>()), std::nullopt, true);
    for (uint32_t i = first; i < std::min(n, first + kBatch); ++i) {
      Chunk c(hv::Sparkle::from_domain_pod(kModel, hv::Domain::from_id(rng()), hv::Pod::from_seed(rng())),
              std::to_string(i));
      const hv::Sparkle id = c.id();
      rows[i] = hv::HyperBinaryKind(id).core().offsets();
      must(stage_chunk(*in_memory, memory_store.index(), c, id, {}));
      must(stage_chunk(on_disk, embedded.index.get(), c, id, {}));
    }
    must(in_memory->commit());
    must(on_disk.commit());
  }
  embedded.flush_and_compact();

  std::vector<std::vector<uint32_t>> qs;
  for (uint32_t k = 0; k < queries; ++k) {
    std::vector<uint32_t> q = rows[rng() % n];
    for (int r = 0; r < kRedrawn; ++r) q[rng() % 256] = uint32_t(rng() % 256);
    qs.push_back(std::move(q));
  }

  auto memory_view = std::move(memory_store.new_view(std::nullopt)).value();
  const auto warm_cache = std::make_shared<PostingCache>();
  const TavekView warm(embedded.parts(warm_cache), std::nullopt, false);
  std::vector<double> memory_times, warm_times, cold_times;
  double t = 0;
  for (uint32_t k = 0; k < queries; ++k) (void)search(warm, qs[k], t);  // lists every prefix once
  for (int round = 0; round < 3; ++round) {
    for (uint32_t k = 0; k < queries; ++k) {
      const std::vector<std::string> want = search(*memory_view, qs[k], t);
      memory_times.push_back(t);
      if (search(warm, qs[k], t) != want) std::abort();
      warm_times.push_back(t);
      const TavekView cold(embedded.parts(std::make_shared<PostingCache>()), std::nullopt, false);
      if (search(cold, qs[k], t) != want) std::abort();
      cold_times.push_back(t);
    }
  }
  const double memory_ms = median_ms(memory_times), warm_ms = median_ms(warm_times), cold_ms = median_ms(cold_times);
  std::printf("  %7u chunks  in-process %8.3f ms   embedded warm cache %8.3f ms (%5.2fx)   cold cache %8.3f ms "
              "(%5.2fx)\n",
              n, memory_ms, warm_ms, warm_ms / memory_ms, cold_ms, cold_ms / memory_ms);
}

void run_commits(const std::filesystem::path& dir, uint32_t chunks) {
  std::mt19937_64 rng(7);
  std::vector<Chunk> batch;
  for (uint32_t i = 0; i < chunks; ++i)
    batch.emplace_back(hv::Sparkle::from_domain_pod(kModel, hv::Domain::from_id(rng()), hv::Pod::from_seed(rng())),
                       "chunk " + std::to_string(i));
  // The cells each commit writes, as the keyspaces store them, for the journal reference.
  std::vector<std::pair<std::string, std::string>> cells;
  double stage_seconds = 0, commit_seconds = 0;
  {
    EmbeddedStore embedded(dir / "commit");
    const auto cache = std::make_shared<PostingCache>();
    for (const Chunk& c : batch) {
      TavekView view(embedded.parts(cache), std::nullopt, true);
      const Clock::time_point start = Clock::now();
      must(stage_chunk(view, embedded.index.get(), c, c.id(), {}));
      const Clock::time_point staged = Clock::now();
      for (const auto& [key, cell] : view.staging().sets)
        cells.emplace_back(key, std::string(base::as_chars(ValueEnvelope::encode(cell.value, cell.expiration))));
      const Clock::time_point committing = Clock::now();
      must(view.commit());
      commit_seconds += std::chrono::duration<double>(Clock::now() - committing).count();
      stage_seconds += std::chrono::duration<double>(staged - start).count();
    }
  }
  if (cells.size() != size_t(chunks) * 257) std::abort();
  const auto journal_path = dir / "reference.jnl";
  std::filesystem::remove(journal_path);
  auto writer = must(::tavek::journal::JournalWriter::create(base::fs::posix_file_system(), journal_path));
  const double journal_seconds = best_seconds(1, [&] {
    for (size_t i = 0; i < cells.size(); ++i) {
      must(writer.write_raw(1, base::as_bytes(cells[i].first), base::as_bytes(cells[i].second), 0, i));
      must(writer.persist(::tavek::journal::PersistMode::Buffer));
    }
  });
  std::printf("  %u commits of one chunk (257 cells): %8.0f chunks/s   the same %zu cells as journal appends: "
              "%8.0f chunks/s   commit / journal = %.2fx\n",
              chunks, chunks / commit_seconds, cells.size(), chunks / journal_seconds, commit_seconds / journal_seconds);
  std::printf("  staging those chunks in their views (identity, index cells, item cell): %8.0f chunks/s\n",
              chunks / stage_seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes = {10000};
  uint32_t queries = 50;
  uint32_t commits = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--sizes=", 0) == 0) {
      sizes.clear();
      for (size_t p = 8; p < a.size();) {
        const size_t c = a.find(',', p);
        sizes.push_back(uint32_t(std::stoul(a.substr(p, c - p))));
        p = c == std::string::npos ? a.size() : c + 1;
      }
    } else if (a.rfind("--queries=", 0) == 0) {
      queries = uint32_t(std::stoul(a.substr(10)));
    } else if (a.rfind("--commits=", 0) == 0) {
      commits = uint32_t(std::stoul(a.substr(10)));
    }
  }
  const auto dir = std::filesystem::temp_directory_path() / "qv-bench-embedded-core";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("near-neighbour search, median per query (ratio to the in-process store)\n");
  for (uint32_t n : sizes) run_search(dir, n, queries);
  std::printf("commits\n");
  run_commits(dir, commits);
  std::filesystem::remove_all(dir);
  return 0;
}
