// Reopening a database with 100 MB of unflushed journal, next to a plain sequential read of the
// same files in the same run. The database is written through a keyspace with nothing flushed
// (no worker), its journal sealed past 64,000,000 bytes as a worker would seal it, then closed:
// the reopen replays a sealed journal into sealed memtables and the active one into the active
// memtable. The timed reopen starts no worker, so that every round finds the same folder (the
// first, untimed, cuts the active journal's preallocated zeros); the reference is read(2) of the
// journal files in 8 KiB pieces, as the journal benchmark's. Both read files the page cache
// holds. Values are stored uncompressed (LZ4's own speed is the journal benchmark's). Each figure
// is the best of a few rounds (wall clock). Each timed reopen runs in a fresh process, as a
// program meets it: a reopen repeated in one process reuses memory the previous one freed, which
// the first never can (that figure is shown beside it). Figures only. An argument runs only the
// workloads whose name holds it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tavek/database.h"
#include "tavek/journal/manager.h"
#include "write_workload.h"

namespace {

constexpr int kRounds = 3;
constexpr uint64_t kJournalBytes = 100'000'000;

// Writes `value_len`-byte cells until the journal holds kJournalBytes, sealing it once past
// the worker's threshold. Returns the cell count.
size_t fill(const tavek::DatabaseConfig& config, size_t value_len) {
  auto db = tavek::Database::open(config).value();
  auto items = db.keyspace("items").value();
  const size_t batch_bytes = 13 + 21 + 16 + value_len + 13;
  const size_t count = kJournalBytes / batch_bytes;
  const auto cells = write_workload(count, value_len);
  bool sealed = false;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!items->insert(base::as_bytes(cells[i].first), base::as_bytes(cells[i].second)).ok()) std::abort();
    if (!sealed && (i + 1) * batch_bytes > tavek::journal::kJournalSealThreshold) {
      auto journal = db.shared()->journal->lock_writer().value();
      auto manager = db.shared()->journal_manager->write();
      std::vector<tavek::journal::JournalWatermark> marks{{items, *items->highest_memtable_seqno()}};
      if (!manager->rotate_journal(*journal, std::move(marks)).ok()) std::abort();
      sealed = true;
    }
  }
  return count;
}

tavek::DatabaseConfig reopen_config(const std::filesystem::path& folder) {
  tavek::DatabaseConfig config(folder);
  config.worker_threads = 0;
  // Values stored as they are: the figure is the replay's, not LZ4's.
  config.journal_compression = tavek::tree::CompressionType::None;
  return config;
}

// Reopens the database; the open alone is timed, not its release (its memtables freed).
double reopen_here(const tavek::DatabaseConfig& config) {
  const auto start = std::chrono::steady_clock::now();
  auto db = tavek::Database::open(config).value();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!db.keyspace("items").value()->tree().tree().get_highest_memtable_seqno()) std::abort();
  return seconds;
}

// Runs this program again to reopen `folder` once, and returns the seconds it reports.
double reopen_in_child(const std::filesystem::path& folder) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    const std::string path = folder.string();
    ::execl("/proc/self/exe", "recovery_bench", "--reopen", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char text[64] = {};
  size_t got = 0;
  for (ssize_t n; got + 1 < sizeof text && (n = ::read(out[0], text + got, sizeof text - 1 - got)) > 0;) got += size_t(n);
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return std::strtod(text, nullptr);
}

std::vector<std::filesystem::path> journal_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".jnl") out.push_back(e.path());
  return out;
}

void report(const char* what, const std::filesystem::path& dir, size_t value_len) {
  const auto folder = dir / ("db" + std::to_string(value_len));
  std::filesystem::remove_all(folder);
  const tavek::DatabaseConfig config = reopen_config(folder);
  const size_t cells = fill(config, value_len);
  (void)tavek::Database::open(config).value();  // cuts the zeros, warms the page cache

  uint64_t bytes = 0;
  const auto files = journal_files(folder);
  for (const auto& f : files) bytes += std::filesystem::file_size(f);
  double reopen = 1e300, again = 1e300;
  for (int r = 0; r < kRounds; ++r) reopen = std::min(reopen, reopen_in_child(folder));
  for (int r = 0; r < kRounds; ++r) again = std::min(again, reopen_here(config));
  std::vector<uint8_t> buf(8192);
  const double plain = best_seconds(kRounds, [&] {
    for (const auto& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  });
  const double mb = double(bytes) / 1e6;
  std::printf("  %-30s %8.1f MB/s of journal (%.1f MB in %zu files, %zu cells)   read(2) of them: %8.1f MB/s   "
              "reopen / read(2) = %.2fx time (%.2fx reopening again in one process)\n",
              what, mb / reopen, mb, files.size(), cells, mb / plain, reopen / plain, again / plain);
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--reopen") == 0) {
    std::printf("%.9f\n", reopen_here(reopen_config(argv[2])));
    return 0;
  }
  // An argument runs only the workloads whose name holds it.
  const std::string only = argc > 1 ? argv[1] : "";
  const auto dir = std::filesystem::temp_directory_path() / "qv-bench-recovery";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("reopen of a database holding 100 MB of unflushed journal (a sealed and an active journal)\n");
  const std::pair<const char*, size_t> workloads[] = {
      {"4 KiB values", 4096}, {"512 B values", 512}, {"small cells (16 B key, 64 B value)", 64}};
  for (const auto& [what, value_len] : workloads)
    if (std::string(what).find(only) != std::string::npos) report(what, dir, value_len);
  std::filesystem::remove_all(dir);
  return 0;
}
