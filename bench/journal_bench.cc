// Journal append and replay, each next to a plain reference in the same run:
//   - appends as the write path makes them (one batch per cell, handed to the operating system
//     after every cell), for 1,000,000 small cells (16-byte keys, 8-byte values) and for 25,000
//     4 KiB values with and without LZ4, next to write(2) of the very same bytes, one call per
//     cell (the same system calls, without encoding, checksums or compression);
//   - replay of a 100 MB journal of 4 KiB values through the batch reader (decode, checksum,
//     LZ4 where stored compressed), next to read(2) of the same file in 8 KiB pieces.
// Files live in the system's temporary folder and are synced once at the end of an append run;
// replay reads a file the page cache holds. Each figure is the best of a few rounds (wall
// clock). Figures only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/file_system.h"
#include "tavek/journal/marker.h"
#include "tavek/journal/reader.h"
#include "tavek/journal/writer.h"
#include "journal_cells.h"
#include "write_workload.h"

namespace {

using tavek::journal::JournalBatchReader;
using tavek::journal::JournalReader;
using tavek::journal::JournalWriter;
using tavek::journal::PersistMode;
using tavek::tree::CompressionType;

constexpr int kRounds = 3;

using Cells = std::vector<std::pair<std::string, std::string>>;

// Appends every cell through the journal writer as the write path does; returns the bytes written.
uint64_t append_journal(const std::filesystem::path& path, const Cells& cells, CompressionType c) {
  std::filesystem::remove(path);
  auto w = JournalWriter::create(base::fs::posix_file_system(), path).value();
  w.set_compression(c, 4096);
  uint64_t total = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    total += w.write_raw(1, base::as_bytes(cells[i].first), base::as_bytes(cells[i].second), 0, i).value();
    (void)w.persist(PersistMode::Buffer).value();
  }
  (void)w.persist(PersistMode::SyncData).value();
  return total;
}

void report_append(const char* what, const std::filesystem::path& dir, const Cells& cells,
                   CompressionType c) {
  const auto pieces = journal_cell_bytes(cells, c == CompressionType::Lz4 && cells[0].second.size() >= 4096);
  uint64_t bytes = 0;
  for (const auto& p : pieces) bytes += p.size();
  double raw_mb = 0;
  for (const auto& [key, value] : cells) raw_mb += double(key.size() + value.size());
  raw_mb /= 1e6;
  const double plain = best_seconds(kRounds, [&] { plain_write(dir / "plain", pieces); });
  uint64_t written = 0;
  const double ours = best_seconds(kRounds, [&] { written = append_journal(dir / "0.jnl", cells, c); });
  if (written != bytes) std::abort();  // the reference wrote the very same bytes
  std::printf("  %-34s %9.0f cells/s %8.1f MB/s of cells   write(2) of the same %6.1f MB: %8.1f MB/s   "
              "journal / write(2) = %.2fx\n",
              what, double(cells.size()) / ours, raw_mb / ours, double(bytes) / 1e6, double(bytes) / 1e6 / plain,
              ours / plain);
}

void report_replay(const char* what, const std::filesystem::path& dir, const Cells& cells,
                   CompressionType c) {
  const auto path = dir / "replay.jnl";
  append_journal(path, cells, c);
  // The writer preallocates 64 MiB; a longer journal has grown past it, a shorter one is cut
  // back by the first reading, as recovery would.
  size_t batches = 0;
  (void)JournalBatchReader(JournalReader::open(base::fs::posix_file_system(), path).value()).next();
  const uint64_t size = std::filesystem::file_size(path);
  const double ours = best_seconds(kRounds, [&] {
    JournalBatchReader r(JournalReader::open(base::fs::posix_file_system(), path).value());
    batches = 0;
    while (r.next().value()) ++batches;
  });
  if (batches != cells.size()) std::abort();
  std::vector<uint8_t> buf(8192);
  const double plain = best_seconds(kRounds, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  });
  std::printf("  %-34s %8.1f MB/s of journal (%.1f MB, %zu batches)   read(2) of it: %8.1f MB/s   "
              "replay / read(2) = %.2fx\n",
              what, double(size) / 1e6 / ours, double(size) / 1e6, batches, double(size) / 1e6 / plain,
              ours / plain);
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "qv-bench-journal";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto small = write_workload(1'000'000, 8);
  const auto large = write_workload(25'000, 4096);

  std::printf("journal append, one batch per cell handed to the OS after each cell, synced at the end\n");
  report_append("small cells (16 B key, 8 B value)", dir, small, CompressionType::None);
  report_append("4 KiB values, no compression", dir, large, CompressionType::None);
  report_append("4 KiB values, LZ4", dir, large, CompressionType::Lz4);
  std::printf("journal replay through the batch reader (file in the page cache)\n");
  report_replay("4 KiB values, uncompressed", dir, large, CompressionType::None);
  report_replay("4 KiB values, LZ4", dir, large, CompressionType::Lz4);
  report_replay("small cells", dir, small, CompressionType::None);
  std::filesystem::remove_all(dir);
  return 0;
}
