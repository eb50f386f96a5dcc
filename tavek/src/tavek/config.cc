/*
 * Fills in the defaults for a database folder, with a cache and descriptor table made anew for
 * each configuration and a worker count taken from the processors.
 */
#include "tavek/config.h"

#include <algorithm>

#include "base/platform.h"
#include "tavek/tree/config.h"

namespace tavek {

size_t worker_threads_for(std::optional<unsigned> available) {
  if (!available) return 1;
  // 0 processors give 1 worker, 16 give 4.
  return std::clamp<size_t>(*available, 1, DatabaseConfig::kMaxWorkerThreads);
}

DatabaseConfig::DatabaseConfig(const std::filesystem::path& path)
    : path(tree::absolute_path(path)),
      cache(tree::cache::Cache::with_capacity_bytes(kDefaultCacheCapacity)),
      descriptor_table(tree::cache::DescriptorTable::create(kDefaultOpenFiles)),
      worker_threads(worker_threads_for(base::platform::available_processors())) {}

}  // namespace tavek
