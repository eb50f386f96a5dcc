/*
 * Answers point reads from one captured state of the tree and keeps the history of such states. A
 * lookup walks from the newest source to the oldest and stops at the first entry it finds. A
 * change goes through copy, edit, persist, append and raising the visible seqno, in that order;
 * garbage collection later trims the front of the same deque along with its version files.
 * Snapshot lookup and trimming apply the same test, an entry seqno strictly below the given
 * number, so they agree on which entry a snapshot still needs.
 */
#include "tavek/tree/super_version.h"

#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/file.h"
#include "tavek/tree/table/filter.h"

namespace tavek::tree {

namespace {

constexpr const char* kSuperVersionTarget = "tavek_tree::version::super_version";
constexpr const char* kNoSuperVersion = "should always have a SuperVersion";
constexpr const char* kNotFound = "should always find a SuperVersion";

// A found entry decides the read: a tombstone reads as absent.
std::optional<InternalValue> unless_tombstone(std::optional<InternalValue> entry) {
  if (entry && entry->is_tombstone()) return std::nullopt;
  return entry;
}

}  // namespace

SealedMemtables SealedMemtables::add(Handle memtable) const {
  std::vector<Handle> list(memtables().begin(), memtables().end());
  list.push_back(std::move(memtable));
  return SealedMemtables(std::move(list));
}

// An id that is not in the list gives an equal list in a new allocation, so same() reports false
// although nothing was dropped.
SealedMemtables SealedMemtables::remove_flushed(uint64_t memtable_id) const {
  std::vector<Handle> list;
  list.reserve(size());
  for (const Handle& m : memtables())
    if (m->id() != memtable_id) list.push_back(m);
  return SealedMemtables(std::move(list));
}

TreeResult<std::optional<InternalValue>> SuperVersion::get_internal_entry(base::ByteView user_key,
                                                                          uint64_t seqno) const {
  // A tombstone ends the search here and in the steps below instead of counting as a miss; falling
  // through would bring back an older value of the key from a deeper source.
  if (auto e = active_memtable->get(user_key, seqno)) return unless_tombstone(std::move(e));
  const auto sealed = sealed_memtables.memtables();
  for (auto it = sealed.rbegin(); it != sealed.rend(); ++it)
    if (auto e = (*it)->get(user_key, seqno)) return unless_tombstone(std::move(e));

  // Computed once, after the memtables have missed, and reused for each table probed below.
  const uint64_t key_hash = table::filter_key_hash(user_key);
  for (const version::Level& level : version.levels()) {
    for (const version::Run& run : level.runs()) {
      const table::Table* t = run.get_for_key(user_key);
      if (!t) continue;
      // A failed table read ends the lookup with its error, since going on could return an older
      // value as if it were current.
      auto e = QV_TRY(t->get(user_key, seqno, key_hash));
      if (e) return unless_tombstone(std::move(e));
    }
  }
  return std::optional<InternalValue>();
}

SuperVersions::SuperVersions(version::Version version) {
  entries_.push_back(SuperVersion{std::make_shared<memtable::Memtable>(0), SealedMemtables(), std::move(version), 0});
}

SuperVersion SuperVersions::latest() const { return newest(); }

const SuperVersion& SuperVersions::newest() const {
  QV_CHECK(!entries_.empty(), kNoSuperVersion);
  return entries_.back();
}

SuperVersion SuperVersions::get_version_for_snapshot(uint64_t seqno) const {
  // No unsigned seqno is below 0, so the scan below could not match; the oldest entry answers
  // instead.
  if (seqno == 0) {
    QV_CHECK(!entries_.empty(), kNotFound);
    return entries_.front();
  }
  // Runs from the back, so the first hit is the newest. With entries at seqnos 0, 5 and 9, a read
  // at 9 gets the entry at 5, and a read at 10 the one at 9.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->seqno < seqno) return *it;
  QV_ERROR(kSuperVersionTarget, "Failed to find a SuperVersion for snapshot with seqno={}", seqno);
  QV_ERROR(kSuperVersionTarget, "SuperVersions:");
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    QV_ERROR(kSuperVersionTarget, "-> {}, seqno={}", it->version.id(), it->seqno);
  base::stop(kNotFound);
}

void SuperVersions::replace_latest(SuperVersion entry) {
  QV_CHECK(!entries_.empty(), kNoSuperVersion);
  entries_.back() = std::move(entry);
}

TreeResult<void> SuperVersions::upgrade_version(base::fs::FileSystem& fs, const base::fs::Path& folder, Edit edit,
                                                SequenceNumberCounter seqno, SequenceNumberCounter visible_seqno) {
  return upgrade(fs, folder, edit, seqno.next(), visible_seqno);
}

TreeResult<void> SuperVersions::upgrade_version_at(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                                   Edit edit, uint64_t seqno, SequenceNumberCounter visible_seqno) {
  return upgrade(fs, folder, edit, seqno, visible_seqno);
}

TreeResult<void> SuperVersions::upgrade(base::fs::FileSystem& fs, const base::fs::Path& folder, Edit edit,
                                        uint64_t seqno, SequenceNumberCounter& visible_seqno) {
  // The work is done on a copy, so a failing edit or persist returns before entries_ is touched.
  SuperVersion next = latest();
  QV_TRY_VOID(edit(next));
  // Set after the edit, so a seqno written by the edit does not last.
  next.seqno = seqno;
  QV_TRACE(kSuperVersionTarget, "Next version seqno={}", seqno);
  // On disk, and named by "current", before any reader can take it.
  QV_TRY_VOID(next.version.persist(fs, folder));
  entries_.push_back(std::move(next));
  // Only now may a snapshot ask for the new entry.
  visible_seqno.fetch_max(seqno + 1);
  return {};
}

TreeResult<void> SuperVersions::maintenance(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                            uint64_t gc_watermark) {
  if (gc_watermark == 0 || entries_.size() < 2) return {};
  QV_TRACE(kSuperVersionTarget, "Running manifest GC with watermark={}", gc_watermark);
  size_t keep_from = 0;  // the newest entry below the watermark, counted from the front
  // keep_from stays 0 when no entry is below the watermark, and nothing is dropped. With entries
  // at 0, 5 and 9, watermark 10 gives keep_from 2 and drops two entries; watermark 9 gives 1 and
  // drops one.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].seqno < gc_watermark) {
      keep_from = i;
      break;
    }
  }
  for (size_t removed = 0; removed < keep_from; ++removed) {
    const SuperVersion& oldest = entries_.front();
    QV_TRACE(kSuperVersionTarget, "Removing version #{} (seqno={})", oldest.version.id(), oldest.seqno);
    const base::fs::Path path = folder / version::version_file_name(oldest.version.id());
    // The file goes before its entry: if the removal fails, the entry is still at the front and a
    // later call tries the same file again.
    if (QV_TRY(fs.try_exists(path))) QV_TRY_VOID(remove_with_retry(fs, path));
    entries_.pop_front();
  }
  QV_TRACE(kSuperVersionTarget, "Manifest GC done, version length now {}", entries_.size());
  return {};
}

}  // namespace tavek::tree
