#include "quorvane/memory/tavek/substrate.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/log.h"
#include "base/platform.h"
#include "quorvane/memory/key_matcher.h"
#include "quorvane/memory/keys.h"
#include "quorvane/memory/tavek/bootstrap.h"
#include "quorvane/memory/tavek/engine_error.h"
#include "quorvane/memory/tavek/routing.h"
#include "quorvane/memory/tavek/store_commits.h"
#include "quorvane/memory/tavek/ttl_filter.h"

namespace quorvane::memory::tavek {

namespace {

constexpr const char* kTavekTarget = "quorvane::memory::tavek";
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

// The cells a clear deletes per commit: no more keys than these are held at once, and Ctrl-C
// waits for no more deletions than these.
constexpr size_t kClearRound = kCellWritesPerInterruptPoll;

// The keys under `prefix` from `first` on, up to `last` when given (both ends included).
class KeySpan final : public KeyMatcher {
 public:
  KeySpan(base::ByteView prefix, base::ByteView first, std::optional<base::ByteView> last = std::nullopt)
      : prefix_(prefix.begin(), prefix.end()), first_(first.begin(), first.end()) {
    if (last) last_.emplace(last->begin(), last->end());
  }
  base::ByteView seek_key() const override { return first_; }
  bool matches(base::ByteView key) const override {
    const std::string_view k = base::as_chars(key);
    return starts_with(key, prefix_) && k >= base::as_chars(first_) && (!last_ || k <= base::as_chars(*last_));
  }
  bool stops_at_mismatch() const override { return true; }
  base::ByteView prefix() const override { return prefix_; }
  std::optional<base::ByteView> exact_key() const override { return std::nullopt; }

 private:
  base::Bytes prefix_;
  base::Bytes first_;
  std::optional<base::Bytes> last_;
};

// One round of a clear: the first and last of up to kClearRound live keys a scan hands on,
// never the bootstrap record. A round ends before that record, so that no round's span holds
// it; the scan is ended by an Aborted error once the round is full.
class ClearRound final : public ScanSink {
 public:
  explicit ClearRound(base::ByteView kept) : kept_(kept) {}
  bool wants_values() const override { return false; }
  Status visit(ScanEntry entry) override { return visit_parts(entry.key, {}, entry.expires_at); }
  Status visit_parts(base::ByteView key, base::ByteView, int64_t) override {
    const bool kept = base::as_chars(key) == base::as_chars(kept_);
    if (count == kClearRound || (kept && count > 0)) {
      full = true;
      return hv::HvError{hv::StatusCode::Aborted, "clear round full"};
    }
    if (kept) return {};
    if (count++ == 0) first.assign(key.begin(), key.end());
    last.assign(key.begin(), key.end());
    return {};
  }

  size_t count = 0;
  bool full = false;  // the scan was ended here, with cells left after `last`
  base::Bytes first;
  base::Bytes last;

 private:
  base::ByteView kept_;
};

// Deletes every live cell under `prefix` but `kept`, in ascending key order, one commit of
// `view` per round, and asks for an interrupt after each round. Each round seeks past the one
// before, so no scan steps over the tombstones it left.
Status clear_under(TavekView& view, base::ByteView prefix, base::ByteView kept) {
  base::Bytes from(prefix.begin(), prefix.end());
  for (;;) {
    ClearRound round(kept);
    const Status scanned = view.scan_prefix(KeySpan(prefix, from), round);
    if (!scanned.ok() && !round.full) return scanned;
    if (round.count > 0) {
      QV_TRY_VOID(view.del(KeySpan(prefix, round.first, round.last)));
      QV_TRY_VOID(view.commit());
      from = std::move(round.last);  // deleted now: the next round begins after it
    }
    if (base::interrupt_requested()) return hv::HvError(hv::StatusCode::Cancelled, "clear interrupted");
    if (!round.full) return {};
  }
}

// Every cell but the bootstrap record deleted through `view`.
Status clear_all(TavekView& view) {
  const base::Bytes bootstrap = bootstrap_key();
  // Every item first: a clear cut short leaves a store that deletes of items could have left.
  // A one-byte prefix reaches "items" only; "index" holds exactly the keys it is routed.
  for (int first = 0; first < 256; ++first) QV_TRY_VOID(clear_under(view, base::Bytes{uint8_t(first)}, bootstrap));
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const base::Bytes prefix{uint8_t(first), uint8_t(second)};
      if (route_keyspace(prefix) == KeyspaceKind::Index) QV_TRY_VOID(clear_under(view, prefix, bootstrap));
    }
  }
  return {};
}

// Ends a store's clear however it ends, a stop included.
struct ClearEnd {
  StoreCommits& commits;
  ~ClearEnd() { commits.end_clear(); }
};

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
      commits_(std::make_shared<StoreCommits>()),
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
  commits_.reset();
}

Status TavekSubstrate::close() {
  TavekView view(view_parts(), std::nullopt, true);
  // Code run at the asks for an interrupt, or another thread, could otherwise commit an item
  // behind the clear's position and then see the clear delete its index cells.
  QV_TRY_VOID(commits_->begin_clear(view));
  const ClearEnd ended{*commits_};
  return clear_all(view);
}

ViewParts TavekSubstrate::view_parts() const {
  return ViewParts{items_, index_keyspace_, database_->shared()->snapshot_tracker, index_, posting_cache_, span_,
                   commits_};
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
  QV_INFO(kTavekTarget, "{}", span.event(fmt::format("creating tavek substrate model={} name={}", options.model, options.name)));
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
  QV_INFO(kTavekTarget, "{}", span.event("connecting to tavek substrate"));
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
  QV_INFO(kTavekTarget, "{}", span.event(fmt::format("tavek substrate connected model={} name={}", options.model, options.name)));
  QV_TRY_VOID(check_index_realm(model, runtime.realm));
  if (auto started = db.start_workers(); !started.ok()) return base::err(engine_error("open", started.error()));
  Keyspaces keyspaces = QV_TRY(open_keyspaces(db));
  auto store = std::make_unique<TavekSubstrate>(std::move(db), std::move(keyspaces.items), std::move(keyspaces.index),
                                                model, options.seed1, options.seed2, uint16_t(runtime.realm),
                                                runtime.index_ttl_secs, runtime.gc_interval_secs, std::move(span));
  return ConnectedSubstrate{std::move(store), std::move(options)};
}

}  // namespace quorvane::memory::tavek
