// A LearnerPool kept in the memory: a sentinel item that describes the pool plus one item per
// trained member, all under the pool's member domain; loaded from a view and flushed through a
// mutable view.
//
//   sentinel  at (member domain id, pod seed 0): code the Sparkle of (pool model, member
//             domain, default pod, 1/1), empty note, extra the pool's LearnerPoolProto packed
//             as an Any, enable_semantic_indexing false, disable_id_indexing true
//   member    at the member Learner's own address: code a copy of the Learner, empty note, no
//             extra, enable_semantic_indexing false, disable_id_indexing true
// Only item cells are written (expires_at 0, so a view's default time to live applies); no
// index cell.
#pragma once

#include "quorvane/hv/learner_pool.h"
#include "quorvane/memory/chunk.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::memory {

// `LearnerPool::load_from_view`: the pool whose sentinel lives under `member_domain`, with its
// trained members resident.
// Error NotFound: "item not found" when there is no sentinel (the read's errors unchanged).
// Error FailedPrecondition: "pool sentinel has no metadata"; "unmarshal pool metadata: <text>"
// when the extra is not a LearnerPoolProto; the errors of the metadata's conversion and of
// hydrate_from_view.
// Stops: the metadata conversion's stops ("unknown model", "unknown RNG hint", "zero-member
// pool?"), and those of hydrate_from_view.
Result<hv::LearnerPool> load_from_view(const SubstrateView& view, const hv::Domain& member_domain);

// `LearnerPool::hydrate_from_view`: checks the stored sentinel against the pool, then restores
// its members from their items (an absent item leaves a fresh member). Nothing happens to a
// pool that is initialised already, once the sentinel checks out.
// Error <the read's code>: "pool sentinel not found: <the read's message>".
// Error FailedPrecondition: "pool sentinel has no metadata"; "unmarshal pool metadata: <text>";
// "pool metadata mismatch: <field>: stored <s> vs resident <r>" for the first of model,
// rng_hint, total, member_domain (domains in the debug form of their optional messages) that
// differs; LearnerPool::hydrate's errors ("model mismatch", "pod mismatch", a member read's).
// Error Cancelled: "pool loading interrupted" when an interrupt is requested before a member is
// read (base/interrupt.h); like every error, it leaves the pool as it was.
// Stops: "pool member chunk is not a Learner" for a member item of another kind.
Status hydrate_from_view(hv::LearnerPool& pool, const SubstrateView& view);

// `LearnerPool::flush_to_view`: stages the sentinel, then the members of age above 0 in member
// order, and returns the sentinel chunk. Committing is the caller's.
// Error FailedPrecondition: "flush of uninitialized pool" (nothing staged).
// The view's errors are returned, leaving the earlier writes staged.
Result<Chunk> flush_to_view(const hv::LearnerPool& pool, MutableSubstrateView& view);

}  // namespace quorvane::memory
