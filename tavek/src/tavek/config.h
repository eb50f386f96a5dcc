// DatabaseConfig: everything a storage database is opened with. Made for a folder with the
// defaults below; a caller may replace single fields before handing it to the database, which
// keeps it unchanged from then on (and reads it from any thread).
//
// Copies share the block cache, the table of open files and the filter-factory provider, so
// that every tree configured from any copy uses the same ones; paths and plain values are copied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "tavek/tree/cache/cache.h"
#include "tavek/tree/cache/descriptor_table.h"
#include "tavek/tree/compression.h"

namespace tavek::tree::compaction {
class CompactionFilterFactory;
}

namespace tavek {

// Given a keyspace's name when the keyspace is created or reopened: the compaction filter
// factory that keyspace gets, or null for none. Never persisted.
using FilterFactoryProvider =
    std::function<std::shared_ptr<tree::compaction::CompactionFilterFactory>(std::string_view keyspace_name)>;

struct DatabaseConfig {
  static constexpr uint64_t kDefaultCacheCapacity = 33'554'432;         // 32 MiB
  static constexpr uint64_t kDefaultOpenFiles = 400;
  static constexpr uint64_t kDefaultMaxJournalingSize = 536'870'912;    // 512 MiB
  static constexpr uint64_t kDefaultJournalCompressionThreshold = 4096;
  static constexpr size_t kMaxWorkerThreads = 4;

  // The defaults for the folder `path`, made absolute against the current folder (nothing is
  // read or checked on disk). Allocates a new block cache and a new table of open files.
  // Stops: "should be absolute path" for an empty path or one that cannot be made absolute.
  explicit DatabaseConfig(const std::filesystem::path& path);

  // The database folder, absolute.
  std::filesystem::path path;
  // The block cache of every tree of the database.
  std::shared_ptr<tree::cache::Cache> cache;
  // The open table files of every tree of the database; null: each tree keeps its own.
  std::shared_ptr<tree::cache::DescriptorTable> descriptor_table;
  // When the sealed journals together reach this many bytes, the keyspaces keeping the oldest
  // one alive are asked to rotate.
  uint64_t max_journaling_size = kDefaultMaxJournalingSize;
  // Background worker threads: the processors available to the process, at most 4. With 0
  // none starts, and nothing is flushed, compacted or rotated (tests see every queued message).
  size_t worker_threads = 1;
  // A journal value of at least this many bytes is compressed (0: never).
  uint64_t journal_compression_threshold = kDefaultJournalCompressionThreshold;
  // Null: no keyspace gets a compaction filter.
  std::shared_ptr<const FilterFactoryProvider> filter_factory_provider;
  // A temporary database deletes its folder when it is released.
  bool temporary = false;
  // Database::open returns the database recovered or created with no worker started, no
  // background work queued, no journal cut and no keyspace folder deleted; the caller finishes
  // the open with Database::start_workers once it has checked what it needs, so that an open
  // it refuses changes nothing that recovery would have. Until then nothing is flushed,
  // compacted, rotated or retired, and every write is refused (WorkersNotStarted).
  bool defer_workers = false;
  tree::CompressionType journal_compression = tree::CompressionType::Lz4;
};

// The worker count for `available` processors: at most 4, at least 1, and 1 when the count is
// unknown.
size_t worker_threads_for(std::optional<unsigned> available);

}  // namespace tavek
