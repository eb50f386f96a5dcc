// What a merge of a tree with blob files does about them: it counts the blobs it makes stale
// (FragmentationDiff, told about every item the merge stream drops), and it picks the blob
// files whose live blobs it should move to new files (pick_blob_files_to_relocate).
#pragma once

#include <vector>

#include "tavek/tree/compaction/choice.h"
#include "tavek/tree/config.h"
#include "tavek/tree/error.h"
#include "tavek/tree/merge/item_filter.h"
#include "tavek/tree/version/version.h"
#include "tavek/tree/vlog/blob_file.h"
#include "tavek/tree/vlog/fragmentation.h"

namespace tavek::tree::compaction {

// The fragmentation diff of one merge: every dropped Indirection item adds one blob, its value
// length and its stored length to its blob file's entry. Other items are ignored. Belongs to the
// merge's thread.
class FragmentationDiff final : public merge::DroppedItemObserver {
 public:
  // Stops: "should parse BlobIndirection" for an Indirection whose value does not decode.
  void on_dropped(const InternalValue& item) override;
  const vlog::FragmentationMap& map() const { return map_; }

 private:
  vlog::FragmentationMap map_;
};

// The blob files a merge of `input` relocates: those its input tables link to whose GC
// statistics in `version` show a stale share (stale bytes / uncompressed size, as f32) of at
// least kv.staleness_threshold without being wholly stale; by id ascending, the first
// count × kv.age_cutoff of them (an f32 product, truncated; none when negative, all when above
// the count); less those that a table outside the input still links to.
// Error: reading a table's linked blob files.
// Stops: "Table {id} should exist" for an input the version lacks; "Blob file {id} should
// exist" for a link to a blob file the version lacks.
TreeResult<std::vector<vlog::BlobFile>> pick_blob_files_to_relocate(const CompactionInput& input,
                                                                    const version::Version& version,
                                                                    const KvSeparationOptions& kv);

}  // namespace tavek::tree::compaction
