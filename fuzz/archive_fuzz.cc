// Opens arbitrary bytes as an archive and reads every section as a stream of blocks, with and
// without LZ4. Any input must end in a value or an error record: never a crash, a leak,
// undefined behaviour or an allocation out of proportion to the input.
// With ARCHIVE_FUZZ_WRITE_SEEDS=<folder> it writes its seeds there instead (valid archives
// whose sections hold blocks of every type, plain and LZ4) and exits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fs/buffered_writer.h"
#include "base/fs/fault_file_system.h"
#include "base/platform.h"
#include "tavek/tree/error.h"
#include "tavek/tree/table/block.h"
#include "vxa/reader.h"
#include "vxa/writer.h"

using tavek::tree::CompressionType;
using tavek::tree::table::Block;
using tavek::tree::table::BlockType;

namespace {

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
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (auto folder = base::platform::env_var("ARCHIVE_FUZZ_WRITE_SEEDS")) std::exit(write_seeds(*folder) ? 0 : 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::fs::FaultFileSystem fs;
  {
    auto f = fs.open("/t", base::fs::OpenMode::CreateNew).value();
    (void)f->write({data, size});
  }
  // Short reads on odd sizes, so the looping readers are exercised too.
  fs.set_short_reads(size % 2 == 1);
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
      }
    }
  }
  // The same bytes as one in-memory block stream.
  base::fs::ByteReader bytes({data, size});
  while (Block::from_bytes(bytes, CompressionType::Lz4).ok()) {
  }
  return 0;
}
