// The module functions of the hv submodule, as table rows in the order the submodule adds
// them (functions of other files, d0 and p0, sit between them).
#pragma once

#include "quorvane_py/frame/py.h"

namespace quorvane_py {

// Operators: bind, bind_direct, bundle, release, replace_single, replace, is_identity, equal,
// inverse.
extern PyMethodDef kBindDef, kBindDirectDef, kBundleDef, kReleaseDef, kReplaceSingleDef, kReplaceDef,
    kIsIdentityDef, kEqualDef, kInverseDef;

// Similarity measures, frame measures and model parameters.
extern PyMethodDef kExpectedAccessCircleSizeDef, kOverlapDef, kHammingDef, kJaccardDistanceDef, kJaccardIndexDef,
    kFrameInnerProductDef, kFrameCrossDef, kFrameCorrelationDef, kFrameCrossNoiseDef, kFrameCoefficientDef, kWidthDef,
    kCardinalityDef, kSparsityDef, kSegmentSizeDef, kWidthBitsDef, kSparsityBitsDef, kOffsetsTotalByteDef,
    kSegmentMaskDef, kThresNoiseDef, kRandomOverlapDef;

// Messages, texts and seeds.
extern PyMethodDef kFromProtoBytesDef, kToMessageDef, kFromMessageDef, kFormatToYamlDef, kRenderSvgOverlapDef,
    kHash64FromStringDef, kHash64FromBytesDef, kCurrTimeAsSeedDef, kQuorvaneStudioSeedDef, kGlobalEnvDef;

}  // namespace quorvane_py
