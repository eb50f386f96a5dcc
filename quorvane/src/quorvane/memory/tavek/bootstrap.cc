/*
 * Builds the fixed key and the options message of the bootstrap record, and checks and decodes
 * values read back, reporting bad input as Internal errors.
 */
#include "quorvane/memory/tavek/bootstrap.h"

#include <fmt/format.h>

namespace quorvane::memory::tavek {

base::Bytes bootstrap_key() {
  base::Bytes key(kBootstrapKeyLength);
  key[0] = 'I';
  key[1] = 'N';
  base::store_be64(key.data() + 2, kBootstrapHash);
  // The second copy of the hash fills bytes 10 to 17, the last of the 18.
  base::store_be64(key.data() + 10, kBootstrapHash);
  return key;
}

proto::MemoryOpt seeded_options(Model model, uint64_t seed1, uint64_t seed2, uint32_t realm, int32_t index_ttl_secs,
                                int32_t gc_interval_secs) {
  // SubstrateOpt is filled by position, with the gc interval before the index ttl, the reverse of
  // the parameter order here; both are int32_t, so a swap would still compile.
  return proto::MemoryOpt{.name = {},
                          .model = hv::model_code(model),
                          .seed1 = seed1,
                          .seed2 = seed2,
                          .substrate_opt = proto::SubstrateOpt{gc_interval_secs, index_ttl_secs, realm}};
}

hv::Result<Model> check_model_value(int32_t model) {
  // As unsigned, -1 becomes 4294967295, so one comparison covers both ends of the range.
  if (uint32_t(model) > uint32_t(Model::MODEL_4G_16BIT))
    return base::err(hv::HvError::internal(fmt::format("unknown model value: {}", model)));
  return static_cast<Model>(model);
}

hv::Result<proto::MemoryOpt> decode_bootstrap(base::ByteView value) {
  auto decoded = proto::MemoryOpt::decode(value);
  if (!decoded.ok()) return base::err(hv::HvError::internal("decode bootstrap MemoryOpt: " + decoded.error().message));
  return std::move(*decoded);
}

}  // namespace quorvane::memory::tavek
