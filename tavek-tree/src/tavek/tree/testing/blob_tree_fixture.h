// Test helper of the blob tree suites: blob tree configurations on the tree suites' in-memory
// environment, ingestion of ordered pairs, a flush under the flush lock, and the records of a
// blob file.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tavek/tree/blob_tree/blob_tree.h"
#include "tavek/tree/blob_tree/ingestion.h"
#include "tavek/tree/testing/tree_fixture.h"
#include "tavek/tree/vlog/blob_file_scanner.h"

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

// Flushes as the database does, holding the index tree's flush lock. Result as BlobTree::flush.
inline TreeResult<std::optional<uint64_t>> blob_flush(const blob_tree::BlobTree& tree, uint64_t gc_watermark = 0) {
  const Tree::FlushLock lock = tree.index().get_flush_lock();
  return tree.flush(lock, gc_watermark);
}

// The names in `folder`, sorted.
inline std::vector<std::string> names_in(base::fs::FileSystem& fs, const base::fs::Path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs.list_dir(folder).value()) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The ids of the blob files `v` lists, ascending.
inline std::vector<uint64_t> blob_file_ids(const version::Version& v) {
  std::vector<uint64_t> ids;
  for (const auto& [id, f] : v.blob_files()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// One record of a blob file as a scan reads it: "key:seqno:stored value".
inline std::vector<std::string> blob_records(base::fs::FileSystem& fs, const base::fs::Path& path) {
  std::vector<std::string> out;
  auto scanner = vlog::BlobFileScanner::create(fs, path, 0).value();
  while (auto r = scanner.next().value())
    out.push_back(std::string(r->key.chars()) + ":" + std::to_string(r->seqno) + ":" +
                  std::string(r->stored_value.chars()));
  return out;
}

}  // namespace tavek::tree::testing
