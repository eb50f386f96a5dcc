// TavekIndex: the embedded store's SubstrateIndex. Its cells (IndexCompactEntryKey, empty
// payload) are written and read through a view like any other cell; the view routes them to
// the keyspace "index", and scans of one posting prefix are served by the store's posting
// cache (quorvane/memory/tavek/posting_cache.h). Immutable; shared by every view of its store.
#pragma once

#include <cstdint>

#include "quorvane/memory/keys.h"
#include "quorvane/memory/substrate.h"

namespace quorvane::memory::tavek {

class TavekIndex final : public SubstrateIndex {
 public:
  // `ttl`: lifetime of new index cells; zero: they get no expiry of the index's own.
  TavekIndex(TtlDuration ttl, Model model, uint16_t realm) : ttl_(ttl), model_(model), realm_(realm) {}

  // Stages, through view.set, the cell (IndexCompactEntryKey of the index's model and realm,
  // band, position, ids) with an empty value, expiring `ttl` from now (expiry_after of
  // quorvane/memory/expiry.h), or with expiration 0 when `ttl` is zero, so that the view's
  // own default time to live applies. Error: set's.
  // Stops: as IndexCompactEntryKey::make.
  Status impress(MutableSubstrateView& view, IndexBand band, uint32_t position, uint64_t domain_id,
                 uint64_t pod_seed) const override;
  // view.scan_prefix over a KeyPrefix of the 6-byte posting prefix, with a sink that wants no
  // values and hands each key to `callback`. Error: the scan's and the callback's.
  // Stops: as IndexCompactEntryKey::make.
  Status scan_posting(const SubstrateView& view, IndexBand band, uint32_t position,
                      const PostingCallback& callback) const override;
  // scan_posting for each position in list order; the first error ends it.
  Status scan_postings(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                       const PostingCallback& callback) const override;
  // As the default, asking for an interrupt after each run of postings rather than after ids.
  Status collect_posting_ids(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                             std::vector<uint64_t>& ids) const override;
  TtlDuration ttl() const override { return ttl_; }
  Status flush() const override { return {}; }

  Model model() const { return model_; }
  uint16_t realm() const { return realm_; }

 private:
  const TtlDuration ttl_;
  const Model model_;
  const uint16_t realm_;
};

}  // namespace quorvane::memory::tavek
