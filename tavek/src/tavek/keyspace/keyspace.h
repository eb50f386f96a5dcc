// Keyspace: a named, separately configured key-value space of an open database: one tree in
// the folder "keyspaces/{id}", written through the database's journal and flushed, compacted
// and rotated by its workers. Keyspace 0 is the meta keyspace (tavek/keyspace/meta_keyspace.h),
// which records every other keyspace's name and options.
//
// Shared through std::shared_ptr by the database's keyspace map, its users, and the worker
// messages and flush tasks that name it; released with the last holder (TRACE "Dropping
// KeyspaceInner: {name}", target "tavek::keyspace"), which deletes no file. A keyspace holds
// the database's shared parts and its lock, never the database itself, so it may outlive the
// database's teardown: it can then still be read and written, but nothing flushes, compacts or
// rotates it any more.
//
// Thread-safe: any number of threads read and write one keyspace at once; its id, name and
// options never change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/fs/file_system.h"
#include "tavek/error.h"
#include "tavek/keyspace/options.h"
#include "tavek/keyspace_ref.h"
#include "tavek/locked_file.h"
#include "tavek/poison_flag.h"
#include "tavek/shared.h"
#include "tavek/tree/any_tree.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/value.h"
#include "tavek/worker_message.h"

namespace tavek {

// What a keyspace holds of its database: handles on the shared parts, none of which keeps the
// database itself from being torn down.
struct DatabaseParts {
  // Every file operation goes through it. REQUIRES: outlives the database and its keyspaces.
  base::fs::FileSystem* fs;
  std::shared_ptr<DatabaseShared> shared;
  PoisonFlag poison_flag;
  WorkerSender worker_sender;  // a keyspace takes a copy: one more sender
  std::shared_ptr<LockedFile> lock_file;
  AliveWorkers alive;
  // base::platform::fork_generation() when the database was opened: a forked child's copy of
  // the database writes nothing.
  uint64_t fork_generation;
};

// A keyspace name has 1 to 255 bytes; nothing else about it is checked.
inline constexpr size_t kMaxKeyspaceNameLength = 255;
inline bool is_valid_keyspace_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxKeyspaceNameLength;
}

class Keyspace final : public KeyspaceRef, public std::enable_shared_from_this<Keyspace> {
 public:
  // Table size of a major compaction (decimal, not 64 MiB).
  static constexpr uint64_t kMajorCompactionTargetSize = 64'000'000;
  // The write stall: level-0 runs from which a writer busy-waits, and from which it sleeps.
  static constexpr size_t kStallL0Runs = 20;
  static constexpr size_t kHaltL0Runs = 30;
  static constexpr uint64_t kSpinsPerRun = 10'000;
  // Sealed memtables from which a writer sleeps until the workers have flushed some.
  static constexpr size_t kHaltSealedMemtables = 4;

  // A new keyspace with id `id`: DEBUG "Creating keyspace {name}->{id}"; its folder
  // "keyspaces/{id}" of the database folder created with every missing parent (each new name
  // made durable), then its tree opened there (created: a blob tree when the options carry
  // key-value separation) with the database's counters, block cache and table of open files
  // and the options applied. Writes nothing into the meta keyspace (the caller does).
  // Errors: Io when the folder cannot be made; Storage with the tree's error.
  // Stops: "assertion failed: is_valid_keyspace_name(name)".
  static TavekResult<std::shared_ptr<Keyspace>> create_new(uint64_t id, const DatabaseParts& db, std::string name,
                                                           KeyspaceCreateOptions options);
  // The folder of keyspace `id`: "keyspaces/{id}" in the database folder.
  static base::fs::Path folder(const DatabaseConfig& config, uint64_t id);
  // The configuration of keyspace `id`'s tree: its folder, the database's two counters, table
  // of open files (when configured) and block cache, then `options` applied.
  static tree::Config tree_config(const DatabaseShared& shared, uint64_t id, const KeyspaceCreateOptions& options);

  // The keyspace around a tree that recovery has opened with options it decoded. Makes no
  // folder, logs nothing.
  static std::shared_ptr<Keyspace> from_parts(uint64_t id, const DatabaseParts& db, tree::AnyTree tree,
                                              std::string name, KeyspaceCreateOptions options);

  ~Keyspace() override;
  Keyspace(const Keyspace&) = delete;
  Keyspace& operator=(const Keyspace&) = delete;

  // Writes `value` under `key`: one journal batch and one memtable entry at a new sequence
  // number, visible to new snapshots when this returns. Runs under the journal lock from the
  // poison check to the visibility update; afterwards adds the entry's size to the database's
  // write-buffer size, asks for a rotation when the active memtable has grown past
  // `max_memtable_size`, and waits in the write stall. The journal's buffer is handed to the
  // operating system (not synced) unless `manual_journal_persist` is set.
  // Errors, none of which writes anything unless said:
  //   Io (kind InvalidInput) "key may not be empty", "keys can be 65535 bytes in length",
  //     "values can be 2^32 bytes in length", before a sequence number is drawn;
  //   Poisoned when the database is poisoned, its journal lock is poisoned, or this is a
  //     forked child of the process that opened the database;
  //   WorkersNotStarted while the database's open is not finished (Database::start_workers
  //     has not run, or failed), before a sequence number is drawn; the database stays healthy;
  //   the journal append's error (the database poisoned; the sequence number consumed);
  //   Io when handing the journal's buffer over fails, after the ERROR "persist failed, which
  //     is a FATAL, and possibly hardware-related, failure: {io error:?}" (target
  //     "tavek::keyspace"); the database is poisoned and the write is neither in the memtable
  //     nor visible.
  TavekResult<void> insert(base::ByteView key, base::ByteView value);
  // The same with a tombstone: `key` reads as absent afterwards.
  TavekResult<void> remove(base::ByteView key);

  // The value of `key` at the newest data, a write whose visibility update is still pending
  // included; nothing for a missing or removed key. A separated value is read from its blob
  // file. Error: the tree's, as Storage.
  TavekResult<std::optional<tree::Slice>> get(base::ByteView key) const;

  // Merges every table of the tree into its last level, in tables of 64,000,000 bytes, at the
  // snapshot tracker's garbage-collection watermark; waits for running compactions of the tree.
  // Error: the tree's, as Storage.
  TavekResult<void> major_compact();

  // After a write that left the active memtable at `memtable_size` bytes: asks for a rotation
  // when that is more than `max_memtable_size`, then runs the write stall.
  void check_write_pressure(uint64_t memtable_size);
  // Slows the writing thread down while background work falls behind: with 20 to 29 level-0
  // runs R it spins (R - 20) x 10,000 times; with 30 or more it sleeps 10 ms at a time until
  // there are fewer; with 4 or more sealed memtables it logs DEBUG "Halting writes because we
  // have 4+ sealed memtables in {name} queued up" and sleeps 100 ms at a time (at least once)
  // until 3 or fewer are left. The sleeps end early once waiting cannot help: the database
  // poisoned, or no worker left to flush and compact.
  void write_stall();

  // The reaction to a failed persist of this keyspace's journal writes: when `persisted` is
  // an error, logs the ERROR line of `insert` and poisons the database. Returns `persisted`.
  TavekResult<void> poison_on_persist_error(TavekResult<void> persisted);

  // Drops the tree's superseded versions that no snapshot at `gc_watermark` or above can
  // read, under the tree's version history lock. Error: the tree's, as Storage.
  TavekResult<void> version_gc(uint64_t gc_watermark);

  uint64_t id() const { return id_; }
  const KeyspaceCreateOptions& options() const { return options_; }
  const tree::AnyTree& tree() const { return tree_; }

  // KeyspaceRef.
  std::string_view name() const override { return name_; }
  std::optional<uint64_t> highest_persisted_seqno() const override;
  std::optional<uint64_t> highest_memtable_seqno() const override;
  // At most one offer is queued at a time: another is made only once a worker has taken it
  // up, or it could not be queued.
  void request_rotation() override;
  // DEBUG "Rotating keyspace {name}"; DEBUG "Got no sealed memtable, someone beat us to it"
  // when the active memtable is empty.
  bool rotate_memtable(journal::Journal::Guard journal, uint64_t memtable_id) override;
  TavekResult<std::optional<uint64_t>> flush_sealed(uint64_t gc_watermark) override;
  TavekResult<void> compact(uint64_t gc_watermark) override;

 private:
  Keyspace(uint64_t id, const DatabaseParts& db, tree::AnyTree tree, std::string name,
           KeyspaceCreateOptions options);

  TavekResult<void> write(base::ByteView key, base::ByteView value, tree::ValueType type);
  // Whether a stalled writer should stop waiting: no background work can come.
  bool stall_is_hopeless() const;

  // Released in reverse order: the tree first, the lock last.
  base::fs::FileSystem* const fs_;
  const std::shared_ptr<LockedFile> lock_file_;
  const std::shared_ptr<DatabaseShared> shared_;
  PoisonFlag poison_flag_;
  const AliveWorkers alive_;
  WorkerSender worker_sender_;
  const KeyspaceCreateOptions options_;
  const uint64_t fork_generation_;
  const uint64_t id_;
  const std::string name_;
  tree::SequenceNumberCounter visible_seqno_;
  std::atomic<bool> rotation_requested_{false};
  const tree::AnyTree tree_;
};

}  // namespace tavek
