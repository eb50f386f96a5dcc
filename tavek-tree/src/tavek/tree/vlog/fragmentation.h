// FragmentationMap: per blob file, the stale part of it (blobs that no table refers to any
// more). A version holds one as its GC statistics and stores it as the version file's section
// "blob_gc_stats"; blob garbage collection reads it to choose files to rewrite.
//
// Section layout (little-endian): u32 entry count, then per entry u64 blob file id, u32 len
// (the low 32 bits of the in-memory count), u64 bytes, u64 on_disk_bytes: 28 bytes an entry.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "base/fs/reader.h"
#include "base/fs/sink.h"
#include "tavek/tree/id_hash.h"
#include "tavek/tree/vlog/blob_file_map.h"

namespace tavek::tree::vlog {

struct FragmentationEntry {
  uint64_t len = 0;            // stale blobs
  uint64_t bytes = 0;          // their value lengths before compression
  uint64_t on_disk_bytes = 0;  // their stored lengths

  // "FragmentationEntry { len: 1, bytes: 2, on_disk_bytes: 3 }".
  std::string debug() const;
  friend bool operator==(const FragmentationEntry&, const FragmentationEntry&) = default;
};

class FragmentationMap {
 public:
  using Map = absl::flat_hash_map<uint64_t, FragmentationEntry, IdHash>;
  static constexpr size_t kEncodedEntrySize = 28;

  FragmentationMap() = default;
  FragmentationMap(std::initializer_list<std::pair<const uint64_t, FragmentationEntry>> entries)
      : map_(entries) {}

  // Iteration order carries no meaning.
  const Map& entries() const { return map_; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // The entry of `blob_file_id`, or nullptr; valid until this map changes.
  const FragmentationEntry* get(uint64_t blob_file_id) const;

  // Sets the entry of `blob_file_id`, replacing one already there.
  void insert(uint64_t blob_file_id, FragmentationEntry entry) { map_.insert_or_assign(blob_file_id, entry); }
  // Adds the three counters to the entry of `blob_file_id`; a missing entry starts at 0.
  void add(uint64_t blob_file_id, const FragmentationEntry& entry);
  // add() for every entry of `diff`.
  void merge(const FragmentationMap& diff);
  // Removes every entry whose id is not a key of `blob_files`.
  void retain_blob_files(const BlobFileMap& blob_files);

  // The multi-line debug form, ids ascending: "{}" when empty, else "{\n    7: FragmentationEntry
  // {\n        len: 2,\n        bytes: 400,\n        on_disk_bytes: 260,\n    },\n}".
  std::string debug_pretty() const;

  // Writes the section, entries in iteration order.
  // Stops: "fragmentation map should have fewer than 2^32 entries".
  base::Result<void, base::fs::IoError> encode_into(base::fs::Sink& sink) const;
  // Reads a section to its count's end (bytes after it are not read); a later entry with an
  // id already read replaces the earlier one. Memory set aside is bounded by what `reader`
  // holds, whatever the stored count says.
  // Error UnexpectedEof "failed to fill whole buffer" when the section ends inside the
  // count's entries; the reader's own errors.
  static base::Result<FragmentationMap, base::fs::IoError> decode_from(base::fs::Reader& reader);

  friend bool operator==(const FragmentationMap& a, const FragmentationMap& b) { return a.map_ == b.map_; }

 private:
  Map map_;
};

}  // namespace tavek::tree::vlog
