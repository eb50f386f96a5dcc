// Test helper of the blob tree suites: blob tree configurations on the tree suites' in-memory
// environment, and ingestion of ordered pairs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tavek/tree/blob_tree/blob_tree.h"
#include "tavek/tree/blob_tree/ingestion.h"
#include "../tree/tree_fixture.h"

namespace tavek::tree::testing {

// Values of 16 bytes or more go to blob files of up to 1 MiB, stored uncompressed.
inline KvSeparationOptions small_blobs(uint32_t threshold = 16, uint64_t file_target_size = 1 << 20,
                                       CompressionType compression = CompressionType::None) {
  KvSeparationOptions kv;
  kv.file_target_size = file_target_size;
  kv.separation_threshold = threshold;
  kv.staleness_threshold = 0.5f;
  kv.age_cutoff = 1.0f;
  kv.compression = compression;
  return kv;
}

inline Config blob_config(const TreeEnv& env, KvSeparationOptions kv = small_blobs(),
                          const base::fs::Path& path = kTreePath) {
  Config config = env.config(path);
  config.kv_separation_options = kv;
  return config;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Ingests the pairs, which must be in key order, and finishes.
inline TreeResult<void> blob_ingest(const blob_tree::BlobTree& tree, const Pairs& pairs) {
  auto ingestion = QV_TRY(blob_tree::BlobIngestion::create(tree));
  for (const auto& [k, v] : pairs) QV_TRY_VOID(ingestion.write(base::as_bytes(k), base::as_bytes(v)));
  return std::move(ingestion).finish();
}

}  // namespace tavek::tree::testing
