#include "quorvane/memory/tavek/substrate.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/platform.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/tavek/bootstrap.h"
#include "quorvane/memory/tavek/engine_error.h"
#include "quorvane/memory/tavek/ttl_filter.h"

namespace quorvane::memory::tavek {

namespace {

constexpr const char* kTarget = "quorvane::memory::tavek";
constexpr const char* kSubstrateTarget = "quorvane::memory::tavek::substrate";

// The two keyspaces of an open database.
struct Keyspaces {
  std::shared_ptr<::tavek::Keyspace> items;
  std::shared_ptr<::tavek::Keyspace> index;
};

Result<Keyspaces> open_keyspaces(const ::tavek::Database& db) {
  auto items = db.keyspace("items");
  if (!items.ok()) return base::err(engine_error("open items", items.error()));
  auto index = db.keyspace("index");
  if (!index.ok()) return base::err(engine_error("open index", index.error()));
  return Keyspaces{std::move(*items), std::move(*index)};
}

TtlDuration index_ttl(int64_t index_ttl_secs) { return TtlDuration{uint64_t(std::max<int64_t>(index_ttl_secs, 0)), 0}; }

}  // namespace

TavekSubstrate::TavekSubstrate(::tavek::Database database, std::shared_ptr<::tavek::Keyspace> items,
                               std::shared_ptr<::tavek::Keyspace> index, Model model, uint64_t seed1, uint64_t seed2,
                               uint16_t realm, int64_t index_ttl_secs, int64_t gc_interval_secs, StoreSpan span)
    : database_(std::move(database)),
      items_(std::move(items)),
      index_keyspace_(std::move(index)),
      sparse_op_(model, seed1, seed2),
      index_(std::make_shared<const TavekIndex>(index_ttl(index_ttl_secs), model, realm)),
      span_(std::move(span)),
      posting_cache_(std::make_shared<PostingCache>()),
      gc_interval_secs_(gc_interval_secs),
      index_ttl_secs_(index_ttl_secs),
      realm_(realm) {
  if (gc_interval_secs < 1) {
    QV_WARN(kSubstrateTarget, "{}", span_.event("gc_interval_secs is 0: background compaction disabled"));
    return;
  }
  gc_.emplace(
      gc_interval_secs, [items = items_] { return items->major_compact(); },
      [index = index_keyspace_] { return index->major_compact(); }, span_);
}

TavekSubstrate::~TavekSubstrate() {
  gc_.reset();
  database_.reset();
  items_.reset();
  index_keyspace_.reset();
  index_.reset();
  posting_cache_.reset();
}

ViewParts TavekSubstrate::view_parts() const {
  return ViewParts{items_, index_keyspace_, database_->shared()->snapshot_tracker, index_, posting_cache_, span_};
}

Result<std::unique_ptr<SubstrateView>> TavekSubstrate::new_view(std::optional<int32_t> ttl) {
  return std::unique_ptr<SubstrateView>(std::make_unique<TavekView>(view_parts(), ttl, false));
}

Result<std::unique_ptr<MutableSubstrateView>> TavekSubstrate::new_mutable_view(std::optional<int32_t> ttl) {
  return std::unique_ptr<MutableSubstrateView>(std::make_unique<TavekView>(view_parts(), ttl, true));
}

Result<::tavek::Database> open_database(std::string_view path, bool defer_workers, base::fs::FileSystem& fs) {
  // The configuration stops on a path it cannot make absolute; a caller's path is refused instead.
  if (!base::platform::absolute_path(std::string(path)))
    return base::err(engine_error(
        "open", ::tavek::TavekError(base::fs::IoError::invalid_input("open", std::string(path),
                                                                     "the path cannot be made absolute"))));
  auto factory = std::make_shared<TtlFilterFactory>();
  ::tavek::DatabaseConfig config{std::string(path)};
  config.filter_factory_provider = ttl_filter_provider(std::move(factory));
  config.defer_workers = defer_workers;
  auto db = ::tavek::Database::open(std::move(config), fs);
  if (!db.ok()) return base::err(engine_error("open", db.error()));
  return std::move(*db);
}

Result<std::unique_ptr<TavekSubstrate>> create_substrate(std::string_view path, const proto::MemoryOpt& options,
                                                         base::fs::FileSystem& fs) {
  const Model model = QV_TRY(check_model_value(options.model));
  const proto::SubstrateOpt runtime = options.substrate_opt.value_or(proto::SubstrateOpt{});
  StoreSpan span = StoreSpan::open(path, runtime.realm);
  QV_INFO(kTarget, "{}", span.event(fmt::format("creating tavek substrate model={} name={}", options.model, options.name)));
  // Workers at once: the bootstrap insert may meet the write stall, which waits for them.
  ::tavek::Database db = QV_TRY(open_database(path, false, fs));
  Keyspaces keyspaces = QV_TRY(open_keyspaces(db));
  auto written = keyspaces.items->insert(bootstrap_key(), options.encode_to_vec());
  if (!written.ok()) return base::err(engine_error("write bootstrap", written.error()));
  QV_TRY_VOID(check_index_realm(model, runtime.realm));
  return std::make_unique<TavekSubstrate>(std::move(db), std::move(keyspaces.items), std::move(keyspaces.index), model,
                                          options.seed1, options.seed2, uint16_t(runtime.realm),
                                          runtime.index_ttl_secs, runtime.gc_interval_secs, std::move(span));
}

Result<std::unique_ptr<TavekSubstrate>> create_substrate_with_seeds(std::string_view path, Model model,
                                                                    uint64_t seed1, uint64_t seed2, uint32_t realm,
                                                                    int32_t index_ttl_secs, int32_t gc_interval_secs,
                                                                    base::fs::FileSystem& fs) {
  return create_substrate(path, seeded_options(model, seed1, seed2, realm, index_ttl_secs, gc_interval_secs), fs);
}

Result<ConnectedSubstrate> connect_substrate(std::string_view path, const proto::SubstrateOpt& runtime,
                                             base::fs::FileSystem& fs) {
  StoreSpan span = StoreSpan::open(path, runtime.realm);
  QV_INFO(kTarget, "{}", span.event("connecting to tavek substrate"));
  // Nothing recovery found is cut, deleted, flushed or retired until nothing is left to refuse.
  ::tavek::Database db = QV_TRY(open_database(path, true, fs));
  // The database writes nothing before its workers start, so a missing "items" keyspace is not
  // made here: without it there is no bootstrap record either.
  std::optional<::tavek::tree::Slice> stored;
  if (const std::shared_ptr<::tavek::Keyspace> items = db.existing_keyspace("items")) {
    auto read = items->get(bootstrap_key());
    if (!read.ok()) return base::err(engine_error("read bootstrap", read.error()));
    stored = std::move(*read);
  }
  if (!stored) return base::err(hv::HvError::not_found("bootstrap MemoryOpt not found"));
  proto::MemoryOpt options = QV_TRY(decode_bootstrap(stored->view()));
  options.substrate_opt = runtime;
  const Model model = QV_TRY(check_model_value(options.model));
  QV_INFO(kTarget, "{}", span.event(fmt::format("tavek substrate connected model={} name={}", options.model, options.name)));
  QV_TRY_VOID(check_index_realm(model, runtime.realm));
  if (auto started = db.start_workers(); !started.ok()) return base::err(engine_error("open", started.error()));
  Keyspaces keyspaces = QV_TRY(open_keyspaces(db));
  auto store = std::make_unique<TavekSubstrate>(std::move(db), std::move(keyspaces.items), std::move(keyspaces.index),
                                                model, options.seed1, options.seed2, uint16_t(runtime.realm),
                                                runtime.index_ttl_secs, runtime.gc_interval_secs, std::move(span));
  return ConnectedSubstrate{std::move(store), std::move(options)};
}

}  // namespace quorvane::memory::tavek
