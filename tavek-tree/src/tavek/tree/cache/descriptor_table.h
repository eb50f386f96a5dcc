// DescriptorTable: the open table and blob files that every tree of a database shares,
// bounded by their number (every entry weighs 1). Keyed by (tree id, file id, kind), kind 0
// for tables and 1 for blob files. A handle that leaves the table (evicted, replaced or
// removed) stays open while a reader holds it and closes with its last holder.
//
// A table or blob file drops its own entry (remove_for_table / remove_for_blob_file) when its
// last handle is released, so that no descriptor of a deleted file outlives the file: an open
// descriptor would keep the deleted file's disk space.
// Internally synchronised; safe to share between any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/fs/file_system.h"

namespace tavek::tree::cache {

class DescriptorTable {
 public:
  using FileHandle = std::shared_ptr<base::fs::File>;

  // What a database makes, and what a tree configured on its own gets.
  static constexpr uint64_t kDatabaseCapacity = 400;
  static constexpr uint64_t kTreeCapacity = 256;

  // A table of at most `capacity` open files.
  static std::shared_ptr<DescriptorTable> create(uint64_t capacity);
  ~DescriptorTable();
  DescriptorTable(const DescriptorTable&) = delete;
  DescriptorTable& operator=(const DescriptorTable&) = delete;

  uint64_t capacity() const;

  std::optional<FileHandle> access_for_table(uint64_t tree_id, uint64_t table_id) const;
  void insert_for_table(uint64_t tree_id, uint64_t table_id, FileHandle file);
  // True when there was an entry.
  bool remove_for_table(uint64_t tree_id, uint64_t table_id);

  std::optional<FileHandle> access_for_blob_file(uint64_t tree_id, uint64_t blob_file_id) const;
  void insert_for_blob_file(uint64_t tree_id, uint64_t blob_file_id, FileHandle file);
  bool remove_for_blob_file(uint64_t tree_id, uint64_t blob_file_id);

  // The number of open files held now.
  size_t len() const;

 private:
  struct Impl;
  explicit DescriptorTable(uint64_t capacity);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavek::tree::cache
