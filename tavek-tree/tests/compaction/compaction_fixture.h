// Test helper of the compaction suites: Versions built by hand from tables with chosen ids,
// key ranges, sizes and creation times, written into a tree folder of an in-memory file
// system.
#pragma once

#include <array>
#include <vector>

#include "../version/version_fixture.h"
#include "tavek/tree/compaction/choice.h"
#include "tavek/tree/compaction/state.h"
#include "tavek/tree/version/version.h"

namespace tavek::tree::compaction::testing {

using version::testing::TableSetup;
using version::testing::TreeFolder;

// A table of `size` bytes ("file_size") holding the keys min and max.
inline TableSetup sized(uint64_t id, std::string min, std::string max, uint64_t size) {
  TableSetup s;
  s.id = id;
  s.min = std::move(min);
  s.max = std::move(max);
  s.file_size = size;
  return s;
}

// Runs of one level, front run first, each run's tables in key order.
using LevelSetup = std::vector<std::vector<TableSetup>>;

class VersionBuilder {
 public:
  // The Version holding `levels` (L0 first; missing levels are empty) and `blob_files`.
  version::Version build(std::vector<LevelSetup> levels, std::vector<vlog::BlobFile> blob_files = {}) {
    levels.resize(version::Version::kLevelCount);
    std::vector<version::Level> out;
    for (const LevelSetup& level : levels) {
      std::vector<version::Run> runs;
      for (const std::vector<TableSetup>& run : level) {
        std::vector<table::Table> tables;
        for (const TableSetup& t : run) tables.push_back(folder.table(t));
        runs.emplace_back(std::move(tables));
      }
      out.emplace_back(std::move(runs));
    }
    vlog::BlobFileMap map;
    for (vlog::BlobFile& f : blob_files) map.emplace(f.id(), std::move(f));
    return version::Version::from_levels(next_id_++, version::TreeType::Standard, std::move(out), std::move(map),
                                         {});
  }

  TreeFolder folder;

 private:
  uint64_t next_id_ = 0;
};

inline CompactionState hiding(std::initializer_list<uint64_t> ids) { return CompactionState{version::TableIdSet(ids)}; }

}  // namespace tavek::tree::compaction::testing
