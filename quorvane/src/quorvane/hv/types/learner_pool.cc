/*
 * Writes a learner pool's metadata to its message and rebuilds a pool from one. The reader checks
 * the model, generator choice and total before LearnerPool::make runs, and passes on whatever
 * result that call gives.
 */
#include "quorvane/hv/types/learner_pool.h"

#include "base/stop.h"
#include "quorvane/hv/types/header.h"

namespace quorvane::hv::types {

proto::LearnerPoolProto learner_pool_to_proto(const LearnerPool& pool) {
  proto::LearnerPoolProto m;
  m.model = model_code(pool.model());
  m.rng_hint = pool.rng_hint();
  m.member_domain = domain_to_proto(pool.member_domain());
  m.total = pool.total();
  return m;
}

Result<LearnerPool> learner_pool_from_proto(const proto::LearnerPoolProto& message) {
  std::optional<Model> model = model_from_i32(message.model);
  if (!model) base::stop("unknown model");
  // Choices such as -1 or 5 stop here, while 0 gets through to the next check and comes back as an
  // error the caller can handle.
  if (message.rng_hint < 0 || message.rng_hint > 4) base::stop("unknown RNG hint");
  // Refused here rather than when the first init or hydrate builds the roster generator.
  if (message.rng_hint == 0) return HvError::failed_precondition("unknown RNG hint: 0");
  Domain member_domain = domain_from_proto(message.member_domain);
  if (message.total == 0) base::stop("zero-member pool?");
  return LearnerPool::make(*model, std::move(member_domain), message.rng_hint, message.total);
}

}  // namespace quorvane::hv::types
