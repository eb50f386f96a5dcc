// The flavour of a merge that relocates blob files: while the merge rewrites its tables, the
// live blobs of the chosen blob files are copied, as stored, into new blob files, and the
// rewritten items point there; the relocated files then leave the version. Blobs that no item
// of the merge still points at are not copied: that is the space reclaimed.
//
// Each relocated file is read once, front to back, by a scanner of its own. The items pointing
// into one file arrive in the order the file holds their blobs (both are in key order, newest
// first, as flushes, ingestions and merges wrote them), so the scanner of the item's file is
// advanced to the item's offset, passing stale records. Matching per file, not over one merge
// of all the files, is what keeps two versions of a key in two files apart when their records'
// own sequence numbers do not order them as the items are (an ingested blob is stored with
// sequence number 0 and read with its table's global seqno).
//
// Log events have the target "tavek_tree::compaction::flavour": TRACE "{key:?}:{seqno} =>
// encountered indirection: {indirection:?}", "Pass through {indirection:?} because it is not
// being relocated", "=> use blob: {key:?}:{seqno} offset: {offset} from BF {id}", "RELOCATE to
// {indirection:?}"; ERROR "Failed to deserialize blob indirection {item}: {error:?}"; DEBUG
// "Relocating compaction done in {duration}".
#pragma once

#include <memory>
#include <vector>

#include "tavek/tree/compaction/options.h"
#include "tavek/tree/compaction/output_writer.h"
#include "tavek/tree/error.h"
#include "tavek/tree/vlog/blob_file.h"

namespace tavek::tree::compaction {

// The relocating flavour around `standard`, relocating `files`: opens a scanner on each, then
// a blob file multi-writer in the tree's "blobs" folder (ids from the options' blob file id
// counter, passthrough, the key-value separation options' compression and file target size).
//
// Its write: an item that is no Indirection, or points into a file not relocated, goes to
// `standard` unchanged; one that points into a relocated file has its blob copied (the item's
// key and seqno, the record's stored value; re-encoded only when the file's compression is
// not the writer's) and is written with the same key, seqno and size pointing at the copy.
// Error: the decode error of an Indirection whose value is no BlobIndirection (after the
// ERROR event); a scanner's (Io, ChecksumMismatch, InvalidHeader); the blob writer's; the
// table writer's. Stops: "vptr was not matched with blob (scanner is unexpectedly
// exhausted)" when the item's file ends before its offset; "vptr was not matched with blob"
// when no record starts at it; "matched blob has different key than vptr" when the record
// there holds another key.
//
// Its finish: DEBUG "Relocating compaction done in {}"; finishes and opens the output tables,
// then the new blob files (the filter's after them), and install_merge with the relocated
// files retired. Error: as StandardCompaction::finish, and the blob writer's finish.
//
// Error: opening a scanner; creating the blob writer.
// REQUIRES: `files` not empty, each a blob file of the version being merged, whose items all
// lie in the merge's input tables; the configuration holds key-value separation options.
TreeResult<std::unique_ptr<CompactionFlavour>> relocating_flavour(StandardCompaction standard,
                                                                  std::vector<vlog::BlobFile> files,
                                                                  const CompactionOptions& options);

}  // namespace tavek::tree::compaction
