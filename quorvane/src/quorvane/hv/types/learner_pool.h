// Conversion between a learner pool and its `LearnerPoolProto` message: the pool's metadata
// (model, generator choice, member domain, total). Members are not part of it; they persist
// as Learners of their own and come back through LearnerPool::hydrate.
#pragma once

#include "quorvane/hv/error.h"
#include "quorvane/hv/learner_pool.h"
#include "quorvane/proto/hv_messages.h"

namespace quorvane::hv::types {

// `model`, `rng_hint`, `total`, and `member_domain` by domain_to_proto (absent for id 0).
proto::LearnerPoolProto learner_pool_to_proto(const LearnerPool& pool);

// A pool that is not initialised, of the message's model, generator choice, member domain
// (domain_from_proto; absent gives the default domain) and total.
// Stops: "unknown model" for a model outside 1 to 5; "unknown RNG hint" for a choice outside
// 0 to 4; "zero-member pool?" for a total of 0.
// Error FailedPrecondition: "unknown RNG hint: 0" for choice 0, which names no generator.
Result<LearnerPool> learner_pool_from_proto(const proto::LearnerPoolProto& message);

}  // namespace quorvane::hv::types
