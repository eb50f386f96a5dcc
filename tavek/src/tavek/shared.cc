/*
 * Sets up and tears down the state that an open database shares with its keyspaces and workers,
 * and lowers the write-buffer count. The public constructor delegates to the private one so that
 * both ends of one flush channel can be moved into separate members. Teardown differs in a forked
 * child, which gives up the journal handle without running its destructor.
 */
#include "tavek/shared.h"

#include "base/platform.h"

namespace tavek {

uint64_t WriteBufferSize::free(uint64_t n) {
  uint64_t cur = bytes_->load(std::memory_order_acquire);
  uint64_t next;
  do {
    // With 100 counted, freeing 150 gives 0 instead of wrapping. A failed exchange reloads cur, so
    // next is recomputed.
    next = cur > n ? cur - n : 0;
  } while (!bytes_->compare_exchange_weak(cur, next, std::memory_order_acq_rel));
  return next;
}

namespace {
std::pair<FlushTaskSender, FlushTaskReceiver> flush_channel() {
  return bounded_channel<FlushTask>(kWorkerChannelCapacity);
}
}  // namespace

DatabaseShared::DatabaseShared(DatabaseConfig config, SharedKeyspaceMap keyspaces, tree::SequenceNumberCounter seqno,
                               tree::SequenceNumberCounter visible_seqno, std::shared_ptr<journal::Journal> journal,
                               base::fs::FileSystem& fs)
    : DatabaseShared(std::move(config), std::move(keyspaces), std::move(seqno), std::move(visible_seqno),
                     std::move(journal), fs, flush_channel()) {}

DatabaseShared::DatabaseShared(DatabaseConfig config, SharedKeyspaceMap keyspaces, tree::SequenceNumberCounter seqno,
                               tree::SequenceNumberCounter visible_seqno, std::shared_ptr<journal::Journal> journal,
                               base::fs::FileSystem& fs, std::pair<FlushTaskSender, FlushTaskReceiver> flush)
    : config(std::move(config)),
      keyspaces(std::move(keyspaces)),
      flush_task_sender(std::move(flush.first)),
      flush_task_receiver(std::move(flush.second)),
      seqno(std::move(seqno)),
      snapshot_tracker(SnapshotTracker::create(std::move(visible_seqno))),
      journal(std::move(journal)),
      journal_manager(std::make_shared<tree::PoisonRwLock<journal::JournalManager>>(fs)),
      fork_generation(base::platform::fork_generation()) {}

DatabaseShared::~DatabaseShared() {
  // The heap-allocated handle is never deleted, so the reset below finds an empty pointer.
  if (fork_generation != base::platform::fork_generation()) {
    // Flushing the buffered bytes would interleave them into the parent's journal.
    new std::shared_ptr<journal::Journal>(std::move(journal));
  }
  // Implicit destruction would release the manager first, as it is declared later.
  journal.reset();
  journal_manager.reset();
}

}  // namespace tavek
