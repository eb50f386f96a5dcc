/*
 * Names hint numbers and instantiates the wire operations of the hypervector messages.
 */
#include "quorvane/proto/hv_messages.h"

#include "quorvane/proto/message_codec.h"

namespace quorvane::proto {

std::optional<std::string_view> hint_text_name(int32_t hint) {
  static constexpr std::string_view kNames[] = {"Sparkle", "SparseSegmented", "Learner", "Set",     "Sequence",
                                                "Octopus", "Knot",            "Parcel",  "Cyclone", "Dart"};
  // The sign test precedes the indexing: 9 gives "Dart", while -1 and 10 give nothing.
  if (hint < 0 || hint >= int32_t(std::size(kNames))) return std::nullopt;
  return kNames[hint];
}

// Payloads and HyperBinaryProto contain one another, so these definitions come after the header
// has completed every type.
QV_PROTO_DEFINE(Domain)
QV_PROTO_DEFINE(Pod)
QV_PROTO_DEFINE(Exponent)
QV_PROTO_DEFINE(SetPayload)
QV_PROTO_DEFINE(KnotPayload)
QV_PROTO_DEFINE(CyclonePayload)
QV_PROTO_DEFINE(ParcelPayload)
QV_PROTO_DEFINE(OctopusPayload)
QV_PROTO_DEFINE(SequencePayload)
QV_PROTO_DEFINE(DartPayload)
QV_PROTO_DEFINE(LearnerPayload)
QV_PROTO_DEFINE(HyperBinaryProto)
QV_PROTO_DEFINE(LearnerPoolProto)
QV_PROTO_DEFINE(GlobalEnv)

}  // namespace quorvane::proto
