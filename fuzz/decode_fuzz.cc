// libFuzzer target for the message decoders.
//
// The first byte picks a message type (its value modulo 14), the rest is its input. Any input
// must decode or fail with a decode error, never crash; a decoded message must re-encode to bytes of exactly
// encoded_len(), which decode again and re-encode to the same bytes (canonical form is a fixed
// point). A decoded HyperBinaryProto is also converted to a hypervector value: the reader must
// refuse with an error record or return a value whose content, and that of every value inside
// it, computes without stopping, and whose written message reads back to the same content and
// is written again as the same message. A decoded LearnerPoolProto is read as a pool: refused
// with an error record or one of the reader's documented stops, or a pool whose message reads
// back to itself and, when small, whose roster builds.
// A decoded HyperBinaryProto also renders as YAML without an emitter error.
// A Chunk's seed fields read alone (decode_chunk_code_seed) agree with its whole decode: the same
// error, or the same fields; and the address a stored chunk names read from them alone
// (decode_stored_address) is the one the whole message gives.
// A decoded ParseResponse is trained into a fresh in-process store (with small pools): it
// succeeds, counting every sentence as trained or failed, or ends only when a small pool fills;
// a sentence whose indices the walk cannot take is one more failed sentence, never a stop nor an
// error of its training.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/stop.h"
#include "quorvane/hv/types/convert.h"
#include "quorvane/hv/types/header.h"
#include "quorvane/hv/yaml/text.h"
#include "quorvane/proto/any.h"
#include "quorvane/proto/hv_messages.h"
#include "quorvane/proto/memory_messages.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/in_memory.h"
#include "quorvane/nlp/training.h"
#include "quorvane/proto/nlp_messages.h"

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
  if (!again.ok()) {
    // The storage allowance grows with the input: dropping unknown fields or redundant bytes
    // may leave the canonical form too short for the members the input carried.
    constexpr std::string_view kOverAllowance = "message needs more memory than its size allows";
    const std::string& t = again.error().message;
    if (once.size() >= in.size() || t.size() < kOverAllowance.size() ||
        t.compare(t.size() - kOverAllowance.size(), kOverAllowance.size(), kOverAllowance) != 0)
      __builtin_trap();
    return;
  }
  if (again->encode_to_vec() != once) __builtin_trap();
}

// Computes the content of the value and of every value inside it: none may stop.
void hash_everything(const quorvane::hv::HyperBinaryKind& v) {
  (void)v.stable_hash();
  quorvane::hv::for_each_child(v, hash_everything);
}

void convert(base::ByteView in) {
  namespace types = quorvane::hv::types;
  using quorvane::hv::StatusCode;
  Result<HyperBinaryProto> m = HyperBinaryProto::decode(in);
  if (!m.ok()) return;
  Result<quorvane::hv::HyperBinaryKind> v = types::from_proto(*m);
  if (!v.ok()) {
    StatusCode c = v.error().code;
    if (c != StatusCode::FailedPrecondition && c != StatusCode::Internal && c != StatusCode::InvalidArgument)
      __builtin_trap();
    return;
  }
  uint64_t hash = v->stable_hash();
  hash_everything(*v);
  HyperBinaryProto written = types::to_proto(*v);
  Result<HyperBinaryProto> decoded = HyperBinaryProto::decode(written.encode_to_vec());
  if (!decoded.ok() || !(*decoded == written)) __builtin_trap();
  Result<quorvane::hv::HyperBinaryKind> again = types::from_proto(*decoded);
  if (!again.ok()) __builtin_trap();
  // What this system wrote reads back to the same content and writes the same bytes again
  // (Parcel weights included: once divided by their sum they are kept as stored).
  if (again->stable_hash() != hash) __builtin_trap();
  if (types::to_proto(*again) != written) __builtin_trap();
}

void convert_pool(base::ByteView in) {
  namespace types = quorvane::hv::types;
  Result<LearnerPoolProto> m = LearnerPoolProto::decode(in);
  if (!m.ok()) return;
  try {
    Result<quorvane::hv::LearnerPool> pool = types::learner_pool_from_proto(*m);
    if (!pool.ok()) {
      if (pool.error().code != quorvane::hv::StatusCode::FailedPrecondition) __builtin_trap();
      return;
    }
    LearnerPoolProto written = types::learner_pool_to_proto(*pool);
    Result<quorvane::hv::LearnerPool> again = types::learner_pool_from_proto(written);
    if (!again.ok() || !(types::learner_pool_to_proto(*again) == written)) __builtin_trap();
    if (pool->total() <= 8) {
      pool->init();
      if (pool->index()->size() != pool->total()) __builtin_trap();
    }
  } catch (const base::Stop& s) {
    const std::string& t = s.message();
    if (t != "unknown model" && t != "unknown RNG hint" && t != "zero-member pool?") __builtin_trap();
  }
}

void chunk_seed(base::ByteView in) {
  const Result<Chunk> whole = Chunk::decode(in);
  const Result<ChunkCodeSeed> seed = decode_chunk_code_seed(in);
  if (seed.ok() != whole.ok()) __builtin_trap();
  const Result<quorvane::memory::StoredAddress> address = quorvane::memory::decode_stored_address(in);
  if (!whole.ok()) {
    if (seed.error().message != whole.error().message || address.ok() ||
        address.error().message != "proto decode: " + whole.error().message)
      __builtin_trap();
    return;
  }
  if (seed->has_code != whole->code.has_value() || address.ok() != whole->code.has_value()) __builtin_trap();
  if (!whole->code) return;
  if (seed->domain != whole->code->domain || seed->pod != whole->code->pod) __builtin_trap();
  const quorvane::hv::Seed128 want = quorvane::hv::types::seed_from_proto(whole->code->domain, whole->code->pod);
  if (address->domain_id != want.domain.id || address->pod_seed != want.pod.seed) __builtin_trap();
}

// Decoded texts are UTF-8, so the emitter never refuses a decoded message.
void render_yaml(base::ByteView in) {
  Result<HyperBinaryProto> m = HyperBinaryProto::decode(in);
  if (!m.ok()) return;
  const std::string text = quorvane::hv::yaml::to_yaml_text(*m);
  if (text.rfind("# yaml error", 0) == 0) __builtin_trap();
}

void train(base::ByteView in) {
  namespace nlp = quorvane::nlp;
  Result<ParseResponse> m = ParseResponse::decode(in);
  if (!m.ok()) return;
  quorvane::memory::InMemorySubstrate store(quorvane::hv::Model::MODEL_64K_8BIT, 1, 2);
  const nlp::TrainConfig config{.langs = {{nlp::Language::English, 16}, {nlp::Language::Chinese, 16}},
                                .domain_prefix = 3};
  try {
    // The second call continues the pools the first one stored, also when a full pool ended
    // the first: its pools were stored all the same.
    for (int call = 0; call < 2; ++call) {
      Result<nlp::TrainCounts> counts = nlp::train_parse_response(store, *m, config);
      if (!counts.ok()) {
        if (counts.error().code != quorvane::hv::StatusCode::ResourceExhausted) __builtin_trap();
        continue;
      }
      if (counts->trained + counts->failed != m->sentences.size()) __builtin_trap();
    }
  } catch (const base::Stop&) {
    // Malformed sentences, unconfigured languages and missing feats among them, fail one by
    // one: nothing a parser sends stops the call.
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  base::ByteView in(data + 1, size - 1);
  switch (data[0] % 14) {
    case 0:
      check<HyperBinaryProto>(in);
      render_yaml(in);
      break;
    case 1:
      check<HyperBinaryProto>(in);
      convert(in);
      break;
    case 2:
      check<Chunk>(in);
      chunk_seed(in);
      break;
    case 3:
      check<LearnerPoolProto>(in);
      convert_pool(in);
      break;
    case 4: check<MemoryOpt>(in); break;
    case 5: check<Any>(in); break;
    case 6: check<LearnerPayload>(in); break;
    case 7: check<ParcelPayload>(in); break;
    case 8: check<ParseResponse>(in); break;
    case 9: check<FeatsProto>(in); break;
    case 10: check<EdgeProto>(in); break;
    case 11: check<TokenKey>(in); break;
    case 12: train(in); break;
    case 13: check<GlobalEnv>(in); break;
  }
  return 0;
}
