/*
 * Reduces two Parcels, or a Parcel and one vector, to a number by summing part overlaps scaled by
 * part weights. pair_sum checks the models and compares every pair of parts, so its cost grows
 * with the product of the part counts.
 */
#include "quorvane/hv/parcel_measures.h"

#include <cmath>

#include "base/stop.h"
#include "quorvane/hv/hyper_binary_kind.h"
#include "quorvane/hv/similarity.h"

namespace quorvane::hv {

namespace {

double part_weight(const Parcel& p, size_t i) {
  return p.weights ? (*p.weights)[i] : 1.0 / double(p.parts.size());
}

double segments(const Parcel& p) { return double(segment_size(p.node->model())); }

double pair_sum(const Parcel& p, const Parcel& q) {
  QV_CHECK_EQ(p.node->model(), q.node->model(), "model mismatch");
  double s = 0.0;
  for (size_t i = 0; i < p.parts.size(); ++i)
    for (size_t j = 0; j < q.parts.size(); ++j)
      s += (double(overlap(p.parts[i], q.parts[j])) * part_weight(p, i)) * part_weight(q, j);
  return s;
}

}  // namespace

double frame_inner_product(const Parcel& p, const Parcel& q) {
  double s = pair_sum(p, q);
  // Two unweighted parts that share 1 segment, measured against themselves, give S = (2n + 2) / 4,
  // hence 0.5 here; a single part gives 1.
  return (s - 1.0) / (segments(p) - 1.0);
}

double frame_cross(const Parcel& p, const Parcel& q) {
  double s = pair_sum(p, q);
  double n = segments(p);
  // Algebraically 1 minus the inner product.
  return (n - s) / (n - 1.0);
}

double frame_coefficient(const Parcel& p, const HyperBinary& x) {
  QV_CHECK_EQ(p.node->model(), x.model(), "model mismatch");
  double s = 0.0;
  for (size_t i = 0; i < p.parts.size(); ++i) s += double(overlap(p.parts[i], x)) * part_weight(p, i);
  return (s - 1.0) / (segments(p) - 1.0);
}

double frame_correlation(const Parcel& p, const Parcel& q) {
  double pq = frame_inner_product(p, q);
  // Runs three pair sums, two of them over a Parcel paired with itself.
  return pq / std::sqrt(frame_inner_product(q, q) * frame_inner_product(p, p));
}

double frame_cross_noise(const Parcel& p, const Parcel& q) {
  double ip = frame_inner_product(p, q);
  return double(uint64_t(q.parts.size()) * uint64_t(p.parts.size())) - ip;
}

}  // namespace quorvane::hv
