/*
 * Saves a learner pool as chunks and rebuilds it from them, with the sentinel chunk linking the
 * two directions. Flushing packs the pool's metadata into the sentinel, then stages the trained
 * members. Loading builds a pool from that metadata and hands it to hydration, which reads the
 * sentinel again, compares it with the pool and only then lets members be fetched, one address at
 * a time. A caller that already has a pool can start at hydration.
 */
#include "quorvane/memory/learner_pool_store.h"

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/stop.h"
#include "quorvane/hv/sparkle.h"
#include "quorvane/hv/types/learner_pool.h"
#include "quorvane/memory/chunk_write.h"
#include "quorvane/memory/operations.h"
#include "quorvane/memory/query_messages.h"

namespace quorvane::memory {
namespace {

// The pool metadata a sentinel chunk carries.
Result<proto::LearnerPoolProto> sentinel_metadata(const Chunk& sentinel) {
  if (!sentinel.extra) return hv::HvError::failed_precondition("pool sentinel has no metadata");
  Result<proto::LearnerPoolProto> m = proto::LearnerPoolProto::from_any(*sentinel.extra);
  if (!m.ok()) return hv::HvError::failed_precondition("unmarshal pool metadata: " + m.error().message);
  return m;
}

std::string debug_of(const std::optional<proto::Domain>& d) {
  std::string s;
  append_debug(s, d);
  return s;
}

// The first difference between the stored metadata and the pool's own, in order.
std::optional<std::string> metadata_mismatch(const proto::LearnerPoolProto& stored, const hv::LearnerPool& pool) {
  // Converting the pool the same way flushing does lets both sides be compared as messages, field
  // by field. Only the first difference is reported: with equal model and rng_hint, a stored total
  // of 8 and a resident total of 16 give "total: stored 8 vs resident 16".
  const proto::LearnerPoolProto resident = hv::types::learner_pool_to_proto(pool);
  if (stored.model != resident.model) return fmt::format("model: stored {} vs resident {}", stored.model, resident.model);
  if (stored.rng_hint != resident.rng_hint)
    return fmt::format("rng_hint: stored {} vs resident {}", stored.rng_hint, resident.rng_hint);
  if (stored.total != resident.total) return fmt::format("total: stored {} vs resident {}", stored.total, resident.total);
  if (!(stored.member_domain == resident.member_domain))
    return fmt::format("member_domain: stored {} vs resident {}", debug_of(stored.member_domain),
                       debug_of(resident.member_domain));
  return std::nullopt;
}

}  // namespace

Result<hv::LearnerPool> load_from_view(const SubstrateView& view, const hv::Domain& member_domain) {
  const Chunk sentinel = QV_TRY(read_chunk_at(view, member_domain.id, 0));
  const proto::LearnerPoolProto metadata = QV_TRY(sentinel_metadata(sentinel));
  hv::LearnerPool pool = QV_TRY(hv::types::learner_pool_from_proto(metadata));
  QV_TRY_VOID(hydrate_from_view(pool, view));
  return pool;
}

Status hydrate_from_view(hv::LearnerPool& pool, const SubstrateView& view) {
  Result<Chunk> sentinel = read_chunk_at(view, pool.member_domain().id, 0);
  // The read's code is kept, so a caller can still tell a missing sentinel (NotFound) from a read
  // that failed otherwise.
  if (!sentinel.ok())
    return hv::HvError(sentinel.error().code, "pool sentinel not found: " + sentinel.error().message);
  const proto::LearnerPoolProto stored = QV_TRY(sentinel_metadata(*sentinel));
  if (std::optional<std::string> diff = metadata_mismatch(stored, pool))
    return hv::HvError::failed_precondition("pool metadata mismatch: " + *diff);
  return pool.hydrate([&](const hv::Domain& domain, const hv::Pod& pod) -> Result<std::optional<hv::Learner>> {
    if (base::interrupt_requested()) return hv::HvError(hv::StatusCode::Cancelled, "pool loading interrupted");
    Result<Chunk> member = read_chunk_at(view, domain.id, pod.seed);
    if (!member.ok()) {
      // Flushing skips untrained members, so a missing item is normal and an empty optional
      // reports it. Any other read error must go up, or a trained member that could not be read
      // would pass for a blank one.
      if (member.error().code == hv::StatusCode::NotFound) return std::optional<hv::Learner>();
      return std::move(member).error();
    }
    hv::Learner* learner = member->code.get_if<hv::Learner>();
    if (learner == nullptr) base::stop("pool member chunk is not a Learner");
    return std::optional<hv::Learner>(std::move(*learner));
  });
}

Result<Chunk> flush_to_view(const hv::LearnerPool& pool, MutableSubstrateView& view) {
  if (!pool.initialized()) return hv::HvError::failed_precondition("flush of uninitialized pool");
  const Chunk sentinel(hv::Sparkle::from_domain_pod(pool.model(), pool.member_domain(), hv::Pod{}), "",
                       hv::types::learner_pool_to_proto(pool).to_any(), false, true);
  QV_TRY_VOID(write_chunk(view, sentinel));
  // Only trained members are copied: a pool is mostly blank members.
  for (uint32_t id = 0; id < pool.total(); ++id) {
    const hv::Learner& member = *pool.member(id);
    // With ages 0, 3, 0 and 1, for example, the sentinel and members 1 and 3 are staged, and
    // nothing is written for members 0 and 2.
    if (member.age() == 0) continue;
    QV_TRY_VOID(write_chunk(view, Chunk(hv::Learner(member), "", std::nullopt, false, true)));
  }
  return sentinel;
}

}  // namespace quorvane::memory
