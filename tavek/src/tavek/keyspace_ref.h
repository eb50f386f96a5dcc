// KeyspaceRef: what the database's shared parts see of a keyspace: the journal manager, which
// asks how far a keyspace's tree has been flushed before it deletes a journal, and the
// background workers, which rotate, flush and compact the keyspace that a worker message or
// flush task names. The keyspace type (tavek/keyspace/keyspace.h) implements it; handles are
// shared, and a handle keeps its keyspace alive. Every call may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tavek/error.h"
#include "tavek/journal/journal.h"

namespace tavek {

class KeyspaceRef {
 public:
  virtual ~KeyspaceRef() = default;

  // The keyspace's name; valid while the keyspace lives.
  virtual std::string_view name() const = 0;
  // The highest sequence number among the tables of the keyspace's tree; nothing while the
  // tree has no table.
  virtual std::optional<uint64_t> highest_persisted_seqno() const = 0;
  // The highest sequence number in the tree's active and sealed memtables; nothing while they
  // hold no entry.
  virtual std::optional<uint64_t> highest_memtable_seqno() const = 0;

  // Offers the workers a rotation of the active memtable without waiting; dropped when the
  // worker channel is full or has no receiver, or while an earlier offer is still queued.
  virtual void request_rotation() = 0;
  // The rotation a worker runs for such an offer, under the journal lock `journal`, which is
  // released before this returns: seals the active memtable when it is still the one with id
  // `memtable_id` and holds entries. True when a memtable was sealed.
  virtual bool rotate_memtable(journal::Journal::Guard journal, uint64_t memtable_id) = 0;
  // Writes the tree's sealed memtables into tables, keeping what snapshots at
  // `gc_watermark` or above may read, under the tree's flush lock. Result the bytes moved out
  // of memory; nothing when no memtable was sealed. Error: the tree's, as Storage.
  virtual TavekResult<std::optional<uint64_t>> flush_sealed(uint64_t gc_watermark) = 0;
  // One step of the keyspace's compaction strategy on its tree at `gc_watermark`.
  // Error: the tree's, as Storage.
  virtual TavekResult<void> compact(uint64_t gc_watermark) = 0;
};

using KeyspaceHandle = std::shared_ptr<KeyspaceRef>;

}  // namespace tavek
