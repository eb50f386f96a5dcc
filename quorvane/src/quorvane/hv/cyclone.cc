#include "quorvane/hv/cyclone.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/stop.h"
#include "quorvane/hv/kernels/bit_ops.h"
#include "quorvane/hv/display.h"
#include "quorvane/hv/rng.h"

namespace quorvane::hv {

namespace {

// Offsets that are multiples of h = 2^b / period: h times the offsets random_offsets would draw
// from the seed, or for the zero seed a sawtooth rising by h per segment. h is 0 for a period
// outside 1..2^b (only `make` checks the period; this never divides by zero).
base::Bytes periodic_offsets(Model model, const Domain& domain, const Pod& pod, uint64_t period) {
  uint32_t n = segment_size(model);
  uint32_t h = (period == 0 || period > n) ? 0 : uint32_t(n / period);
  base::Bytes buffer(offsets_total_byte(model));
  uint16_t lanes[kOffsetChunk];
  uint64_t draws[kOffsetChunk / 4];
  bool seeded = domain.id != 0 || pod.seed != 0;
  std::optional<Rng> g;
  if (seeded) g.emplace(default_rng_hint(), domain.id, pod.seed);
  // n and kOffsetChunk are multiples of 4, so every chunk holds whole groups of four segments.
  for (uint32_t s = 0; s < n; s += kOffsetChunk) {
    uint32_t count = std::min(kOffsetChunk, n - s);
    if (seeded) {
      g->fill({draws, count / 4});
      for (uint32_t i = 0; i < count; i += 4) {
        uint64_t x = draws[i / 4];
        // 32-bit unsigned products of the low 32 bits of each shifted draw; the low 16 bits
        // carry the low b bits that pack_offsets keeps.
        lanes[i] = uint16_t(h * uint32_t(x >> 48));
        lanes[i + 1] = uint16_t(h * uint32_t(x >> 32));
        lanes[i + 2] = uint16_t(h * uint32_t(x >> 16));
        lanes[i + 3] = uint16_t(h * uint32_t(x));
      }
    } else {
      for (uint32_t i = 0; i < count; ++i) lanes[i] = uint16_t(h * (s + i));
    }
    pack_offsets(model, buffer, s, count, lanes);
  }
  return buffer;
}

}  // namespace

Result<Cyclone> Cyclone::make(Model model, Seed128 seed, uint64_t period) {
  if (period == 0) return base::err(HvError::invalid_argument("period==0"));
  uint64_t n = segment_size(model);
  if (period > n || n % period != 0) return base::err(HvError::invalid_argument("impossible periodic vector"));
  return build(model, std::move(seed), period, 1, 1);
}

Cyclone Cyclone::build(Model model, Seed128 seed, uint64_t period, int32_t numerator, int32_t denominator) {
  Recipe recipe = [model, period, numerator, denominator](const LazyNode& node) {
    SparseSegmented core = SparseSegmented::from_packed(model, node.domain(), node.pod(),
                                                        periodic_offsets(model, node.domain(), node.pod(), period));
    return raise_core(std::move(core), numerator, denominator);
  };
  return Cyclone{LazyNode::with_recipe(model, std::move(seed.domain), std::move(seed.pod),
                                       Exponent{numerator, denominator}, std::move(recipe)),
                 period};
}

Cyclone Cyclone::power(int64_t numerator, int64_t denominator) const {
  if (numerator == denominator) return *this;
  const LazyNode& n = *node;
  if (!n.has_recipe() && n.is_fixed_identity()) return *this;
  Exponent e =
      Exponent::product(numerator, denominator, n.stored_exponent().numerator, n.stored_exponent().denominator);
  if (e.numerator != 0) return build(n.model(), n.seed128(), period, e.numerator, e.denominator);
  return Cyclone{identity_node(n), 0};
}

bool Cyclone::equal_lazy(const Cyclone& a, const Cyclone& b) {
  if (known_hashes_prove(*a.node, *b.node)) return true;
  return same_node_terms(*a.node, *b.node) && a.period == b.period;
}

void display(std::string& sink, const Cyclone& c) {
  const LazyNode& n = *c.node;
  sink += glyph::kCyclone;
  fmt::format_to(std::back_inserter(sink), "(p={}", c.period);
  if (n.domain().id == 0 && n.pod().seed == 0) sink += ", sawtooth";
  if (!n.stored_exponent().is_one()) {
    sink += ", exp=";
    display(sink, n.stored_exponent());
  }
  sink += ")";
}

}  // namespace quorvane::hv
