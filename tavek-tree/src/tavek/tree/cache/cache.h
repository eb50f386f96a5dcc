// Cache: the block cache that every tree of a database reads through. Holds decompressed,
// verified table blocks and values read from blob files, bounded by their weight in bytes: a
// block weighs its uncompressed length plus the 33 bytes of its header, a blob the length of
// its value.
//
// Entries are keyed by (tree id, file id, offset, kind), kind 0 for blocks and 1 for blobs, so
// that a block and a blob at the same place never meet. An insert under a present key
// replaces the entry; a lookup hands out a copy that shares the bytes. Misses are not
// reserved: two threads that miss the same key may both insert, the later one winning.
// Internally synchronised; safe to share between any number of threads (held through a
// std::shared_ptr by every configuration that uses it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tavek/tree/slice.h"
#include "tavek/tree/table/block.h"

namespace tavek::tree::cache {

class Cache {
 public:
  // What a database makes, and what a tree configured on its own gets.
  static constexpr uint64_t kDatabaseCapacity = 32 * 1024 * 1024;
  static constexpr uint64_t kTreeCapacity = 16 * 1024 * 1024;

  static std::shared_ptr<Cache> with_capacity_bytes(uint64_t capacity);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The capacity given at creation.
  uint64_t capacity() const;

  // Stops: "internal error: entered unreachable code: invalid cache item" when the key holds
  // the other kind of item (which the kind in the key rules out).
  std::optional<table::Block> get_block(uint64_t tree_id, uint64_t table_id, uint64_t offset) const;
  void insert_block(uint64_t tree_id, uint64_t table_id, uint64_t offset, table::Block block);

  // Stops: "internal error: entered unreachable code: invalid cache item", as get_block.
  std::optional<Slice> get_blob(uint64_t tree_id, uint64_t blob_file_id, uint64_t offset) const;
  void insert_blob(uint64_t tree_id, uint64_t blob_file_id, uint64_t offset, Slice value);

  // The weight and number of the entries held now.
  uint64_t weight() const;
  size_t len() const;

 private:
  struct Impl;
  explicit Cache(uint64_t capacity);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavek::tree::cache
