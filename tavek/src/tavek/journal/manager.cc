/*
 * Queues sealed journals oldest first and deletes their files once their watermarks have been
 * flushed past. rotate_journal feeds the queue through enqueue, maintenance drains it from the
 * front, and both keep the byte total in step. keyspaces_to_rotate applies the same flush test to
 * the front entry to tell which keyspaces still hold it back.
 */
#include "tavek/journal/manager.h"

#include <algorithm>

#include "base/log.h"

namespace tavek::journal {

namespace {

constexpr const char* kManagerTarget = "tavek::journal::manager";

// Whether `w`'s keyspace has written every write up to the noted sequence number to tables.
bool flushed_past(const JournalWatermark& w) {
  const auto persisted = w.keyspace->highest_persisted_seqno();
  // Equality is enough: with 7 noted, a persisted 7 passes. A keyspace without a persisted number
  // counts as not flushed.
  return persisted && *persisted >= w.seqno;
}

}  // namespace

JournalManager::~JournalManager() { QV_TRACE(kManagerTarget, "Dropping journal manager"); }

void JournalManager::enqueue(SealedJournal journal) {
  const uint64_t size = journal.size_in_bytes;
  sealed_.push_back(std::move(journal));
  disk_space_in_bytes_ = disk_space_in_bytes_ > UINT64_MAX - size ? UINT64_MAX : disk_space_in_bytes_ + size;
}

TavekResult<void> JournalManager::rotate_journal(JournalWriter& writer, std::vector<JournalWatermark> watermarks) {
  const uint64_t size = QV_TRY(writer.file_len());
  auto [sealed, next] = QV_TRY(writer.rotate());
  enqueue(SealedJournal{std::move(sealed), std::move(watermarks), size});
  return {};
}

TavekResult<void> JournalManager::maintenance() {
  QV_DEBUG(kManagerTarget, "Running journal maintenance");
  while (!sealed_.empty()) {
    const SealedJournal& oldest = sealed_.front();
    for (const auto& w : oldest.watermarks) {
      if (flushed_past(w)) continue;
      // A keyspace with no table yet stops quietly; one behind its noted number says so.
      if (w.keyspace->highest_persisted_seqno())
        QV_TRACE(kManagerTarget, "Keyspace {} not flushed enough to evict journal", w.keyspace->name());
      // With one keyspace noted at 10 and then at 20 in two journals, a persisted 15 removes the
      // first and stops here at the second.
      return {};
    }
    QV_TRACE(kManagerTarget, "Removing fully flushed journal at {}", oldest.path.string());
    // The file goes before its entry, so after a failed deletion the next run tries the same
    // journal again.
    if (auto r = fs_->remove_file(oldest.path); !r.ok()) {
      QV_ERROR(kManagerTarget, "Failed to clean up stale journal file at {}: {}", oldest.path.string(),
               r.error().to_string());
      return TavekError(r.error());
    }
    // The total may have saturated in enqueue, so the subtraction is capped to keep it from
    // wrapping below zero.
    disk_space_in_bytes_ -= std::min(disk_space_in_bytes_, oldest.size_in_bytes);
    // This destroys what `oldest` refers to, so it must follow the last use of it.
    sealed_.pop_front();
  }
  return {};
}

std::vector<KeyspaceHandle> JournalManager::keyspaces_to_rotate() const {
  std::vector<KeyspaceHandle> out;
  if (sealed_.empty()) return out;
  for (const auto& w : sealed_.front().watermarks)
    if (!flushed_past(w)) out.push_back(w.keyspace);
  return out;
}

void JournalManager::clear() {
  sealed_.clear();
  disk_space_in_bytes_ = 0;
}

}  // namespace tavek::journal
