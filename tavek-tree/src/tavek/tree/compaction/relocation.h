// The flavour of a merge that relocates blob files: while the merge rewrites its tables, the
// live blobs of `files` move into new blob files and the rewritten items point there; the
// relocated files then leave the version.
//
// Relocation itself arrives with the blob tree. Until then this returns `standard` unchanged:
// the files keep their blobs and stay in the version, their stale statistics go on growing
// through the merge's fragmentation diff, and a file that becomes wholly stale still leaves the
// version at the next merge. Nothing is lost; only space is reclaimed later.
#pragma once

#include <memory>
#include <vector>

#include "tavek/tree/compaction/options.h"
#include "tavek/tree/compaction/output_writer.h"
#include "tavek/tree/error.h"
#include "tavek/tree/vlog/blob_file.h"

namespace tavek::tree::compaction {

// REQUIRES: `files` not empty, each a blob file of the version being merged.
TreeResult<std::unique_ptr<CompactionFlavour>> relocating_flavour(StandardCompaction standard,
                                                                  std::vector<vlog::BlobFile> files,
                                                                  const CompactionOptions& options);

}  // namespace tavek::tree::compaction
