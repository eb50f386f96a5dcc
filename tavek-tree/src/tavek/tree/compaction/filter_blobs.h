// TreeFilterBlobs: the blob files a filtering compaction of one tree reads through and writes
// replaced values into. Reads resolve an Indirection against the blob files of the version
// being compacted, through the block cache; long replacement values go to new blob files in the
// tree's "blobs" folder through one blob multi-writer, made on first need, which the
// compaction finishes after its merge.
//
// Belongs to the compaction's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/fs/file_system.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/cache/descriptor_table.h"
#include "tavek/tree/compaction/filter.h"
#include "tavek/tree/config.h"
#include "tavek/tree/seqno.h"
#include "tavek/tree/vlog/blob_file_map.h"
#include "tavek/tree/vlog/blob_file_multi_writer.h"

namespace tavek::tree::compaction {

struct FilterBlobsSetup {
  base::fs::FileSystem* fs = nullptr;  // REQUIRES: not null; outlives the TreeFilterBlobs
  base::fs::Path tree_folder;
  uint64_t tree_id = 0;
  std::shared_ptr<cache::Cache> cache;                       // REQUIRES: not null
  std::shared_ptr<cache::DescriptorTable> descriptor_table;  // null: new blob files keep their own handle
  vlog::BlobFileMap blob_files;                              // of the version being compacted
  SequenceNumberCounter blob_file_ids;                       // the tree's blob file id counter
  std::optional<KvSeparationOptions> kv_separation;          // nothing: replacements stay inline
};

class TreeFilterBlobs final : public FilterBlobs {
 public:
  explicit TreeFilterBlobs(FilterBlobsSetup setup);

  std::optional<uint32_t> separation_threshold() const override;
  // Error: BlobIndirection::decode's; get_or_read_blob's (I/O, checksum); referenced_blob_missing
  // when the version holds no blob file of the indirection's id.
  TreeResult<Slice> read(const InternalValue& item) override;
  // Appends the record (key, seqno, value) to the current blob file (the first store creates
  // the writer: a new file named by the next blob file id, the options' compression and target
  // size); result the encoded BlobIndirection {where it went, value length}.
  // Error: the file's creation, write or rotation. REQUIRES: separation_threshold() holds one.
  TreeResult<Slice> store(const InternalValue& item, base::ByteView value) override;

  // Finishes the blob writer, if a store made one. Result its blob files in writing order; none
  // when nothing was stored (and then no file was created). Error: the writer's finish.
  TreeResult<std::vector<vlog::BlobFile>> finish() &&;

 private:
  FilterBlobsSetup setup_;
  std::optional<vlog::BlobFileMultiWriter> writer_;
};

}  // namespace tavek::tree::compaction
