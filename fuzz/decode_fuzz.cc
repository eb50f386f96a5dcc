// libFuzzer target for the message decoders.
//
// The first byte picks a message type, the rest is its input. Any input must decode or fail
// with a decode error, never crash; a decoded message must re-encode to bytes of exactly
// encoded_len(), which decode again and re-encode to the same bytes (canonical form is a fixed
// point).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/bytes.h"
#include "proto/any.h"
#include "proto/hv_messages.h"
#include "proto/memory_messages.h"

namespace {

using namespace quorvane::proto;

template <typename M>
void check(base::ByteView in) {
  Result<M> m = M::decode(in);
  if (!m.ok()) {
    constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";
    if (std::string_view(m.error().message).substr(0, kPrefix.size()) != kPrefix) __builtin_trap();
    return;
  }
  base::Bytes once = m->encode_to_vec();
  if (once.size() != m->encoded_len()) __builtin_trap();
  Result<M> again = M::decode(once);
  if (!again.ok()) __builtin_trap();
  if (again->encode_to_vec() != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  base::ByteView in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
    case 1: check<HyperBinaryProto>(in); break;
    case 2: check<Chunk>(in); break;
    case 3: check<LearnerPoolProto>(in); break;
    case 4: check<MemoryOpt>(in); break;
    case 5: check<Any>(in); break;
    case 6: check<LearnerPayload>(in); break;
    case 7: check<ParcelPayload>(in); break;
  }
  return 0;
}
