// Test helpers of the database suites: databases in an in-memory file system, keyspaces with
// chosen options, and the content of trees and journals in comparable forms.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/testing/thread_testing.h"
#include "tavek/database.h"
#include "tavek/journal/testing/journal_testing.h"
#include "tavek/tree/read/key_bounds.h"
#include "tavek/tree/tree.h"

namespace tavek::testing {

inline const base::fs::Path kDbPath = "/data/db";

inline base::ByteView bytes(std::string_view s) { return base::as_bytes(s); }

// `n` bytes that LZ4 cannot shrink, the same for the same seed.
inline base::Bytes noise(size_t n, uint64_t seed = 1) {
  base::Bytes out(n);
  for (uint8_t& b : out) b = uint8_t((seed = seed * 6364136223846793005u + 1442695040888963407u) >> 56);
  return out;
}

// The configuration of a database in kDbPath with `workers` worker threads (0: none, so that
// tests see every message and task the database queues).
inline DatabaseConfig db_config(size_t workers = 0) {
  DatabaseConfig config(kDbPath);
  config.worker_threads = workers;
  return config;
}

inline Database open_db(base::fs::FileSystem& fs, size_t workers = 0) {
  auto db = Database::open(db_config(workers), fs);
  if (!db.ok()) base::stop("open failed: " + db.error().debug());
  return std::move(db).value();
}

// Waits until `awaited()` holds or the workers of `db` can no longer bring it: the database is
// poisoned, or a worker has ended (before the teardown a worker ends only on a failure, which
// poisons the database first). Returns awaited(). REQUIRES: the workers have started.
template <typename Awaited>
bool wait_on_workers(const Database& db, Awaited&& awaited) {
  return ::wait_until(awaited, [&] {
    return db.is_poisoned() || db.alive_workers()->load() < db.config().worker_threads;
  });
}

// Keyspace `name` made with `options`, the way Database::keyspace makes one with the defaults.
inline std::shared_ptr<Keyspace> create_keyspace(const Database& db, std::string_view name,
                                                 KeyspaceCreateOptions options) {
  DatabaseInner& inner = db.inner();
  auto map = inner.shared->keyspaces->write();
  const uint64_t id = inner.keyspace_id_counter.next();
  auto keyspace = Keyspace::create_new(id, inner.parts(), std::string(name), std::move(options)).value();
  if (!inner.meta_keyspace.persist_keyspace(id, name, keyspace, std::move(map)).ok()) base::stop("persist failed");
  return keyspace;
}

// Seals `keyspace`'s active memtable and flushes it into a table, as a worker's rotation and
// flush do. Stops when the flush fails.
inline void flush(const Database& db, Keyspace& keyspace) {
  keyspace.rotate_memtable(db.shared()->journal->lock_writer().value(), keyspace.tree().tree().active_memtable()->id());
  auto flushed = keyspace.flush_sealed(db.shared()->snapshot_tracker->watermark());
  if (!flushed.ok()) base::stop("flush failed: " + flushed.error().debug());
}

// Seals the active journal into the next one, as a worker does past 64,000,000 bytes: every
// keyspace with unflushed data is noted with its highest memtable sequence number.
inline void seal_journal(const Database& db) {
  const auto& shared = *db.shared();
  auto journal = shared.journal->lock_writer().value();
  auto manager = shared.journal_manager->write();
  std::vector<journal::JournalWatermark> watermarks;
  {
    auto keyspaces = shared.keyspaces->read();
    for (const auto& [name, keyspace] : *keyspaces)
      if (auto seqno = keyspace->highest_memtable_seqno()) watermarks.push_back({keyspace, *seqno});
  }
  auto rotated = manager->rotate_journal(*journal, std::move(watermarks));
  if (!rotated.ok()) base::stop("journal rotation failed: " + rotated.error().debug());
}

// Deletes the sealed journals whose writes every keyspace has flushed, as a worker's upkeep does.
inline void retire_journals(const Database& db) {
  auto retired = db.shared()->journal_manager->write()->maintenance();
  if (!retired.ok()) base::stop("journal maintenance failed: " + retired.error().debug());
}

// Every item of `tree`'s newest data in key order: (key, value) as bytes.
inline std::vector<std::pair<base::Bytes, base::Bytes>> tree_items(const tree::Tree& tree) {
  std::vector<std::pair<base::Bytes, base::Bytes>> out;
  auto it = tree.create_range(tree::read::prefix_to_range({}));
  for (;;) {
    auto step = it.next();
    if (!step.ok()) base::stop("scan failed: " + step.error().debug());
    if (!*step) return out;
    out.emplace_back(base::Bytes((*step)->key.user_key.view().begin(), (*step)->key.user_key.view().end()),
                     base::Bytes((*step)->value.view().begin(), (*step)->value.view().end()));
  }
}

// "key=value" of every item of the keyspace, in key order.
inline std::vector<std::string> keyspace_items(const Keyspace& keyspace) {
  std::vector<std::string> out;
  for (const auto& [k, v] : tree_items(keyspace.tree().tree()))
    out.push_back(std::string(base::as_chars(k)) + "=" + std::string(base::as_chars(v)));
  return out;
}

// The names in `folder`, a folder's with a trailing "/".
inline std::vector<std::string> names_in(base::fs::FileSystem& fs, const base::fs::Path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs.list_dir(folder).value()) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// Everything under `folder`: each file's path relative to it with its bytes, each folder's with
// a trailing "/" and no bytes. Two calls compare equal exactly when nothing below changed.
inline std::map<std::string, base::Bytes> folder_contents(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                                          const std::string& prefix = "") {
  std::map<std::string, base::Bytes> out;
  for (const auto& e : fs.list_dir(folder).value()) {
    if (e.is_dir) {
      out[prefix + e.name + "/"] = {};
      out.merge(folder_contents(fs, folder / e.name, prefix + e.name + "/"));
    } else {
      out[prefix + e.name] = base::fs::read_file(fs, folder / e.name).value();
    }
  }
  return out;
}

// What changed below a folder between two folder_contents: "- path" removed, "+ path" added,
// "~ path" rewritten; a tree's removal of stale version files is left out, as any open may do
// it.
inline std::vector<std::string> changes(const std::map<std::string, base::Bytes>& before,
                                        const std::map<std::string, base::Bytes>& after) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : before) {
    auto it = after.find(path);
    const std::string name = base::fs::Path(path).filename().string();
    const bool version_file =
        name.size() > 1 && name[0] == 'v' && name.find_first_not_of("0123456789", 1) == std::string::npos;
    if (it == after.end()) {
      if (!version_file) out.push_back("- " + path);
    } else if (it->second != bytes) {
      out.push_back("~ " + path);
    }
  }
  for (const auto& [path, bytes] : after)
    if (!before.contains(path)) out.push_back("+ " + path);
  return out;
}

}  // namespace tavek::testing
