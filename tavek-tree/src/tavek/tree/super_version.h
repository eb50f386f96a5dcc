// SuperVersion: a tree's readable state at one moment (the active memtable, the sealed
// memtables awaiting flush, and the persisted Version), stamped with the sequence number at
// which it became visible. SuperVersions: the history of them that open snapshots may still
// need, oldest first. A read at snapshot S resolves S to one entry and reads only that entry's
// memtables and tables, so a flush, compaction or clear finishing meanwhile changes nothing it
// sees.
//
// SuperVersion, SealedMemtables and the Versions they hold are immutable: copies share their
// handles, and a change builds a new one. The history itself lives behind the tree's
// version-history lock (see tavek/tree/lock_order.h); every member of SuperVersions REQUIRES
// that lock held by the caller, for reading where the member is const, for writing otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/functional/function_ref.h>

#include "base/bytes.h"
#include "base/fs/file_system.h"
#include "tavek/tree/error.h"
#include "tavek/tree/memtable/memtable.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/value.h"
#include "tavek/tree/version/version.h"

namespace tavek::tree {

// An immutable list of sealed memtables, oldest first. Copies share the list; additions and
// removals build a new one that shares every kept memtable.
class SealedMemtables {
 public:
  using Handle = std::shared_ptr<const memtable::Memtable>;

  // No memtables.
  SealedMemtables() = default;

  std::span<const Handle> memtables() const {
    return list_ ? std::span<const Handle>(*list_) : std::span<const Handle>();
  }
  size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }

  // The old entries followed by `memtable`.
  SealedMemtables add(Handle memtable) const;
  // The entries whose memtable id is not `memtable_id`, in their old order.
  SealedMemtables remove_flushed(uint64_t memtable_id) const;

  // Whether both share one list.
  bool same(const SealedMemtables& other) const { return list_ == other.list_; }

 private:
  explicit SealedMemtables(std::vector<Handle> list)
      : list_(std::make_shared<const std::vector<Handle>>(std::move(list))) {}
  std::shared_ptr<const std::vector<Handle>> list_;
};

// Copying one copies three shared handles and a number.
struct SuperVersion {
  std::shared_ptr<memtable::Memtable> active_memtable;  // takes writes while this entry is the newest
  SealedMemtables sealed_memtables;
  version::Version version;
  uint64_t seqno = 0;  // visible from snapshots above it; 0 for a tree's first entry

  // The newest version of `user_key` below `seqno`, tombstones reported as nothing: the
  // active memtable, then the sealed ones newest first, then the levels from 0 down, each
  // level's runs front first and in each run the table whose key range holds the key. The
  // first source holding an entry decides.
  // Error: the table reads'. Stops: "keys can be 65535 bytes in length".
  TreeResult<std::optional<InternalValue>> get_internal_entry(base::ByteView user_key, uint64_t seqno) const;
};

// The version history. Never empty: it starts with one entry and only `maintenance` removes
// entries, always keeping the newest.
class SuperVersions {
 public:
  // Applies a change to the copy of the newest entry that becomes the next one: replaces its
  // version (and, for some changes, its memtables). An error leaves the history unchanged.
  using Edit = absl::FunctionRef<TreeResult<void>(SuperVersion&)>;

  // One entry: a new empty memtable with id 0, no sealed memtables, `version`, seqno 0.
  explicit SuperVersions(version::Version version);

  size_t len() const { return entries_.size(); }

  // A copy of the newest entry. Stops: "should always have a SuperVersion" when empty.
  SuperVersion latest() const;
  // The newest entry itself, valid while the caller holds the lock (a write into its active
  // memtable needs no copy). Stops: "should always have a SuperVersion" when empty.
  const SuperVersion& newest() const;

  // A copy of the entry a read at `seqno` uses: the oldest for 0, else the newest entry whose
  // seqno is below `seqno`. When there is none, ERROR events list the history (target
  // tavek_tree::version::super_version) and it stops.
  // Stops: "should always find a SuperVersion".
  SuperVersion get_version_for_snapshot(uint64_t seqno) const;

  // Replaces the newest entry by `entry` without writing anything (rotation and clearing of
  // the active memtable keep the version and the seqno). Stops: "should always have a
  // SuperVersion".
  void replace_latest(SuperVersion entry);

  // Publishes the next entry: its seqno N is drawn from `seqno` (before anything else is
  // looked at), `edit` is applied to a copy of the newest entry, the new version is persisted
  // durably in `folder` (the version file, then "current"), the entry is appended, and
  // `visible_seqno` is raised to N + 1. Emits TRACE "Next version seqno={N}" (target
  // tavek_tree::version::super_version).
  // Error: the edit's or the persist's; the history and `visible_seqno` stay as they were (N
  // stays drawn). Stops: "Ran out of sequence numbers"; "should always have a SuperVersion".
  TreeResult<void> upgrade_version(base::fs::FileSystem& fs, const base::fs::Path& folder, Edit edit,
                                   SequenceNumberCounter seqno, SequenceNumberCounter visible_seqno);
  // The same with N given by the caller (ingestion). `visible_seqno` is never lowered.
  TreeResult<void> upgrade_version_at(base::fs::FileSystem& fs, const base::fs::Path& folder, Edit edit,
                                      uint64_t seqno, SequenceNumberCounter visible_seqno);

  // Drops the entries older than the newest entry below `gc_watermark` (that one stays: it is
  // what a snapshot at the watermark reads) and deletes their version files from `folder`
  // (a file already gone is skipped). Does nothing for watermark 0 or a history of one entry.
  // Because every entry was published durably, the newest entry's version is on disk and
  // named by "current" before any older file goes. Emits TRACE "Running manifest GC with
  // watermark={W}", "Removing version #{id} (seqno={seqno})" per entry and "Manifest GC done,
  // version length now {n}" (target tavek_tree::version::super_version).
  // Error: the existence check's or the removal's; entries removed before it stay removed,
  // the failing one and all newer ones stay.
  TreeResult<void> maintenance(base::fs::FileSystem& fs, const base::fs::Path& folder, uint64_t gc_watermark);

 private:
  TreeResult<void> upgrade(base::fs::FileSystem& fs, const base::fs::Path& folder, Edit edit, uint64_t seqno,
                           SequenceNumberCounter& visible_seqno);

  std::deque<SuperVersion> entries_;  // ascending by seqno
};

}  // namespace tavek::tree
