// Value-log recovery: when a tree opens, every blob file its recovered version lists is
// reopened from the "blobs" folder, and every other blob file there is reported as an orphan
// for the tree to delete. Runs before the tree is visible to anyone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/fs/file_system.h"
#include "tavek/tree/cache/descriptor_table.h"
#include "tavek/tree/error.h"
#include "tavek/tree/vlog/blob_file.h"

namespace tavek::tree::vlog {

// A blob file as a version file lists it: its id and the XXH3-128 of the file.
struct BlobFileEntry {
  uint64_t id = 0;
  Checksum checksum;
  friend bool operator==(const BlobFileEntry&, const BlobFileEntry&) = default;
};

struct RecoveredBlobFiles {
  std::vector<BlobFile> reopened;          // in folder listing order
  std::vector<base::fs::Path> orphaned;    // in folder listing order; not opened
};

// Reopens the blob files of `entries` found in `folder`, each with its listed checksum (the
// file is not hashed again), the tree id, and `descriptor_table` as its access when given
// (filled on the first read), else a handle of its own. Files named by no entry are returned
// as orphans. Entries whose names a desktop file manager leaves behind (".DS_Store", "._*")
// are passed over. A missing folder with no entries is no error: nothing to reopen.
// Events (target tavek_tree::vlog): DEBUG "Recovering {n} blob files from {folder:?}", TRACE
// "Recovering blob file #{id} from {path}" per reopened file, DEBUG "Recovered {i}/{n} blob
// files" at listing indexes that are multiples of 1 (n <= 20), 10 (n <= 100) or 100, DEBUG
// "Successfully recovered {count} blob files".
// Error: Io when the folder cannot be probed or listed, or a listed file cannot be opened or
// read; Unrecoverable when the folder is missing while entries name blob files (ERROR), for
// a name that is not UTF-8 (ERROR "invalid table file name {name}") or not a decimal u64
// (ERROR "invalid table file name {name:?}: {parse error:?}"), for a folder inside (ERROR
// "unexpected folder in blob folder: {path}"), for a listed file without a "meta" section
// (ERROR "meta section in blob file #{id} is missing - maybe the file is corrupted?"), and
// when fewer files were reopened than `entries` name; the archive reader's errors (as
// LsmTreeError converts them); Io UnexpectedEof "failed to fill whole buffer" for a "meta"
// section beyond the file's end; BlobFileMeta::from_slice's.
TreeResult<RecoveredBlobFiles> recover_blob_files(base::fs::FileSystem& fs, const base::fs::Path& folder,
                                                  std::span<const BlobFileEntry> entries, uint64_t tree_id,
                                                  std::shared_ptr<cache::DescriptorTable> descriptor_table);

}  // namespace tavek::tree::vlog
