// Tree::flush and the two steps it is made of: writing the merged sealed memtables into
// level-0 tables, and registering those tables.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs/io_error.h"
#include "base/log.h"
#include "base/platform.h"
#include "tavek/tree/table/multi_writer.h"
#include "tavek/tree/tree.h"
#include "tavek/tree/version/version_file.h"

namespace tavek::tree {

namespace {

// Turns the sealed memtables of a tree into a new level-0 run. capture_sealed pins the newest
// SuperVersion and merges its sealed memtables into one stream, flush_to_tables drains that stream
// into table files, and register_tables publishes the tables and drops the memtables in one
// version edit. Neither the compaction state lock nor the version history lock is taken while the
// tables are written, so registration first checks that the captured memtables are still there.
constexpr const char* kTreeFlushTarget = "tavek_tree::tree";
// Flushed tables are cut at this size; compactions choose their own.
constexpr uint64_t kFlushTargetSize = 64ull << 20;

}  // namespace

// Gives nothing when no memtable is sealed. The FlushLock is not read: asking for it makes the
// caller have one.
std::optional<Tree::SealedCapture> Tree::capture_sealed(const FlushLock& /*lock*/, uint64_t gc_watermark) const {
  auto history = get_version_history_lock();
  SuperVersion held = history->latest();
  const auto sealed = held.sealed_memtables.memtables();
  if (sealed.empty()) return std::nullopt;
  std::vector<uint64_t> ids;
  uint64_t size = 0;
  std::vector<merge::MemtableSource> sources;
  sources.reserve(sealed.size());
  for (const auto& m : sealed) {
    ids.push_back(m->id());
    size += m->size();
    memtable::MemtableRange range = m->iter();
    // The captured SuperVersion holds the memtables until the flush ends, and the writers
    // copy what they keep: the items need not count references of their own.
    range.borrow_items();
    sources.push_back(infallible(std::move(range)));
  }
  QV_DEBUG("tavek_tree::abstract_tree", "Flushing sealed memtables [{}] to table(s)", fmt::join(ids, ", "));
  merge::GcStream<merge::MemtableSource> stream(merge::MemtableMerge(std::move(sources)), gc_watermark);
  // The SuperVersion travels with the stream, because the ranges in it borrow bytes from these
  // memtables.
  return SealedCapture{std::move(held), std::move(ids), size, std::move(stream)};
}

// The result is the summed size of the captured memtables, or nothing if none were sealed. If a
// step fails before the version edit, the memtables stay sealed and can be flushed again.
// register_tables also succeeds when it declines, so a size does not prove that a new run exists.
TreeResult<std::optional<uint64_t>> Tree::flush(const FlushLock& lock, uint64_t gc_watermark) const {
  std::optional<SealedCapture> captured = capture_sealed(lock, gc_watermark);
  if (!captured) return std::optional<uint64_t>();
  // The captured SuperVersion stays held until the end: the stream reads its memtables.
  std::vector<table::Table> tables = QV_TRY(flush_to_tables(std::move(captured->stream)));
  QV_TRY_VOID(register_tables(std::move(tables), std::nullopt, nullptr, captured->memtable_ids, gc_watermark));
  return std::optional<uint64_t>(captured->size);
}

TreeResult<std::vector<table::Table>> Tree::flush_to_tables(merge::GcStream<merge::MemtableSource> stream) const {
  const uint64_t started = base::platform::monotonic_nanos();
  const Config& config = *inner_->config;
  const base::fs::Path folder = config.path() / version::kTablesFolder;
  const table::TableWriteOptions options = config.table_options(0);
  QV_DEBUG(kTreeFlushTarget,
           "Flushing memtable(s) to {}, data_block_restart_interval={}, index_block_restart_interval={}, "
           "data_block_size={}, data_block_compression={}, index_block_compression={}",
           base::fs::quoted(folder.string()), options.data_restart_interval, options.index_restart_interval,
           options.data_block_size, debug_name(options.data_compression), debug_name(options.index_compression));

  std::vector<table::FinishedTable> finished;
  {
    // Ids are drawn from the tree's shared counter. The target size, 64 << 20, is 67108864 bytes.
    table::MultiWriter writer = QV_TRY(table::MultiWriter::create(inner_->fs, folder, inner_->table_id_counter,
                                                                  kFlushTargetSize, 0, options));
    for (;;) {
      std::optional<InternalValue> item = QV_TRY(stream.next());
      if (!item) break;
      QV_TRY_VOID(writer.write(std::move(*item)));
    }
    finished = QV_TRY(std::move(writer).finish());
  }
  QV_DEBUG(kTreeFlushTarget, "Flushed memtable(s) in {}",
           base::log::duration_debug(std::chrono::nanoseconds(base::platform::monotonic_nanos() - started)));
  return table::open_finished_tables(inner_->fs, folder, finished, config.table_open_options(0, inner_->id));
}

TreeResult<void> Tree::register_tables(std::vector<table::Table> tables,
                                       std::optional<std::span<const vlog::BlobFile>> blob_files,
                                       const vlog::FragmentationMap* diff, std::span<const uint64_t> memtable_ids,
                                       uint64_t gc_watermark) const {
  QV_TRACE(kTreeFlushTarget, "Registering {} tables, {} blob files", tables.size(),
           blob_files ? blob_files->size() : 0);
  TreeInner& inner = *inner_;
  const Config& config = *inner.config;
  // Both locks are held to the end, so the check below and the edit see the same history. Code
  // that needs both must take them in this order, or the two could deadlock.
  auto compaction_state = inner.compaction_state->lock();
  auto history = inner.version_history->write();

  const SealedMemtables& sealed = history->newest().sealed_memtables;
  const auto present = [&](uint64_t id) {
    return std::any_of(sealed.memtables().begin(), sealed.memtables().end(),
                       [id](const auto& m) { return m->id() == id; });
  };
  // One missing id rejects the whole batch: with ids 3 and 4 captured and only 4 still sealed,
  // nothing is registered, since the tables mix data of both and would bring back that of 3. An
  // empty id list passes, and the tables are then added without releasing a memtable.
  if (!std::all_of(memtable_ids.begin(), memtable_ids.end(), present)) {
    QV_DEBUG(kTreeFlushTarget,
             "Not registering tables because flush task processed some sealed memtables which do not exist "
             "(anymore)");
    return {};
  }

  // Adding the run and removing the memtables belong to one edit, so no version shows the data
  // twice or not at all. The edit moves `tables` away and may therefore be applied only once.
  auto edit = [&](SuperVersion& next) -> TreeResult<void> {
    next.version = next.version.with_new_l0_run(std::move(tables), blob_files, diff);
    for (uint64_t id : memtable_ids) {
      QV_TRACE(kTreeFlushTarget, "releasing sealed memtable #{}", id);
      next.sealed_memtables = next.sealed_memtables.remove_flushed(id);
    }
    return {};
  };
  QV_TRY_VOID(history->upgrade_version(inner.fs, config.path(), edit, config.seqno(), config.visible_seqno()));
  // The new version is already in place here, so a failed cleanup is logged and not returned: an
  // error would report the flush itself as failed.
  if (TreeResult<void> gc = history->maintenance(inner.fs, config.path(), gc_watermark); !gc.ok())
    QV_WARN(kTreeFlushTarget, "Version GC failed: {}", gc.error().debug());
  return {};
}

}  // namespace tavek::tree
