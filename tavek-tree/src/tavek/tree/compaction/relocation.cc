#include "tavek/tree/compaction/relocation.h"

namespace tavek::tree::compaction {

TreeResult<std::unique_ptr<CompactionFlavour>> relocating_flavour(StandardCompaction standard,
                                                                  std::vector<vlog::BlobFile> /*files*/,
                                                                  const CompactionOptions& /*options*/) {
  return std::unique_ptr<CompactionFlavour>(std::make_unique<StandardCompaction>(std::move(standard)));
}

}  // namespace tavek::tree::compaction
