// The order in which the hv submodule adds its classes and functions: it fixes `__all__`.
#include <string_view>

#include "quorvane_py/frame/module.h"
#include "quorvane_py/hv/functions.h"
#include "quorvane_py/hv/hv_classes.h"
#include "quorvane_py/hv/hyper_binary_classes.h"
#include "quorvane_py/hv/identity_classes.h"
#include "quorvane_py/hv/learner_pool_class.h"
#include "quorvane_py/hv/replacement_class.h"

namespace quorvane_py {

namespace {

// Every function of the submodule, in the order it is added.
constexpr std::string_view kFunctionOrder[] = {
    "expected_access_circle_size",
    "d0",
    "p0",
    "bind",
    "bind_direct",
    "bundle",
    "release",
    "replace_single",
    "replace",
    "overlap",
    "hamming",
    "jaccard_distance",
    "jaccard_index",
    "is_identity",
    "equal",
    "inverse",
    "frame_inner_product",
    "frame_cross",
    "frame_correlation",
    "frame_cross_noise",
    "frame_coefficient",
    "width",
    "cardinality",
    "sparsity",
    "segment_size",
    "width_bits",
    "sparsity_bits",
    "offsets_total_byte",
    "segment_mask",
    "thres_noise",
    "random_overlap",
    "from_proto_bytes",
    "to_message",
    "from_message",
    "format_to_yaml",
    "render_svg_overlap",
    "hash64_from_string",
    "hash64_from_bytes",
    "curr_time_as_seed",
    "quorvane_studio_seed",
    "global_env",
};
// Counts the names alone. A name takes effect only through a row in kFunctionRows with the same
// ml_name, so a new function needs an entry in both tables as well as a new count here.
static_assert(std::size(kFunctionOrder) == 41);

// The rows of the functions, from the files that define them. Each is added at its place in
// kFunctionOrder.
PyMethodDef* const kFunctionRows[] = {
    &kExpectedAccessCircleSizeDef, &kD0Def, &kP0Def, &kBindDef, &kBindDirectDef, &kBundleDef,
    &kReleaseDef, &kReplaceSingleDef, &kReplaceDef, &kOverlapDef, &kHammingDef,
    &kJaccardDistanceDef, &kJaccardIndexDef, &kIsIdentityDef, &kEqualDef, &kInverseDef,
    &kFrameInnerProductDef, &kFrameCrossDef, &kFrameCorrelationDef, &kFrameCrossNoiseDef,
    &kFrameCoefficientDef, &kWidthDef, &kCardinalityDef, &kSparsityDef, &kSegmentSizeDef,
    &kWidthBitsDef, &kSparsityBitsDef, &kOffsetsTotalByteDef, &kSegmentMaskDef, &kThresNoiseDef,
    &kRandomOverlapDef, &kFromProtoBytesDef, &kToMessageDef, &kFromMessageDef, &kFormatToYamlDef,
    &kRenderSvgOverlapDef, &kHash64FromStringDef, &kHash64FromBytesDef, &kCurrTimeAsSeedDef,
    &kQuorvaneStudioSeedDef, &kGlobalEnvDef,
};

}  // namespace

// The sequence of these calls is itself the class order, with no table behind it as there is for
// the functions. A new class goes at the place where it should appear in `__all__`.
void add_hv_classes(PyObject* hv) {
  PyDomain::add_to_module(hv);
  PyPod::add_to_module(hv);
  PySeed128::add_to_module(hv);
  PyExp::add_to_module(hv);
  PySparseOperation::add_to_module(hv);
  PySparseSegmented::add_to_module(hv);
  PySparkle::add_to_module(hv);
  PyKnot::add_to_module(hv);
  PyParcel::add_to_module(hv);
  PySet::add_to_module(hv);
  PySequence::add_to_module(hv);
  PyOctopus::add_to_module(hv);
  PyDart::add_to_module(hv);
  PyCyclone::add_to_module(hv);
  PyLearner::add_to_module(hv);
  PyReplacement::add_to_module(hv);
  PyLearnerPool::add_to_module(hv);
}

// The outer loop runs over the names, so kFunctionOrder alone decides the order of adding and the
// rows may stand in any order. For "d0", the second name, the inner loop scans the rows until
// ml_name matches and adds kD0Def, which is defined in another file. The comparison is by content,
// since a string_view is compared with a C string. There is no early exit, so 41 names against 41
// rows cost 1681 comparisons, spent when the module is set up.
void add_hv_functions(PyObject* hv) {
  for (std::string_view name : kFunctionOrder)
    for (PyMethodDef* row : kFunctionRows)
      if (name == row->ml_name) module_add_function(hv, row);
}

}  // namespace quorvane_py
