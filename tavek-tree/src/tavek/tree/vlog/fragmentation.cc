/*
 * Keeps counters of stale blobs per blob file and moves them to and from a section of bytes.
 * Counters grow through add, which merge calls for another map's entries, and retain_blob_files
 * drops the ids that a given file map lacks. encode_into writes a count and fixed-size entries,
 * which decode_from reads back through insert.
 */
#include "tavek/tree/vlog/fragmentation.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/stop.h"

namespace tavek::tree::vlog {

std::string FragmentationEntry::debug() const {
  return fmt::format("FragmentationEntry {{ len: {}, bytes: {}, on_disk_bytes: {} }}", len, bytes, on_disk_bytes);
}

const FragmentationEntry* FragmentationMap::get(uint64_t blob_file_id) const {
  auto it = map_.find(blob_file_id);
  return it == map_.end() ? nullptr : &it->second;
}

void FragmentationMap::add(uint64_t blob_file_id, const FragmentationEntry& entry) {
  // A missing entry is created here with zero counters, so first and later additions take the same
  // path.
  FragmentationEntry& e = map_[blob_file_id];
  e.len += entry.len;
  e.bytes += entry.bytes;
  e.on_disk_bytes += entry.on_disk_bytes;
}

void FragmentationMap::merge(const FragmentationMap& diff) {
  for (const auto& [id, entry] : diff.map_) add(id, entry);
}

std::string FragmentationMap::debug_pretty() const {
  if (map_.empty()) return "{}";
  // Sorted in a copy, because the hash map's own order is unspecified and would make the text
  // vary.
  std::vector<std::pair<uint64_t, FragmentationEntry>> sorted(map_.begin(), map_.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{\n";
  for (const auto& [id, e] : sorted)
    out += fmt::format(
        "    {}: FragmentationEntry {{\n        len: {},\n        bytes: {},\n        on_disk_bytes: {},\n    }},\n", id,
        e.len, e.bytes, e.on_disk_bytes);
  return out + "}";
}

void FragmentationMap::retain_blob_files(const BlobFileMap& blob_files) {
  absl::erase_if(map_, [&](const auto& kv) { return !blob_files.contains(kv.first); });
}

base::Result<void, base::fs::IoError> FragmentationMap::encode_into(base::fs::Sink& sink) const {
  QV_CHECK(map_.size() <= UINT32_MAX, "fragmentation map should have fewer than 2^32 entries");
  base::Bytes out;
  out.reserve(4 + map_.size() * kEncodedEntrySize);
  base::append_le32(out, uint32_t(map_.size()));
  // Entries follow hash order, so equal maps may encode to different bytes.
  for (const auto& [id, e] : map_) {
    base::append_le64(out, id);
    base::append_le32(out, uint32_t(e.len));  // the stored count is 32 bits wide
    base::append_le64(out, e.bytes);
    base::append_le64(out, e.on_disk_bytes);
  }
  return sink.write(out);
}

base::Result<FragmentationMap, base::fs::IoError> FragmentationMap::decode_from(base::fs::Reader& reader) {
  const uint32_t count = QV_TRY(reader.read_le32());
  // The stored count must not size the allocation by itself: a count of 1000000 with 56 bytes left
  // reserves 56 / 28 = 2 entries.
  const uint64_t room = QV_TRY(reader.remaining()) / kEncodedEntrySize;
  FragmentationMap out;
  out.map_.reserve(size_t(std::min<uint64_t>(count, room)));
  // The full count still drives the loop, so a short section fails in read_exact instead of giving
  // a partial map.
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t b[kEncodedEntrySize];
    QV_TRY_VOID(reader.read_exact(b, sizeof b));
    out.insert(base::load_le64(b), {base::load_le32(b + 8), base::load_le64(b + 12), base::load_le64(b + 20)});
  }
  return out;
}

}  // namespace tavek::tree::vlog
