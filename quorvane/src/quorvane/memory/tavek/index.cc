/*
 * Writes index cells through a view and reads them back by prefix scan. Model and realm come from
 * the object, so callers name only band and position. The ids live in the key itself, which is why
 * cells carry no value and readers need only keys. Both multi-position methods go through
 * scan_posting, one position at a time.
 */
#include "quorvane/memory/tavek/index.h"

#include <algorithm>

#include "quorvane/memory/expiry.h"

namespace quorvane::memory::tavek {

Status TavekIndex::impress(MutableSubstrateView& view, IndexBand band, uint32_t position, uint64_t domain_id,
                           uint64_t pod_seed) const {
  const auto key = IndexCompactEntryKey::make(model_, band, realm_, position, domain_id, pod_seed).to_array();
  const int64_t expiration = ttl_.is_zero() ? 0 : expiry_after(ttl_.seconds, ttl_.nanos);
  return view.set(key, {}, expiration);
}

Status TavekIndex::scan_posting(const SubstrateView& view, IndexBand band, uint32_t position,
                                const PostingCallback& callback) const {
  PostingKeySink sink(callback);
  // The two zero ids merely complete the key; only its posting prefix is used.
  return view.scan_prefix(KeyPrefix(IndexCompactEntryKey::make(model_, band, realm_, position, 0, 0).posting_prefix()),
                          sink);
}

Status TavekIndex::scan_postings(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                                 const PostingCallback& callback) const {
  for (uint32_t position : positions) QV_TRY_VOID(scan_posting(view, band, position, callback));
  return {};
}

Status TavekIndex::collect_posting_ids(const SubstrateView& view, IndexBand band, std::span<const uint32_t> positions,
                                       std::vector<uint64_t>& ids) const {
  // Asked after each run of postings rather than after ids: a posting's scan costs far more
  // than an ask, an id far less.
  const PostingCallback append = [&ids](base::ByteView key) -> Status {
    append_posting_id(key, ids);
    return {};
  };
  for (size_t begin = 0; begin < positions.size(); begin += kPostingsPerInterruptPoll) {
    // The min shortens the last run: if runs were 4 long, ten positions would go as 4, 4 and 2.
    for (uint32_t position : positions.subspan(begin, std::min(kPostingsPerInterruptPoll, positions.size() - begin)))
      QV_TRY_VOID(scan_posting(view, band, position, append));
    // Also asked after a short last run; an error leaves the ids gathered so far in `ids`.
    QV_TRY_VOID(check_interrupt());
  }
  return {};
}

}  // namespace quorvane::memory::tavek
