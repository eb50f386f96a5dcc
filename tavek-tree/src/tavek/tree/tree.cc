/*
 * Carries out the tree handle's memtable writes, snapshot reads, rotation, clearing, compaction
 * starts and seqno queries. All of it works on one shared TreeInner, whose version_history is the
 * meeting point: inserts hold its read lock while they write into the newest entry's active
 * memtable, and replacing that entry takes the write lock. Point and range reads copy a
 * SuperVersion under the lock and then search the copy. Rotation moves the active memtable to the
 * sealed list, where it stays readable until a flush has registered its tables.
 */
#include "tavek/tree/tree.h"

#include <algorithm>

#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/compaction/major.h"
#include "tavek/tree/compaction/worker.h"

namespace tavek::tree {

namespace {

constexpr const char* kTreeTarget = "tavek_tree::tree";

// An absent side never wins: (nothing, 7) gives 7, (3, 7) gives 7, and two absent sides give
// nothing, so a caller can fold over a list starting from an empty optional.
std::optional<uint64_t> max_of(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

}  // namespace

version::TreeType requested_tree_type(const Config& config) {
  return config.kv_separation_options ? version::TreeType::Blob : version::TreeType::Standard;
}

// Memtable ids start at 1 because id 0 belongs to the memtable the history starts with. The caller
// picks `table_id_start`, since a new table id must not collide with a table file already in the
// folder.
TreeInner::TreeInner(base::fs::FileSystem& fs, uint64_t id, Config config, version::Version version,
                     uint64_t table_id_start)
    : fs(fs),
      id(id),
      memtable_id_counter(1),
      table_id_counter(table_id_start),
      blob_file_id_counter(0),
      config(std::make_shared<const Config>(std::move(config))),
      stop_signal(std::make_shared<std::atomic<bool>>(false)),
      compaction_state(std::make_shared<PoisonMutex<compaction::CompactionState>>()),
      version_history(std::make_shared<PoisonRwLock<SuperVersions>>(std::move(version))) {}

// The flag is a shared object, so a compaction holding its own copy of the pointer can still read
// it after this TreeInner is gone.
TreeInner::~TreeInner() {
  QV_DEBUG("tavek_tree::tree::inner", "Dropping TreeInner");
  QV_TRACE("tavek_tree::tree::inner", "Sending stop signal to compactors");
  stop_signal->store(true, std::memory_order_release);
}

std::pair<uint64_t, uint64_t> Tree::insert(base::ByteView user_key, base::ByteView value, uint64_t seqno) const {
  return append_entry(InternalValue::from_components(user_key, value, seqno, ValueType::Value));
}

// A removal is itself an entry with an empty value; it hides older versions by its seqno and
// erases nothing in place.
std::pair<uint64_t, uint64_t> Tree::remove(base::ByteView user_key, uint64_t seqno) const {
  return append_entry(InternalValue(InternalKey(Slice(user_key), seqno, ValueType::Tombstone), base::ByteView()));
}

std::pair<uint64_t, uint64_t> Tree::remove_weak(base::ByteView user_key, uint64_t seqno) const {
  return append_entry(InternalValue(InternalKey(Slice(user_key), seqno, ValueType::WeakTombstone), base::ByteView()));
}

std::pair<uint64_t, uint64_t> Tree::append_entry(InternalValue entry) const {
  // Held across the insert, so that no rotation seals the memtable while it is written.
  auto history = inner_->version_history->read();
  return history->newest().active_memtable->insert(std::move(entry));
}

// One hold of the read lock covers the whole batch, so a rotation cannot split it across two
// memtables.
void Tree::append_entries(std::span<InternalValue> entries, bool sole_writer) const {
  auto history = inner_->version_history->read();
  history->newest().active_memtable->insert_all(entries, sole_writer);
}

SuperVersion Tree::get_version_for_snapshot(uint64_t seqno) const {
  return inner_->version_history->read()->get_version_for_snapshot(seqno);
}

TreeResult<std::optional<InternalValue>> Tree::get_internal_entry(base::ByteView user_key, uint64_t seqno) const {
  // The lock is released before any data is read.
  const SuperVersion sv = get_version_for_snapshot(seqno);
  // The copy shares ownership of its memtables, so they stay alive here even if a rotation or
  // flush replaces the newest SuperVersion meanwhile.
  return sv.get_internal_entry(user_key, seqno);
}

TreeResult<std::optional<Slice>> Tree::get(base::ByteView user_key, uint64_t seqno) const {
  auto entry = QV_TRY(get_internal_entry(user_key, seqno));
  // Absence is an empty optional, which keeps a missing or deleted key distinct from a key stored
  // with an empty value.
  if (!entry) return std::optional<Slice>();
  return std::optional<Slice>(std::move(entry->value));
}

TreeIter Tree::create_range(const read::KeyBounds& range) const {
  return TreeIter::create_range(get_version_for_snapshot(UINT64_MAX), range);
}

// Taking the write lock waits for inserts in progress, so the memtable is complete and gets no
// further entries through append_entry once it is sealed.
std::shared_ptr<const memtable::Memtable> Tree::rotate_memtable() const {
  auto history = inner_->version_history->write();
  const SuperVersion& newest = history->newest();
  if (newest.active_memtable->is_empty()) return nullptr;
  std::shared_ptr<const memtable::Memtable> sealed = newest.active_memtable;
  // The version and seqno carry over unchanged, as rotation alters what is in memory and nothing
  // persisted. `next` is built in full before replace_latest, because `newest` refers to the entry
  // being replaced.
  SuperVersion next{std::make_shared<memtable::Memtable>(inner_->memtable_id_counter.next()),
                    newest.sealed_memtables.add(sealed), newest.version, newest.seqno};
  history->replace_latest(std::move(next));
  QV_TRACE(kTreeTarget, "rotate: added memtable id={} to sealed memtables", sealed->id());
  return sealed;
}

void Tree::clear_active_memtable() const {
  auto history = inner_->version_history->write();
  const SuperVersion& newest = history->newest();
  if (newest.active_memtable->is_empty()) return;
  // The persisted version is kept, so reads afterwards see what the tables hold.
  SuperVersion next{std::make_shared<memtable::Memtable>(inner_->memtable_id_counter.next()), SealedMemtables(),
                    newest.version, newest.seqno};
  history->replace_latest(std::move(next));
  QV_TRACE(kTreeTarget, "cleared active memtable");
}

TreeResult<void> Tree::clear() const {
  TreeInner& inner = *inner_;
  auto history = get_version_history_lock();
  auto edit = [&](SuperVersion& next) -> TreeResult<void> {
    next.active_memtable = std::make_shared<memtable::Memtable>(inner.memtable_id_counter.next());
    next.sealed_memtables = SealedMemtables();
    // Version files are named by id, so the empty version takes the next one: clearing version 7
    // publishes version 8. The tree type comes from the configuration again, as a fresh Version
    // carries none over.
    next.version = version::Version(next.version.id() + 1, requested_tree_type(*inner.config));
    return {};
  };
  return history->upgrade_version(inner.fs, inner.config->path(), edit, inner.config->seqno(),
                                  inner.config->visible_seqno());
}

TreeResult<void> Tree::compact(std::shared_ptr<const compaction::CompactionStrategy> strategy,
                               uint64_t gc_watermark) const {
  auto lock = inner_->major_compaction_lock.read();
  return inner_compact(std::move(strategy), gc_watermark);
}

TreeResult<void> Tree::major_compact(uint64_t target_size, uint64_t gc_watermark) const {
  auto strategy = std::make_shared<const compaction::MajorCompaction>(target_size);
  // Held until inner_compact returns. Calling compact here instead would request the same lock a
  // second time on this thread.
  auto lock = inner_->major_compaction_lock.write();
  QV_INFO(kTreeTarget, "Starting major compaction");
  return inner_compact(std::move(strategy), gc_watermark);
}

TreeResult<void> Tree::inner_compact(std::shared_ptr<const compaction::CompactionStrategy> strategy,
                                     uint64_t gc_watermark) const {
  // The options share ownership of the config, history, compaction state and stop flag, but `fs`
  // is a plain pointer and must outlive the step. Ids for new files come from the tree's own
  // counters, so they do not clash with those a flush draws.
  TreeInner& inner = *inner_;
  compaction::CompactionOptions options;
  options.fs = &inner.fs;
  options.seqno = inner.config->seqno();
  options.visible_seqno = inner.config->visible_seqno();
  options.table_ids = inner.table_id_counter;
  options.blob_file_ids = inner.blob_file_id_counter;
  options.config = inner.config;
  options.version_history = inner.version_history;
  options.compaction_state = inner.compaction_state;
  options.strategy = std::move(strategy);
  options.stop_signal = inner.stop_signal;
  options.tree_id = inner.id;
  options.mvcc_gc_watermark = gc_watermark;
  QV_TRY_VOID(compaction::do_compaction(options));
  QV_DEBUG(kTreeTarget, "Compaction run over");
  return {};
}

// The returned pointer keeps the memtable alive after the lock is released, but a rotation may
// seal it at any time, so writes belong in append_entry.
std::shared_ptr<memtable::Memtable> Tree::active_memtable() const {
  return inner_->version_history->read()->newest().active_memtable;
}

version::Version Tree::current_version() const {
  auto history = inner_->version_history->read_unless_poisoned();
  if (!history) base::stop("poisoned");
  return (*history)->newest().version;
}

size_t Tree::sealed_memtable_count() const {
  return inner_->version_history->read()->newest().sealed_memtables.size();
}

size_t Tree::l0_run_count() const { return current_version().level(0).run_count(); }

// With 3 runs and 2 sealed memtables, a flush registering one run for both is seen as (3, 2) or
// (4, 0), never as a mix such as (4, 2).
std::pair<size_t, size_t> Tree::l0_runs_and_sealed_memtables() const {
  auto history = inner_->version_history->read();
  const SuperVersion& newest = history->newest();
  return {newest.version.level(0).run_count(), newest.sealed_memtables.size()};
}

std::optional<uint64_t> Tree::get_highest_memtable_seqno() const {
  // Works on a copy, so the scan does not hold up rotations; an insert running at the same time
  // may or may not be counted.
  const SuperVersion sv = inner_->version_history->read()->latest();
  std::optional<uint64_t> highest = sv.active_memtable->get_highest_seqno();
  for (const auto& m : sv.sealed_memtables.memtables()) highest = max_of(highest, m->get_highest_seqno());
  return highest;
}

std::optional<uint64_t> Tree::get_highest_persisted_seqno() const {
  const version::Version v = current_version();
  std::optional<uint64_t> highest;
  // Looks at every table of every level. A table's stored seqnos are relative to its global seqno:
  // a highest of 5 with a global seqno of 100 counts as 105.
  for (const version::Level& level : v.levels())
    for (const version::Run& run : level.runs())
      for (const table::Table& t : run.tables()) highest = max_of(highest, t.meta().seqno_max + t.global_seqno());
  return highest;
}

std::optional<uint64_t> Tree::get_highest_seqno() const {
  return max_of(get_highest_memtable_seqno(), get_highest_persisted_seqno());
}

// While the guard is held, inserts, snapshot copies and current_version wait, so the holder must
// not call them on the same thread.
Tree::VersionHistoryLock Tree::get_version_history_lock() const { return inner_->version_history->write(); }

Tree::FlushLock Tree::get_flush_lock() const { return inner_->flush_lock.lock(); }

std::optional<Tree::FlushLock> Tree::try_get_flush_lock() const { return inner_->flush_lock.try_lock(); }

}  // namespace tavek::tree
