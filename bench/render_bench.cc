// Figures for the renderings of a model-5 vector (65536 segments): its SVG (one line per
// segment, about 3 MiB), a two-vector overlap with its agreement circles, and the YAML of its
// message. render_python.py renders the same documents with Python (the SVG by string joins, the
// YAML through PyYAML's libyaml dumper) for comparison; both print the size of the SVG.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quorvane/hv/sparse_segmented.h"
#include "quorvane/hv/svg/svg.h"
#include "quorvane/hv/types/convert.h"
#include "quorvane/hv/yaml/text.h"

namespace {

using namespace quorvane::hv;

// Offset of segment i: the same formula as render_python.py; `shift_odd` moves the offsets of
// the odd segments by one.
SparseSegmented model5(bool shift_odd = false) {
  std::vector<uint32_t> offsets(65536);
  for (uint32_t i = 0; i < offsets.size(); ++i) offsets[i] = (i * 40503u + 7 + (shift_odd && i % 2)) & 0xFFFF;
  return SparseSegmented::from_offsets(Model::MODEL_4G_16BIT, offsets);
}

void BM_RenderSvgModel5(benchmark::State& state) {
  const SparseSegmented v = model5();
  const std::string doc = svg::render_svg(v);
  std::fprintf(stderr, "svg model 5: %zu bytes\n", doc.size());
  for (auto _ : state) benchmark::DoNotOptimize(svg::render_svg(v));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_RenderSvgModel5)->Unit(benchmark::kMillisecond);

void BM_RenderSvgOverlapModel5(benchmark::State& state) {
  const SparseSegmented a = model5(), b = model5(true);  // they agree in every even segment
  const std::vector<const HyperBinary*> values = {&a, &b};
  for (auto _ : state) benchmark::DoNotOptimize(svg::render_svg_overlap(values));
}
BENCHMARK(BM_RenderSvgOverlapModel5)->Unit(benchmark::kMillisecond);

void BM_YamlModel5(benchmark::State& state) {
  const quorvane::proto::HyperBinaryProto m = types::to_proto(model5());
  for (auto _ : state) benchmark::DoNotOptimize(yaml::to_yaml_text(m));
}
BENCHMARK(BM_YamlModel5)->Unit(benchmark::kMicrosecond);

}  // namespace
