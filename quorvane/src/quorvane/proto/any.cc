#include "quorvane/proto/any.h"

#include "quorvane/proto/message_codec.h"

namespace quorvane::proto {

QV_PROTO_DEFINE(Any)

}  // namespace quorvane::proto
