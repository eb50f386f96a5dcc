#include "tavek/tree/compaction/worker.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/overloaded.h"
#include "base/platform.h"
#include "tavek/tree/compaction/blob_gc.h"
#include "tavek/tree/compaction/filter.h"
#include "tavek/tree/compaction/filter_blobs.h"
#include "tavek/tree/compaction/output_writer.h"
#include "tavek/tree/compaction/relocation.h"
#include "tavek/tree/compaction/strategy.h"
#include "tavek/tree/merge/gc_stream.h"
#include "tavek/tree/read/run_scanner.h"
#include "tavek/tree/table/table_scanner.h"

namespace tavek::tree::compaction {

namespace {

constexpr std::string_view kWorkerTarget = "tavek_tree::compaction::worker";

using StateGuard = PoisonMutex<CompactionState>::Guard;
using ReadGuard = PoisonRwLock<SuperVersions>::ReadGuard;
using WriteGuard = PoisonRwLock<SuperVersions>::WriteGuard;
using MergeStream = merge::GcStream<BoxedForwardStream>;

// The time since `started` (a monotonic_nanos reading), as log events print it.
std::string since(uint64_t started) {
  return base::log::duration_debug(std::chrono::nanoseconds(base::platform::monotonic_nanos() - started));
}

// The locks a step holds while it consults the strategy and carries out its choice; released
// in the reverse order of taking.
struct Held {
  std::optional<StateGuard> state;
  std::optional<ReadGuard> read;
  std::optional<WriteGuard> write;

  // Trades the read lock for the write lock (a read lock is never upgraded in place).
  SuperVersions& write_history(const CompactionOptions& o) {
    read.reset();
    write.emplace(o.version_history->write());
    return **write;
  }
};

std::string list_debug(const std::vector<uint64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

bool any_hidden(const version::TableIdSet& ids, const CompactionState& state) {
  if (state.hidden_set.empty()) return false;
  for (uint64_t id : ids.ids())
    if (state.hidden_set.contains(id)) return true;
  return false;
}

void warn_hidden(const CompactionOptions& o) {
  QV_WARN(kWorkerTarget,
          "Compaction task created by {} contained hidden tables, declining to run it - this is a fault of the "
          "engine, please report it",
          quoted_name(*o.strategy));
}

void warn_missing(const CompactionOptions& o) {
  QV_WARN(kWorkerTarget, "Compaction task created by {} contained tables not referenced in the level manifest",
          quoted_name(*o.strategy));
}

// The tables of `ids` in `version`, in level, run and table order; nothing when one is missing.
std::optional<std::vector<table::Table>> find_tables(const version::Version& version,
                                                     const version::TableIdSet& ids) {
  std::vector<table::Table> found;
  found.reserve(ids.size());
  for (const version::Level& level : version.levels())
    for (const version::Run& run : level.runs())
      for (const table::Table& t : run.tables())
        if (ids.contains(t.id())) found.push_back(t);
  if (found.size() != ids.size()) return std::nullopt;
  return found;
}

TreeResult<void> maintain(const CompactionOptions& o, SuperVersions& history) {
  TreeResult<void> r = history.maintenance(*o.fs, o.config->path(), o.mvcc_gc_watermark);
  if (!r.ok()) QV_ERROR(kWorkerTarget, "Manifest maintenance failed: {}", r.error().debug());
  return r;
}

TreeResult<void> move_tables(const CompactionOptions& o, Held& held, const CompactionInput& input) {
  SuperVersions& history = held.write_history(o);
  if (any_hidden(input.table_ids, **held.state)) {
    warn_hidden(o);
    return {};
  }
  // The tree may have changed between the choice and the write lock (a clear takes no
  // compaction lock); moving tables that are gone would be a broken edit.
  if (!find_tables(history.newest().version, input.table_ids)) {
    warn_missing(o);
    return {};
  }
  const std::vector<uint64_t> ids = input.table_ids.sorted();
  auto edit = [&](SuperVersion& next) -> TreeResult<void> {
    next.version = next.version.with_moved(ids, input.dest_level);
    return {};
  };
  QV_TRY_VOID(history.upgrade_version(*o.fs, o.config->path(), edit, o.seqno, o.visible_seqno));
  return maintain(o, history);
}

TreeResult<void> drop_tables(const CompactionOptions& o, Held& held, const version::TableIdSet& table_ids) {
  const std::vector<uint64_t> ids = table_ids.sorted();
  SuperVersions& history = held.write_history(o);
  if (any_hidden(table_ids, **held.state)) {
    warn_hidden(o);
    return {};
  }
  std::optional<std::vector<table::Table>> dropped = find_tables(history.newest().version, table_ids);
  if (!dropped) {
    warn_missing(o);
    return {};
  }
  QV_DEBUG(kWorkerTarget, "Dropping tables: {}", list_debug(ids));
  std::vector<vlog::BlobFile> unreferenced;
  auto edit = [&](SuperVersion& next) -> TreeResult<void> {
    next.version = QV_TRY(next.version.with_dropped(ids, unreferenced));
    return {};
  };
  QV_TRY_VOID(history.upgrade_version(*o.fs, o.config->path(), edit, o.seqno, o.visible_seqno));
  // On failure the dropped tables are released unmarked: their files go at the next open.
  QV_TRY_VOID(maintain(o, history));

  held.write.reset();
  for (const table::Table& t : *dropped) t.mark_deleted();
  dropped.reset();
  for (const vlog::BlobFile& f : unreferenced) f.mark_deleted();
  unreferenced.clear();
  held.state.reset();
  QV_TRACE(kWorkerTarget, "Dropped {} tables", ids.size());
  return {};
}

// A merge's inputs in the hidden set. Shown again exactly once: by show(), or, when the step
// ends without (a stop unwinding it), by the destructor, unless the compaction mutex is
// poisoned. REQUIRES: the compaction mutex is not held by this thread when it is released.
class HiddenInputs {
 public:
  HiddenInputs(const CompactionOptions& o, const version::TableIdSet& ids, CompactionState& locked)
      : mutex_(o.compaction_state), ids_(ids) {
    locked.hidden_set.extend_from_set(ids_);
  }
  HiddenInputs(const HiddenInputs&) = delete;
  HiddenInputs& operator=(const HiddenInputs&) = delete;
  ~HiddenInputs() {
    if (shown_) return;
    if (auto g = mutex_->lock_unless_poisoned()) show(**g);
  }

  // REQUIRES: `locked` is the state behind the compaction mutex, held by the caller.
  void show(CompactionState& locked) {
    if (shown_) return;
    locked.hidden_set.remove_all(ids_);
    shown_ = true;
  }
  // Takes the compaction mutex for it. Stops: "lock is poisoned".
  void show() {
    auto g = mutex_->lock();
    show(*g);
  }

 private:
  std::shared_ptr<PoisonMutex<CompactionState>> mutex_;
  version::TableIdSet ids_;
  bool shown_ = false;
};

enum class MergeEnd { Done, Stopped };

// Drives the stream into the flavour; the stream (and the filter in it) is released on return.
TreeResult<MergeEnd> run_merge(MergeStream stream, CompactionFlavour& flavour, const CompactionOptions& o) {
  for (uint64_t n = 0;; ++n) {
    ItemStep step = stream.next();
    if (!step.ok()) return std::move(step).error();
    if (!*step) return MergeEnd::Done;
    QV_TRY_VOID(flavour.write(std::move(**step)));
    if (n % kStopCheckInterval == 0 && o.stop_signal->load(std::memory_order_acquire)) {
      QV_DEBUG(kWorkerTarget, "Stopping amidst compaction because of stop signal");
      return MergeEnd::Stopped;
    }
  }
}

// One source per run holding inputs: a table scanner per input of a run of one table, else a
// run scanner from the run's first input to its last. Result the sources and the number of
// tables they cover. Error: opening a source.
TreeResult<std::pair<std::vector<BoxedForwardStream>, size_t>> merge_sources(const CompactionOptions& o,
                                                                              const version::Version& version,
                                                                              const version::TableIdSet& ids) {
  std::vector<BoxedForwardStream> sources;
  size_t covered = 0;
  for (const version::Level& level : version.levels()) {
    for (const version::Run& run : level.runs()) {
      if (run.size() <= 1) {
        for (const table::Table& t : run.tables()) {
          if (!ids.contains(t.id())) continue;
          sources.emplace_back(QV_TRY(table::TableScanner::of(*o.fs, t)));
          ++covered;
        }
        continue;
      }
      std::optional<size_t> first, last;
      for (size_t i = 0; i < run.size(); ++i) {
        if (!ids.contains(run[i].id())) continue;
        if (!first) first = i;
        last = i;
      }
      if (!first) continue;
      sources.emplace_back(QV_TRY(read::RunScanner::create(*o.fs, run, first, last)));
      covered += *last - *first + 1;
    }
  }
  return std::make_pair(std::move(sources), covered);
}

TreeResult<void> merge_tables(const CompactionOptions& o, Held& held, const CompactionInput& input) {
  if (o.stop_signal->load(std::memory_order_acquire)) {
    QV_DEBUG(kWorkerTarget, "Stopping before compaction because of stop signal");
    return {};
  }
  if (any_hidden(input.table_ids, **held.state)) {
    warn_hidden(o);
    return {};
  }
  const Config& config = *o.config;
  const version::Version version = (*held.read)->newest().version;
  std::optional<std::vector<table::Table>> inputs = find_tables(version, input.table_ids);
  if (!inputs) {
    warn_missing(o);
    return {};
  }
  auto [sources, covered] = QV_TRY(merge_sources(o, version, input.table_ids));
  if (covered != input.table_ids.size()) {
    QV_WARN(kWorkerTarget, "Compaction task tried to compact tables that do not exist, declining to run it");
    return {};
  }

  // Both are used by the stream and outlive it.
  FragmentationDiff diff;
  TreeFilterBlobs filter_blobs(FilterBlobsSetup{o.fs, config.path(), o.tree_id, config.block_cache(),
                                                config.descriptor_table(), version.blob_files(), o.blob_file_ids,
                                                config.kv_separation_options});

  const bool last_level = size_t(input.dest_level) + 1 == size_t(config.level_count());
  MergeStream stream(merge::ForwardMerge(std::move(sources)), o.mvcc_gc_watermark);
  stream.set_evict_tombstones(last_level);
  if (const auto& factory = config.compaction_filter_factory()) {
    QV_TRACE(kWorkerTarget, "Installing custom compaction filter \"{}\"", factory->name());
    const CompactionFilterContext context{last_level};
    stream.set_filter(std::make_unique<CompactionFilterStep>(factory->make_filter(context), context, &filter_blobs));
  }

  table::MultiWriter writer =
      QV_TRY(compaction_writer_setup(*o.fs, config, o.table_ids, version, input, o.mvcc_gc_watermark));
  const uint64_t preparation_started = base::platform::monotonic_nanos();
  StandardCompaction standard(std::move(writer), *std::move(inputs));
  std::unique_ptr<CompactionFlavour> flavour;
  if (config.kv_separation_options) {
    stream.set_dropped_item_observer(&diff);
    std::vector<vlog::BlobFile> relocate =
        QV_TRY(pick_blob_files_to_relocate(input, version, *config.kv_separation_options));
    if (relocate.empty()) {
      QV_DEBUG(kWorkerTarget, "No blob relocation needed");
      flavour = std::make_unique<StandardCompaction>(std::move(standard));
    } else {
      std::vector<uint64_t> ids;
      for (const vlog::BlobFile& f : relocate) ids.push_back(f.id());
      QV_DEBUG(kWorkerTarget, "Relocate blob files: {}", list_debug(ids));
      flavour = QV_TRY(relocating_flavour(std::move(standard), std::move(relocate), o));
    }
  } else {
    flavour = std::make_unique<StandardCompaction>(std::move(standard));
  }
  QV_TRACE(kWorkerTarget, "Blob file GC preparation done in {}", since(preparation_started));

  held.read.reset();
  HiddenInputs hidden(o, input.table_ids, **held.state);
  held.state.reset();

  TreeResult<MergeEnd> merged = run_merge(std::move(stream), *flavour, o);
  if (!merged.ok()) {
    QV_ERROR(kWorkerTarget, "Compaction failed: {}", merged.error().debug());
    hidden.show();
    return std::move(merged).error();
  }
  if (*merged == MergeEnd::Stopped) {
    flavour.reset();
    hidden.show();
    return {};
  }

  // Declared after `hidden`, so released before it.
  StateGuard state = o.compaction_state->lock();
  QV_TRACE(kWorkerTarget, "Acquiring super version write lock");
  WriteGuard history = o.version_history->write();
  QV_TRACE(kWorkerTarget, "Acquired super version write lock");
  QV_TRACE(kWorkerTarget, "Blob fragmentation diff: {}", diff.map().debug_pretty());

  TreeResult<std::vector<vlog::BlobFile>> filter_files = std::move(filter_blobs).finish();
  if (!filter_files.ok()) {
    QV_ERROR(kWorkerTarget, "Compaction failed while finishing filter blob writer: {}", filter_files.error().debug());
    hidden.show(*state);
    return std::move(filter_files).error();
  }
  // Installing output whose inputs have left the tree (a clear) would bring back what was removed.
  if (!find_tables(history->newest().version, input.table_ids)) {
    warn_missing(o);
    hidden.show(*state);
    return {};
  }
  TreeResult<void> finished = flavour->finish(*history, o, input, diff.map(), *std::move(filter_files));
  flavour.reset();
  if (!finished.ok()) {
    QV_ERROR(kWorkerTarget, "Compaction failed: {}", finished.error().debug());
    hidden.show(*state);
    return finished;
  }
  hidden.show(*state);
  QV_TRY_VOID(maintain(o, *history));
  QV_TRACE(kWorkerTarget, "Compaction successful");
  return {};
}

}  // namespace

TreeResult<void> do_compaction(const CompactionOptions& o) {
  Held held;
  held.state.emplace(o.compaction_state->lock());
  held.read.emplace(o.version_history->read());
  const uint64_t started = base::platform::monotonic_nanos();
  QV_TRACE(kWorkerTarget, "Consulting compaction strategy {}", quoted_name(*o.strategy));
  const Choice choice = o.strategy->choose((*held.read)->newest().version, *o.config, **held.state);
  QV_DEBUG(kWorkerTarget, "Compaction choice: {} in {}", choice.debug(), since(started));

  return std::visit(base::Overloaded{
                        [&](const Choice::DoNothing&) -> TreeResult<void> {
                          QV_TRACE(kWorkerTarget, "Compactor chose to do nothing");
                          return {};
                        },
                        [&](const Choice::Move& m) { return move_tables(o, held, m.input); },
                        [&](const Choice::Merge& m) { return merge_tables(o, held, m.input); },
                        [&](const Choice::Drop& d) { return drop_tables(o, held, d.table_ids); },
                    },
                    choice.variant());
}

}  // namespace tavek::tree::compaction
