// The compaction worker: carries out one compaction step of one tree on its caller's thread. It
// asks the strategy for a Choice and acts on it: nothing; Move (tables change level as they
// are); Drop (tables leave the tree); or Merge (tables are read, merged through a GcStream with
// the tree's compaction filter, and written anew by a flavour). Each changed Version is
// installed through the tree's SuperVersions and followed by the manifest GC.
//
// Several steps may run on one tree at once. Locks (see tavek/tree/lock_order.h): the
// compaction_state mutex (row 8) from the consultation until the choice is carried out, or for
// a Merge until its inputs are hidden; then the version history (row 9), read while choosing and
// preparing, written to install. A Merge reads and writes with no lock held: its inputs sit in
// the hidden set, which strategies avoid and every choice is checked against, and it takes both
// locks again to install its output. Readers see the old Version or the new one, never a mix.
//
// Log events have the target "tavek_tree::compaction::worker":
//   TRACE "Consulting compaction strategy {name quoted}"; DEBUG "Compaction choice: {choice} in
//   {duration}"; TRACE "Compactor chose to do nothing"; DEBUG "Dropping tables: [{ids}]"; TRACE
//   "Dropped {n} tables"; TRACE "Installing custom compaction filter {name quoted}"; DEBUG "No
//   blob relocation needed" / "Relocate blob files: [{ids}]"; TRACE "Blob file GC preparation
//   done in {duration}", "Acquiring super version write lock", "Acquired super version write
//   lock", "Blob fragmentation diff: {diff, multi-line}", "Compaction successful".
#pragma once

#include "tavek/tree/compaction/options.h"
#include "tavek/tree/error.h"

namespace tavek::tree::compaction {

// The ids of a merge's inputs are checked against the stop signal once per this many items.
inline constexpr uint64_t kStopCheckInterval = 1'000'000;

// One compaction step, as above. Success also when the strategy chose nothing, when a choice
// was declined and when the stop signal ended it; every decline leaves the Version and the
// hidden set as they were:
//  - a choice naming a hidden table: WARN "Compaction task created by {name quoted} contained
//    hidden tables, declining to run it - this is a fault of the engine, please report it";
//  - a Move, Drop or Merge naming a table the newest Version lacks, checked when the choice is
//    carried out and again before a Merge installs (a clear of the tree may have removed its
//    inputs meanwhile; the merged output is then discarded): WARN "Compaction task created by
//    {name quoted} contained tables not referenced in the level manifest";
//  - a Merge whose inputs in one run are not contiguous: WARN "Compaction task tried to
//    compact tables that do not exist, declining to run it";
//  - the stop signal set before a Merge: DEBUG "Stopping before compaction because of stop
//    signal"; seen during it (checked after items 0, 1,000,000, 2,000,000, ...): DEBUG "Stopping
//    amidst compaction because of stop signal", the merge abandoned, its inputs shown again.
// A Merge into the configuration's last level drops tombstones with nothing left beneath
// them. Output tables of an unfinished Merge belong to no Version; the tree's next open removes
// them. Input tables and wholly stale blob files of a finished step are marked deleted: each
// file goes when its last holder (an older SuperVersion, a reader) releases it.
// Error, each after the event named, with nothing installed unless said:
//  - opening a merge source, creating the output writer, reading linked blob files: none;
//  - a read, filter or write error during the merge: ERROR "Compaction failed: {error}";
//  - finishing the compaction filter's blob writer: ERROR "Compaction failed while finishing
//    filter blob writer: {error}";
//  - finishing the output or persisting the new version: ERROR "Compaction failed: {error}";
//  - a Move's or Drop's version upgrade: none;
//  - the manifest GC after an installed change: ERROR "Manifest maintenance failed: {error}"
//    (the new Version stays installed).
// A failed Merge shows its inputs again, so a later step may choose them.
// Stops: "lock is poisoned"; the strategy's stops; "Ran out of sequence numbers".
TreeResult<void> do_compaction(const CompactionOptions& options);

}  // namespace tavek::tree::compaction
