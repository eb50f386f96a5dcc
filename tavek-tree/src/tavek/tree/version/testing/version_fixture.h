// Test helper of the version suites: tables with chosen ids, key ranges, sizes and linked blob
// files, written into a tree folder of an in-memory file system and opened; blob file handles
// that are never read; and a version's shape as table ids per run per level.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/table/testing/table_fixture.h"
#include "tavek/tree/version/version.h"
#include "tavek/tree/vlog/blob_file.h"

namespace tavek::tree::version::testing {

inline const base::fs::Path kTree = "/tree";

struct TableSetup {
  uint64_t id = 0;
  std::string min;
  std::string max;  // empty: the same as min
  std::optional<uint64_t> file_size;  // META "file_size"; the written size when not given
  std::vector<table::LinkedBlobFile> linked;
  uint64_t global_seqno = 0;
};

// Table ids per run per level, front run first.
using Shape = std::vector<std::vector<std::vector<uint64_t>>>;

inline std::vector<std::vector<uint64_t>> shape_of(const Level& level) {
  std::vector<std::vector<uint64_t>> out;
  for (const Run& run : level.runs()) {
    out.emplace_back();
    for (const table::Table& t : run.tables()) out.back().push_back(t.id());
  }
  return out;
}

inline Shape shape_of(const Version& v) {
  Shape out;
  for (const Level& level : v.levels()) out.push_back(shape_of(level));
  return out;
}

inline std::vector<uint64_t> ids_of(std::span<const table::Table> tables) {
  std::vector<uint64_t> out;
  for (const table::Table& t : tables) out.push_back(t.id());
  return out;
}

// A tree folder "/tree" with "tables" and "blobs", all durable, on an in-memory file system.
class TreeFolder {
 public:
  TreeFolder() {
    for (const char* dir : {"/tree/tables", "/tree/blobs"}) QV_CHECK(fs.create_dir_all(dir).ok(), "mkdir");
    for (const char* dir : {"/", "/tree", "/tree/tables", "/tree/blobs"}) QV_CHECK(fs.sync_dir(dir).ok(), "sync");
  }

  // Writes the table file "/tree/tables/<id>" (synced; its folder entry is not) holding the
  // keys min and max, and opens it; the checksum is the file's XXH3-128. `edit`, when given,
  // changes the fixture's options last.
  table::Table table(const TableSetup& s, const std::function<void(table::testing::FixtureOptions&)>& edit = {}) {
    const base::fs::Path path = kTree / "tables" / std::to_string(s.id);
    const std::string max = s.max.empty() ? s.min : s.max;
    std::vector<InternalValue> entries{table::testing::entry(s.min, "v", 2)};
    if (max != s.min) entries.push_back(table::testing::entry(max, "v", 1));
    table::testing::FixtureOptions o;
    o.table_id = s.id;
    o.linked_blob_files = s.linked;
    if (s.file_size) o.meta_overrides["file_size"] = table::testing::le64(*s.file_size);
    if (edit) edit(o);
    table::testing::write_fixture_table(fs, path, entries, o);
    return open_synced(path, s.global_seqno);
  }
  // The same for a table holding `entries` (in table order), two to a data block.
  table::Table table(uint64_t id, const std::vector<InternalValue>& entries, uint64_t global_seqno = 0) {
    const base::fs::Path path = kTree / "tables" / std::to_string(id);
    table::testing::FixtureOptions o;
    o.table_id = id;
    o.entries_per_block = 2;
    table::testing::write_fixture_table(fs, path, entries, o);
    return open_synced(path, global_seqno);
  }
  table::Table table(uint64_t id, std::string min, std::string max = {}) {
    TableSetup s;
    s.id = id;
    s.min = std::move(min);
    s.max = std::move(max);
    return table(s);
  }

  // A blob file handle for bookkeeping only (never read). With `on_disk`, an empty file
  // "/tree/blobs/<id>" is written and synced (its folder entry is not).
  vlog::BlobFile blob_file(uint64_t id, uint64_t uncompressed_size, Checksum checksum = {}, bool on_disk = false) {
    const base::fs::Path path = kTree / "blobs" / std::to_string(id);
    if (on_disk) {
      auto f = fs.open(path, base::fs::OpenMode::CreateTruncate);
      QV_CHECK(f.ok() && (*f)->sync_all().ok(), "blob file");
    }
    vlog::BlobFileMeta meta;
    meta.id = id;
    meta.uncompressed_size = uncompressed_size;
    return vlog::BlobFile(fs, path, 0, meta, checksum, std::shared_ptr<base::fs::File>());
  }

  base::fs::FaultFileSystem fs;
  std::shared_ptr<cache::Cache> cache = cache::Cache::with_capacity_bytes(1 << 20);

 private:
  table::Table open_synced(const base::fs::Path& path, uint64_t global_seqno) {
    {
      auto f = fs.open(path, base::fs::OpenMode::ReadWrite);
      QV_CHECK(f.ok() && (*f)->sync_all().ok(), "sync table");
    }
    table::TableOpenOptions options;
    options.checksum = Checksum::of(base::fs::read_file(fs, path).value());
    options.global_seqno = global_seqno;
    options.cache = cache;
    return table::Table::recover(fs, path, options).value();
  }
};

}  // namespace tavek::tree::version::testing
