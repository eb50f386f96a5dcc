/*
 * Keeps table blocks and blob values in one sharded clock cache, so both kinds compete for the
 * same byte budget. Lookups and inserts build the same four-part key, and the payload sits in a
 * variant that the getters unpack. Locking and eviction happen inside the clock cache; this layer
 * adds the keys, the weights and the type check.
 */
#include "tavek/tree/cache/cache.h"

#include <variant>

#include "base/stop.h"
#include "tavek/tree/cache/clock_cache.h"

namespace tavek::tree::cache {

namespace {

enum class ItemKind : uint8_t { Block = 0, Blob = 1 };

struct CacheKey {
  uint64_t tree_id = 0;
  uint64_t file_id = 0;
  uint64_t offset = 0;
  ItemKind kind = ItemKind::Block;

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
  // Must cover no field that equality ignores, or equal keys could hash to different shards.
  template <typename H>
  friend H AbslHashValue(H h, const CacheKey& k) {
    return H::combine(std::move(h), k.tree_id, k.file_id, k.offset, k.kind);
  }
};

using CacheItem = std::variant<table::Block, Slice>;

// Shards of at least 1 MiB: a shard must hold many blocks for its eviction to be fair.
constexpr uint64_t kMinShardBytes = 1024 * 1024;

[[noreturn]] void invalid_item() { base::stop("internal error: entered unreachable code: invalid cache item"); }

}  // namespace

struct Cache::Impl {
  // A capacity of 32 MiB gives 16 shards of 2 MiB, so a single 3 MiB blob is not kept; 4 MiB gives
  // 4 shards of 1 MiB.
  explicit Impl(uint64_t capacity) : entries(capacity, kMinShardBytes) {}
  ClockCache<CacheKey, CacheItem> entries;
};

Cache::Cache(uint64_t capacity) : impl_(std::make_unique<Impl>(capacity)) {}
Cache::~Cache() = default;

std::shared_ptr<Cache> Cache::with_capacity_bytes(uint64_t capacity) {
  // The constructor is private, so std::make_shared cannot call it.
  return std::shared_ptr<Cache>(new Cache(capacity));
}

uint64_t Cache::capacity() const { return impl_->entries.capacity(); }

std::optional<table::Block> Cache::get_block(uint64_t tree_id, uint64_t table_id, uint64_t offset) const {
  auto item = impl_->entries.get({tree_id, table_id, offset, ItemKind::Block});
  if (!item) return std::nullopt;
  auto* block = std::get_if<table::Block>(&*item);
  if (!block) invalid_item();
  // The item is this call's own copy, so moving out of it leaves the cached entry intact.
  return std::move(*block);
}

void Cache::insert_block(uint64_t tree_id, uint64_t table_id, uint64_t offset, table::Block block) {
  // Worked out before the call below, where the block is moved into an argument. A block of 4096
  // uncompressed bytes weighs 4096 + 33 = 4129, however small it is on disk.
  const uint64_t weight = uint64_t(block.header.uncompressed_length) + table::BlockHeader::kSize;
  impl_->entries.insert({tree_id, table_id, offset, ItemKind::Block}, std::move(block), weight);
}

std::optional<Slice> Cache::get_blob(uint64_t tree_id, uint64_t blob_file_id, uint64_t offset) const {
  auto item = impl_->entries.get({tree_id, blob_file_id, offset, ItemKind::Blob});
  if (!item) return std::nullopt;
  auto* value = std::get_if<Slice>(&*item);
  if (!value) invalid_item();
  return std::move(*value);
}

void Cache::insert_blob(uint64_t tree_id, uint64_t blob_file_id, uint64_t offset, Slice value) {
  const uint64_t weight = value.size();
  impl_->entries.insert({tree_id, blob_file_id, offset, ItemKind::Blob}, std::move(value), weight);
}

uint64_t Cache::weight() const { return impl_->entries.weight(); }
size_t Cache::len() const { return impl_->entries.len(); }

}  // namespace tavek::tree::cache
