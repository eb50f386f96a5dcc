// BlobFile: a finished blob file, shared by reference counting between versions, readers and
// compactions, and immutable once finished but for its deleted mark. Its properties are the
// BlobFileMeta of its "meta" section (blob_file_meta.h).
//
// Release: when the last holder of a file marked deleted lets go, the file is removed (TRACE
// "Cleanup deleted blob file {id} at {path}", target tavek_tree::vlog::blob_file; a failed
// removal is WARN "Failed to cleanup deleted blob file {id} at {path}: {error}" and leaves the
// file for recovery to treat as an orphan) and, with descriptor table access, its entry
// (tree id, id, blob file) leaves the table. A file not marked deleted keeps both. A handle of
// its own is closed in either case.
//
// Safe to share between threads: the deleted mark is atomic; reads are positional.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <variant>

#include "base/bytes.h"
#include "base/fs/file_system.h"
#include "tavek/tree/cache/descriptor_table.h"
#include "tavek/tree/compression.h"
#include "tavek/tree/error.h"
#include "tavek/tree/slice.h"
#include "tavek/tree/vlog/blob_file_meta.h"

namespace tavek::tree::vlog {

class BlobFileInner;

class BlobFile {
 public:
  // Where reads get their file: the tree's shared descriptor table (which opens it through the
  // file system on a miss), or a handle of its own (null only for a file that is never read,
  // as in tests of version bookkeeping).
  using Access = std::variant<std::shared_ptr<cache::DescriptorTable>, std::shared_ptr<base::fs::File>>;

  BlobFile(base::fs::FileSystem& fs, std::filesystem::path path, uint64_t tree_id, BlobFileMeta meta,
           Checksum checksum, Access access);

  uint64_t id() const;
  uint64_t tree_id() const;
  const std::filesystem::path& path() const;
  const BlobFileMeta& meta() const;
  uint64_t uncompressed_size() const { return meta().uncompressed_size; }
  // XXH3-128 of every byte of the file; kept in the version file.
  Checksum checksum() const;
  const Access& access() const;
  // The file system the file lives in; it outlives every BlobFile of it.
  base::fs::FileSystem& file_system() const;

  // Marks the file retired: it goes when the last holder releases it.
  void mark_deleted() const;
  bool is_deleted() const;

  long use_count() const { return inner_.use_count(); }

 private:
  std::shared_ptr<BlobFileInner> inner_;
};

}  // namespace tavek::tree::vlog
