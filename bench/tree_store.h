// The tree behind the peers' interface (bench/kv_peers.h), so that the engine's benchmarks
// drive it and its peers through the same calls, and what those benchmarks share: opening a
// store of any engine, and the key mixer and keys of their random orders.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/fs/file_system.h"
#include "kv_peers.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/config.h"
#include "tavek/tree/read/key_bounds.h"
#include "tavek/tree/tree.h"

namespace bench_peers {

// Its own sequence-number counters; every read sees every write made before it; a flush is a
// rotation and a flush at the newest seqno.
class TreeStore final : public PeerStore {
 public:
  // A fresh tree in `folder` (created with its parents) with a block cache of `cache_bytes`.
  TreeStore(const std::filesystem::path& folder, uint64_t cache_bytes)
      : tree_(open(folder, cache_bytes, seqno_, visible_)) {}
  const char* name() const override { return "tree"; }
  void put(std::string_view key, std::string_view value) override {
    tree_.insert(base::as_bytes(key), base::as_bytes(value), seqno_.next());
  }
  bool get(std::string_view key, std::string* value) override {
    auto v = tree_.get(base::as_bytes(key), seqno_.get());
    if (!v.ok()) fail("tree get", v.error().debug());
    if (!*v) return false;
    value->assign((*v)->chars());
    return true;
  }
  void flush() override {
    tree_.rotate_memtable();
    if (auto r = tree_.flush(tree_.get_flush_lock(), seqno_.get()); !r.ok()) fail("tree flush", r.error().debug());
  }
  size_t scan(std::string_view lower, size_t* bytes) override {
    using Bound = tavek::tree::Bound<tavek::tree::Slice>;
    return walk(tree_.create_range(
                    tavek::tree::read::KeyBounds{Bound::included(tavek::tree::Slice(base::as_bytes(lower))), Bound::unbounded()}),
                bytes);
  }
  size_t scan_prefix(std::string_view prefix, size_t* bytes) override {
    return walk(tree_.create_range(tavek::tree::read::prefix_to_range(base::as_bytes(prefix))), bytes);
  }
  // The same reads at a snapshot of everything written so far, as the embedded store reads.
  size_t scan_at_snapshot(std::string_view lower, size_t* bytes) {
    using Bound = tavek::tree::Bound<tavek::tree::Slice>;
    return walk(at_snapshot(tavek::tree::read::KeyBounds{
                    Bound::included(tavek::tree::Slice(base::as_bytes(lower))), Bound::unbounded()}),
                bytes);
  }
  size_t scan_prefix_at_snapshot(std::string_view prefix, size_t* bytes) {
    return walk(at_snapshot(tavek::tree::read::prefix_to_range(base::as_bytes(prefix))), bytes);
  }

 private:
  tavek::tree::TreeIter at_snapshot(const tavek::tree::read::KeyBounds& range) const {
    const uint64_t snapshot = seqno_.get();
    return tavek::tree::TreeIter::create_range(tree_.get_version_for_snapshot(snapshot), range, snapshot);
  }
  static size_t walk(tavek::tree::TreeIter it, size_t* bytes) {
    size_t n = 0;
    for (;;) {
      auto step = it.next_borrowed();
      if (!step.ok()) fail("tree scan", step.error().debug());
      if (!*step) return n;
      *bytes += (*step)->user_key().size() + (*step)->value.size();
      ++n;
    }
  }
  static tavek::tree::Tree open(const std::filesystem::path& folder, uint64_t cache_bytes,
                                tavek::tree::SequenceNumberCounter& seqno,
                                tavek::tree::SequenceNumberCounter& visible) {
    std::filesystem::create_directories(folder);
    auto tree = tavek::tree::Tree::open(
        base::fs::posix_file_system(),
        tavek::tree::Config(folder, seqno, visible).block_cache(tavek::tree::cache::Cache::with_capacity_bytes(cache_bytes)));
    if (!tree.ok()) fail("tree open", tree.error().debug());
    return std::move(tree).value();
  }

  // Declared before the tree, which keeps references to them.
  tavek::tree::SequenceNumberCounter seqno_{1};
  tavek::tree::SequenceNumberCounter visible_{1};
  tavek::tree::Tree tree_;
};

// The engines a benchmark measures: the tree first, then the peers built in.
inline std::vector<std::string> engine_names() {
  std::vector<std::string> out{"tree"};
  for (std::string& p : peer_names()) out.push_back(std::move(p));
  return out;
}

// A fresh store of `engine` (one of engine_names()) in `folder`, with a block cache of
// `cache_bytes`.
inline std::unique_ptr<PeerStore> open_store(const std::string& engine, const std::filesystem::path& folder,
                                             uint64_t cache_bytes) {
  if (engine == "tree") return std::make_unique<TreeStore>(folder, cache_bytes);
  PeerOptions o;
  o.block_cache_bytes = cache_bytes;
  return open_peer(engine, folder, o);
}

// A bijective mix of 64 bits: consecutive inputs land anywhere.
inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// Key i of a random order that every run repeats: "k" and 15 hex digits of a mixed i.
inline std::string random_key(uint64_t i) { return fmt::format("k{:015x}", mix(i) >> 4); }

}  // namespace bench_peers
