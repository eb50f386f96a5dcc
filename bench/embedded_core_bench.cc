// The embedded store's views over a database on disk, each figure next to a reference in the
// same run:
//   - near-neighbour search over N random model-1 chunks (identity indexed, the store flushed
//     and major-compacted as a reopened store would be), next to the same search over the
//     in-process store holding the same chunks: with the posting cache warm (every posting
//     prefix already listed) and cold (a new, empty cache before each query, so every prefix
//     is range-read from the engine);
//   - the commit of one model-1 chunk per mutable view (257 cells: 256 identity index cells and
//     the item cell), next to appending the very same 257 cells to a journal as the write path
//     does (one batch per cell, handed to the operating system after each);
//   - plain keys and values (19-byte keys, 100-byte values, written once each in a random
//     order) through mutable views of the store, one commit per key, next to RocksDB (its log
//     on) and LevelDB (bench/kv_peers.h), none syncing a write: puts, point reads of stored
//     keys and prefix scans per second; then the disk footprint (allocated bytes, the store's
//     journal of those writes included: it is retired only once it has grown to its sealing
//     size) and the write amplification
//     (bytes the process handed to write calls / key and value bytes put) once each store has
//     flushed and compacted (the store: a major compaction of both keyspaces; RocksDB: a flush
//     and its due compactions; LevelDB: a compaction of everything); and the time to reopen
//     the folder, next to the peers' reopen.
// Each query is the identity of one stored chunk with 96 of its 256 segments redrawn; a search
// delivers its 10 best chunks, and both stores must deliver the same ones. Files live in the
// system's temporary folder. Figures only.
//
//   embedded_core_bench --sizes=10000 --queries=50 --commits=2000 --kv=200000
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "quorvane/memory/tavek/store_commits.h"
#include "quorvane/memory/tavek/ttl_filter.h"
#include "quorvane/memory/tavek/view.h"
#include "tavek/database.h"
#include "tavek/journal/writer.h"
#include "kv_peers.h"
#include "tree_store.h"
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

// A database in `dir` opened as the embedded store opens its own, with its two keyspaces;
// a fresh one unless `reopen`.
struct EmbeddedStore {
  explicit EmbeddedStore(const std::filesystem::path& dir, bool reopen = false)
      : db([&] {
          if (!reopen) std::filesystem::remove_all(dir);
          ::tavek::DatabaseConfig config(dir);
          config.filter_factory_provider = ttl_filter_provider(std::make_shared<TtlFilterFactory>());
          return must(::tavek::Database::open(std::move(config)));
        }()),
        items(must(db.keyspace("items"))),
        index_cells(must(db.keyspace("index"))),
        index(std::make_shared<TavekIndex>(TtlDuration{}, kModel, 0)) {}

  // `cache`: the posting cache the views share; a new one starts cold.
  ViewParts parts(std::shared_ptr<PostingCache> cache) const {
    return ViewParts{items, index_cells, db.shared()->snapshot_tracker, index, std::move(cache), StoreSpan(),
                     std::make_shared<StoreCommits>()};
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


// The embedded store's views behind the peers' interface: a put is a set and a commit of one
// long-lived mutable view (one journal batch per key, as a peer's put), reads and scans go
// through a read view, a flush seals both keyspaces' memtables into tables and major-compacts
// them.
class ViewStore final : public bench_peers::PeerStore {
 public:
  explicit ViewStore(const std::filesystem::path& dir)
      : store_(dir),
        cache_(std::make_shared<PostingCache>()),
        writer_(store_.parts(cache_), std::nullopt, true),
        reader_(store_.parts(cache_), std::nullopt, false) {}
  const char* name() const override { return "embedded"; }
  void put(std::string_view key, std::string_view value) override {
    must(writer_.set(base::as_bytes(key), base::as_bytes(value), 0));
    must(writer_.commit());
  }
  bool get(std::string_view key, std::string* value) override {
    auto got = reader_.get(base::as_bytes(key));
    if (!got.ok()) std::abort();
    if (!*got) return false;
    value->assign(base::as_chars(base::ByteView(**got)));
    return true;
  }
  void flush() override { store_.flush_and_compact(); }
  size_t scan(std::string_view lower, size_t* bytes) override { return scan_prefix(lower, bytes); }
  size_t scan_prefix(std::string_view prefix, size_t* bytes) override {
    CountingSink sink(bytes);
    must(reader_.scan_prefix(KeyPrefix(base::Bytes(prefix.begin(), prefix.end())), sink));
    return sink.count;
  }

 private:
  struct CountingSink final : ScanSink {
    explicit CountingSink(size_t* bytes) : bytes(bytes) {}
    bool wants_values() const override { return true; }
    Status visit(ScanEntry entry) override { return visit_parts(entry.key, entry.value, 0); }
    Status visit_parts(base::ByteView key, base::ByteView value, int64_t) override {
      *bytes += key.size() + value.size();
      ++count;
      return {};
    }
    size_t* bytes;
    size_t count = 0;
  };

  EmbeddedStore store_;
  std::shared_ptr<PostingCache> cache_;
  TavekView writer_;
  TavekView reader_;
};

// The seconds the embedded store's database and keyspaces take to open from `dir`, or the
// engine's refusal.
std::string reopen_embedded(const std::filesystem::path& dir) {
  const Clock::time_point start = Clock::now();
  ::tavek::DatabaseConfig config(dir);
  config.filter_factory_provider = ttl_filter_provider(std::make_shared<TtlFilterFactory>());
  auto db = ::tavek::Database::open(std::move(config));
  if (!db.ok()) return "refused: " + db.error().to_string();
  for (const char* name : {"items", "index"})
    if (auto k = db->keyspace(name); !k.ok()) return "refused: " + k.error().to_string();
  return fmt::format("{:.3f} s", std::chrono::duration<double>(Clock::now() - start).count());
}

// Key i of the plain-cell runs: an item key of model 1 ("8m") and a random-order key.
std::string kv_key(uint64_t i) { return "8m" + bench_peers::random_key(i); }

void run_kv(const std::filesystem::path& dir, uint64_t n) {
  constexpr size_t kValue = 100;
  const auto pairs = write_workload(1, kValue);
  const std::string& value = pairs[0].second;
  const uint64_t user_bytes = n * (kv_key(0).size() + kValue);
  const uint64_t reads = std::min<uint64_t>(n, 200'000);
  // "8mk" and 3 of the key's 15 hex digits: about n / 4096 keys each.
  const uint64_t scans = 2000;
  std::printf("  %llu keys, %llu point reads, %llu prefix scans of about %llu keys\n", (unsigned long long)n,
              (unsigned long long)reads, (unsigned long long)scans, (unsigned long long)(n / 4096));
  std::printf("  %-9s %10s %10s %10s %10s %9s %7s %12s\n", "store", "puts/s", "reads/s", "scans/s", "keys/s",
              "disk MB", "w-amp", "reopen");
  struct Row {
    std::string name;
    double puts, reads, scans, scanned, disk, amp;
    std::string reopen;
  };
  std::vector<Row> rows;
  std::vector<std::string> engines = {"embedded"};
  for (const auto& p : bench_peers::peer_names()) engines.push_back(p);
  for (const std::string& engine : engines) {
    const auto folder = dir / ("kv-" + engine);
    std::filesystem::remove_all(folder);
    Row row{engine};
    {
      std::unique_ptr<bench_peers::PeerStore> store;
      if (engine == "embedded") {
        store = std::make_unique<ViewStore>(folder);
      } else {
        bench_peers::PeerOptions o;
        o.write_buffer_bytes = 64 << 20;  // the store's own memtable size
        o.write_ahead_log = true;         // the store journals every write
        store = bench_peers::open_peer(engine, folder, o);
      }
      const uint64_t written_before = bench_peers::written_bytes();
      Clock::time_point t = Clock::now();
      for (uint64_t i = 0; i < n; ++i) store->put(kv_key(i), value);
      row.puts = n / std::chrono::duration<double>(Clock::now() - t).count();
      store->flush();
      store->wait_for_compactions();
      row.amp = double(bench_peers::written_bytes() - written_before) / double(user_bytes);
      row.disk = bench_peers::folder_bytes(folder) / 1e6;
      std::string got;
      t = Clock::now();
      for (uint64_t i = 0; i < reads; ++i)
        if (!store->get(kv_key(bench_peers::mix(i) % n), &got) || got != value) std::abort();
      row.reads = reads / std::chrono::duration<double>(Clock::now() - t).count();
      size_t bytes = 0, found = 0;
      t = Clock::now();
      for (uint64_t i = 0; i < scans; ++i) found += store->scan_prefix(fmt::format("8mk{:03x}", i % 4096), &bytes);
      const double scan_seconds = std::chrono::duration<double>(Clock::now() - t).count();
      if (found == 0 && n >= 4096) std::abort();
      row.scans = scans / scan_seconds;
      row.scanned = found / scan_seconds;
    }
    if (engine == "embedded") {
      row.reopen = reopen_embedded(folder);
    } else {
      const Clock::time_point t = Clock::now();
      bench_peers::open_peer(engine, folder);
      row.reopen = fmt::format("{:.3f} s", std::chrono::duration<double>(Clock::now() - t).count());
    }
    std::printf("  %-9s %10.0f %10.0f %10.0f %10.0f %9.1f %7.2f %12s\n", row.name.c_str(), row.puts, row.reads,
                row.scans, row.scanned, row.disk, row.amp, row.reopen.c_str());
    rows.push_back(row);
  }
  for (size_t i = 1; i < rows.size(); ++i)
    std::printf("  embedded / %-8s puts %.2fx  reads %.2fx  scans %.2fx  disk %.2fx  write amplification %.2fx\n",
                rows[i].name.c_str(), rows[0].puts / rows[i].puts, rows[0].reads / rows[i].reads,
                rows[0].scans / rows[i].scans, rows[0].disk / rows[i].disk, rows[0].amp / rows[i].amp);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes = {10000};
  uint32_t queries = 50;
  uint32_t commits = 2000;
  uint64_t kv = 200'000;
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
    } else if (a.rfind("--kv=", 0) == 0) {
      kv = std::stoull(a.substr(5));
    }
  }
  const auto dir = std::filesystem::temp_directory_path() / "qv-bench-embedded-core";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("near-neighbour search, median per query (ratio to the in-process store)\n");
  for (uint32_t n : sizes) run_search(dir, n, queries);
  std::printf("commits\n");
  run_commits(dir, commits);
  std::printf("plain keys and values through mutable views, next to the peers (ratios: embedded / peer)\n");
  run_kv(dir, kv);
  std::filesystem::remove_all(dir);
  return 0;
}
