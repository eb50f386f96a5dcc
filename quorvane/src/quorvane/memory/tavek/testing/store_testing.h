// The storage under an embedded store's views, for the suites: a database in "/db" of an
// in-memory file system whose keyspaces compact with the store's expiry filter, its keyspaces
// "items" and "index", and views over them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/stop.h"
#include "quorvane/memory/tavek/index.h"
#include "quorvane/memory/tavek/posting_cache.h"
#include "quorvane/memory/tavek/store_commits.h"
#include "quorvane/memory/tavek/ttl_filter.h"
#include "quorvane/memory/tavek/view.h"
#include "tavek/database.h"

namespace quorvane::memory::tavek::testing {

class TestStore {
 public:
  // `workers`: the database's background threads (0: none, nothing flushes or compacts on
  // its own).
  explicit TestStore(size_t workers = 0, TtlDuration index_ttl = {}, uint16_t realm = 0)
      : workers_(workers), index_(std::make_shared<TavekIndex>(index_ttl, hv::Model::MODEL_64K_8BIT, realm)) {
    open();
  }

  // Opens the database in "/db" (created when missing) and its two keyspaces, with a new
  // posting cache. Stops when the engine refuses.
  void open() {
    ::tavek::DatabaseConfig config("/db");
    config.worker_threads = workers_;
    config.filter_factory_provider = ttl_filter_provider(std::make_shared<TtlFilterFactory>());
    auto db = ::tavek::Database::open(std::move(config), fs);
    if (!db.ok()) base::stop("open failed: " + db.error().to_string());
    db_.emplace(std::move(db).value());
    items = keyspace("items");
    index_cells = keyspace("index");
    cache = std::make_shared<PostingCache>();
  }
  // Releases the views' handles and the database.
  void close() {
    items.reset();
    index_cells.reset();
    cache.reset();
    db_.reset();
  }

  ViewParts parts() const {
    return ViewParts{items, index_cells, db_->shared()->snapshot_tracker, index_, cache, span, commits_};
  }
  std::unique_ptr<TavekView> reader() const { return std::make_unique<TavekView>(parts(), std::nullopt, false); }
  std::unique_ptr<TavekView> writer(std::optional<int32_t> ttl = std::nullopt) const {
    return std::make_unique<TavekView>(parts(), ttl, true);
  }

  // Writes a stored value as it is, past the view.
  void put_raw(const std::shared_ptr<::tavek::Keyspace>& keyspace, std::string_view key, std::string_view stored) {
    if (!keyspace->insert(base::as_bytes(key), base::as_bytes(stored)).ok()) base::stop("insert failed");
  }
  // The stored value of `key`, as it is, or nothing.
  static std::optional<std::string> raw(const std::shared_ptr<::tavek::Keyspace>& keyspace, std::string_view key) {
    auto got = keyspace->get(base::as_bytes(key));
    if (!got.ok()) base::stop("get failed: " + got.error().to_string());
    if (!*got) return std::nullopt;
    return std::string(base::as_chars((*got)->view()));
  }
  // The database's next sequence number: it moves with every write.
  uint64_t next_seqno() const { return db_->shared()->seqno.get(); }

  // Seals the active memtable of `keyspace` and writes it to a table.
  static void flush(const std::shared_ptr<::tavek::Keyspace>& keyspace) {
    const ::tavek::tree::Tree& tree = keyspace->tree().tree();
    tree.rotate_memtable();
    const auto lock = tree.get_flush_lock();
    if (!tree.flush(lock, 0).ok()) base::stop("flush failed");
  }

  const ::tavek::Database& db() const { return *db_; }
  const std::shared_ptr<TavekIndex>& index() const { return index_; }

  base::fs::FaultFileSystem fs;
  std::shared_ptr<::tavek::Keyspace> items;
  std::shared_ptr<::tavek::Keyspace> index_cells;
  std::shared_ptr<PostingCache> cache;
  StoreSpan span;  // disabled unless a test opens one

 private:
  std::shared_ptr<::tavek::Keyspace> keyspace(std::string_view name) {
    auto k = db_->keyspace(name);
    if (!k.ok()) base::stop("keyspace failed: " + k.error().to_string());
    return std::move(k).value();
  }

  const size_t workers_;
  const std::shared_ptr<TavekIndex> index_;
  const std::shared_ptr<StoreCommits> commits_ = std::make_shared<StoreCommits>();
  std::optional<::tavek::Database> db_;
};

}  // namespace quorvane::memory::tavek::testing
