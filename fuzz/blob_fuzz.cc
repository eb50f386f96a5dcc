// Outside bytes read as every part of a blob file: a blob indirection, a "meta" section, and a
// whole blob file, which is scanned to its end, reopened as a version listing it would reopen
// it, and read at the handles its scan yields and at handles taken from the input. Any input
// must end in a value or an error record: never a stop, a crash, a leak, undefined behaviour
// or an allocation out of proportion to the input. A point read that succeeds gives exactly the
// value the scan saw for that record.
// With BLOB_FUZZ_WRITE_SEEDS=<folder> it writes its seeds there instead (blob files written by
// the writer, plain and LZ4, and their meta sections and indirections) and exits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs/fault_file_system.h"
#include "base/platform.h"
#include "tavek/tree/cache/cache.h"
#include "tavek/tree/lz4.h"
#include "tavek/tree/vlog/blob_file_multi_writer.h"
#include "tavek/tree/vlog/blob_file_reader.h"
#include "tavek/tree/vlog/blob_file_scanner.h"
#include "tavek/tree/vlog/recovery.h"
#include "vxa/reader.h"

using namespace tavek::tree;
using namespace tavek::tree::vlog;

namespace {

void read_indirection(base::ByteView bytes) {
  auto b = BlobIndirection::decode(bytes);
  if (!b.ok()) {
    (void)b.error().to_string();
    return;
  }
  (void)b->debug();
  // What decodes encodes back to a prefix that decodes the same.
  if (!(BlobIndirection::decode(b->encode()).value() == *b)) __builtin_trap();
}

void read_meta(base::ByteView bytes) {
  auto m = BlobFileMeta::from_slice(bytes);
  if (!m.ok()) (void)m.error().to_string();
}

// Reads `key` at `handle` both ways the file could be stored; a value read must be the one
// the scan saw, when it saw one.
void point_read(base::fs::File& file, base::ByteView key, const ValueHandle& handle, const BlobScanEntry* seen) {
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    auto v = BlobFileReader::get(file, c, key, handle);
    if (!v.ok()) {
      (void)v.error().to_string();
      continue;
    }
    if (!seen) continue;
    if (c == CompressionType::None) {
      if (!(*v == seen->stored_value)) __builtin_trap();
    } else if (v->size() != seen->value_length) {
      __builtin_trap();
    }
  }
}

void read_file(base::fs::FaultFileSystem& fs, base::ByteView input) {
  std::shared_ptr<base::fs::File> file = fs.open("/blobs/1", base::fs::OpenMode::Read).value();
  std::vector<BlobScanEntry> scanned;
  {
    auto scan = BlobFileScanner::create(fs, "/blobs/1", 1);
    if (!scan.ok()) __builtin_trap();
    // Every record takes at least its 38-byte header, so this ends.
    for (;;) {
      auto e = scan->next();
      if (!e.ok()) {
        (void)e.error().to_string();
        break;
      }
      if (!*e) {
        if (scan->next().value()) __builtin_trap();  // the end stays the end
        break;
      }
      scanned.push_back(std::move(**e));
    }
  }
  for (const auto& e : scanned) point_read(*file, e.key.view(), {1, e.offset, uint32_t(e.stored_value.size())}, &e);

  // Handles taken from the input's first bytes, keys from its tail.
  base::fs::ByteReader r(input);
  for (int i = 0; i < 3; ++i) {
    auto b = BlobIndirection::decode(r.rest());
    if (!b.ok()) break;
    const base::ByteView rest = r.rest();
    const size_t key_len = rest.empty() ? 1 : 1 + rest[0] % 16;
    point_read(*file, input.last(std::min(key_len, input.size())), b->vhandle, nullptr);
    (void)r.read_u8();
  }

  // Reopened as a version listing it reopens it, then read through the cache.
  const BlobFileEntry entry{1, Checksum{0}};
  auto reopened = recover_blob_files(fs, "/blobs", {&entry, 1}, 3, input.size() % 2 ? cache::DescriptorTable::create(1)
                                                                                    : nullptr);
  if (!reopened.ok()) {
    (void)reopened.error().to_string();
    return;
  }
  const BlobFile& blob = reopened->reopened.at(0);
  auto cache = cache::Cache::with_capacity_bytes(1 << 16);
  auto lookup = [&](uint64_t id) { return id == 1 ? &blob : nullptr; };
  for (const auto& e : scanned) {
    auto v = get_or_read_blob(*cache, 3, lookup, "/blobs", e.key.view(), {1, e.offset, uint32_t(e.stored_value.size())});
    if (!v.ok()) continue;
    if (!v->has_value()) __builtin_trap();
    if (blob.meta().compression == CompressionType::None && !(**v == e.stored_value)) __builtin_trap();
  }
}

bool write_seeds(const std::string& folder) {
  auto& disk = base::fs::posix_file_system();
  auto put = [&](const std::string& name, base::ByteView bytes) {
    auto f = disk.open(base::fs::Path(folder) / name, base::fs::OpenMode::CreateTruncate);
    return f.ok() && (*f)->write(bytes).ok();
  };
  for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
    base::fs::FaultFileSystem fs;
    if (!fs.create_dir("/b").ok()) return false;
    BlobWriterOptions o;
    o.target_size = 400;
    o.mode.compression = c;
    auto w = BlobFileMultiWriter::create(fs, SequenceNumberCounter(1), "/b", 1, nullptr, o);
    if (!w.ok()) return false;
    std::vector<ValueHandle> handles;
    for (int i = 0; i < 8; ++i) {
      auto h = w->write(base::as_bytes("key" + std::to_string(i)), uint64_t(i),
                        base::as_bytes(std::string(size_t(i * 30), char('a' + i)) + "tail"));
      if (!h.ok()) return false;
      handles.push_back(*h);
    }
    auto files = std::move(*w).finish();
    if (!files.ok()) return false;
    const std::string tag = c == CompressionType::None ? "plain" : "lz4";
    for (const auto& f : *files) {
      const auto bytes = base::fs::read_file(fs, f.path()).value();
      if (!put("file-" + tag + "-" + std::to_string(f.id()), bytes)) return false;
      auto toc = vxa::ArchiveReader::open(fs, f.path());
      if (!toc.ok()) return false;
      if (const vxa::TocEntry* meta = toc->section("meta"))
        if (!put("meta-" + tag + "-" + std::to_string(f.id()), base::ByteView(bytes).subspan(meta->pos, meta->len)))
          return false;
    }
    for (size_t i = 0; i < handles.size(); ++i)
      if (!put("indirection-" + tag + "-" + std::to_string(i), BlobIndirection{handles[i], 30}.encode())) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (auto folder = base::platform::env_var("BLOB_FUZZ_WRITE_SEEDS")) std::exit(write_seeds(*folder) ? 0 : 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteView input(data, size);
  read_indirection(input);
  read_meta(input);
  base::fs::FaultFileSystem fs;
  (void)fs.create_dir("/blobs");
  (void)fs.open("/blobs/1", base::fs::OpenMode::CreateNew).value()->write(input);
  // Short reads on odd sizes, so the looping readers are exercised too.
  fs.set_short_reads(size % 2 == 1);
  read_file(fs, input);
  return 0;
}
