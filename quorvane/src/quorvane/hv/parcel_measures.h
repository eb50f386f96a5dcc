// Frame measures: a Parcel read as a frame, a set of nearly orthogonal parts with one weight
// each (its stored weights, or 1/k for each of its k parts when it has none).
//
// With the weighted pair sum S(P, Q) = sum over parts p_i of P (outer) and q_j of Q (inner) of
// (overlap(p_i, q_j) * w_P,i) * w_Q,j, accumulated in that order from 0, and n = 2^b:
//   frame_inner_product(P, Q) = (S - 1) / (n - 1)      (1: the overlap of two random vectors)
//   frame_cross(P, Q)         = (n - S) / (n - 1)
//   frame_coefficient(P, x)   = (sum of overlap(p_i, x) * w_P,i - 1) / (n - 1)
//   frame_correlation(P, Q)   = ip(P, Q) / sqrt(ip(Q, Q) * ip(P, P))
//   frame_cross_noise(P, Q)   = (part count of Q * part count of P) - ip(P, Q)
// Stops (every measure): "model mismatch" (both models) when the arguments' models differ.
// Frames whose self products are not positive give floating-point NaN or infinities; nothing
// is raised for them. Parts are compared with `overlap` (quorvane/hv/similarity.h).
#pragma once

#include "quorvane/hv/hyper_binary.h"
#include "quorvane/hv/parcel.h"

namespace quorvane::hv {

double frame_inner_product(const Parcel& p, const Parcel& q);
double frame_cross(const Parcel& p, const Parcel& q);
double frame_coefficient(const Parcel& p, const HyperBinary& x);
double frame_correlation(const Parcel& p, const Parcel& q);
double frame_cross_noise(const Parcel& p, const Parcel& q);

}  // namespace quorvane::hv
