#include "quorvane/hv/similarity.h"

#include "base/stop.h"

namespace quorvane::hv {

namespace {

const HyperBinaryKind* as_kind(const HyperBinary& v) {
  return v.impl() == HyperBinary::Impl::kKind ? static_cast<const HyperBinaryKind*>(&v) : nullptr;
}
const SparseSegmented* as_core(const HyperBinary& v) {
  return v.impl() == HyperBinary::Impl::kCore ? static_cast<const SparseSegmented*>(&v) : nullptr;
}
// A bare core, or a value that is nothing but one (what Python hands over as SparseSegmented).
const SparseSegmented* bare_core(const HyperBinary& v) {
  if (v.impl() == HyperBinary::Impl::kCore) return static_cast<const SparseSegmented*>(&v);
  return static_cast<const HyperBinaryKind&>(v).get_if<SparseSegmented>();
}

}  // namespace

ContentView content_of(const HyperBinary& v) {
  if (const auto* kind = as_kind(v)) return kind->content();
  if (const auto* core = as_core(v)) return ContentView(*core);
  return ContentView(v.core());
}

bool is_identity(const HyperBinary& x) { return content_of(x)->is_identity(); }

uint32_t overlap(const HyperBinary& x, const HyperBinary& y) {
  // Two bare cores: their hashes are always known, their buffers at hand.
  const SparseSegmented* cx = bare_core(x);
  const SparseSegmented* cy = bare_core(y);
  if (cx && cy) {
    QV_CHECK_EQ(cx->model(), cy->model(), "model mismatch");
    if (cx->stable_hash() == cy->stable_hash()) return segment_size(cx->model());
    return overlap_offsets(cx->model(), cx->packed(), cy->packed());
  }
  const HyperBinaryKind* kind_x = as_kind(x);
  const HyperBinaryKind* kind_y = as_kind(y);
  const LazyNode* nx = kind_x ? kind_x->node() : nullptr;
  const LazyNode* ny = kind_y ? kind_y->node() : nullptr;
  if (nx && ny) return overlap_nodes(*nx, *ny);
  Model model = x.model();
  QV_CHECK_EQ(model, y.model(), "model mismatch");
  uint32_t n = segment_size(model);
  uint64_t kx = x.known_hash();
  if (kx != 0 && kx == y.known_hash()) return n;
  if (&x == &y) return n;
  // Equal stable hashes answer without comparing offsets.
  if (x.stable_hash() == y.stable_hash()) return n;
  ContentView vx = content_of(x);
  ContentView vy = content_of(y);
  return overlap_offsets(model, vx->packed(), vy->packed());
}

uint32_t overlap_nodes(const LazyNode& x, const LazyNode& y) {
  QV_CHECK_EQ(x.model(), y.model(), "model mismatch");
  const uint32_t n = segment_size(x.model());
  if (&x == &y) return n;  // one node is one content
  {
    // Published contents are read in place; a core's hash is its node's.
    LazyNode::ReadingTwo both;
    LazyNode::read_two(x, y, both);
    if (both) {
      const SparseSegmented& cx = both.first();
      const SparseSegmented& cy = both.second();
      if (cx.stable_hash() == cy.stable_hash()) return n;
      return overlap_offsets(x.model(), cx.packed(), cy.packed());
    }
  }
  {
    LazyNode::Reading rx = x.read();
    if (rx) {
      LazyNode::Reading ry = y.read();
      if (ry) {
        if (rx->stable_hash() == ry->stable_hash()) return n;
        return overlap_offsets(x.model(), rx->packed(), ry->packed());
      }
    }
  }
  if (known_hashes_prove(x, y)) return n;
  if (x.stable_hash() == y.stable_hash()) return n;
  ContentView vx = node_content(x);
  ContentView vy = node_content(y);
  return overlap_offsets(x.model(), vx->packed(), vy->packed());
}

// overlap() checks the models before anything else, so the measures built on it need no check
// of their own.
uint32_t hamming(const HyperBinary& x, const HyperBinary& y) {
  uint32_t ov = overlap(x, y);
  return uint32_t(x.cardinality()) + uint32_t(y.cardinality()) - 2 * ov;
}

namespace {

// hamming / overlap, the quotient both Jaccard-named measures are built on.
double hamming_per_overlap(const HyperBinary& x, const HyperBinary& y) {
  uint32_t ov = overlap(x, y);
  int32_t c = int32_t(uint32_t(x.cardinality()) + uint32_t(y.cardinality()) - 2 * ov);
  return double(c) / double(ov);
}

}  // namespace

double jaccard_distance(const HyperBinary& x, const HyperBinary& y) { return hamming_per_overlap(x, y); }

double jaccard_index(const HyperBinary& x, const HyperBinary& y) { return 1.0 - hamming_per_overlap(x, y); }

bool same_stable_hash(const HyperBinary& x, const HyperBinary& y) { return x.stable_hash() == y.stable_hash(); }

}  // namespace quorvane::hv
