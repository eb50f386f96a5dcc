// CompactionFlavour: the output side of one merge. The worker hands it every item the merge
// stream lets through, then asks it once to finish: close its output and install the Version in
// which that output replaces the merge's input tables. The standard flavour (StandardCompaction,
// in output_writer.h) writes tables only; a flavour that also moves live blobs into new blob
// files wraps it.
#pragma once

#include <vector>

#include "tavek/tree/compaction/choice.h"
#include "tavek/tree/compaction/options.h"
#include "tavek/tree/error.h"
#include "tavek/tree/super_version.h"
#include "tavek/tree/value.h"
#include "tavek/tree/vlog/blob_file.h"
#include "tavek/tree/vlog/fragmentation.h"

namespace tavek::tree::compaction {

class CompactionFlavour {
 public:
  virtual ~CompactionFlavour() = default;

  // One merged item, in merge order, on the merge's thread without locks.
  virtual TreeResult<void> write(InternalValue item) = 0;

  // Closes the output and installs the next Version: `input`'s tables replaced by the output
  // at its dest_level, `diff` merged into the blob GC statistics, `filter_blob_files` (written
  // by the compaction filter) added. Afterwards the flavour is only released.
  // REQUIRES: the caller holds the compaction_state mutex and `history` locked for writing;
  // called at most once.
  // Error: closing or opening the output, or the version's persist; nothing is installed then
  // and the old version keeps the inputs.
  virtual TreeResult<void> finish(SuperVersions& history, const CompactionOptions& options,
                                  const CompactionInput& input, const vlog::FragmentationMap& diff,
                                  std::vector<vlog::BlobFile> filter_blob_files) = 0;

 protected:
  CompactionFlavour() = default;
  CompactionFlavour(CompactionFlavour&&) = default;
  CompactionFlavour& operator=(CompactionFlavour&&) = default;
};

}  // namespace tavek::tree::compaction
