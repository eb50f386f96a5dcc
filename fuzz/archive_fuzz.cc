// Opens arbitrary bytes as an archive and reads every section as a stream of blocks, with and
// without LZ4; reads the input itself and every block payload found as a data block, an index
// block and a bloom filter; and opens the bytes as a table file, reading keys through the
// filter and index, scanning it from both ends (Table::range) and front to back (TableScanner),
// and listing its linked blob files. Any input must end in a value or an error record: never a crash, a leak, undefined behaviour or an allocation out of proportion to the input. A block payload
// that passes its layout check must never stop a lookup; one that fails it may stop one (a
// Stop), but never read outside its bytes.
// With ARCHIVE_FUZZ_WRITE_SEEDS=<folder> it writes its seeds there instead (valid archives
// whose sections hold blocks of every type, plain and LZ4, with real data, index and filter
// payloads, and table files of every index and filter form) and exits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fs/buffered_writer.h"
#include "base/fs/fault_file_system.h"
#include "base/platform.h"
#include "base/stop.h"
#include "tavek/tree/error.h"
#include "tavek/tree/table/block.h"
#include "tavek/tree/table/data_block.h"
#include "tavek/tree/table/filter.h"
#include "tavek/tree/table/index_block.h"
#include "tavek/tree/table/table.h"
#include "tavek/tree/table/table_range.h"
#include "tavek/tree/table/table_scanner.h"
#include "tavek/tree/table/writer.h"
#include "vxa/reader.h"
#include "vxa/writer.h"

using tavek::tree::CompressionType;
using tavek::tree::table::Block;
using tavek::tree::table::BlockType;
using tavek::tree::table::DataBlock;
using tavek::tree::table::IndexBlock;

namespace {

// Real payloads of every kind, to start the fuzzer inside the formats.
std::vector<base::Bytes> seed_payloads() {
  using tavek::tree::InternalValue;
  using tavek::tree::ValueType;
  std::vector<InternalValue> items;
  const char* keys[] = {"apple", "applesauce", "apply", "b", "banana"};
  for (int i = 0; i < 5; ++i)
    for (int v = 0; v < 3; ++v)
      items.push_back(InternalValue::from_components(base::as_bytes(std::string_view(keys[i])),
                                                     base::as_bytes(std::string(size_t(v * 3), 'v')),
                                                     uint64_t(10 - v), ValueType(v == 1 ? 1 : 0)));
  std::vector<base::Bytes> out(3);
  (void)DataBlock::encode_into(out[0], items, 4, 0.75f);
  std::vector<tavek::tree::table::KeyedBlockHandle> handles;
  for (int i = 0; i < 5; ++i) handles.push_back({tavek::tree::Slice(keys[i]), {{uint64_t(i) * 100}, 90}, uint64_t(i)});
  IndexBlock::encode_into(out[1], handles);
  auto bloom = tavek::tree::table::StandardBloomBuilder::with_policy({}, 5);
  for (const char* k : keys) bloom.set_with_hash(tavek::tree::table::filter_key_hash(base::as_bytes(std::string_view(k))));
  out[2] = bloom.build();
  return out;
}

void read_data_block(base::ByteView payload) {
  const bool checked = DataBlock::check(payload).ok();
  Block b;
  b.data = tavek::tree::Slice(payload);
  auto block = DataBlock::open(b);
  if (!block.ok()) {
    if (checked) __builtin_trap();
    return;
  }
  const std::string_view needles[] = {"", "apple", "b", "zz"};
  try {
    auto it = block->iter();
    while (auto p = it.next()) (void)it.materialize(*p);
    auto into = block->iter();
    for (tavek::tree::table::ParsedItem p; into.next_into(p);) (void)into.materialize(p);
    auto back = block->iter();
    while (auto p = back.next_back()) (void)back.materialize(*p);
    for (std::string_view k : needles) {
      (void)block->point_read(base::as_bytes(k), 5);
      auto s = block->iter();
      s.seek_exclusive(base::as_bytes(k));
      s.seek_upper_exclusive(base::as_bytes(std::string_view("zzz")));
      while (s.next_back()) {
      }
    }
  } catch (const base::Stop&) {
    if (checked) __builtin_trap();
  }
}

void read_index_block(base::ByteView payload) {
  const bool checked = IndexBlock::check(payload).ok();
  Block b;
  b.data = tavek::tree::Slice(payload);
  auto block = IndexBlock::open(b);
  if (!block.ok()) {
    if (checked) __builtin_trap();
    return;
  }
  try {
    auto it = block->iter();
    while (auto p = it->next_back()) (void)it->materialize(*p);
    for (std::string_view k : {"", "apple", "zz"}) {
      auto s = block->iter();
      if (s->seek_lower(base::as_bytes(k), 5)) s->seek_upper(base::as_bytes(std::string_view("b")));
      while (auto p = s->next()) (void)s->materialize(*p);
    }
  } catch (const base::Stop&) {
    if (checked) __builtin_trap();
  }
}

void read_filter(base::ByteView payload) {
  auto reader = tavek::tree::table::BloomFilterReader::open(payload);
  if (!reader.ok()) {
    (void)reader.error().to_string();
    return;
  }
  for (uint64_t h : {uint64_t(0), uint64_t(1), ~uint64_t(0), uint64_t(0x9E3779B97F4A7C15)}) (void)reader->may_contain(h);
}

// Reads "/t" front to back as a compaction does, as `block_count` data blocks.
void scan_table(base::fs::FileSystem& fs, uint64_t block_count, CompressionType compression, uint64_t global_seqno) {
  auto scanner = tavek::tree::table::TableScanner::create(fs, "/t", block_count, compression, global_seqno);
  if (!scanner.ok()) return (void)scanner.error().to_string();
  // Every step reads a whole block from the input or ends, so the scan ends.
  for (;;) {
    auto item = scanner->next();
    if (!item.ok()) return (void)item.error().to_string();
    if (!*item) return;
  }
}

// Opens "/t" as a table (the pin flags taken from `mode`) and reads all of it, also with the
// compaction's sequential scanner. Errors are
// fine; a stop is not (every block is checked before it is used).
void read_table(base::fs::FileSystem& fs, unsigned mode) {
  using namespace tavek::tree::table;
  TableOpenOptions o;
  o.cache = tavek::tree::cache::Cache::with_capacity_bytes(1 << 16);
  if (mode & 1) o.descriptor_table = tavek::tree::cache::DescriptorTable::create(2);
  o.pin_index = mode & 2;
  o.pin_filter = mode & 4;
  o.global_seqno = mode & 8 ? 5 : 0;
  auto table = Table::recover(fs, "/t", o);
  if (!table.ok()) {
    (void)table.error().to_string();
    scan_table(fs, 4, CompressionType(mode & 16 ? 1 : 0), 0);
    return;
  }
  scan_table(fs, table->meta().data_block_count, table->meta().data_compression, o.global_seqno);
  const std::string_view keys[] = {"", "a", "apple", "b", "k000", "key105", "zz"};
  for (std::string_view k : keys)
    for (uint64_t seqno : {uint64_t(3), UINT64_MAX}) {
      auto key = base::as_bytes(k);
      (void)table->get(key, seqno, filter_key_hash(key));
    }
  using B = tavek::tree::Bound<tavek::tree::Slice>;
  // Forward over everything, backward within [b, y], then both ends alternately; each stops
  // at its first error. Every step consumes a handle of a checked index block, so each ends.
  for (int scan = 0; scan < 3; ++scan) {
    auto range = scan == 1 ? table->range(B::included(tavek::tree::Slice("b")), B::excluded(tavek::tree::Slice("y")))
                           : table->range(B::unbounded(), B::unbounded());
    for (int step = 0;; ++step) {
      const bool back = scan == 1 || (scan == 2 && step % 2 == 1);
      auto item = back ? range.next_back() : range.next();
      if (!item.ok()) {
        (void)item.error().to_string();
        break;
      }
      if (!*item) break;
    }
  }
  (void)table->linked_blob_bytes();
  (void)table->overlaps_bounds(B::included(tavek::tree::Slice("b")), B::unbounded());
}

void read_payload(base::ByteView payload) {
  read_data_block(payload);
  read_index_block(payload);
  read_filter(payload);
}

bool write_seeds(const std::string& folder) {
  auto& fs = base::fs::posix_file_system();
  for (int seed = 0; seed < 4; ++seed) {
    auto file = fs.open(base::fs::Path(folder) / ("archive-" + std::to_string(seed)), base::fs::OpenMode::CreateTruncate);
    if (!file.ok()) return false;
    auto w = base::fs::BufferedWriter::create(std::move(file).value());
    if (!w.ok()) return false;
    vxa::ArchiveWriter archive(*w);
    auto compression = seed % 2 ? CompressionType::Lz4 : CompressionType::None;
    for (int s = 0; s <= seed; ++s) {
      if (!archive.start(s == 0 ? "data" : "meta" + std::to_string(s)).ok()) return false;
      for (int b = 0; b < 3; ++b) {
        std::string payload(size_t(10 * (b + s)), char('a' + b));
        if (!Block::write_into(archive.sink(), base::as_bytes(payload), BlockType((b + s) % 4), compression).ok())
          return false;
      }
    }
    if (!archive.finish().ok()) return false;
  }
  // The same with real payloads, and the payloads alone.
  const auto payloads = seed_payloads();
  for (size_t i = 0; i < payloads.size(); ++i) {
    auto file = fs.open(base::fs::Path(folder) / ("payload-" + std::to_string(i)), base::fs::OpenMode::CreateTruncate);
    if (!file.ok() || !(*file)->write(payloads[i]).ok()) return false;
  }
  auto file = fs.open(base::fs::Path(folder) / "archive-blocks", base::fs::OpenMode::CreateTruncate);
  if (!file.ok()) return false;
  auto w = base::fs::BufferedWriter::create(std::move(file).value());
  if (!w.ok()) return false;
  vxa::ArchiveWriter archive(*w);
  const BlockType types[] = {BlockType::Data, BlockType::Index, BlockType::Filter};
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (!archive.start("s" + std::to_string(i)).ok()) return false;
    if (!Block::write_into(archive.sink(), payloads[i], types[i], CompressionType::None).ok()) return false;
  }
  if (!archive.finish().ok()) return false;
  // Tables: full and partitioned forms, plain and LZ4, with linked blob files.
  for (int form = 0; form < 4; ++form) {
    const base::fs::Path path = base::fs::Path(folder) / ("table-" + std::to_string(form));
    (void)fs.remove_file(path);  // a table file is created new; seeds of an earlier run are replaced
    tavek::tree::table::TableWriteOptions options;
    options.data_block_size = 64;
    if (form & 1) options.data_compression = options.index_compression = CompressionType::Lz4;
    if (form & 2) options.partitioned_index = options.partitioned_filter = true;
    auto w = tavek::tree::table::TableWriter::create(fs, path, uint64_t(form + 1), 0, options);
    if (!w.ok()) return false;
    w->add_linked_blob_files({{7, 3, 300, 120}});
    for (int i = 0; i < 40; ++i) {
      std::string key = "key" + std::to_string(100 + i);
      for (uint64_t v = 0; v < uint64_t(1 + i % 3); ++v)
        if (!w->write(tavek::tree::InternalValue::from_components(base::as_bytes(key), base::as_bytes(key + "-value"),
                                                                    20 - v, tavek::tree::ValueType(v == 1 ? 1 : 0)))
                 .ok())
          return false;
    }
    if (!std::move(*w).finish().ok()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (auto folder = base::platform::env_var("ARCHIVE_FUZZ_WRITE_SEEDS")) std::exit(write_seeds(*folder) ? 0 : 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes themselves as every kind of block payload.
  read_payload({data, size});
  base::fs::FaultFileSystem fs;
  {
    auto f = fs.open("/t", base::fs::OpenMode::CreateNew).value();
    (void)f->write({data, size});
  }
  // Short reads on odd sizes, so the looping readers are exercised too.
  fs.set_short_reads(size % 2 == 1);
  read_table(fs, size > 0 ? data[size - 1] : 0);
  auto toc = vxa::ArchiveReader::open(fs, "/t");
  if (!toc.ok()) {
    tavek::tree::LsmTreeError converted(toc.error());
    (void)converted.to_string();
    return 0;
  }
  for (const vxa::TocEntry& entry : toc->entries) {
    for (CompressionType c : {CompressionType::None, CompressionType::Lz4}) {
      auto reader = vxa::ArchiveReader::section_reader(fs, "/t", entry);
      if (!reader.ok()) continue;
      // Every block takes at least its 33-byte header, so this ends.
      for (;;) {
        auto block = Block::from_reader(*reader, c);
        if (!block.ok()) {
          (void)block.error().to_string();
          break;
        }
        if (c == CompressionType::Lz4 && block->data.size() != block->header.uncompressed_length) __builtin_trap();
        read_payload(block->data.view());
      }
    }
  }
  // The same bytes as one in-memory block stream.
  base::fs::ByteReader bytes({data, size});
  while (Block::from_bytes(bytes, CompressionType::Lz4).ok()) {
  }
  return 0;
}
