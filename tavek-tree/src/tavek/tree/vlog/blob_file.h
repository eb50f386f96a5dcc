// BlobFile: a finished blob file, shared by reference counting between versions, readers and
// compactions, and immutable once finished but for its deleted mark. BlobFileMeta: the
// properties its "meta" section holds.
//
// A blob file marked deleted removes its file, and its descriptor table entry, when its last
// holder releases it.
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

namespace tavek::tree::vlog {

struct BlobFileMeta {
  base::u128 created_at = 0;  // nanoseconds since the Unix epoch when the file was finished
  Slice key_min;              // key of the first record written
  Slice key_max;              // key of the last record written
  uint64_t id = 0;
  uint64_t item_count = 0;
  uint64_t file_size = 0;          // summed stored lengths of the records (not the file's size)
  uint64_t uncompressed_size = 0;  // summed value lengths before compression
  CompressionType compression = CompressionType::None;
};

class BlobFileInner;

class BlobFile {
 public:
  // Where reads get their file: the tree's shared descriptor table, or a handle of its own
  // (null only for a file that is never read, as in tests of version bookkeeping).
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

  // Marks the file retired: it goes when the last holder releases it.
  void mark_deleted() const;
  bool is_deleted() const;

  long use_count() const { return inner_.use_count(); }

 private:
  std::shared_ptr<BlobFileInner> inner_;
};

}  // namespace tavek::tree::vlog
