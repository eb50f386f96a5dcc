// Similarity measures, frame measures, model parameters and the expected access-circle size.
#include <optional>

#include "quorvane_py/hv/convert.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/functions.h"
#include "quorvane_py/hv/hyper_binary_classes.h"
#include "quorvane/hv/learner_pool.h"
#include "quorvane/hv/model.h"
#include "quorvane/hv/parcel_measures.h"
#include "quorvane/hv/similarity.h"

namespace quorvane_py {

using quorvane::hv::HyperBinaryKind;
using quorvane::hv::LazyNode;
using quorvane::hv::Model;
using quorvane::hv::Parcel;

namespace {

// Runs `measure(x, y)` on the two values read in place, x first.
template <typename F>
auto measure_pair(PyObject* x, PyObject* y, F&& measure) {
  // The second value is opened inside the callback of the first, so both references are live while
  // `measure` runs. Its result travels back out through both callbacks, which is why the return
  // type is left to auto. Flattening the nesting would leave `measure` with a reference whose
  // callback had already ended.
  return with_hyper_binary(x, [&](const HyperBinaryKind& vx) {
    return with_hyper_binary(y, [&](const HyperBinaryKind& vy) { return measure(vx, vy); });
  });
}

// Tries the node route first and falls back to measure_pair, which takes the values as
// HyperBinaryKind. Both routes have to give the same number for the same pair.
PyObject* overlap(PyObject*, const Args<"overlap(x, y)">& a) {
  // Two node-backed values, the common case, are read through their nodes without a copy.
  std::optional<uint32_t> of_nodes;
  // The result is filled in only if both callbacks run. If x is node-backed and y is not, the
  // inner callback is skipped, of_nodes stays empty and the general route below takes over.
  with_node(a["x"], [&](const LazyNode& x) {
    with_node(a["y"], [&](const LazyNode& y) { of_nodes = quorvane::hv::overlap_nodes(x, y); });
  });
  // This tests whether a result is present, not whether it is nonzero. Two node-backed vectors
  // with no shared bits give an optional holding 0, and 0 is returned from here without a second
  // computation.
  if (of_nodes) return new_int(*of_nodes);
  return new_int(measure_pair(a["x"], a["y"], [](const auto& x, const auto& y) { return quorvane::hv::overlap(x, y); }));
}
PyObject* hamming(PyObject*, const Args<"hamming(x, y)">& a) {
  // There is no node shortcut here; both values go through measure_pair.
  return new_int(measure_pair(a["x"], a["y"], [](const auto& x, const auto& y) { return quorvane::hv::hamming(x, y); }));
}
PyObject* jaccard_distance(PyObject*, const Args<"jaccard_distance(x, y)">& a) {
  // Jaccard distance is one minus shared bits over the union. With 4 ON bits in each vector and 1
  // shared, the union is 4 + 4 - 1 = 7, so the index is 1/7 and the distance 6/7. Hence a float,
  // where overlap and hamming return integers.
  return new_float(
      measure_pair(a["x"], a["y"], [](const auto& x, const auto& y) { return quorvane::hv::jaccard_distance(x, y); }));
}
PyObject* jaccard_index(PyObject*, const Args<"jaccard_index(x, y)">& a) {
  return new_float(
      measure_pair(a["x"], a["y"], [](const auto& x, const auto& y) { return quorvane::hv::jaccard_index(x, y); }));
}

// The measure is a template argument, so each wrapper below gets its own instance and the argument
// handling is written once. A new measure fits if it takes two const Parcel references and returns
// double.
template <double (*F)(const Parcel&, const Parcel&)>
double frame_measure(PyObject* p, PyObject* q) {
  // Two statements keep the conversion order fixed, hc0 before hc1. The locals also keep both
  // Parcels alive while F works on references to them.
  Parcel first = extract_parcel_arg(p);
  Parcel second = extract_parcel_arg(q);
  return F(first, second);
}

PyObject* frame_inner_product(PyObject*, const Args<"frame_inner_product(hc0, hc1)">& a) {
  return new_float(frame_measure<quorvane::hv::frame_inner_product>(a["hc0"], a["hc1"]));
}
PyObject* frame_cross(PyObject*, const Args<"frame_cross(hc0, hc1)">& a) {
  return new_float(frame_measure<quorvane::hv::frame_cross>(a["hc0"], a["hc1"]));
}
PyObject* frame_correlation(PyObject*, const Args<"frame_correlation(hc0, hc1)">& a) {
  return new_float(frame_measure<quorvane::hv::frame_correlation>(a["hc0"], a["hc1"]));
}
PyObject* frame_cross_noise(PyObject*, const Args<"frame_cross_noise(hc0, hc1)">& a) {
  return new_float(frame_measure<quorvane::hv::frame_cross_noise>(a["hc0"], a["hc1"]));
}
PyObject* frame_coefficient(PyObject*, const Args<"frame_coefficient(hc, probe)">& a) {
  // frame_measure does not fit here, because the second operand is a single hypervector and not a
  // Parcel. The frame is converted first and stays in this local, since the lambda captures it by
  // reference; the probe is then read in place.
  Parcel frame = extract_parcel_arg(a["hc"]);
  return new_float(with_hyper_binary(
      a["probe"], [&](const HyperBinaryKind& probe) { return quorvane::hv::frame_coefficient(frame, probe); }));
}

// The model parameter `model`, converted and checked.
template <FixedString S>
Model model_param(const Args<S>& a) {
  // Turns the Python integer into a checked Model, so the core functions below are not handed a
  // raw code. The `template` keyword is required because the type of `a` depends on S; without it
  // the `<` would parse as a comparison.
  return check_model_arg(a.template get<int32_t>("model"));
}

// The model readers from here to random_overlap share one shape: model_param checks the code, the
// core computes the value, and new_uint or new_float wraps it. An invalid model therefore fails
// before the core function is called.
PyObject* width(PyObject*, const Args<"width(model)">& a) { return new_uint(quorvane::hv::width(model_param(a))); }
PyObject* cardinality(PyObject*, const Args<"cardinality(model)">& a) {
  return new_uint(quorvane::hv::cardinality(model_param(a)));
}
PyObject* sparsity(PyObject*, const Args<"sparsity(model)">& a) {
  // The ratio is below one for a sparse vector, so it needs a float. A width of 1024 with
  // cardinality 16 gives 16 / 1024 = 0.015625.
  return new_float(quorvane::hv::sparsity(model_param(a)));
}
PyObject* segment_size(PyObject*, const Args<"segment_size(model)">& a) {
  // With one ON bit per segment there are as many segments as ON bits. A width of 1024 with
  // cardinality 16 thus makes segments of 1024 / 16 = 64 bits.
  return new_uint(quorvane::hv::segment_size(model_param(a)));
}
PyObject* width_bits(PyObject*, const Args<"width_bits(model)">& a) {
  return new_uint(quorvane::hv::width_bits(model_param(a)));
}
PyObject* sparsity_bits(PyObject*, const Args<"sparsity_bits(model)">& a) {
  return new_uint(quorvane::hv::sparsity_bits(model_param(a)));
}
PyObject* offsets_total_byte(PyObject*, const Args<"offsets_total_byte(model)">& a) {
  return new_uint(quorvane::hv::offsets_total_byte(model_param(a)));
}
PyObject* segment_mask(PyObject*, const Args<"segment_mask(model)">& a) {
  // For a segment size that is a power of two, the mask picks out the position within a segment. A
  // size of 64 gives mask 63, and 130 & 63 = 2.
  return new_uint(quorvane::hv::segment_mask(model_param(a)));
}
PyObject* thres_noise(PyObject*, const Args<"thres_noise(model)">& a) {
  return new_uint(quorvane::hv::thres_noise(model_param(a)));
}
PyObject* random_overlap(PyObject*, const Args<"random_overlap(model)">& a) {
  // By the documented formula, cardinality 1024 and width 1048576 give 1024 * 1024 / 1048576 = 1.
  return new_uint(quorvane::hv::random_overlap(model_param(a)));
}

// Takes no model: the estimate depends only on the total and the threshold. With tau 0 the
// probability is 1 and the estimate is the whole total. With tau 1 it is 1 - 1/e, so a total of
// 1000 gives about 632, and with tau 2 about 264.
PyObject* expected_access_circle_size(PyObject*, const Args<"expected_access_circle_size(total, tau)">& a) {
  uint64_t total = a.get<uint64_t>("total");
  uint32_t tau = a.get<uint32_t>("tau");
  return new_uint(quorvane::hv::expected_access_circle_size(total, tau));
}

// Shared docstring pieces. They must be constexpr because Joined takes them as template arguments
// and glues the text together at compile time. Each ends in a blank line, so the Returns section
// can follow directly.
inline constexpr FixedString kPairArgs =
    "Args:\n    x (HyperBinary): Left operand.\n    y (HyperBinary): Right operand.\n\n";
// The names must match the hc0 and hc1 of the handler signatures. frame_coefficient has other
// parameters and so spells out its own text.
inline constexpr FixedString kFrameArgs = "Args:\n    hc0 (Parcel): First set.\n    hc1 (Parcel): Second set.\n\n";
inline constexpr FixedString kModelArgs = "Args:\n    model (int): A ``hv.MODEL_*`` constant.\n\n";

}  // namespace

// The definitions from here on stand outside the unnamed namespace and so have external linkage,
// while the handlers they wrap are local to this source. Other sources can register a function
// through its definition without seeing the handler.
PyMethodDef kExpectedAccessCircleSizeDef =
    def<expected_access_circle_size,
        "Expected access-circle size: ``total \xc2\xb7 P(Poisson(1) >= tau)``.\n">();
PyMethodDef kOverlapDef = def<overlap, Joined<"Return the overlap (shared ON bits) between two hypervectors.\n\n"
                                              "For random vectors of cardinality M, expected overlap \xe2\x89\x88 M\xc2\xb2 / width.\n"
                                              "Satisfies: ``2 * overlap(a, b) + hamming(a, b) == 2 * M``.\n\n",
                                              kPairArgs, "Returns:\n    int: count of shared ON bits.\n">::value>();
// A worked case of the identity: with M = 4 and 1 shared bit, each vector has 3 bits of its own,
// so hamming is 6 and 2 * 1 + 6 = 8 = 2 * M. It relies on both vectors having the same number of
// ON bits.
PyMethodDef kHammingDef =
    def<hamming, Joined<"Return the Hamming distance (differing ON bits) between two hypervectors.\n\n"
                        "Satisfies: ``2 * overlap(a, b) + hamming(a, b) == 2 * M``.\n\n",
                        kPairArgs, "Returns:\n    int: number of differing ON bits.\n">::value>();
PyMethodDef kJaccardDistanceDef =
    def<jaccard_distance, Joined<"Return the Jaccard distance between two hypervectors.\n\n"
                                 "Equal to ``1 - jaccard_index(x, y)``.\n\n",
                                 kPairArgs, "Returns:\n    float: the Jaccard distance.\n">::value>();
PyMethodDef kJaccardIndexDef =
    def<jaccard_index, Joined<"Return the Jaccard similarity index between two hypervectors.\n\n", kPairArgs,
                              "Returns:\n    float: the Jaccard index.\n">::value>();
PyMethodDef kFrameInnerProductDef =
    def<frame_inner_product,
        Joined<"Return the frame inner product of two frames (Parcels).\n\n"
               "Computes the inner product of the coefficients associated with an almost-orthogonal\n"
               "set (AOS) as basis, normalized against random overlap.\n\n",
               kFrameArgs, "Returns:\n    float: the AOS-coefficient inner product.\n">::value>();
PyMethodDef kFrameCrossDef = def<frame_cross, Joined<"Return the frame cross between two frames (Parcels).\n\n", kFrameArgs,
                                                     "Returns:\n    float: the cross score.\n">::value>();
PyMethodDef kFrameCorrelationDef =
    def<frame_correlation, Joined<"Return the frame correlation between two frames (Parcels).\n\n", kFrameArgs,
                                  "Returns:\n    float: the correlation.\n">::value>();
PyMethodDef kFrameCrossNoiseDef =
    def<frame_cross_noise, Joined<"Return the frame cross-noise between two frames (Parcels).\n\n", kFrameArgs,
                                  "Returns:\n    float: the cross-noise score.\n">::value>();
// Uses a plain literal instead of Joined, because no shared argument block describes a frame
// paired with a probe.
PyMethodDef kFrameCoefficientDef =
    def<frame_coefficient,
        "Return the frame coefficient for a set against a single probe.\n\n"
        "The special case of ``frame_inner_product`` in which the probe acts as a\n"
        "single-element set.\n\n"
        "Args:\n    hc (Parcel): The frame.\n    probe (HyperBinary): The probe vector.\n\n"
        "Returns:\n    float: the frame coefficient.\n">();
// The ValueError noted here applies equally to the other model readers, since they all check the
// code through model_param.
PyMethodDef kWidthDef = def<width, Joined<"Return the vector width (total bit count) for `model`.\n\n", kModelArgs,
                                          "Returns:\n    int: width of vectors at this model.\n\n"
                                          "Raises:\n    ValueError: when ``model`` is invalid.\n">::value>();
PyMethodDef kCardinalityDef = def<cardinality, Joined<"Return the cardinality (ON bit count) for `model`.\n\n", kModelArgs,
                                                      "Returns:\n    int: ON-bit count at this model.\n">::value>();
PyMethodDef kSparsityDef =
    def<sparsity, Joined<"Return the sparsity ratio (cardinality / width) for `model`.\n\n", kModelArgs,
                         "Returns:\n    float: sparsity in ``[0.0, 1.0]``.\n">::value>();
PyMethodDef kSegmentSizeDef = def<segment_size, Joined<"Return the segment size for `model`.\n\n", kModelArgs,
                                                       "Returns:\n    int: segment size in bits.\n">::value>();
// A width of 1024 gives 10. Taking away the sparsity_bits value, 4 for cardinality 16, leaves 6,
// the log2 of the 64-bit segment size.
PyMethodDef kWidthBitsDef = def<width_bits, Joined<"Return the width offset (``log2(width)``) for `model`.\n\n", kModelArgs,
                                                   "Returns:\n    int: ``log2(width)``.\n">::value>();
PyMethodDef kSparsityBitsDef =
    def<sparsity_bits, Joined<"Return the sparsity offset (``log2(cardinality)``) for `model`.\n\n", kModelArgs,
                              "Returns:\n    int: ``log2(cardinality)``.\n">::value>();
PyMethodDef kOffsetsTotalByteDef =
    def<offsets_total_byte, Joined<"Return the total byte count needed to store all offsets for `model`.\n\n",
                                   kModelArgs, "Returns:\n    int: storage size in bytes.\n">::value>();
PyMethodDef kSegmentMaskDef =
    def<segment_mask, Joined<"Return the segment mask (``segment_size - 1``) for `model`.\n\n", kModelArgs,
                             "Returns:\n    int: the segment mask.\n">::value>();
PyMethodDef kThresNoiseDef = def<thres_noise, Joined<"Return the noise threshold for `model`.\n\n"
                                                     "Used in majority-vote bundling.\n\n",
                                                     kModelArgs, "Returns:\n    int: the noise threshold.\n">::value>();
// The space after the escaped bytes in this text matters little before a slash, but a hex digit
// placed directly after them would be read as part of the escape.
PyMethodDef kRandomOverlapDef =
    def<random_overlap, Joined<"Return the expected overlap between two random vectors for `model`.\n\n", kModelArgs,
                               "Returns:\n    int: expected overlap (``cardinality\xc2\xb2 / width``).\n">::value>();

}  // namespace quorvane_py
