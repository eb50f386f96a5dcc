// Near-neighbour search latency over an in-process store of N random model-1 chunks, beside a
// brute-force numpy overlap scan of the same vectors (nns_numpy.py, run after this program on
// the files it writes).
//
// Each query is the identity of one stored chunk with 96 of its 256 segments redrawn at random,
// searched alone (one query chunk); a search delivers its 10 best chunks. Reported per N: the
// fill time, the median and mean search latency, and the process's peak resident memory.
//
//   nns_bench --sizes=10000,100000 --queries=50 --dump=<dir>
// Files in <dir>, per N: nns_<N>.bin with u32 N, u32 Q, then N rows of the 256 identity offsets
// (u8), N candidate ids (u64), Q query rows (u8), per query the 10 delivered (row index u32,
// weight u32) (row -1 when fewer), and the median search time in nanoseconds (f64).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/sparse_segmented.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/memory/near_neighbor_search.h"

namespace {

using namespace quorvane;
using namespace quorvane::memory;
using Clock = std::chrono::steady_clock;

constexpr hv::Model kModel = hv::Model::MODEL_64K_8BIT;
constexpr int kTop = 10;
constexpr int kRedrawn = 96;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

uint64_t candidate_id(uint64_t d, uint64_t p) {
  d >>= 32;
  p >>= 32;
  return (d >> 16) << 48 | (p >> 16) << 32 | (d & 0xFFFF) << 16 | (p & 0xFFFF);
}

template <typename T>
void put(std::ofstream& out, const T& v) {
  out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

void run(uint32_t n, uint32_t queries, const std::string& dump) {
  std::mt19937_64 rng(n);
  InMemorySubstrate store(kModel, 0, 0);
  std::vector<uint8_t> rows(size_t(n) * 256);
  std::vector<uint64_t> ids(n);
  const Clock::time_point fill_start = Clock::now();
  constexpr uint32_t kBatch = 2000;
  for (uint32_t first = 0; first < n; first += kBatch) {
    auto view = std::move(store.new_mutable_view(std::nullopt)).value();
    for (uint32_t i = first; i < std::min(n, first + kBatch); ++i) {
      // The note carries the row, so delivered chunks name their row.
      const uint64_t d = rng(), p = rng();
      Chunk c(hv::Sparkle::from_domain_pod(kModel, hv::Domain::from_id(d), hv::Pod::from_seed(p)), std::to_string(i));
      const hv::Sparkle id = c.id();
      const std::vector<uint32_t> offsets = hv::HyperBinaryKind(id).core().offsets();
      for (int s = 0; s < 256; ++s) rows[size_t(i) * 256 + s] = uint8_t(offsets[s]);
      ids[i] = candidate_id(d, p);
      if (!stage_chunk(*view, store.index(), c, id, {}).ok()) std::abort();
    }
    if (!view->commit().ok()) std::abort();
  }
  const double fill = seconds_since(fill_start);

  std::vector<std::vector<uint32_t>> qs;
  for (uint32_t k = 0; k < queries; ++k) {
    const uint32_t row = uint32_t(rng() % n);
    std::vector<uint32_t> q(rows.begin() + size_t(row) * 256, rows.begin() + size_t(row) * 256 + 256);
    for (int r = 0; r < kRedrawn; ++r) q[rng() % 256] = uint32_t(rng() % 256);
    qs.push_back(std::move(q));
  }

  auto view = std::move(store.new_view(std::nullopt)).value();
  std::vector<std::vector<std::pair<int32_t, uint32_t>>> results(queries);
  std::vector<double> times;
  for (int round = 0; round < 3; ++round) {
    for (uint32_t k = 0; k < queries; ++k) {
      NearNeighborSearch nns(std::nullopt, Literal::with_code(hv::SparseSegmented::from_offsets(kModel, qs[k])));
      std::vector<std::pair<int32_t, uint32_t>> top;
      const Clock::time_point t = Clock::now();
      Status s = nns.select(*view, [&](const Chunk& c, const std::optional<SelectorExtra>& e) -> Status {
        top.push_back({std::stoi(c.note), e->weight});
        if (top.size() == kTop) return hv::HvError(hv::StatusCode::Aborted, "enough");
        return {};
      });
      times.push_back(seconds_since(t));
      if (!s.ok()) std::abort();
      results[k] = std::move(top);
    }
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  double mean = 0;
  for (double t : times) mean += t;
  mean /= double(times.size());
  fmt::print("{:>9} chunks  fill {:7.1f} s ({:6.1f} us/chunk)  nns median {:8.3f} ms  mean {:8.3f} ms  peak rss {} MB\n",
             n, fill, fill / n * 1e6, median * 1e3, mean * 1e3, peak_rss_mb());

  std::ofstream out(fmt::format("{}/nns_{}.bin", dump, n), std::ios::binary);
  put(out, n);
  put(out, queries);
  out.write(reinterpret_cast<const char*>(rows.data()), std::streamsize(rows.size()));
  out.write(reinterpret_cast<const char*>(ids.data()), std::streamsize(ids.size() * 8));
  for (const auto& q : qs)
    for (uint32_t o : q) put(out, uint8_t(o));
  for (const auto& top : results)
    for (int i = 0; i < kTop; ++i) {
      const std::pair<int32_t, uint32_t> r = i < int(top.size()) ? top[size_t(i)] : std::pair<int32_t, uint32_t>{-1, 0};
      put(out, r.first);
      put(out, r.second);
    }
  put(out, median * 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes = {10000, 100000};
  uint32_t queries = 50;
  std::string dump = ".";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--sizes=", 0) == 0) {
      sizes.clear();
      for (size_t p = 8; p < a.size();) {
        size_t c = a.find(',', p);
        sizes.push_back(uint32_t(std::stoul(a.substr(p, c - p))));
        p = c == std::string::npos ? a.size() : c + 1;
      }
    } else if (a.rfind("--queries=", 0) == 0) {
      queries = uint32_t(std::stoul(a.substr(10)));
    } else if (a.rfind("--dump=", 0) == 0) {
      dump = a.substr(7);
    }
  }
  for (uint32_t n : sizes) run(n, queries, dump);
  return 0;
}
