// The files of a tree folder that name its current version: the version files and the pointer
// "current", and what reading them back yields.
//
// Version file "v" + decimal id: an archive whose sections stand in this order, little-endian,
// no padding:
//   "format_version"   u8 3
//   "crate_version"    the 5 bytes "3.1.9"
//   "tree_type"        u8 TreeType
//   "level_count"      u8 7
//   "filter_hash_type" u8 0 (XXH3)
//   "tables"           u8 level count; per level, L0 first: u8 run count; per run, front
//                      first: u32 table count; per table: u64 id, u8 checksum type 0, 16-byte
//                      XXH3-128 of the table file, u64 global_seqno
//   "blob_files"       u32 count; per blob file: u64 id, u8 checksum type 0, 16-byte checksum
//   "blob_gc_stats"    the FragmentationMap (vlog/fragmentation.h)
// "current" (25 bytes): u64 version id, the XXH3-128 of that version file (low half first),
// u8 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/fs/file_system.h"
#include "tavek/tree/error.h"
#include "tavek/tree/version/tree_type.h"
#include "tavek/tree/vlog/fragmentation.h"
#include "vxa/toc.h"

namespace tavek::tree::version {

inline constexpr const char* kCurrentFileName = "current";
inline constexpr const char* kTablesFolder = "tables";
inline constexpr const char* kBlobsFolder = "blobs";
inline constexpr size_t kCurrentFileSize = 25;
inline constexpr uint8_t kFormatVersion = 3;
inline constexpr uint8_t kStoredLevelCount = 7;
// A level's run count is stored in one byte.
inline constexpr size_t kMaxRunsPerLevel = 255;

namespace section {
inline constexpr const char* kFormatVersion = "format_version";
inline constexpr const char* kCrateVersion = "crate_version";
inline constexpr const char* kTreeType = "tree_type";
inline constexpr const char* kLevelCount = "level_count";
inline constexpr const char* kFilterHashType = "filter_hash_type";
inline constexpr const char* kTables = "tables";
inline constexpr const char* kBlobFiles = "blob_files";
inline constexpr const char* kBlobGcStats = "blob_gc_stats";
}  // namespace section

// "v" followed by the id in decimal.
std::string version_file_name(uint64_t id);

struct RecoveredTable {
  uint64_t id = 0;
  Checksum checksum;
  uint64_t global_seqno = 0;
  friend bool operator==(const RecoveredTable&, const RecoveredTable&) = default;
};

struct RecoveredBlobFile {
  uint64_t id = 0;
  Checksum checksum;
  friend bool operator==(const RecoveredBlobFile&, const RecoveredBlobFile&) = default;
};

// What Version::recover reads back.
struct VersionRecovery {
  // Per level, per run, the table entries, in stored order. Always 7 levels, no empty run.
  std::vector<std::vector<std::vector<RecoveredTable>>> levels;
  // Ascending by id.
  std::vector<RecoveredBlobFile> blob_files;
  vlog::FragmentationMap gc_stats;
  uint64_t id = 0;  // from "current"
  TreeType tree_type = TreeType::Standard;
};

struct Manifest {
  uint8_t format_version = 0;
  TreeType tree_type = TreeType::Standard;
  uint8_t level_count = 0;
};

// Checks the format sections of the version file at `path` whose ToC is `toc`: format version
// 1, 2 or 3 (the caller decides which it opens), tree type, 7 levels, filter hash XXH3.
// Error InvalidVersion(v) for another format version; InvalidTag(("TreeType", b)) for an
// unknown tree type; Unrecoverable after an ERROR event (target
// tavek_tree::version::recovery) for a missing section ("{name} section should exist in
// manifest"), a level count other than 7 ("level count should be 7") or a "filter_hash_type"
// section other than the single byte 0 ("filter_hash_type should be XXH3"); Io when reading
// fails or a section is empty.
TreeResult<Manifest> read_manifest(base::fs::FileSystem& fs, const base::fs::Path& path, const vxa::ArchiveToc& toc);

}  // namespace tavek::tree::version
