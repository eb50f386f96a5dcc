// TavekSubstrate: the embedded store, the memory's Substrate over a storage database in one
// folder. The database holds two keyspaces: "items" (item cells and the bootstrap record,
// quorvane/memory/tavek/bootstrap.h) and "index" (index cells); views route each key to one of
// them (quorvane/memory/tavek/routing.h).
//
// A store has one owner (the Python class Embedded, or a Lisp environment). Its views and index
// handles hold their own references to the keyspaces, the index and the posting cache, never to
// the store, so they stay usable after it is released. Releasing the store, in this order:
// sets the background compaction thread's stop flag and waits for the thread (at once while it
// waits for its next pass, after the running pass otherwise); releases the database handle,
// whose last release runs the database's teardown; then the keyspaces, the sparse operation,
// the index, the span, the posting cache and the commits' lock.
//
// Events (the store's span, quorvane/memory/tavek/store_span.h, in front of each):
//   INFO "creating tavek substrate model=<n> name=<name>"   (target "quorvane::memory::tavek")
//   INFO "connecting to tavek substrate"                      (target "quorvane::memory::tavek")
//   INFO "tavek substrate connected model=<n> name=<name>"   (target "quorvane::memory::tavek")
//   WARN "gc_interval_secs is 0: background compaction disabled"
//                                               (target "quorvane::memory::tavek::substrate")
// and those of the background thread (quorvane/memory/tavek/gc_loop.h).
//
// Failures are error records: engine errors as Internal "tavek <what>: " + the engine error's
// text (quorvane/memory/tavek/engine_error.h), the rest as each call says.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/fs/file_system.h"
#include "quorvane/hv/model.h"
#include "quorvane/memory/substrate.h"
#include "quorvane/memory/tavek/gc_loop.h"
#include "quorvane/memory/tavek/index.h"
#include "quorvane/memory/tavek/posting_cache.h"
#include "quorvane/memory/tavek/store_span.h"
#include "quorvane/memory/tavek/view.h"
#include "quorvane/proto/memory_messages.h"
#include "tavek/database.h"
#include "tavek/keyspace/keyspace.h"

namespace quorvane::memory::tavek {

using hv::Model;

class TavekSubstrate final : public Substrate {
 public:
  // `start_substrate`: the store around an open database and its two keyspaces. Starts the
  // background compaction thread when `gc_interval_secs` is 1 or more; otherwise logs the WARN
  // above and starts none. The index gets the time to live max(index_ttl_secs, 0) seconds.
  // REQUIRES: model 1 to 3 and a realm that check_index_realm accepts.
  // Stops: "failed to start the gc thread: <reason>" when the system refuses the thread.
  TavekSubstrate(::tavek::Database database, std::shared_ptr<::tavek::Keyspace> items,
                 std::shared_ptr<::tavek::Keyspace> index, Model model, uint64_t seed1, uint64_t seed2,
                 uint16_t realm, int64_t index_ttl_secs, int64_t gc_interval_secs, StoreSpan span);
  // The release above.
  ~TavekSubstrate() override;
  TavekSubstrate(const TavekSubstrate&) = delete;
  TavekSubstrate& operator=(const TavekSubstrate&) = delete;

  SparseOpAccess sparse_op() override { return sparse_op_.access(); }
  // Changes the seeds in memory only: the bootstrap record keeps those of creation.
  void reseed(uint64_t high, uint64_t low) override { sparse_op_.reseed(high, low); }
  // A read view (quorvane/memory/tavek/view.h) with `ttl` as its default time to live; never fails.
  Result<std::unique_ptr<SubstrateView>> new_view(std::optional<int32_t> ttl) override;
  // A mutable view with `ttl` as its default time to live; never fails.
  Result<std::unique_ptr<MutableSubstrateView>> new_mutable_view(std::optional<int32_t> ttl) override;
  const SubstrateIndex* index() const override { return index_.get(); }
  std::shared_ptr<const SubstrateIndex> index_arc() const override { return index_; }
  // Empties the store: deletes every cell but the bootstrap record (every item and index
  // cell, and any other cell a view wrote) through one mutable view, all of "items" in
  // ascending key order, then all of "index", committed in rounds of at most
  // kCellWritesPerInterruptPoll cells, so that no more keys than that are held at once, and
  // asks for an interrupt (base/interrupt.h) after each round. The options, the model and the
  // generator stay as they are. Expired cells, which no read sees, are left to the expiry filter.
  // While it runs the store takes the commits of that view alone: one under way when it begins
  // ends first, and any other (from code run at an ask for an interrupt, or from another thread)
  // is refused with FailedPrecondition "store is being cleared" before it writes anything, its
  // view keeping what it staged for a commit after the clear. So every commit of the store ends
  // wholly before the clear's deletions or wholly after them.
  // Not atomic: an interrupt, a failure, or a crash, leaves the cells up to some key of that
  // order deleted and the rest as they were; the store opens, reads and takes writes as usual
  // then, and while an item is left every index cell is too, so each item left answers reads
  // and searches as before and a deleted item's index cells are passed over. A refused journal
  // write poisons the database: every later write, another close included, is refused until the
  // store is reopened, and a close of the reopened store finishes the job.
  // Error Cancelled: "clear interrupted" when an interrupt is requested after a round; the
  // rounds before it stay deleted.
  // Error FailedPrecondition: "store is being cleared" for a clear begun while one runs, before
  // anything is deleted; the running one goes on.
  // Error: the view's ("tavek scan: ", "tavek delete: " + the engine error's text); the cells
  // deleted before it stay deleted.
  Status close() override;

  Model model() const { return index_->model(); }
  uint16_t realm() const { return realm_; }
  int64_t index_ttl_secs() const { return index_ttl_secs_; }
  int64_t gc_interval_secs() const { return gc_interval_secs_; }
  bool has_gc_thread() const { return gc_.has_value(); }
  const ::tavek::Database& database() const { return *database_; }
  const std::shared_ptr<::tavek::Keyspace>& items_keyspace() const { return items_; }
  const std::shared_ptr<::tavek::Keyspace>& index_keyspace() const { return index_keyspace_; }

 private:
  // The handles a view shares with the store.
  ViewParts view_parts() const;

  std::optional<::tavek::Database> database_;
  std::shared_ptr<::tavek::Keyspace> items_;
  std::shared_ptr<::tavek::Keyspace> index_keyspace_;
  SparseOpSlot sparse_op_;
  std::shared_ptr<const TavekIndex> index_;
  StoreSpan span_;
  std::shared_ptr<PostingCache> posting_cache_;
  std::shared_ptr<StoreCommits> commits_;
  std::optional<GcLoop> gc_;
  const int64_t gc_interval_secs_;
  const int64_t index_ttl_secs_;
  const uint16_t realm_;
};

// The store's database in the folder `path` (created there when it holds none), every keyspace
// of it compacted with the expiry filter (TtlFilterFactory "quorvane.ttl"). With
// `defer_workers`, its open is left for the caller to finish (Database::start_workers).
// `fs` must outlive the database, and so every store and keyspace handle taken from it.
// Error Internal: "tavek open: " + the database error's text, also for a path that cannot be
// made absolute (an empty one).
Result<::tavek::Database> open_database(std::string_view path, bool defer_workers,
                                        base::fs::FileSystem& fs = base::fs::posix_file_system());

// A new store in the folder `path` with the options `options`, in this order: the model checked
// (nothing touched on a refusal); the database opened; "items" and "index" opened or created;
// the options written as the bootstrap record (replacing one already there; the store's other
// cells stay); the model and realm checked for the index; the store started with the runtime
// options of `options.substrate_opt` (all 0 when absent). Whatever was opened is released
// before an error is returned; the record written stays.
// Errors, in that order:
//   Internal "unknown model value: <model>" for a model outside 0 to 5;
//   Internal "tavek open: ...", "tavek open items: ...", "tavek open index: ...",
//     "tavek write bootstrap: ..." + the database error's text;
//   FailedPrecondition: check_index_realm's (a model other than 1 to 3, a realm too large).
Result<std::unique_ptr<TavekSubstrate>> create_substrate(std::string_view path, const proto::MemoryOpt& options,
                                                         base::fs::FileSystem& fs = base::fs::posix_file_system());

// create_substrate with the options {empty name, model, seed1, seed2, {gc_interval_secs,
// index_ttl_secs, realm}}: the Lisp environment's store.
Result<std::unique_ptr<TavekSubstrate>> create_substrate_with_seeds(
    std::string_view path, Model model, uint64_t seed1, uint64_t seed2, uint32_t realm, int32_t index_ttl_secs,
    int32_t gc_interval_secs, base::fs::FileSystem& fs = base::fs::posix_file_system());

// An existing store reopened, with the options it runs with: the stored name, model and seeds,
// and the caller's runtime options as substrate_opt (the stored ones are not used; nothing is
// written back).
struct ConnectedSubstrate {
  std::unique_ptr<TavekSubstrate> store;
  proto::MemoryOpt options;
};

// The store in the folder `path`, in this order: the database opened with its workers
// deferred (a folder without a database gets a new, empty one, and then fails below); the
// bootstrap record read from "items" (a database without that keyspace has none; nothing is
// created before the workers start) and decoded; its model checked; the model and the runtime
// realm checked for the index; the database's open finished and its workers started
// (Database::start_workers); "items" and "index" opened ("index" created when missing); the
// store started with the runtime options.
// Whatever was opened is released before an error is returned; a refusal comes before any
// journal is cut, any keyspace folder deleted or made and any worker has flushed or retired
// what the database recovered.
// Errors, in that order:
//   Internal "tavek open: ...", "tavek read bootstrap: ..." + the database error's text;
//   NotFound "bootstrap MemoryOpt not found";
//   Internal "decode bootstrap MemoryOpt: " + the decoder's text;
//   Internal "unknown model value: <model>";
//   FailedPrecondition: check_index_realm's;
//   Internal "tavek open: " + the database error's text when the open cannot be finished;
//   Internal "tavek open items: ...", "tavek open index: ..." + the database error's text.
Result<ConnectedSubstrate> connect_substrate(std::string_view path, const proto::SubstrateOpt& runtime,
                                             base::fs::FileSystem& fs = base::fs::posix_file_system());

}  // namespace quorvane::memory::tavek
