// Peer key-value stores that the engine's benchmarks measure beside it: RocksDB and LevelDB
// from Debian (librocksdb-dev, libleveldb-dev), benchmark code only, never linked into the
// module. A benchmark that includes this header is linked with whichever of the two CMake
// found; `peer_names` lists those.
//
// Both are set up alike so that figures compare: a fresh folder each, the same block cache
// size, bloom filters of the same bits per key, a write buffer large enough that nothing is
// flushed until asked, no compression. RocksDB writes without its write-ahead log unless
// `write_ahead_log` asks for it; LevelDB has no way to switch its log off, so each of its puts
// also appends to its log file (one write call, no sync). Neither syncs a write.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#ifdef QV_BENCH_ROCKSDB
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#endif
#ifdef QV_BENCH_LEVELDB
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#endif

namespace bench_peers {

struct PeerOptions {
  size_t block_cache_bytes = 64 << 20;
  size_t write_buffer_bytes = 512 << 20;
  int bloom_bits_per_key = 10;
  // Level shape, for runs that compact (0: the store's own default). LevelDB takes only the
  // table size; its level sizes are fixed (10 MB for level 1, 10x per level).
  size_t target_file_bytes = 0;
  size_t level_base_bytes = 0;       // RocksDB max_bytes_for_level_base
  int level0_compaction_trigger = 0;  // RocksDB level0_file_num_compaction_trigger
  bool dynamic_level_bytes = false;   // RocksDB level_compaction_dynamic_level_bytes
  bool write_ahead_log = false;       // RocksDB: log every write (never synced)
};

class PeerStore {
 public:
  virtual ~PeerStore() = default;
  // "rocksdb", "leveldb": the suffix of benchmark names.
  virtual const char* name() const = 0;
  virtual void put(std::string_view key, std::string_view value) = 0;
  // True when found; `value` receives it.
  virtual bool get(std::string_view key, std::string* value) = 0;
  // Moves everything written so far out of memory into table files.
  virtual void flush() = 0;
  // Walks the entries from `lower` on (to the end) in key order with the store's own
  // iterator. Result the number of entries; `bytes` grows by their key and value bytes, so
  // that nothing is left unread.
  virtual size_t scan(std::string_view lower, size_t* bytes) = 0;
  // The same over the entries whose key starts with `prefix`, as the store reads a prefix.
  virtual size_t scan_prefix(std::string_view prefix, size_t* bytes) = 0;
  // Returns once no compaction runs or is due (LevelDB cannot tell: it returns at once).
  virtual void wait_for_compactions() {}
};

// Walks a Seek-able iterator (both peers' iterators have this shape) from `lower` while the
// keys start with `prefix`, as PeerStore::scan and scan_prefix say.
template <typename Iterator, typename SliceOf>
size_t scan_iterator(Iterator& it, std::string_view lower, std::string_view prefix, size_t* bytes, SliceOf slice_of) {
  size_t n = 0;
  for (it.Seek(slice_of(lower)); it.Valid(); it.Next()) {
    const auto key = it.key();
    if (!std::string_view(key.data(), key.size()).starts_with(prefix)) break;
    *bytes += key.size() + it.value().size();
    ++n;
  }
  return n;
}

// Bytes this process has handed to write calls so far (the kernel's wchar count): what every
// store of the process wrote to its files, its background threads included.
inline uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t v = 0;
  while (io >> name >> v)
    if (name == "wchar:") return v;
  return 0;
}

// The disk space the files under `folder` take (allocated blocks, as du counts them, so a
// file's preallocated but unwritten length is not counted): a store's footprint.
inline uint64_t folder_bytes(const std::filesystem::path& folder) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st;
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) n += uint64_t(st.st_blocks) * 512;
  }
  return n;
}

[[noreturn]] inline void fail(const char* what, const std::string& status) {
  std::fprintf(stderr, "%s: %s\n", what, status.c_str());
  std::exit(1);
}

#ifdef QV_BENCH_ROCKSDB
class RocksStore final : public PeerStore {
 public:
  RocksStore(const std::filesystem::path& folder, const PeerOptions& o) {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.write_buffer_size = o.write_buffer_bytes;
    options.compression = rocksdb::kNoCompression;
    if (o.target_file_bytes) options.target_file_size_base = o.target_file_bytes;
    if (o.level_base_bytes) options.max_bytes_for_level_base = o.level_base_bytes;
    if (o.level0_compaction_trigger) options.level0_file_num_compaction_trigger = o.level0_compaction_trigger;
    options.level_compaction_dynamic_level_bytes = o.dynamic_level_bytes;
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = rocksdb::NewLRUCache(o.block_cache_bytes);
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(o.bloom_bits_per_key));
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::Open(options, folder.string(), &db);
    if (!s.ok()) fail("rocksdb open", s.ToString());
    db_.reset(db);
    write_.disableWAL = !o.write_ahead_log;
  }
  const char* name() const override { return "rocksdb"; }
  void put(std::string_view key, std::string_view value) override {
    auto s = db_->Put(write_, rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
    if (!s.ok()) fail("rocksdb put", s.ToString());
  }
  bool get(std::string_view key, std::string* value) override {
    auto s = db_->Get(read_, rocksdb::Slice(key.data(), key.size()), value);
    if (!s.ok() && !s.IsNotFound()) fail("rocksdb get", s.ToString());
    return s.ok();
  }
  void flush() override {
    auto s = db_->Flush(rocksdb::FlushOptions());
    if (!s.ok()) fail("rocksdb flush", s.ToString());
  }
  size_t scan(std::string_view lower, size_t* bytes) override { return walk(lower, "", bytes); }
  size_t scan_prefix(std::string_view prefix, size_t* bytes) override { return walk(prefix, prefix, bytes); }
  void wait_for_compactions() override {
    for (;;) {
      uint64_t pending = 0, running = 0;
      db_->GetIntProperty("rocksdb.compaction-pending", &pending);
      db_->GetIntProperty("rocksdb.num-running-compactions", &running);
      if (pending == 0 && running == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  size_t walk(std::string_view lower, std::string_view prefix, size_t* bytes) {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(read_));
    const size_t n = scan_iterator(*it, lower, prefix, bytes,
                                   [](std::string_view k) { return rocksdb::Slice(k.data(), k.size()); });
    if (!it->status().ok()) fail("rocksdb scan", it->status().ToString());
    return n;
  }

  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions write_;
  rocksdb::ReadOptions read_;
};
#endif

#ifdef QV_BENCH_LEVELDB
class LevelStore final : public PeerStore {
 public:
  LevelStore(const std::filesystem::path& folder, const PeerOptions& o)
      : cache_(leveldb::NewLRUCache(o.block_cache_bytes)),
        filter_(leveldb::NewBloomFilterPolicy(o.bloom_bits_per_key)) {
    leveldb::Options options;
    options.create_if_missing = true;
    options.write_buffer_size = o.write_buffer_bytes;
    options.compression = leveldb::kNoCompression;
    if (o.target_file_bytes) options.max_file_size = o.target_file_bytes;
    options.block_cache = cache_.get();
    options.filter_policy = filter_.get();
    leveldb::DB* db = nullptr;
    auto s = leveldb::DB::Open(options, folder.string(), &db);
    if (!s.ok()) fail("leveldb open", s.ToString());
    db_.reset(db);
  }
  const char* name() const override { return "leveldb"; }
  void put(std::string_view key, std::string_view value) override {
    auto s = db_->Put(write_, leveldb::Slice(key.data(), key.size()), leveldb::Slice(value.data(), value.size()));
    if (!s.ok()) fail("leveldb put", s.ToString());
  }
  bool get(std::string_view key, std::string* value) override {
    auto s = db_->Get(read_, leveldb::Slice(key.data(), key.size()), value);
    if (!s.ok() && !s.IsNotFound()) fail("leveldb get", s.ToString());
    return s.ok();
  }
  // LevelDB has no flush of its own: a compaction of everything writes the memtable out and
  // leaves the tables in one level.
  void flush() override { db_->CompactRange(nullptr, nullptr); }
  size_t scan(std::string_view lower, size_t* bytes) override { return walk(lower, "", bytes); }
  size_t scan_prefix(std::string_view prefix, size_t* bytes) override { return walk(prefix, prefix, bytes); }

 private:
  size_t walk(std::string_view lower, std::string_view prefix, size_t* bytes) {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(read_));
    const size_t n = scan_iterator(*it, lower, prefix, bytes,
                                   [](std::string_view k) { return leveldb::Slice(k.data(), k.size()); });
    if (!it->status().ok()) fail("leveldb scan", it->status().ToString());
    return n;
  }

  // Declared first, released last: the database uses both until it closes.
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
  leveldb::WriteOptions write_;
  leveldb::ReadOptions read_;
};
#endif

// The names of the peers built in.
inline std::vector<std::string> peer_names() {
  std::vector<std::string> out;
#ifdef QV_BENCH_ROCKSDB
  out.push_back("rocksdb");
#endif
#ifdef QV_BENCH_LEVELDB
  out.push_back("leveldb");
#endif
  return out;
}

// A fresh store of the peer `name` (one of peer_names()) in `folder`, which is created with
// its parents and must hold no store yet.
inline std::unique_ptr<PeerStore> open_peer(std::string_view name, const std::filesystem::path& folder,
                                            const PeerOptions& o = {}) {
  std::filesystem::create_directories(folder);
#ifdef QV_BENCH_ROCKSDB
  if (name == "rocksdb") return std::make_unique<RocksStore>(folder, o);
#endif
#ifdef QV_BENCH_LEVELDB
  if (name == "leveldb") return std::make_unique<LevelStore>(folder, o);
#endif
  (void)o;
  fail("no such peer", std::string(name));
}

}  // namespace bench_peers
