// Figures for the Lisp over the in-process store (model 1): cons, car and cdr next to the store
// operations they are made of, and a recursive LABEL over a 50-item list with the store work it
// takes; then the same over the embedded store in a temporary folder, each next to its
// in-process figure.
//   Cons          a pair chunk written: one commit of the item cell and 256 index cells
//   PutSparkle    the reference: a Sparkle chunk written the same way (memory's put_chunk)
//   Car, Cdr      a chunk read, a role unbound, a near-neighbour search over 1000 stored pairs
//   Search        the reference: the near-neighbour search alone, for a stored identity
//   LabelWalk50   ((LABEL F (LAMBDA (X) (COND ((ATOM X) X) (T (F (CDR X)))))) (QUOTE (...)))
//                 in a fresh environment, counting its commits and read views
//   .../Embedded  the same over the embedded store (no background compaction)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/temp_dir.h"
#include "quorvane/lisp/env.h"
#include "quorvane/lisp/printer.h"
#include "quorvane/lisp/reader.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/near_neighbor_search.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/selector_impls.h"
#include "quorvane/memory/tavek/substrate.h"
#include "ratio_reporter.h"

namespace {

using namespace quorvane::lisp;
namespace memory = quorvane::memory;
using quorvane::hv::Sparkle;

constexpr Model kModel = Model::MODEL_64K_8BIT;
constexpr int kPairs = 1000;

// A fresh folder for the embedded stores. Made before the first store, so released (and
// removed with everything in it) after the last one at exit.
const std::filesystem::path& bench_folder() {
  static const TempDir folder;
  return folder.path();
}

// A new store of either kind.
std::unique_ptr<memory::Substrate> new_store(bool embedded) {
  if (!embedded) return std::make_unique<memory::InMemorySubstrate>(kModel, kStoreSeed1, kStoreSeed2);
  static int stores = 0;
  const std::string path = (bench_folder() / std::to_string(stores++)).string();
  return memory::tavek::create_substrate_with_seeds(path, kModel, kStoreSeed1, kStoreSeed2, 0, 0, 0).value();
}

// Counts the views an environment opens on its store.
class CountingStore final : public memory::Substrate {
 public:
  explicit CountingStore(bool embedded) : s_(new_store(embedded)) {}
  memory::SparseOpAccess sparse_op() override { return s_->sparse_op(); }
  void reseed(uint64_t high, uint64_t low) override { s_->reseed(high, low); }
  Result<std::unique_ptr<memory::SubstrateView>> new_view(std::optional<int32_t> ttl) override {
    ++reads;
    return s_->new_view(ttl);
  }
  Result<std::unique_ptr<memory::MutableSubstrateView>> new_mutable_view(std::optional<int32_t> ttl) override {
    ++commits;
    return s_->new_mutable_view(ttl);
  }
  const memory::SubstrateIndex* index() const override { return s_->index(); }
  std::shared_ptr<const memory::SubstrateIndex> index_arc() const override { return s_->index_arc(); }
  Status close() override { return s_->close(); }

  uint64_t reads = 0, commits = 0;

 private:
  std::unique_ptr<memory::Substrate> s_;
};

LispEnv new_env(bool embedded, CountingStore** counter = nullptr) {
  auto store = std::make_unique<CountingStore>(embedded);
  if (counter) *counter = store.get();
  return LispEnv::make(kModel, std::move(store), "default").value();
}

// An environment holding kPairs pairs of symbols.
struct Filled {
  explicit Filled(bool embedded) : env(new_env(embedded)) {
    for (int i = 0; i < kPairs; ++i) {
      Value a = parse(env, fmt::format("A{}", i)).value();
      Value d = parse(env, fmt::format("D{}", i)).value();
      pairs.push_back(env.cons(a, d).value());
    }
  }
  LispEnv env;
  std::vector<Value> pairs;
};

Filled& filled(bool embedded) {
  static Filled in_memory(false);
  if (!embedded) return in_memory;
  static Filled on_disk(true);
  return on_disk;
}

void BM_Cons(benchmark::State& state, bool embedded) {
  LispEnv env = new_env(embedded);
  Value a = parse(env, "A").value(), d = parse(env, "D").value();
  for (auto _ : state) benchmark::DoNotOptimize(env.cons(a, d));
  state.SetItemsProcessed(state.iterations());
}

void BM_PutSparkle(benchmark::State& state) {
  memory::InMemorySubstrate store(kModel, kStoreSeed1, kStoreSeed2);
  quorvane::hv::Domain domain = quorvane::hv::Domain::from_name("bench");
  uint64_t seed = 1;
  for (auto _ : state) {
    memory::Chunk chunk(Sparkle::from_seed(kModel, domain, seed++));
    benchmark::DoNotOptimize(memory::put_chunk(store, chunk, chunk.id(), {}));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Car(benchmark::State& state, bool embedded) {
  Filled& f = filled(embedded);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.env.car(f.pairs[i++ % f.pairs.size()]));
  state.SetItemsProcessed(state.iterations());
}

void BM_Cdr(benchmark::State& state, bool embedded) {
  Filled& f = filled(embedded);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.env.cdr(f.pairs[i++ % f.pairs.size()]));
  state.SetItemsProcessed(state.iterations());
}

void BM_Search(benchmark::State& state, bool embedded) {
  Filled& f = filled(embedded);
  size_t i = 0;
  for (auto _ : state) {
    memory::NearNeighborSearch search(std::nullopt, memory::Literal::with_code(*f.pairs[i++ % f.pairs.size()]));
    auto view = f.env.store().new_view(std::nullopt).value();
    benchmark::DoNotOptimize(memory::pick_first(*view, search));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LabelWalk50(benchmark::State& state, bool embedded) {
  std::string items;
  for (int i = 0; i < 50; ++i) items += fmt::format(" E{}", i);
  const std::string text =
      "((LABEL F (LAMBDA (X) (COND ((ATOM X) X) (T (F (CDR X)))))) (QUOTE (" + items + ")))";
  uint64_t reads = 0, commits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CountingStore* counter = nullptr;
    LispEnv env = new_env(embedded, &counter);
    Value form = parse(env, text).value();
    uint64_t reads0 = counter->reads, commits0 = counter->commits;
    state.ResumeTiming();
    Value result = env.eval(form).value();
    state.PauseTiming();
    if (print_value(env, result) != "NIL") state.SkipWithError("wrong result");
    reads = counter->reads - reads0, commits = counter->commits - commits0;
    state.ResumeTiming();
  }
  state.counters["read_views"] = double(reads);
  state.counters["commits"] = double(commits);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("Cons", BM_Cons, false);
  benchmark::RegisterBenchmark("PutSparkle", BM_PutSparkle);
  benchmark::RegisterBenchmark("Car", BM_Car, false);
  benchmark::RegisterBenchmark("Cdr", BM_Cdr, false);
  benchmark::RegisterBenchmark("Search", BM_Search, false);
  // Nanoseconds like the others, so that the ratios compare like with like.
  benchmark::RegisterBenchmark("LabelWalk50", BM_LabelWalk50, false)->Iterations(3);
  benchmark::RegisterBenchmark("Cons/Embedded", BM_Cons, true);
  benchmark::RegisterBenchmark("Car/Embedded", BM_Car, true);
  benchmark::RegisterBenchmark("Cdr/Embedded", BM_Cdr, true);
  benchmark::RegisterBenchmark("Search/Embedded", BM_Search, true);
  benchmark::RegisterBenchmark("LabelWalk50/Embedded", BM_LabelWalk50, true)->Iterations(3);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("Cons", "PutSparkle");
  reporter.ratio("Car", "Search");
  reporter.ratio("Cdr", "Search");
  reporter.ratio("LabelWalk50/iterations:3", "Cons");
  reporter.ratio("LabelWalk50/iterations:3", "Car");
  reporter.ratio("Cons/Embedded", "Cons");
  reporter.ratio("Car/Embedded", "Car");
  reporter.ratio("Cdr/Embedded", "Cdr");
  reporter.ratio("Search/Embedded", "Search");
  reporter.ratio("LabelWalk50/Embedded/iterations:3", "LabelWalk50/iterations:3");
  benchmark::Shutdown();
  return 0;
}
