// Test helper of the blob file suites: records written with the blob file writer, blob files
// and meta sections assembled by hand (so tests can build files the writer never produces).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/fs/buffered_writer.h"
#include "base/fs/file_system.h"
#include "base/log.h"
#include "base/stop.h"
#include "tavek/tree/lz4.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/value.h"
#include "tavek/tree/vlog/blob_file_writer.h"
#include "tavek/tree/vlog/blob_record.h"
#include "vxa/writer.h"

namespace tavek::tree::vlog::testing {

struct Record {
  std::string key;
  uint64_t seqno = 0;
  std::string value;
};

inline void must(bool ok, const char* what) {
  if (!ok) throw base::Stop(std::string("fixture: ") + what);
}

// Writes `records` into a new blob file at `path` with the writer.
inline FinishedBlobFile write_blob_file(base::fs::FileSystem& fs, const base::fs::Path& path, uint64_t id,
                                        const std::vector<Record>& records,
                                        CompressionType compression = CompressionType::None, uint64_t tree_id = 3) {
  auto w = BlobFileWriter::create(fs, path, id, tree_id, {compression, false});
  must(w.ok(), "create");
  for (const Record& r : records)
    must(w->write(base::as_bytes(r.key), r.seqno, base::as_bytes(r.value), uint32_t(r.value.size())).ok(), "write");
  auto done = std::move(*w).finish();
  must(done.ok(), "finish");
  return std::move(*done);
}

// The records the fixtures use: short and long keys and values, one key twice, one empty value.
inline std::vector<Record> sample_records() {
  return {
      {"a", 9, ""},
      {"apple", 8, std::string(300, 'p')},
      {"apple", 4, "old apple"},
      {"banana", 7, "yellow and curved, " + std::string(200, 'b')},
      {std::string(40, 'k'), 6, "a long key's value"},
      {"zebra", 5, "stripes"},
  };
}

// The bytes of one record as the format lays it out; `checksum` replaces the computed one.
inline base::Bytes record_bytes(std::string_view key, uint64_t seqno, base::ByteView stored, uint32_t value_length,
                                std::optional<Checksum> checksum = std::nullopt) {
  BlobRecordHeader h{checksum.value_or(blob_checksum(base::as_bytes(key), stored)), seqno, uint16_t(key.size()),
                     value_length, uint32_t(stored.size())};
  base::Bytes out(BlobRecordHeader::kSize);
  h.encode(out.data());
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), stored.begin(), stored.end());
  return out;
}

// A "meta" section's content: "META" and a Meta block of the (name, value) properties, which
// must be in ascending name order.
inline base::Bytes meta_section(const std::vector<std::pair<std::string, base::Bytes>>& props) {
  std::vector<InternalValue> items;
  for (const auto& [name, value] : props)
    items.push_back(InternalValue::from_components(base::as_bytes(name), value, 0, ValueType::Value));
  base::Bytes payload;
  must(table::DataBlock::encode_into(payload, items, 1, 0.0f).ok(), "encode");
  base::Bytes out = {'M', 'E', 'T', 'A'};
  table::Block::write_into(out, payload, table::BlockType::Meta, CompressionType::None);
  return out;
}

inline base::Bytes le64(uint64_t v) {
  base::Bytes b(8);
  base::store_le64(b.data(), v);
  return b;
}

// The properties a writer would give a file; tests edit them.
inline std::vector<std::pair<std::string, base::Bytes>> meta_props(uint64_t id, uint64_t items, uint64_t stored,
                                                                    uint64_t uncompressed, uint8_t compression,
                                                                    std::string key_min, std::string key_max) {
  base::Bytes created(16, 0);
  created[0] = 42;
  auto bytes = [](std::string_view s) { return base::Bytes(s.begin(), s.end()); };
  return {
      {"blob_file_version", {3}},
      {"checksum_type", {0}},
      {"compression", {compression}},
      {"crate_version", bytes("3.1.9")},
      {"created_at", created},
      {"file_size", le64(stored)},
      {"id", le64(id)},
      {"item_count", le64(items)},
      {"key#max", bytes(key_max)},
      {"key#min", bytes(key_min)},
      {"uncompressed_size", le64(uncompressed)},
  };
}

// Writes an archive of a "data" section holding `data` and a "meta" section holding `meta`.
inline void write_archive(base::fs::FileSystem& fs, const base::fs::Path& path, base::ByteView data,
                          base::ByteView meta) {
  auto file = fs.open(path, base::fs::OpenMode::CreateTruncate);
  must(file.ok(), "open");
  auto w = base::fs::BufferedWriter::create(std::move(*file));
  must(w.ok(), "buffer");
  vxa::ArchiveWriter archive(*w);
  must(archive.start("data").ok() && archive.write(data).ok(), "data");
  must(archive.start("meta").ok() && archive.write(meta).ok(), "meta");
  must(archive.finish().ok(), "finish");
}

}  // namespace tavek::tree::vlog::testing
