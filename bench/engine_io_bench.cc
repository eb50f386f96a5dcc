// Archive write and read of a 64 MiB file, and block encode and decode with and without LZ4,
// each next to its plain counterpart in the same run: stdio buffered write and read of the same
// bytes, memcpy and XXH3-128 of the same 4 KiB chunks, and LZ4's own compress and decompress of
// them. File figures are wall-clock (the page cache's write-back included). Figures only.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <lz4.h>

#include "base/fs/buffered_writer.h"
#include "base/fs/file_system.h"
#include "base/hash.h"
#include "tavek/tree/table/block.h"
#include "vxa/reader.h"
#include "vxa/writer.h"

namespace {

using tavek::tree::CompressionType;
using tavek::tree::table::Block;
using tavek::tree::table::BlockType;

// Must stay a multiple of both kChunk and kSectionSize: the write loops pass a full kChunk from
// every offset, so a remainder would read past the end of data(). As set, a file is 16,384 chunks.
constexpr size_t kFileSize = 64 << 20;
constexpr size_t kChunk = 4096;                 // one write or one block payload
constexpr size_t kSectionSize = 1 << 20;        // 64 sections of 1 MiB
// 2,048 chunks per iteration. The codec loops take them from the front of data(), so this may not
// exceed kFileSize.
constexpr size_t kBlockBytes = 8 << 20;         // bytes per block-codec iteration

// Key/value-like text: compressible, but not trivially.
const base::Bytes& data() {
  // Built on the first call and shared afterwards. Callers fetch it before their timing loop,
  // which keeps the generation out of the figures.
  static const base::Bytes bytes = [] {
    base::Bytes out;
    out.reserve(kFileSize);
    // A fixed start gives the same bytes in every run. It must not be zero, since the shifts and
    // xors below would then yield zero for good.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    while (out.size() < kFileSize) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // The repeated letter, 0 to 23 times, is what gives LZ4 something to shorten. For x = 29 the
      // row is "user:29|score=29|payload=ddddd".
      std::string row = "user:" + std::to_string(x % 100000) + "|score=" + std::to_string(x % 977) +
                        "|payload=" + std::string(size_t(x % 24), char('a' + x % 26)) + "\n";
      out.insert(out.end(), row.begin(), row.end());
    }
    // The last row usually runs past the target, so it is cut to leave exactly kFileSize bytes.
    out.resize(kFileSize);
    return out;
  }();
  return bytes;
}

// The names are fixed because a read benchmark opens the file its write counterpart left behind;
// neither removes it.
std::filesystem::path bench_path(const char* name) { return std::filesystem::temp_directory_path() / name; }

void BM_PlainWrite(benchmark::State& state) {
  const auto& d = data();
  auto path = bench_path("qv-bench-plain");
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // Has to come before the first transfer on the stream. The buffer has room for two chunks.
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    for (size_t at = 0; at < d.size(); at += kChunk) std::fwrite(d.data() + at, 1, kChunk, f);
    // Closing hands over what is still buffered, so it belongs in the timed part.
    std::fclose(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_ArchiveWrite(benchmark::State& state) {
  const auto& d = data();
  auto path = bench_path("qv-bench-archive");
  auto& fs = base::fs::posix_file_system();
  for (auto _ : state) {
    // Truncating makes each iteration write the whole archive afresh. The archive writer works on
    // `*w`, so `w` is declared first and outlives it.
    auto w = base::fs::BufferedWriter::create(fs.open(path, base::fs::OpenMode::CreateTruncate).value());
    vxa::ArchiveWriter archive(*w);
    for (size_t at = 0; at < d.size(); at += kChunk) {
      // Opens a section whenever the offset reaches a 1 MiB boundary: offset 0 starts "section0",
      // 1,048,576 starts "section1", and the last is "section63". Each takes 256 chunks.
      if (at % kSectionSize == 0) (void)archive.start("section" + std::to_string(at / kSectionSize));
      (void)archive.write({d.data() + at, kChunk});
    }
    if (!archive.finish().ok()) state.SkipWithError("finish failed");
  }
  // Counts payload only, not what the archive adds around it, so the rate compares directly with
  // the plain write.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_PlainRead(benchmark::State& state) {
  auto path = bench_path("qv-bench-plain");
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    size_t total = 0;
    while (size_t n = std::fread(buf.data(), 1, kChunk, f)) total += n;
    std::fclose(f);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_ArchiveRead(benchmark::State& state) {
  auto path = bench_path("qv-bench-archive");
  auto& fs = base::fs::posix_file_system();
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    // Opening is inside the loop, so reading the table of contents is part of each iteration's
    // time.
    auto toc = vxa::ArchiveReader::open(fs, path);
    if (!toc.ok()) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("open failed");
      break;
    }
    size_t total = 0;
    for (const auto& entry : toc->entries) {
      auto r = vxa::ArchiveReader::section_reader(fs, path, entry).value();
      // `left` is unsigned and reaches zero only if the length is a multiple of kChunk; 1 MiB
      // sections take 256 passes. A length of 5000 would go to 904 and then wrap around.
      for (uint64_t left = entry.len; left > 0; left -= kChunk) {
        (void)r.read_exact(buf.data(), kChunk);
        total += kChunk;
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_Memcpy(benchmark::State& state) {
  const auto& d = data();
  base::Bytes out(kChunk);
  for (auto _ : state) {
    for (size_t at = 0; at < kBlockBytes; at += kChunk) {
      std::memcpy(out.data(), d.data() + at, kChunk);
      // Every copy overwrites the same buffer; the barrier keeps the compiler from dropping the
      // earlier ones as dead stores.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockBytes));
}

// The checksum every block carries, alone: the floor of an uncompressed block's cost.
void BM_Xxh3Own(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state)
    for (size_t at = 0; at < kBlockBytes; at += kChunk) benchmark::DoNotOptimize(base::xxh3_128({d.data() + at, kChunk}));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockBytes));
}

void BM_Lz4OwnCompress(benchmark::State& state) {
  const auto& d = data();
  // The bound covers incompressible input too, so compression cannot fail for lack of room.
  base::Bytes out(size_t(LZ4_compressBound(kChunk)));
  for (auto _ : state)
    for (size_t at = 0; at < kBlockBytes; at += kChunk)
      benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(d.data() + at),
                                                    reinterpret_cast<char*>(out.data()), kChunk, int(out.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockBytes));
}

void BM_BlockEncode(benchmark::State& state) {
  const auto& d = data();
  // The registered argument is cast straight to the enum, so 0 and 1 must remain the values for no
  // compression and LZ4.
  auto c = CompressionType(state.range(0));
  base::Bytes out;
  out.reserve(2 * kChunk);
  for (auto _ : state)
    for (size_t at = 0; at < kBlockBytes; at += kChunk) {
      // write_into appends, so the previous block has to go first. Clearing keeps the capacity,
      // and blocks within the reserved 8 KiB need no allocation while timed.
      out.clear();
      Block::write_into(out, {d.data() + at, kChunk}, BlockType::Data, c);
      benchmark::DoNotOptimize(out.data());
    }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockBytes));
}

// The blocks of the first kBlockBytes, encoded once.
base::Bytes encoded(CompressionType c) {
  const auto& d = data();
  base::Bytes out;
  // Blocks lie back to back with no index, so they can only be read in order from the front.
  for (size_t at = 0; at < kBlockBytes; at += kChunk) Block::write_into(out, {d.data() + at, kChunk}, BlockType::Data, c);
  return out;
}

void BM_Lz4OwnDecompress(benchmark::State& state) {
  // The same stored payloads LZ4 produced for the blocks, without the frame.
  const auto& d = data();
  std::vector<base::Bytes> stored;
  for (size_t at = 0; at < kBlockBytes; at += kChunk) {
    base::Bytes s(size_t(LZ4_compressBound(kChunk)));
    // The inner call runs before the resize, so it still sees the full bound as its capacity; the
    // buffer then shrinks to the compressed length.
    s.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(d.data() + at), reinterpret_cast<char*>(s.data()),
                                         kChunk, int(s.size()))));
    stored.push_back(std::move(s));
  }
  base::Bytes out(kChunk);
  for (auto _ : state)
    for (const auto& s : stored)
      benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(s.data()),
                                                   reinterpret_cast<char*>(out.data()), int(s.size()), kChunk));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockBytes));
}

void BM_BlockDecode(benchmark::State& state) {
  auto c = CompressionType(state.range(0));
  base::Bytes in = encoded(c);
  for (auto _ : state) {
    // A new reader restarts at the first block. Each from_bytes call continues where the last one
    // stopped, and needs the compression type the blocks were encoded with.
    base::fs::ByteReader r(in);
    for (size_t at = 0; at < kBlockBytes; at += kChunk) {
      auto b = Block::from_bytes(r, c);
      benchmark::DoNotOptimize(b);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlockBytes));
}

// Benchmarks run in registration order, so both writes come before the reads that need their
// files. Real time is used because waiting on files does not show up as CPU time.
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArchiveWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArchiveRead)->Unit(benchmark::kMillisecond)->UseRealTime();
// From here on the work is in memory, so rates are based on CPU time, the library's default.
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xxh3Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockEncode)->Arg(0)->ArgName("lz4")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockDecode)->Arg(0)->ArgName("lz4")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4OwnCompress)->Unit(benchmark::kMillisecond);
// The LZ4 variants are registered next to LZ4's own calls, so each pair is adjacent in the output.
BENCHMARK(BM_BlockEncode)->Arg(1)->ArgName("lz4")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4OwnDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockDecode)->Arg(1)->ArgName("lz4")->Unit(benchmark::kMillisecond);

}  // namespace
