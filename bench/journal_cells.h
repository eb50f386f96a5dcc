// Shared by the benchmarks of the write path: the journal bytes that cells become, and the
// plain write(2) of such bytes that the journal and the database are measured against.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/hash.h"
#include "tavek/journal/marker.h"

// The journal bytes of each cell of keyspace 1 as the writer produces them (one batch each,
// sequence numbers from 0).
inline std::vector<base::Bytes> journal_cell_bytes(const std::vector<std::pair<std::string, std::string>>& cells,
                                                   bool compress) {
  std::vector<base::Bytes> out(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    base::Bytes item;
    tavek::journal::encode_journal_item(item, 1, base::as_bytes(cells[i].first), base::as_bytes(cells[i].second), 0,
                                        compress);
    tavek::journal::encode_journal_marker(tavek::journal::JournalMarker::Start{1, i}, out[i]);
    out[i].insert(out[i].end(), item.begin(), item.end());
    tavek::journal::encode_journal_marker(tavek::journal::JournalMarker::End{base::xxh3_64(item)}, out[i]);
  }
  return out;
}

// write(2) of each piece in turn into a new file at `path`, then one fdatasync.
inline void plain_write(const std::filesystem::path& path, const std::vector<base::Bytes>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (const auto& p : pieces)
    if (::write(fd, p.data(), p.size()) != ssize_t(p.size())) std::abort();
  ::fdatasync(fd);
  ::close(fd);
}
