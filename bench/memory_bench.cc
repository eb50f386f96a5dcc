// Figures for the in-process store: puts (a mutable view, the identity's index cells, the item
// cell, commit) and point reads (a raw cell get, and read_chunk_at with its decode) of model 1
// and model 3 chunks. memory_dict.py times a Python dict holding the same encoded cells, which
// this program writes with --dump_cells=<file> before it runs the benchmarks.
//
// Cell file: per model, u32 model, u32 chunk count, then per chunk u32 cell count and per cell
// u32 key length, key, u32 value length, value (little-endian), in put order.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvane/hv/sparkle.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/operations.h"

namespace {

using namespace quorvane::memory;
using quorvane::hv::Model;

constexpr int kChunks[] = {0, 2000, 400, 100};  // puts per run, by model

Model model_of(int64_t code) { return static_cast<Model>(code); }

Chunk bench_chunk(Model m, int i) {
  return Chunk(quorvane::hv::Sparkle::from_word(m, quorvane::hv::Domain::from_name("bench"), fmt::format("w{}", i)),
               fmt::format("note {}", i));
}

void BM_Put(benchmark::State& state) {
  const Model m = model_of(state.range(0));
  InMemorySubstrate store(m, 0, 0);
  std::vector<Chunk> chunks;
  for (int i = 0; i < kChunks[state.range(0)]; ++i) chunks.push_back(bench_chunk(m, i));
  size_t i = 0;
  for (auto _ : state) {
    const Chunk& c = chunks[i++ % chunks.size()];
    if (!put_chunk(store, c, c.id(), {}).ok()) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cells_per_put"] = double(quorvane::hv::cardinality(m) + 1);
}

// A store holding every bench chunk of the model; reads cycle through their addresses.
struct Filled {
  explicit Filled(Model m) : store(m, 0, 0) {
    for (int i = 0; i < kChunks[quorvane::hv::model_code(m)]; ++i) {
      chunks.push_back(bench_chunk(m, i));
      (void)put_chunk(store, chunks.back(), chunks.back().id(), {});
      keys.push_back(ItemMemoryKey{m, chunks.back().domain_id(), chunks.back().pod_seed()}.to_vec());
    }
  }
  InMemorySubstrate store;
  std::vector<Chunk> chunks;
  std::vector<base::Bytes> keys;
};

void BM_GetCell(benchmark::State& state) {
  Filled f(model_of(state.range(0)));
  auto view = std::move(f.store.new_view(std::nullopt)).value();
  size_t i = 0;
  for (auto _ : state) {
    auto v = view->get(f.keys[i++ % f.keys.size()]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadChunkAt(benchmark::State& state) {
  Filled f(model_of(state.range(0)));
  auto view = std::move(f.store.new_view(std::nullopt)).value();
  size_t i = 0;
  for (auto _ : state) {
    const Chunk& c = f.chunks[i++ % f.chunks.size()];
    auto r = read_chunk_at(*view, c.domain_id(), c.pod_seed());
    if (!r.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Put)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCell)->Arg(1)->Arg(3);
BENCHMARK(BM_ReadChunkAt)->Arg(1)->Arg(3);

// Captures every cell a commit would write, in staging order.
void append_u32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

class CellCapture final : public ScanSink {
 public:
  bool wants_values() const override { return true; }
  Status visit(ScanEntry e) override {
    cells.push_back(std::move(e));
    return {};
  }
  std::vector<ScanEntry> cells;
};

bool dump_cells(const char* path) {
  std::string out;
  for (int code : {1, 3}) {
    const Model m = model_of(code);
    append_u32(out, uint32_t(code));
    append_u32(out, uint32_t(kChunks[code]));
    for (int i = 0; i < kChunks[code]; ++i) {
      InMemorySubstrate scratch(m, 0, 0);
      const Chunk c = bench_chunk(m, i);
      (void)put_chunk(scratch, c, c.id(), {});
      CellCapture cap;
      auto view = std::move(scratch.new_view(std::nullopt)).value();
      (void)view->scan_prefix(KeyPrefix({}), cap);
      append_u32(out, uint32_t(cap.cells.size()));
      for (const ScanEntry& e : cap.cells) {
        append_u32(out, uint32_t(e.key.size()));
        out.append(reinterpret_cast<const char*>(e.key.data()), e.key.size());
        append_u32(out, uint32_t(e.value.size()));
        out.append(reinterpret_cast<const char*>(e.value.data()), e.value.size());
      }
    }
  }
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr const char* kFlag = "--dump_cells=";
    if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0) {
      if (!dump_cells(argv[i] + std::strlen(kFlag))) {
        std::fprintf(stderr, "cannot write %s\n", argv[i] + std::strlen(kFlag));
        return 1;
      }
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
