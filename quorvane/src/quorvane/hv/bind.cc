/*
 * Adapts whole cores and lazily computed values to the buffer kernels, which work on packed bytes.
 * Functions over cores gather views of buffers that already exist, while those over
 * HyperBinaryKind fetch each content inside a loop body, so one ContentView ends before the next
 * begins. Zero and one operand are settled apart from the general path where a kernel run would be
 * needless or has no meaning. Results leave either as plain bytes or as a core carrying the
 * caller's seed.
 */
#include "quorvane/hv/bind.h"

#include <fmt/format.h>

#include "base/stop.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/kernels/bind.h"

namespace quorvane::hv {

namespace {

void check_operand_model(Model kernel, Model operand) {
  if (kernel != operand) [[unlikely]]
    base::stop_eq("model mismatch", fmt::format("{}", kernel), fmt::format("{}", operand));
}

// The bundle of m >= 2 members into `out` (full-size; every byte is written).
void bundle_into(Model model, const Seed128& seed, std::span<const HyperBinaryKind> members,
                 std::span<const double> weights, std::span<uint8_t> out) {
  BundleWriter writer(model, seed.high(), seed.low(), members.size(), weights, out);
  for (const HyperBinaryKind& member : members) {
    // Asked before content(), since that call is what may compute the member; a skipped member
    // gets no take().
    if (!writer.next_takes()) continue;
    ContentView content = member.content();
    writer.take(content->packed());
  }
  writer.finish();
}

}  // namespace

SparseSegmented bind_direct(Domain domain, Pod pod, std::span<const SparseSegmented> cores) {
  // Pointers into the caller's span, so this step copies no core.
  std::vector<const SparseSegmented*> in_place(cores.size());
  for (size_t i = 0; i < cores.size(); ++i) in_place[i] = &cores[i];
  return bind_direct_in_place(std::move(domain), std::move(pod), in_place);
}

SparseSegmented bind_direct_in_place(Domain domain, Pod pod, std::span<const SparseSegmented* const> cores) {
  if (cores.empty()) base::stop("bind: no operands");
  if (cores.size() == 1) {
    SparseSegmented c = *cores[0];
    c.set_seed(std::move(domain), std::move(pod));
    return c;
  }
  Model model = cores[0]->model();
  // Up to 16 operands need no heap allocation for their views: 16 cores stay in stack_views, 17
  // size heap_views to 17. The vector is declared out here because views may point into it until
  // the kernel call.
  base::ByteView stack_views[16];
  std::vector<base::ByteView> heap_views;
  base::ByteView* views = stack_views;
  if (cores.size() > 16) {
    heap_views.resize(cores.size());
    views = heap_views.data();
  }
  for (size_t i = 0; i < cores.size(); ++i) {
    check_operand_model(model, cores[i]->model());
    views[i] = cores[i]->packed();
  }
  // Every byte of the output is written by the kernel: no zero-fill first.
  PackedBuffer out = PackedBuffer::unfilled(offsets_total_byte(model));
  bind_offsets(segment_size(model), {views, cores.size()}, model, out.span());
  return SparseSegmented::from_buffer(model, std::move(domain), std::move(pod), std::move(out));
}

base::Bytes bind_contents(Model model, std::span<const HyperBinaryKind> values) {
  for (const auto& v : values) check_operand_model(model, v.model());
  BindAccumulator acc(model);
  for (const auto& v : values) {
    ContentView content = v.content();
    acc.add(content->packed());
  }
  return acc.finish();
}

base::Bytes bundle_offsets(Model model, const Seed128& seed, std::span<const HyperBinaryKind> members,
                           const std::optional<std::vector<double>>& weights) {
  size_t m = members.size();
  for (const auto& v : members) check_operand_model(model, v.model());
  // Returns ahead of the weights check, so one member with three weights is accepted.
  if (m == 1) {
    ContentView content = members[0].content();
    return base::Bytes(content->packed().begin(), content->packed().end());
  }
  // Runs before the empty return, so no members with two weights stops instead of returning a
  // buffer.
  if (weights) QV_CHECK_EQ(weights->size(), m, "members and weights mismatch");
  base::Bytes out(offsets_total_byte(model));
  if (m == 0) return out;
  bundle_into(model, seed, members, weights ? std::span<const double>(*weights) : std::span<const double>(), out);
  return out;
}

SparseSegmented bundle_core(Model model, const Seed128& seed, std::span<const HyperBinaryKind> members) {
  size_t m = members.size();
  for (const auto& v : members) check_operand_model(model, v.model());
  if (m == 1) {
    ContentView content = members[0].content();
    return SparseSegmented::from_packed(model, seed.domain, seed.pod,
                                        base::Bytes(content->packed().begin(), content->packed().end()));
  }
  // No members hands from_packed an empty buffer, whereas bundle_offsets returns
  // offsets_total_byte(model) bytes.
  if (m == 0) return SparseSegmented::from_packed(model, seed.domain, seed.pod, {});
  // May start unfilled because m is at least 2 here and bundle_into writes every byte.
  PackedBuffer out = PackedBuffer::unfilled(offsets_total_byte(model));
  bundle_into(model, seed, members, {}, out.span());
  return SparseSegmented::from_buffer(model, seed.domain, seed.pod, std::move(out));
}

}  // namespace quorvane::hv
