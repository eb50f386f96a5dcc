// Database inserts of small cells (16-byte keys, 8-byte values) through a keyspace: one journal
// batch per cell handed to the operating system, no sync, and the memtable insert. Beside them,
// in the same run: RocksDB and LevelDB from Debian with their write-ahead logs on and no sync
// (each put one log append), and write(2) of the very journal bytes, one call per cell (the
// same system calls without encoding, checksums, memtable or locking).
// Each figure is the best of a few rounds (wall clock), each round on a fresh folder; opening
// and closing are not timed. Figures only.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fs/file_system.h"
#include "journal_cells.h"
#include "kv_peers.h"
#include "tavek/database.h"
#include "write_workload.h"

namespace {

constexpr int kRounds = 3;
constexpr size_t kCells = 1'000'000;

using Cells = std::vector<std::pair<std::string, std::string>>;

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "qv-bench-database";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const Cells cells = write_workload(kCells, 8);

  // Ours: the timed part is the loop of inserts alone.
  double ours = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    const auto folder = dir / ("tavek" + std::to_string(r));
    auto db = tavek::Database::open(tavek::DatabaseConfig(folder)).value();
    auto items = db.keyspace("items").value();
    ours = std::min(ours, best_seconds(1, [&] {
                      for (const auto& [key, value] : cells)
                        if (!items->insert(base::as_bytes(key), base::as_bytes(value)).ok()) std::abort();
                    }));
    items.reset();
  }

  const auto pieces = journal_cell_bytes(cells, false);
  const double plain = best_seconds(kRounds, [&] { plain_write(dir / "plain", pieces); });

  std::printf("inserts of %zu small cells (16 B key, 8 B value), one log write per cell, no sync\n", kCells);
  std::printf("  %-34s %10.0f cells/s\n", "tavek database", double(kCells) / ours);
  std::printf("  %-34s %10.0f cells/s   database / write(2) = %.2fx time\n", "write(2) of the journal bytes",
              double(kCells) / plain, ours / plain);
  for (const std::string& name : bench_peers::peer_names()) {
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
      bench_peers::PeerOptions options;
      options.write_ahead_log = true;
      auto store = bench_peers::open_peer(name, dir / (name + std::to_string(r)), options);
      best = std::min(best, best_seconds(1, [&] {
                        for (const auto& [key, value] : cells) store->put(key, value);
                      }));
    }
    std::printf("  %-34s %10.0f cells/s   database / %s = %.2fx time\n", (name + " (log on, no sync)").c_str(),
                double(kCells) / best, name.c_str(), ours / best);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
