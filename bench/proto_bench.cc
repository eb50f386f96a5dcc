// Figures for the message codec: a model-5 SparseSegmented (128 KiB of offsets) and a Set of 16
// Sparkle members, encoded and decoded. proto_python.py times the Python protobuf runtime on
// the same bytes (both print the XXH64 of the encodings to show they match).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "base/hash.h"
#include "quorvane/proto/hv_messages.h"

namespace {

using namespace quorvane::proto;

HyperBinaryProto sparkle(int i) {
  HyperBinaryProto m;
  m.hint = hint_code(Hint::SPARKLE);
  m.model = 5;
  m.domain = Domain{2, "bench", 0x0123456789ABCDEF};
  m.pod = Pod{"w" + std::to_string(i), 0, 0x1000 + uint64_t(i)};
  m.exponent = Exponent{1, 0, 1};
  return m;
}

HyperBinaryProto sparse_segmented_model5() {
  HyperBinaryProto m = sparkle(0);
  m.hint = hint_code(Hint::SPARSE_SEGMENTED);
  base::Bytes offsets(131072);
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = uint8_t(i * 167 + 13);
  m.offsets = SharedBytes(std::move(offsets));
  m.stable_hash = 0x5EED5EED5EED5EED;
  return m;
}

HyperBinaryProto set_of_16() {
  HyperBinaryProto m = sparkle(100);
  m.hint = hint_code(Hint::SET);
  SetPayload& s = m.set.emplace();
  for (int i = 0; i < 16; ++i) s.members.push_back(sparkle(i));
  return m;
}

// Prints the size and hash of an encoding once per benchmark, for comparison with Python.
void report(const char* name, const base::Bytes& b, bool& done) {
  if (done) return;
  done = true;
  std::fprintf(stderr, "%s: %zu bytes, xxh64 %016llx\n", name, b.size(), (unsigned long long)base::xxh64(b));
}

void BM_EncodeSparseSegmented5(benchmark::State& state) {
  HyperBinaryProto m = sparse_segmented_model5();
  static bool done = false;
  report("sparse_segmented_model5", m.encode_to_vec(), done);
  for (auto _ : state) benchmark::DoNotOptimize(m.encode_to_vec());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.encoded_len()));
}
BENCHMARK(BM_EncodeSparseSegmented5);

void BM_DecodeSparseSegmented5(benchmark::State& state) {
  base::Bytes b = sparse_segmented_model5().encode_to_vec();
  for (auto _ : state) benchmark::DoNotOptimize(HyperBinaryProto::decode(b));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_DecodeSparseSegmented5);

void BM_EncodeSet16(benchmark::State& state) {
  HyperBinaryProto m = set_of_16();
  static bool done = false;
  report("set_of_16", m.encode_to_vec(), done);
  for (auto _ : state) benchmark::DoNotOptimize(m.encode_to_vec());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.encoded_len()));
}
BENCHMARK(BM_EncodeSet16);

void BM_DecodeSet16(benchmark::State& state) {
  base::Bytes b = set_of_16().encode_to_vec();
  for (auto _ : state) benchmark::DoNotOptimize(HyperBinaryProto::decode(b));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_DecodeSet16);

void BM_EncodedLenSet16(benchmark::State& state) {
  HyperBinaryProto m = set_of_16();
  for (auto _ : state) benchmark::DoNotOptimize(m.encoded_len());
}
BENCHMARK(BM_EncodedLenSet16);

}  // namespace
