// Test helpers shared by the journal suites: journal bytes assembled record by record, files
// in a FaultFileSystem, and a whole journal read through the batch reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/hash.h"
#include "tavek/journal/marker.h"
#include "tavek/journal/reader.h"

namespace tavek::journal::testing {

inline base::Bytes start(uint32_t count, uint64_t seqno) {
  base::Bytes out;
  encode_journal_marker(JournalMarker::Start{count, seqno}, out);
  return out;
}
inline base::Bytes item(uint64_t keyspace_id, std::string_view key, std::string_view value, uint8_t value_type = 0,
                        bool compress = false) {
  base::Bytes out;
  encode_journal_item(out, keyspace_id, base::as_bytes(key), base::as_bytes(value), value_type, compress);
  return out;
}
inline base::Bytes clear(uint64_t keyspace_id) {
  base::Bytes out;
  encode_journal_marker(JournalMarker::Clear{keyspace_id}, out);
  return out;
}
inline base::Bytes end(uint64_t checksum) {
  base::Bytes out;
  encode_journal_marker(JournalMarker::End{checksum}, out);
  return out;
}
inline base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A complete batch: Start announcing the records, the records, End with their XXH3-64.
inline base::Bytes batch(uint64_t seqno, const std::vector<base::Bytes>& records) {
  base::Bytes body;
  for (const auto& r : records) body.insert(body.end(), r.begin(), r.end());
  return cat({start(uint32_t(records.size()), seqno), body, end(base::xxh3_64(body))});
}

// Makes `dir` and its missing parents, durably.
inline void make_dir(base::fs::FaultFileSystem& fs, const base::fs::Path& dir) {
  (void)fs.create_dir_all(dir);
  for (base::fs::Path p = dir; p.has_relative_path(); p = p.parent_path()) (void)fs.sync_dir(p.parent_path());
}
// A durable file at `path` holding `bytes`.
inline void put_file(base::fs::FaultFileSystem& fs, const base::fs::Path& path, base::ByteView bytes) {
  make_dir(fs, path.parent_path());
  auto f = fs.open(path, base::fs::OpenMode::CreateTruncate).value();
  if (!bytes.empty()) (void)f->write(bytes);
  (void)f->sync_all();
  (void)fs.sync_dir(path.parent_path());
}
inline base::Bytes file_bytes(base::fs::FileSystem& fs, const base::fs::Path& path) {
  return base::fs::read_file(fs, path).value();
}
// The first `n` bytes of the file (fewer when it is shorter).
inline base::Bytes file_head(base::fs::FileSystem& fs, const base::fs::Path& path, size_t n) {
  return base::fs::read_file_head(fs, path, n).value();
}

// A batch in a form tests compare: "seqno:[ks/key=value(type) ...] cleared:[...]".
inline std::string describe(const JournalBatch& b) {
  std::string s = std::to_string(b.seqno) + ":[";
  for (size_t i = 0; i < b.items.size(); ++i) {
    const auto& it = b.items[i];
    if (i) s += ' ';
    s += std::to_string(it.keyspace_id) + "/" + std::string(it.key.chars()) + "=" + std::string(it.value.chars()) +
         "(" + std::to_string(it.value_type) + ")";
  }
  s += "]";
  if (!b.cleared.empty()) {
    s += " cleared:[";
    for (size_t i = 0; i < b.cleared.size(); ++i) s += (i ? " " : "") + std::to_string(b.cleared[i]);
    s += "]";
  }
  return s;
}

struct ReadOutcome {
  std::vector<std::string> batches;  // described
  std::string end;                   // "end" or the error's debug form
};

// Every batch of the journal at `path`, until the end or the first error; with `read_only`,
// through a reader that cuts nothing.
inline ReadOutcome read_all(base::fs::FileSystem& fs, const base::fs::Path& path, bool read_only = false) {
  ReadOutcome out;
  auto reader = read_only ? JournalReader::open_read_only(fs, path) : JournalReader::open(fs, path);
  if (!reader.ok()) {
    out.end = reader.error().debug();
    return out;
  }
  JournalBatchReader batches(std::move(reader).value());
  for (;;) {
    auto b = batches.next();
    if (!b.ok()) {
      out.end = b.error().debug();
      return out;
    }
    if (!b->has_value()) {
      out.end = "end";
      return out;
    }
    out.batches.push_back(describe(**b));
  }
}

}  // namespace tavek::journal::testing
